/*
 * Awaits a task and turns any std::exception escaping it into an internal error that carries the
 * exception's text.
 */
#include "tavo/detail/guarded.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tavo::jsonrpc::detail {

rt::Task<Status> guarded(rt::Task<Status> task) {
    try {
        co_return co_await std::move(task);
    } catch (const boost::system::system_error& e) {
        // An aborted operation is rethrown, so cancellation keeps unwinding the task.
        if (e.code() == boost::asio::error::operation_aborted) throw;
        co_return std::unexpected(Error::internal_with_data(e.what()));
    } catch (const std::exception& e) {
        co_return std::unexpected(Error::internal_with_data(e.what()));
    }
}

}  // namespace tavo::jsonrpc::detail
