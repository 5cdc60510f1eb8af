// The timing loop the benchmarks share: warm up, then call `op` in batches until about 0.4 s have
// passed, and return the seconds one call takes.
#pragma once

#include <chrono>

namespace timing {

template <class Op>
double seconds_per_call(Op&& op) {
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < 200; ++i) op();  // warm caches and the allocator
    long calls = 0;
    const auto start = Clock::now();
    auto now = start;
    do {
        for (int i = 0; i < 500; ++i) op();
        calls += 500;
        now = Clock::now();
    } while (now - start < std::chrono::milliseconds(400));
    return std::chrono::duration<double>(now - start).count() / static_cast<double>(calls);
}

}  // namespace timing
