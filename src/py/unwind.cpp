#include "py/unwind.hpp"

#include <exception>  // with GCC's library, defines __GLIBCXX__

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace py {

void pass_thread_exit() {
#if defined(__GLIBCXX__)
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // An ordinary exception: the caller's handler goes on with it.
    }
#endif
}

}  // namespace py
