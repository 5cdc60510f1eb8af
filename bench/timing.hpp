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

// The fastest of `rounds` measurements: on a machine shared with other work, the least disturbed one. For figures
// that are compared with each other as ratios.
template <class Op>
double best_seconds_per_call(Op&& op, int rounds = 3) {
    double best = seconds_per_call(op);
    for (int i = 1; i < rounds; ++i) {
        const double again = seconds_per_call(op);
        if (again < best) best = again;
    }
    return best;
}

}  // namespace timing
