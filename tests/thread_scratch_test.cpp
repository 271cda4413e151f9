// A thread's scratch objects outlive every use on that thread and end whole with it.
#include "thread_scratch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned intact = 0x5ca7c4ed;

std::atomic<int> endedIntact{0}, endedDamaged{0};

// What its destructor finds tells whether its memory was still its own when it ran.
struct Probe {
    std::string Text = std::string(200, 'p');
    unsigned Mark = intact;
    ~Probe() { (Mark == intact && Text == std::string(200, 'p') ? endedIntact : endedDamaged)++; }
};

TEST(ThreadScratch, EachThreadHasItsOwnObjectKeptFromCallToCallAndEndedWhole) {
    endedIntact = endedDamaged = 0;
    constexpr int threads = 4;
    std::vector<Probe*> seen(threads, nullptr);
    std::vector<bool> kept(threads, false);
    for (int i = 0; i < threads; ++i)
        std::thread([&, i] {
            Probe& first = threadScratch<Probe, struct Work>();
            seen[i] = &first;
            kept[i] = &threadScratch<Probe, struct Work>() == &first;
        }).join();
    for (int i = 0; i < threads; ++i)
        EXPECT_TRUE(kept[i]) << i;
    EXPECT_NE(seen[0], nullptr);
    // Ended with their threads (joined above), each destructor on memory still its object's.
    EXPECT_EQ(endedIntact, threads);
    EXPECT_EQ(endedDamaged, 0);
}

TEST(ThreadScratch, TwoUsesOfOneTypeHaveAnObjectEach) {
    std::string& a = threadScratch<std::string, struct First>();
    std::string& b = threadScratch<std::string, struct Second>();
    EXPECT_NE(&a, &b);
    a = "a";
    b = "b";
    std::string& again = threadScratch<std::string, struct First>();
    EXPECT_EQ(again, "a");
}

}  // namespace
