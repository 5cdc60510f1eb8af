#pragma once
// Thread exits forced by the interpreter: the one platform-specific piece of the binding layer.
//
// Once finalisation has begun, CPython 3.12 and 3.13 end a thread that waits for the interpreter lock
// with pthread_exit. On Linux that unwinds the thread's stack like an exception (GCC's run time names it
// abi::__forced_unwind). The unwinding must pass: where it reaches a noexcept frame, or a catch (...)
// that ends without rethrowing, the run time calls std::terminate and the whole process aborts. The rule
// this puts on the binding layer is written in entry.hpp.

namespace py {

// Call first in every catch (...): rethrows the exception being handled when it is such a thread exit,
// and returns otherwise.
void pass_thread_exit();

}  // namespace py
