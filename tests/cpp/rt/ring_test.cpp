// The channel's buffer: first in, first out across wrap-around and growth, a value put back in front comes out
// first, and every value is destroyed exactly once.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

#include "rt/detail/ring.hpp"

namespace {

// Checks the ring against std::deque as a model. Each step is drawn at random, the front values
// are compared before each pop, and the sizes are compared after every step. The fixed seed makes
// every run the same. unique_ptr elements require the ring to move values, not copy them.
TEST(Ring, BehavesAsADequeUnderRandomUse) {
    std::mt19937 rng(3);
    rt::detail::Ring<std::unique_ptr<int>> ring;
    std::deque<int> model;
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
        // Draws 0 and 1 push at the back, 2 pushes at the front, and 3 and 4 pop, so pushes
        // outnumber pops and the ring grows over the run.
        switch (rng() % 5) {
        case 0:
        case 1:
            ring.push_back(std::make_unique<int>(next));
            model.push_back(next++);
            break;
        case 2:
            ring.push_front(std::make_unique<int>(next));
            model.push_front(next++);
            break;
        default:
            // A pop drawn while the ring is empty is skipped, so front() is never called on an
            // empty ring.
            if (model.empty()) break;
            ASSERT_EQ(*ring.front(), model.front()) << "step " << step;
            ring.pop_front();
            model.pop_front();
        }
        ASSERT_EQ(ring.size(), model.size());
    }
    // Swapping into a fresh ring must carry over every element in order and leave the source
    // empty.
    rt::detail::Ring<std::unique_ptr<int>> other;
    other.swap(ring);
    EXPECT_TRUE(ring.empty());
    for (int expected : model) {
        ASSERT_EQ(*other.front(), expected);
        other.pop_front();
    }
}

TEST(Ring, DestroysWhatItStillHolds) {
    auto counted = std::make_shared<int>(0);
    {
        rt::detail::Ring<std::shared_ptr<int>> ring;
        for (int i = 0; i < 100; ++i) ring.push_back(std::shared_ptr<int>(counted));
        for (int i = 0; i < 30; ++i) ring.pop_front();
        // 100 copies pushed, minus 30 popped, leaves 70 held by the ring, plus `counted` itself:
        // 71.
        EXPECT_EQ(counted.use_count(), 71);
    }
    // Destroying the ring must release each of the 70 copies it still held exactly once.
    EXPECT_EQ(counted.use_count(), 1);
}

}  // namespace
