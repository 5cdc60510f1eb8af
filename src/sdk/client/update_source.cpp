#include "sdk/client/update_source.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

namespace sdk {

void UpdateCloser::close() {
    closed_.store(true, std::memory_order_release);
    // One reader waits at a time (the slot's lock); a permit also reaches one that is about to wait.
    wake_.notify_one();
}

rt::Task<std::optional<ClientUpdate>> wait_closed(std::shared_ptr<UpdateCloser> closer) {
    while (!closer->closed()) co_await closer->wake_.wait();
    co_return std::nullopt;
}

rt::Task<std::optional<ClientUpdate>> next_update(UpdateSource& source) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (source.closer->closed()) co_return std::nullopt;
    auto item = source.rx.recv();
    auto closed = wait_closed(source.closer);
    auto first = co_await (std::move(item) || std::move(closed));
    co_return std::visit([](auto& v) { return std::move(v); }, first);
}

}  // namespace sdk
