// Scans that run out of memory: every allocation of this program goes through the operator new below, which
// can be told to fail once, at the n-th allocation from now, on whatever thread makes it. A scan is run with
// the failure at each allocation it makes in turn, with and without read-ahead workers: on the walk's thread,
// in the visitor, in the workers' listings and metadata steps, in the read-ahead's bookkeeping, in the system
// calls. Wherever it falls, the scan ends (never stays Running), reports itself complete only when it counted
// everything, and gives back every directory it opened; what it allocated is checked by the leak checker of
// the sanitizer builds.
#include "fake_system.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

// The replacements below hand malloc's memory to free: the pairing the compiler cannot see.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

std::atomic<std::int64_t> allocationsLeft{-1};  // the allocation that fails, counted down; -1: none
std::atomic<long> failures{0};

}  // namespace

void* operator new(std::size_t size) {
    if (allocationsLeft.load(std::memory_order_relaxed) >= 0 && allocationsLeft.fetch_sub(1) == 0) {
        ++failures;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::map<std::string, fake::Entry> treeOfSeveralBatches() {
    std::map<std::string, fake::Entry> entries;
    char name[64];
    for (int d = 0; d < 12; ++d) {
        std::snprintf(name, sizeof name, "d%02d", d);
        entries[name] = fake::directory();
        for (int f = 0; f < 40; ++f) {  // two metadata batches
            std::snprintf(name, sizeof name, "d%02d/f%02d.doc", d, f);
            entries[name] = fake::file(1);
        }
        std::snprintf(name, sizeof name, "d%02d/s", d);
        entries[name] = fake::directory();
        for (int f = 0; f < 3; ++f) {
            std::snprintf(name, sizeof name, "d%02d/s/g%d.jpg", d, f);
            entries[name] = fake::file(2);
        }
    }
    entries["top.txt"] = fake::file(3);
    return entries;
}

constexpr std::int64_t wholeCount = 12 * 43 + 1;

// One scan as the start command runs it, with the failure at the allocation n from its start (-1: none).
// Returns the allocations it made when none failed.
std::int64_t scanFailingAt(const std::map<std::string, fake::Entry>& entries, unsigned workers, std::int64_t n) {
    static const bool indexed = (fillExtIndex(), true);
    (void)indexed;
    {
        std::lock_guard lock(fake::mu);
        fake::tree = fake::Tree{entries, nullptr, {}, {}, {}, 0};
        fake::tree.Opened.reserve(4096);
        fake::tree.Closed.reserve(4096);
    }
    {
        std::lock_guard lock(stateMu);
        seedState(1);
    }
    std::stop_source source;
    const std::stop_token stop = source.get_token();
    const std::vector<std::string> roots{"R:\\"};
    failures = 0;
    constexpr std::int64_t plenty = std::int64_t{1} << 40;
    allocationsLeft = n >= 0 ? n : plenty;
    EXPECT_NO_THROW(::scan(stop, roots, workers, &fake::system));
    const std::int64_t left = allocationsLeft.exchange(-1);
    return n >= 0 ? 0 : plenty - left;
}

TEST(Memory, AScanOutOfMemoryAnywhereEndsAsPartialAndGivesBackWhatItTook) {
    const auto entries = treeOfSeveralBatches();
    for (const unsigned workers : {0u, 8u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        const std::int64_t total = scanFailingAt(entries, workers, -1);
        ASSERT_TRUE(fake::allClosed());
        {
            std::lock_guard lock(stateMu);
            ASSERT_EQ(state.Files, wholeCount);
            ASSERT_FALSE(state.Cancelled);
        }
        ASSERT_GT(total, 10);
        const std::int64_t step = std::max<std::int64_t>(1, total / 400);
        for (std::int64_t n = 0; n <= total + 50; n += step) {
            SCOPED_TRACE(n);
            scanFailingAt(entries, workers, n);
            EXPECT_TRUE(fake::allClosed()) << fake::stillOpen() << " directories left open";
            std::lock_guard lock(stateMu);
            EXPECT_FALSE(state.Running);
            EXPECT_TRUE(state.Done);
            // Complete only when nothing was lost; a failure that cost nothing (a worker that could not be
            // started) may leave it complete.
            if (!state.Cancelled)
                EXPECT_EQ(state.Files, wholeCount) << failures.load() << " failures";
            else
                EXPECT_EQ(failures.load(), 1);
        }
        // And the next scan counts everything again.
        scanFailingAt(entries, workers, -1);
        EXPECT_TRUE(fake::allClosed());
        std::lock_guard lock(stateMu);
        EXPECT_EQ(state.Files, wholeCount);
        EXPECT_FALSE(state.Cancelled);
    }
}

// The walk alone, with a window of eight directories: it fills at once, and makes room for nearer directories
// by dropping far ones, on the workers and on the walk's thread. Wherever the failure falls, the walk ends cut
// short or whole, and gives back every directory it opened.
TEST(Memory, AWalkWhoseWindowIsFullOutOfMemoryAnywhereGivesBackWhatItTook) {
    const auto entries = treeOfSeveralBatches();
    WalkOptions options;
    options.Workers = 8;
    options.AheadDirectories = 8;
    options.Policy = scanPolicy();
    options.System = &fake::system;
    // Files seen, and the walk's end, with the failure at the allocation n from its start (-1: none); returns
    // the allocations made when none failed.
    long files = 0;
    WalkEnd end = WalkEnd::Finished;
    const auto walkFailingAt = [&](std::int64_t n) {
        {
            std::lock_guard lock(fake::mu);
            fake::tree = fake::Tree{entries, nullptr, {}, {}, {}, 0};
            fake::tree.Opened.reserve(4096);
            fake::tree.Closed.reserve(4096);
        }
        files = 0;
        auto visitor = [&files](std::string_view, const WalkEntry* entry, bool) {
            files += entry && !entry->IsDir ? 1 : 0;
            return WalkAnswer::Continue;
        };
        failures = 0;
        constexpr std::int64_t plenty = std::int64_t{1} << 40;
        allocationsLeft = n >= 0 ? n : plenty;
        end = walk("R:\\", Visitor(visitor), options);
        const std::int64_t left = allocationsLeft.exchange(-1);
        return n >= 0 ? 0 : plenty - left;
    };
    const std::int64_t total = walkFailingAt(-1);
    ASSERT_TRUE(fake::allClosed());
    ASSERT_EQ(end, WalkEnd::Finished);
    ASSERT_EQ(files, wholeCount);
    const std::int64_t step = std::max<std::int64_t>(1, total / 400);
    for (std::int64_t n = 0; n <= total + 50; n += step) {
        SCOPED_TRACE(n);
        walkFailingAt(n);
        EXPECT_TRUE(fake::allClosed()) << fake::stillOpen() << " directories left open";
        EXPECT_NE(end, WalkEnd::Stopped);
        if (end == WalkEnd::Finished) {
            EXPECT_EQ(files, wholeCount) << failures.load() << " failures";
        }
    }
}

}  // namespace
