#include "rt/notify.hpp"
#include "tavo/actors/actors.hpp"

namespace tavo::jsonrpc::actors {

rt::Task<Status> main_actor([[maybe_unused]] ConnectionCx cx) {
    rt::Notify never;
    co_await never.wait();  // ends only by cancellation, when the connection ends
    co_return Status{};
}

}  // namespace tavo::jsonrpc::actors
