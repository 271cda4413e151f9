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
#include <cstring>
#include <string>
#include <new>
#include <thread>
#include <chrono>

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

// Whether the read-ahead has let go of every node it made since there were before, which its workers do
// shortly after the walk's end.
bool nodesGone(std::size_t before) {
    for (int i = 0; i < 5000 && ReadAhead::nodes() > before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ReadAhead::nodes() <= before;
}

// The fake system as the Windows layer calls the system: each opening, listing and metadata query builds a wide
// string of its name or path first, an allocation that can fail like any other. Some directories cannot be
// opened, some listings stop part-way and some metadata cannot be read, so that the visitor is also called
// for errors.
bool allocatingRoot(const std::string& root, Metadata& meta, bool& isDir) {
    std::wstring wide(root.begin(), root.end());
    wide.reserve(64);
    return fake::rootMetadata(root, meta, isDir);
}

bool allocatingOpen(NativeDir parent, const char* name, const std::string& fullPath, NativeDir& dir) {
    std::wstring wide(name, name + std::strlen(name));
    wide.reserve(64);
    if (std::strcmp(name, "d03") == 0 || std::strcmp(name, "d07") == 0)
        return false;
    return fake::openDirectory(parent, name, fullPath, dir);
}

void allocatingList(NativeDir dir, const std::string& fullPath, Listing& out) {
    std::wstring wide(fullPath.begin(), fullPath.end());
    wide.reserve(64);
    fake::listDirectory(dir, fullPath, out);
    std::string path;
    {
        std::lock_guard lock(fake::mu);
        if (const std::string* opened = fake::openedPath(dir))
            path = *opened;
    }
    // d05's and d10's listings stop after their first thirty entries, with the error.
    if (path == "d05" || path == "d10") {
        out.Entries.resize(std::min<std::size_t>(out.Entries.size(), 30));
        out.Failed = true;
    }
}

bool allocatingFetch(NativeDir dir, const char* name, Metadata& meta) {
    std::wstring wide(name, name + std::strlen(name));
    wide.reserve(64);
    if (std::strcmp(name, "f07.doc") == 0)
        return false;
    return fake::fetchMetadata(dir, name, meta);
}

const WalkSystem allocatingSystem{allocatingRoot,        allocatingOpen,    fake::closeDirectory, allocatingList,
                                  allocatingFetch,       fake::directoryId, fake::openParent};

// Every allocation of a walk fails in turn, with and without workers, with windows small enough that the
// read-ahead drops directories to make room and with the program's own: on the walk's thread, in the visitor
// (which copies each path it is shown, errors included), in the workers, in the system calls. Wherever it
// falls, nothing terminates, the walk ends cut short or whole, whole only when the visitor saw every entry,
// every directory opened is closed again and every node of the read-ahead freed; what else it allocated is
// checked by the leak checker of the sanitizer builds.
TEST(Memory, AWalkOutOfMemoryAnywhereGivesBackWhatItTook) {
    const auto entries = treeOfSeveralBatches();
    struct Mode {
        const char* Name;
        unsigned Workers;
        std::size_t Directories;
    };
    for (const Mode mode : {Mode{"alone", 0, 1024}, Mode{"eight workers, a window of eight", 8, 8},
                            Mode{"eight workers, the default window", 8, 1024}}) {
        SCOPED_TRACE(mode.Name);
        WalkOptions options;
        options.Workers = mode.Workers;
        options.AheadDirectories = mode.Directories;
        options.Policy = scanPolicy();
        options.System = &allocatingSystem;
        // A root path too long to be held without an allocation, like most paths.
        const std::string root = "R:\\a root whose path is held apart";
        long calls = 0;
        WalkEnd end = WalkEnd::Finished;
        // Calls of the visitor, and the walk's end, with the failure at the allocation n from its start (-1:
        // none); returns the allocations made when none failed.
        const auto walkFailingAt = [&](std::int64_t n) {
            {
                std::lock_guard lock(fake::mu);
                fake::tree = fake::Tree{entries, nullptr, {}, {}, {}, 0};
                fake::tree.Opened.reserve(4096);
                fake::tree.Closed.reserve(4096);
            }
            calls = 0;
            auto visitor = [&calls](std::string_view path, const WalkEntry* entry, bool) {
                std::string copy(path);
                copy.reserve(64);
                ++calls;
                Metadata meta;
                if (entry)
                    entryMetadata(*entry, meta);
                return WalkAnswer::Continue;
            };
            failures = 0;
            constexpr std::int64_t plenty = std::int64_t{1} << 40;
            allocationsLeft = n >= 0 ? n : plenty;
            end = walk(root, Visitor(visitor), options);
            const std::int64_t left = allocationsLeft.exchange(-1);
            return n >= 0 ? 0 : plenty - left;
        };
        const std::int64_t total = walkFailingAt(-1);
        ASSERT_TRUE(fake::allClosed());
        ASSERT_EQ(end, WalkEnd::Finished);
        const long wholeCalls = calls;
        ASSERT_GT(total, 100);
        for (std::int64_t n = 0; n <= total + 50; ++n) {
            SCOPED_TRACE(n);
            const std::size_t nodesBefore = ReadAhead::nodes();
            walkFailingAt(n);
            EXPECT_TRUE(fake::allClosed()) << fake::stillOpen() << " directories left open";
            EXPECT_TRUE(nodesGone(nodesBefore)) << ReadAhead::nodes() - nodesBefore << " nodes of the read-ahead left";
            EXPECT_NE(end, WalkEnd::Stopped);
            if (end == WalkEnd::Finished) {
                EXPECT_EQ(calls, wholeCalls) << failures.load() << " failures";
            }
        }
    }
}

}  // namespace
