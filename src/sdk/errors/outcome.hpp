#pragma once
// The one result shape of the module's awaitable operations: the native task returns its value, an
// SdkError, or a Python exception that Python code raised; the completion turns it into the future's
// result or exception with the interpreter lock held (py/outcome.hpp). A task returns an SdkError rather
// than building its exception, and needs the interpreter lock only where it calls Python code.
//
//   py::Result<py::Object> build_chain(NativeProxyChain& self) {
//       auto op = [state = self.state](const py::LoopContext&) -> rt::Task<Outcome<Done>> {
//           auto chain = co_await state->chain.lock();
//           if (chain->empty()) co_return std::unexpected(SdkError::proxy("proxy chain is empty"));
//           co_return Done{};
//       };
//       return py::run_async(std::move(op));
//   }
#include "py/outcome.hpp"
#include "sdk/errors/error.hpp"

namespace sdk {

template <class T>
using Outcome = py::Outcome<T, SdkError>;

// The Python exception for an error: velotra_sdk.exceptions.<class of the kind>(printed form), looked up
// afresh at each call; RuntimeError(printed form) if the import, lookup or call fails. Any thread: takes the
// interpreter lock itself when the thread lacks it. After interpreter shutdown has begun the result holds no
// exception.
py::Error into_py_err(SdkError&& error);

using py::Done;

}  // namespace sdk
