#pragma once
// The one result shape of the module's awaitable operations: the native task returns its value, an
// SdkError, or a Python exception raised by Python code; the completion turns it into the future's
// result or exception, with the interpreter lock held (py/outcome.hpp).
//
//   rt::Task<Outcome<Done>> build(std::shared_ptr<ProxyChainState> state) {
//       auto chain = co_await state->chain.lock();
//       if (chain->empty()) co_return std::unexpected(SdkError::proxy("proxy chain is empty"));
//       co_return Done{};
//   }
//   ... return py::run_async(...);
#include "py/outcome.hpp"
#include "sdk/errors/error.hpp"

namespace sdk {

template <class T>
using Outcome = py::Outcome<T, SdkError>;

using py::Done;

}  // namespace sdk
