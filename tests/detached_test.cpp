// Threads that nobody waits for, started and ended by the thousand from several threads at once, as the
// read-ahead's workers are: each runs its function once, with what it was given.
#include "platform.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

TEST(DetachedThreads, EveryThreadStartedRunsOnceWithWhatItWasGiven) {
    constexpr int starters = 4;
    constexpr int each = 1500;
    std::atomic<long> ran{0}, wrong{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < starters; ++s)
        threads.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                auto given = std::make_shared<int>(i);
                try {
                    startDetachedThread([given, i, &ran, &wrong] {
                        (given && *given == i ? ran : wrong)++;
                    });
                } catch (...) {
                    ++refused;  // no thread to be had for the moment: not what this looks at
                }
            }
        });
    for (auto& t : threads)
        t.join();
    const long started = long{starters} * each - refused;
    for (int i = 0; i < 2000 && ran + wrong < started; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(ran, started);
    EXPECT_LT(refused, starters * each / 10);
}

}  // namespace
