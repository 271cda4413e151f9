// The read-ahead walk against the walk on one thread, on any platform: the same calls of the visitor in the
// same order with the same answers, the same questions to the system, failures replayed where they happen,
// and a stop that leaves no worker running and no directory open.
#include "test_tree.hpp"
#include "walk_recording.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>

namespace {

// Large directories spread over several metadata batches, a chain deeper than the positions nodes keep in
// themselves, excluded names at depth, empty directories, and enough small directories to fill any window.
void fillMixedTree(const TestTree& t) {
    t.file("B.txt", 3);
    t.file("a.doc", 10);
    t.file("é.pdf", 7);
    t.file("Thumbs.db");
    t.file("setup.EXE");
    for (int i = 0; i < 100; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "big/f%03d.jpg", i);
        t.file(name, static_cast<std::uintmax_t>(i));
        if (i % 30 == 7) {
            std::snprintf(name, sizeof name, "big/g%03d/inside.txt", i);
            t.file(name, 1);
        }
    }
    std::string deep = "deep";
    for (int level = 1; level <= 22; ++level) {
        deep += "/d" + std::to_string(level);
        t.file(deep + "/f" + std::to_string(level) + ".txt", static_cast<std::uintmax_t>(level));
        if (level % 5 == 0)
            t.file(deep + "/side/s.txt", 1);
    }
    t.file("deep/d1/d2/Cache/inside.doc", 5);
    t.file("x/node_modules/m/y.js");
    t.file("x/TEMP/z.doc");
    t.file("x/cache", 4);  // a file: the directory names rule does not apply
    t.dir("empty");
    t.dir("x/empty2");
    for (int i = 0; i < 40; ++i) {
        const std::string w = "wide/w" + std::to_string(i);
        t.file(w + "/one.mp3", 1);
        t.file(w + "/two.xls", 2);
        t.dir(w + "/three");
        for (int f = 0; f < 8; ++f)
            t.file(w + "/f" + std::to_string(f) + ".txt", 1);
    }
}

class Mixed : public ::testing::Test {
protected:
    void SetUp() override {
        systemLog.reset();
        fillMixedTree(tree);
        sequential = walkRecorded(tree.rootText(), WalkOptions{});
        ASSERT_FALSE(sequential.Stopped);
        ASSERT_GT(sequential.Lines.size(), 300u);
    }
    void TearDown() override { systemLog.reset(); }

    // A path as the walk writes it.
    std::string path(std::string_view relative) const {
        std::string p = tree.rootText() + pathSeparator;
        for (char c : relative)
            p.push_back(c == '/' ? pathSeparator : c);
        return p;
    }

    TestTree tree;
    Walked sequential;
};

TEST_F(Mixed, ReadAheadVisitsTheSameEntriesInTheSameOrderAndAsksTheSameOfTheSystem) {
    EXPECT_EQ(sequential.Opened, sequential.Closed);
    long workerCalls = 0;
    for (const AheadCase& c : aheadCases) {
        // Several rounds, since the workers' timing differs from one run to the next.
        for (int round = 0; round < 5; ++round) {
            const Walked ahead = walkRecorded(tree.rootText(), readAhead(c.Workers, c.Directories, c.Bytes));
            ASSERT_FALSE(ahead.Stopped) << c.Name;
            ASSERT_EQ(ahead.Lines, sequential.Lines) << c.Name;
            // Nothing listed that the visitor skips, no metadata it does not ask for, nothing asked twice but
            // for directories dropped from a full window.
            ASSERT_TRUE(asksAsAlone(ahead, sequential)) << c.Name;
            ASSERT_EQ(ahead.Opened, ahead.Closed) << c.Name;
            if (c.Workers >= 8 && c.Directories > 1)
                workerCalls += ahead.WorkerCalls;
        }
    }
    // The comparison means something only if the workers did take part.
    EXPECT_GT(workerCalls, 0);
}

TEST_F(Mixed, FailuresOfTheSystemAreReplayedWhereTheyHappen) {
    {
        std::lock_guard lock(systemLog.Mu);
        systemLog.FailOpen = {path("wide/w5"), path("deep/d1/d2/d3")};
        systemLog.FailList = {path("big"), path("x")};
        systemLog.FailStat = {"f3.txt", "w7", "two.xls"};
    }
    const Walked failing = walkRecorded(tree.rootText(), WalkOptions{});
    const auto errors = std::count_if(failing.Lines.begin(), failing.Lines.end(),
                                      [](const std::string& l) { return l.find(" error") != std::string::npos; });
    // Two directories that cannot be opened, two listings cut short, and w7, whose metadata fails but which
    // is entered all the same, as a directory.
    EXPECT_EQ(errors, 4);
    EXPECT_LT(failing.Lines.size(), sequential.Lines.size());
    for (const AheadCase& c : aheadCases) {
        const Walked ahead = walkRecorded(tree.rootText(), readAhead(c.Workers, c.Directories, c.Bytes));
        EXPECT_EQ(ahead.Lines, failing.Lines) << c.Name;
        EXPECT_TRUE(asksAsAlone(ahead, failing)) << c.Name;
        EXPECT_EQ(ahead.Opened, ahead.Closed) << c.Name;
    }
}

// The answers given at the second call for a directory that cannot be opened or listed: Stop ends the whole
// walk there, and SkipDir leaves what a cut-short listing did give unvisited, alone and with read-ahead.
TEST_F(Mixed, AnswersForADirectoryThatCannotBeListedAreHeld) {
    {
        std::lock_guard lock(systemLog.Mu);
        systemLog.FailOpen = {path("wide/w5"), path("deep/d1/d2/d3")};
        systemLog.FailList = {path("big"), path("x")};
    }
    const Walked failing = walkRecorded(tree.rootText(), WalkOptions{});
    std::vector<std::size_t> errors;
    for (std::size_t i = 0; i < failing.Lines.size(); ++i)
        if (failing.Lines[i].find(" error") != std::string::npos)
            errors.push_back(i);
    ASSERT_EQ(errors.size(), 4u);
    std::vector<AheadCase> cases = {{"no read-ahead", 0, 64, 4 << 20}};
    cases.insert(cases.end(), std::begin(aheadCases), std::end(aheadCases));
    for (const std::size_t at : errors) {
        const std::string& line = failing.Lines[at];
        const std::string inside = line.substr(0, line.find(" name=")) + pathSeparator;
        for (const AheadCase& c : cases) {
            SCOPED_TRACE(line + ", " + c.Name);
            Recording stopping;
            stopping.StopAt = at;
            const Walked stopped = walkRecorded(tree.rootText(), readAhead(c.Workers, c.Directories, c.Bytes), stopping);
            EXPECT_TRUE(stopped.Stopped);
            EXPECT_EQ(stopped.Lines.size(), at + 1);
            EXPECT_EQ(stopped.Opened, stopped.Closed);

            Recording skipping;
            skipping.SkipAt = at;
            const Walked skipped = walkRecorded(tree.rootText(), readAhead(c.Workers, c.Directories, c.Bytes), skipping);
            EXPECT_FALSE(skipped.Stopped);
            EXPECT_EQ(std::count_if(skipped.Lines.begin(), skipped.Lines.end(),
                                    [&inside](const std::string& l) { return l.starts_with(inside); }),
                      0);
            // Everything else is walked as with Continue.
            std::vector<std::string> expected;
            std::copy_if(failing.Lines.begin(), failing.Lines.end(), std::back_inserter(expected),
                         [&inside](const std::string& l) { return !l.starts_with(inside); });
            expected[at].replace(expected[at].size() - std::string_view("continue").size(), std::string::npos, "skip");
            EXPECT_EQ(skipped.Lines, expected);
            EXPECT_EQ(skipped.Opened, skipped.Closed);
        }
    }
}

// A root given with a separator at its end, as every drive root is: the root is visited with its path exactly
// as given, and each entry's path holds one separator before its name, however the directories are listed.
TEST_F(Mixed, ARootEndingInASeparatorIsJoinedToItsEntriesByOne) {
    const std::string root = tree.rootText() + pathSeparator;
    std::vector<std::string> expected = sequential.Lines;
    expected[0].insert(tree.rootText().size(), 1, pathSeparator);
    const Walked alone = walkRecorded(root, WalkOptions{});
    EXPECT_EQ(alone.Lines, expected);
    for (const AheadCase& c : aheadCases) {
        SCOPED_TRACE(c.Name);
        const Walked ahead = walkRecorded(root, readAhead(c.Workers, c.Directories, c.Bytes));
        EXPECT_EQ(ahead.Lines, expected);
        EXPECT_TRUE(asksAsAlone(ahead, alone));
        EXPECT_EQ(ahead.Opened, ahead.Closed);
    }
}

TEST_F(Mixed, APolicyThatDisagreesWithTheVisitorChangesNoAnswer) {
    // No policy at all: the workers prepare excluded directories too, and must drop them unseen.
    WalkOptions none = readAhead(8);
    none.Policy = {};
    // A policy that skips names the visitor enters: the walk's thread lists those itself.
    WalkOptions wrong = readAhead(8);
    wrong.Policy.SkipsByName = [](std::string_view name) { return name.starts_with("w") || name.starts_with("d"); };
    for (const WalkOptions& options : {none, wrong}) {
        const Walked ahead = walkRecorded(tree.rootText(), options);
        EXPECT_EQ(ahead.Lines, sequential.Lines);
        EXPECT_EQ(ahead.Opened, ahead.Closed);
    }
    // And a visitor that skips more than its policy says.
    Recording stricter;
    stricter.SkipsByName = [](std::string_view name) { return excludedDir(name) || name == "big" || name == "d9"; };
    const Walked alone = walkRecorded(tree.rootText(), WalkOptions{}, stricter);
    const Walked ahead = walkRecorded(tree.rootText(), readAhead(8), stricter);
    EXPECT_EQ(ahead.Lines, alone.Lines);
    EXPECT_LT(alone.Lines.size(), sequential.Lines.size());
    EXPECT_EQ(ahead.Opened, ahead.Closed);
}

TEST_F(Mixed, StoppingEndsTheWalkThereAndLeavesNoWorkerRunning) {
    const std::size_t stops[] = {0, 1, 2, 37, 150, sequential.Lines.size() / 2, sequential.Lines.size() - 1};
    for (const AheadCase& c : aheadCases) {
        for (std::size_t stopAt : stops) {
            Recording stopping;
            stopping.StopAt = stopAt;
            const Walked ahead = walkRecorded(tree.rootText(), readAhead(c.Workers, c.Directories, c.Bytes), stopping);
            EXPECT_TRUE(ahead.Stopped) << c.Name << " at " << stopAt;
            ASSERT_EQ(ahead.Lines.size(), stopAt + 1) << c.Name;
            for (std::size_t i = 0; i < stopAt; ++i)
                ASSERT_EQ(ahead.Lines[i], sequential.Lines[i]) << c.Name << " at " << stopAt;
            // The walk has returned: every worker has ended, and every directory is closed again.
            EXPECT_EQ(systemLog.InFlight.load(), 0) << c.Name;
            EXPECT_EQ(ahead.Opened, ahead.Closed) << c.Name << " at " << stopAt;
        }
    }
    const std::size_t before = systemLog.calls().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(systemLog.calls().size(), before);
}

// The order of a directory's entries is the byte order of their names, whatever order the system listed them
// in: names that share their first eight bytes, names that begin with another name, bytes above 0x7f on either
// side of the eighth, and a directory of two entries listed backwards. Each entry moves with its name.
TEST(SortListing, PutsEntriesInAscendingByteOrderOfTheirNames) {
    const std::vector<std::string> many = {
        "a",         "ab",          "abcdefg",       "abcdefgh",       "abcdefgha",    "abcdefghb",
        "abcdefghz", "abcdefgh\xc3\xa9", "abcdefghij", "abcdefghijk",    "abcdefgi",     "abcdefgz",
        "B",         "b",           "\xc3\xa9t\xc3\xa9",    "\xc3\xa9t\xc3\xa9-long", "zzzzzzzzaaaa", "zzzzzzzz",
    };
    struct Case {
        std::vector<std::string> Names;
        std::size_t Stride;  // listed in the order i * Stride modulo the count, a stride prime to it
    };
    const Case cases[] = {{many, 1}, {many, 5}, {many, 7}, {many, many.size() - 1}, {{"b", "a"}, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Names.size()) + " names, stride " + std::to_string(c.Stride));
        const std::size_t n = c.Names.size();
        Listing list;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = i * c.Stride % n;
            ListedEntry e;
            e.NameOffset = static_cast<std::uint32_t>(list.Names.size());
            e.NameLength = static_cast<std::uint32_t>(c.Names[at].size());
            e.IsDir = at % 2 == 0;
            e.Meta.Size = static_cast<std::int64_t>(at);
            list.Names += c.Names[at];
            list.Names.push_back('\0');
            list.Entries.push_back(e);
        }
        sortListing(list);
        std::vector<std::string> sorted;
        for (const ListedEntry& e : list.Entries) {
            sorted.emplace_back(list.name(e));
            const auto at = static_cast<std::size_t>(e.Meta.Size);
            EXPECT_EQ(c.Names[at], sorted.back());
            EXPECT_EQ(e.IsDir, at % 2 == 0) << sorted.back();
        }
        std::vector<std::string> expected = c.Names;
        std::sort(expected.begin(), expected.end());  // std::string compares bytes as unsigned char
        EXPECT_EQ(sorted, expected);
    }
}

// The order in which the read-ahead queues its steps: the walk's own order, where a directory is entered after
// the entries before it and their subdirectories, and the metadata of an entry is needed as the walk reaches
// it, before the walk enters the subdirectory at the same place.
struct PlaceDir {
    const PlaceDir* Parent;
    std::uint32_t Slot;
    std::uint32_t Depth;
};

TEST(WalkOrder, PlacesComeInTheWalksOrder) {
    const PlaceDir root{nullptr, 0, 0};
    const PlaceDir a{&root, 1, 1};  // the subdirectory at entry 1 of the root
    const PlaceDir b{&root, 3, 1};  // at entry 3
    const PlaceDir c{&a, 0, 2};     // at entry 0 of a
    const PlaceDir d{&c, 7, 3};     // at entry 7 of c
    using P = WalkPlace<PlaceDir>;
    const struct {
        const char* Name;
        P X, Y;
        bool Before;
    } rows[] = {
        {"a directory's listing before the metadata of its entries", P{&root}, P{&root, 0}, true},
        {"the metadata of its entries after its listing", P{&root, 0}, P{&root}, false},
        {"an entry's metadata before the subdirectory at the same entry", P{&root, 1}, P{&a}, true},
        {"the subdirectory at an entry after that entry's metadata", P{&a}, P{&root, 1}, false},
        {"a subdirectory before the metadata of a later entry", P{&a}, P{&root, 2}, true},
        {"the metadata of an earlier entry before a subdirectory", P{&root, 0}, P{&a}, true},
        {"entries in the order of their places", P{&root, 32}, P{&root, 64}, true},
        {"and not the other way", P{&root, 64}, P{&root, 32}, false},
        {"a place is not before itself", P{&a}, P{&a}, false},
        {"the same entry's metadata is not before itself", P{&a, 3}, P{&a, 3}, false},
        {"siblings in the order of their slots", P{&a}, P{&b}, true},
        {"and not the other way", P{&b}, P{&a}, false},
        {"everything below a subdirectory before a later sibling", P{&d, 40}, P{&b}, true},
        {"a later sibling after all that is below an earlier one", P{&b}, P{&d}, false},
        {"everything below a subdirectory before the parent's next entry", P{&d}, P{&root, 2}, true},
        {"an entry before the subdirectories of later entries, however deep", P{&root, 1}, P{&d}, true},
        {"a directory before what is below it", P{&a}, P{&d, 0}, true},
        {"what is below a directory after it", P{&c, 0}, P{&a}, false},
        {"an entry's metadata before a subdirectory at the same entry, deeper down", P{&c, 7}, P{&d}, true},
        {"a subdirectory before a deeper place past its entry", P{&c}, P{&a, 1}, true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(walksBefore(row.X, row.Y), row.Before) << row.Name;
}

TEST(ReadAhead, RootsThatAreNoDirectoryAreVisitedAlike) {
    TestTree t;
    const std::string file = TestTree::utf8(t.file("seul.doc", 12));
    const std::string missing = t.rootText() + pathSeparator + "absent";
    for (const std::string& root : {file, missing}) {
        const Walked alone = walkRecorded(root, WalkOptions{});
        const Walked ahead = walkRecorded(root, readAhead(4));
        ASSERT_EQ(alone.Lines.size(), 1u);
        EXPECT_EQ(ahead.Lines, alone.Lines);
        EXPECT_TRUE(asksAsAlone(ahead, alone));
    }
}

// What the visitor answers for the root itself: SkipDir leaves it unopened, Stop ends the walk and is told to the
// caller, and a root that cannot be read or is no directory ends the walk without a stop.
TEST(ReadAhead, AnswersForTheRootAreHeld) {
    systemLog.reset();
    TestTree t;
    t.file("a/b.doc", 1);
    const std::string file = TestTree::utf8(t.file("seul.doc", 12));
    const std::string missing = t.rootText() + pathSeparator + "absent";
    const struct {
        const char* Name;
        std::string Root;
        bool Stop;
        bool Skip;
    } cases[] = {
        {"a directory skipped", t.rootText(), false, true},
        {"a directory stopped", t.rootText(), true, false},
        {"a file", file, false, false},
        {"a file stopped", file, true, false},
        {"a missing root", missing, false, false},
        {"a missing root stopped", missing, true, false},
    };
    for (const auto& c : cases) {
        for (const unsigned workers : {0u, 4u}) {
            SCOPED_TRACE(std::string(c.Name) + ", " + std::to_string(workers) + " workers");
            Recording visitor;
            if (c.Stop)
                visitor.StopAt = 0;
            if (c.Skip)
                visitor.SkipAt = 0;
            const Walked w = walkRecorded(c.Root, readAhead(workers), visitor);
            EXPECT_EQ(w.Stopped, c.Stop);
            EXPECT_EQ(w.Lines.size(), 1u);
            EXPECT_EQ(w.Opened, 0);
        }
    }
}

TEST(ReadAhead, AScanCountsTheSameWithAndWithoutWorkers) {
    TestTree t;
    fillMixedTree(t);
    const auto scannedWith = [&t](unsigned workers) { return scanned({t.rootText()}, {}, workers); };
    const State alone = scannedWith(0);
    EXPECT_GT(alone.Files, 200);
    EXPECT_GT(alone.Excluded, 0);
    for (unsigned workers : {1u, 3u, 16u}) {
        const State ahead = scannedWith(workers);
        EXPECT_EQ(ahead.Files, alone.Files);
        EXPECT_EQ(ahead.Skipped, alone.Skipped);
        EXPECT_EQ(ahead.Cloud, alone.Cloud);
        EXPECT_EQ(ahead.Excluded, alone.Excluded);
        for (std::size_t i = 0; i < alone.Items.size(); ++i) {
            EXPECT_EQ(ahead.Items[i].Count, alone.Items[i].Count) << i;
            EXPECT_EQ(ahead.Items[i].Bytes, alone.Items[i].Bytes) << i;
        }
        EXPECT_TRUE(ahead.Done);
        EXPECT_FALSE(ahead.Cancelled);
    }
}

// Small versions of the shapes the benchmark measures: a chain of nested directories, one directory of many
// files, one of many empty directories, and a tree of small directories a few levels deep; also one
// directory of directories that each hold a few files.
void fillShape(const TestTree& t, std::string_view shape) {
    char name[64];
    if (shape == "chain") {
        std::string deep = "d";
        for (int level = 1; level < 60; ++level)
            deep += "/d";
        t.file(deep + "/fond.txt", 1);
    } else if (shape == "flat") {
        for (int i = 0; i < 700; ++i) {
            std::snprintf(name, sizeof name, "f%d.%s", i * 7919 % 700, i % 3 ? "jpg" : "doc");
            t.file(name, static_cast<std::uintmax_t>(i));
        }
    } else if (shape == "wide") {
        for (int i = 0; i < 300; ++i) {
            std::snprintf(name, sizeof name, "d%d", i);
            t.dir(name);
        }
    } else if (shape == "full") {
        // Directories full enough to be handed to the workers.
        for (int d = 0; d < 150; ++d)
            for (int f = 0; f < 10; ++f) {
                std::snprintf(name, sizeof name, "d%03d/f%d.txt", d, f);
                t.file(name, 1);
            }
    } else {
        for (int a = 0; a < 6; ++a)
            for (int b = 0; b < 5; ++b) {
                for (int f = 0; f < 12; ++f) {
                    std::snprintf(name, sizeof name, "a%d/b%d/f%d.pdf", a, b, f);
                    t.file(name, static_cast<std::uintmax_t>(f));
                }
                std::snprintf(name, sizeof name, "a%d/b%d/c/x.mp3", a, b);
                t.file(name, 3);
            }
    }
}

TEST(ReadAheadShapes, EveryShapeIsVisitedAndCountedAsByTheWalkAlone) {
    for (const char* shape : {"chain", "flat", "wide", "tree"}) {
        SCOPED_TRACE(shape);
        systemLog.reset();
        TestTree t;
        fillShape(t, shape);
        const Walked alone = walkRecorded(t.rootText(), WalkOptions{});
        const State counted = scanned({t.rootText()}, {}, 0);
        for (const AheadCase& c : aheadCases) {
            const Walked ahead = walkRecorded(t.rootText(), readAhead(c.Workers, c.Directories, c.Bytes));
            EXPECT_EQ(ahead.Lines, alone.Lines) << c.Name;
            EXPECT_TRUE(asksAsAlone(ahead, alone)) << c.Name;
            EXPECT_EQ(ahead.Opened, ahead.Closed) << c.Name;
        }
        for (unsigned workers : {2u, 16u}) {
            const State ahead = scanned({t.rootText()}, {}, workers);
            EXPECT_EQ(ahead.Files, counted.Files) << workers;
            EXPECT_EQ(ahead.Excluded, counted.Excluded) << workers;
            EXPECT_EQ(ahead.Skipped, counted.Skipped) << workers;
            for (std::size_t i = 0; i < counted.Items.size(); ++i)
                EXPECT_EQ(ahead.Items[i].Bytes, counted.Items[i].Bytes) << workers << " " << i;
        }
    }
}

// Listings that wait as a cold disk's do, blocked rather than busy. A millisecond: the Windows build sleeps in
// whole milliseconds, and a shorter sleep there does not wait at all.
void listSlowly(NativeDir dir, const std::string& fullPath, Listing& out) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    loggedList(dir, fullPath, out);
}

// A visitor's work on each entry, as long as a slow visitor's: a busy wait, since the Windows build sleeps in
// whole milliseconds and a shorter sleep there does not wait at all.
void workFor(std::chrono::microseconds t) {
    const auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// A directory prepared ahead holds its descriptor at most until the walk gets there, so the directories open
// at once tell how far ahead the read-ahead went: never beyond the walk's own levels, the window, and one
// directory per worker that was still being listed when the walk passed it. The walk itself lets go of a
// level's descriptor once the level's last subdirectory is open: a chain holds two, however deep.
TEST(ReadAheadShapes, DirectoriesOpenAtOnceStayWithinTheWalksLevelsAndTheWindow) {
    struct Shape {
        const char* Name;
        long Levels;  // the directories the walk alone has open at most
    };
    const WalkSystem slowSystem = withPaths({loggedRoot, loggedOpen, loggedClose, listSlowly, loggedFetch});
    constexpr std::size_t window = 32;
    constexpr unsigned workers = 16;
    for (const Shape shape : {Shape{"chain", 2}, Shape{"wide", 2}, Shape{"tree", 4}, Shape{"full", 2}}) {
        SCOPED_TRACE(shape.Name);
        TestTree t;
        fillShape(t, shape.Name);
        const Walked alone = walkRecorded(t.rootText(), WalkOptions{});
        EXPECT_EQ(alone.MostOpen, shape.Levels);
        for (const bool slow : {false, true}) {
            SCOPED_TRACE(slow ? "slow listings" : "quick listings");
            WalkOptions options = readAhead(workers, window, 4 << 20);
            if (slow)
                options.System = &slowSystem;
            const Walked ahead = walkRecorded(t.rootText(), options);
            EXPECT_EQ(ahead.Lines, alone.Lines);
            EXPECT_LE(ahead.MostOpen, shape.Levels + static_cast<long>(window + workers));
        }
    }
}

// A listing that finds no room in the byte budget waits for room, and is still listed by a worker: the walk's
// thread lists only what it reaches before any worker could. Meanwhile the listings of the window stay within
// the budget, give or take one listing per worker under way when it was reached. Slow listings show the
// first (a worker's listing dropped at the budget would be left to the walk's thread), a slow walk the second
// (workers then list far ahead of it).
TEST(ReadAheadBudget, ListingsWaitForRoomAndStayWithTheWorkers) {
    systemLog.reset();
    TestTree t;
    char name[64];
    constexpr int directories = 400;
    for (int d = 0; d < directories; ++d)
        for (int f = 0; f < 20; ++f) {
            std::snprintf(name, sizeof name, "d%03d/fichier-%02d.txt", d, f);
            t.file(name, 1);
        }
    const WalkSystem slowSystem = withPaths({loggedRoot, loggedOpen, loggedClose, listSlowly, loggedFetch});
    constexpr std::size_t budget = 30'000;     // about a dozen of these listings
    constexpr std::size_t oneListing = 4'096;  // more than any of them holds
    constexpr unsigned workers = 8;
    for (const bool slowWalk : {false, true}) {
        SCOPED_TRACE(slowWalk ? "a slow walk" : "slow listings");
        WalkOptions options = readAhead(workers, 1024, budget);
        Recording visitor;
        if (slowWalk)
            visitor.Before = [](std::string_view) { workFor(std::chrono::microseconds(50)); };
        else
            options.System = &slowSystem;
        const Walked ahead = walkRecorded(t.rootText(), options, visitor);
        ASSERT_EQ(ahead.Lines.size(), 1u + directories * 21u);
        EXPECT_GE(ahead.WorkerListings, directories * 9 / 10);
        EXPECT_GT(aheadWatch.MostBytes, 0u);
        EXPECT_LE(aheadWatch.MostBytes, budget + workers * oneListing);
    }
}

// A tree of tops directories below the root, each holding below directories of one file.
void fillTwoLevels(TestTree& t, int tops, int below) {
    char name[64];
    for (int a = 0; a < tops; ++a)
        for (int b = 0; b < below; ++b) {
            std::snprintf(name, sizeof name, "a%02d/b%03d/f.txt", a, b);
            t.file(name, 1);
        }
}

// The window bounds the directories listed ahead of the walk, however wide the tree, and workers do list them.
TEST(ReadAheadBudget, TheWindowBoundsTheDirectoriesListedAheadOfTheWalk) {
    systemLog.reset();
    TestTree t;
    fillTwoLevels(t, 30, 100);
    const std::size_t entries = 30 + 30 * 100 + 30 * 100;  // below the root
    for (const std::size_t window : {std::size_t{16}, std::size_t{1024}}) {
        SCOPED_TRACE(window);
        const Walked ahead = walkRecorded(t.rootText(), readAhead(16, window, 16 << 20));
        EXPECT_EQ(ahead.Lines.size(), 1 + entries);
        EXPECT_GT(ahead.WorkerListings, 0);
        EXPECT_GT(aheadWatch.MostDirectories, 0u);
        // A directory dropped from the full window for a nearer one is let go there and then, which the watch
        // cannot see: it counts it until the directory is listed again.
        std::size_t listedAgain = 0;
        for (auto at = ahead.Calls.begin(); at != ahead.Calls.end(); at = ahead.Calls.upper_bound(*at))
            if (at->starts_with("list "))
                listedAgain += ahead.Calls.count(*at) - 1;
        EXPECT_LE(aheadWatch.MostDirectories, window + listedAgain);
    }
}

// A window full of directories the walk comes to late makes room for those it comes to next. Here the root's
// first sixteen directories fill it before the walk is in the first of them; kept there, they would leave the
// walk to list most of the hundred directories below each on its own.
TEST(ReadAheadBudget, AFullWindowMakesRoomForWhatTheWalkComesToNext) {
    systemLog.reset();
    TestTree t;
    constexpr int tops = 30;
    constexpr int below = 100;
    fillTwoLevels(t, tops, below);
    // A walk slower than the workers, so that whatever is made ahead is listed by them before the walk gets
    // there: what the walk's thread lists is what was never made ahead.
    Recording visitor;
    visitor.Before = [](std::string_view) { workFor(std::chrono::microseconds(50)); };
    const Walked ahead = walkRecorded(t.rootText(), readAhead(16, 16, 16 << 20), visitor);
    EXPECT_EQ(ahead.Lines.size(), 1u + tops + 2u * tops * below);
    long listings = 0;
    for (const std::string& call : ahead.Calls)
        listings += call.starts_with("list ") ? 1 : 0;
    // The walk's thread lists the root, and what it reaches before a worker has: a few (without the room
    // made, 300 to 400).
    EXPECT_LE(listings - ahead.WorkerListings, tops * 4);
}

// The workers that take part in a walk, each counted once at its first listing.
std::atomic<int> listingWorkers{0};

void countWorker() {
    thread_local bool counted = false;
    if (onWorker() && !counted) {
        counted = true;
        ++listingWorkers;
    }
}

void listCounting(NativeDir dir, const std::string& fullPath, Listing& out) {
    countWorker();
    loggedList(dir, fullPath, out);
}

void listSlowlyCounting(NativeDir dir, const std::string& fullPath, Listing& out) {
    countWorker();
    listSlowly(dir, fullPath, out);
}

// Listings that wait as a cold disk's do keep the walk's thread waiting for the workers, and more workers are
// started then, up to DiskWorkers; a walk that never waits for them keeps to Workers. There the walk holds at
// its first entry until the workers have listed every directory, and then finds each one ready.
TEST(ReadAheadWorkers, MoreWorkersOnceListingsWaitForTheDisk) {
    systemLog.reset();
    TestTree t;
    constexpr int tops = 20;
    constexpr int below = 20;
    fillTwoLevels(t, tops, below);
    const WalkSystem slowSystem = withPaths({loggedRoot, loggedOpen, loggedClose, listSlowlyCounting, loggedFetch});
    const WalkSystem quickSystem = withPaths({loggedRoot, loggedOpen, loggedClose, listCounting, loggedFetch});
    for (const bool slow : {true, false}) {
        SCOPED_TRACE(slow ? "slow listings" : "every listing ready before the walk needs it");
        WalkOptions options = readAhead(2, 1024, 16 << 20);
        options.DiskWorkers = 8;
        options.System = slow ? &slowSystem : &quickSystem;
        Recording visitor;
        int calls = 0;  // the root's visit comes before its listing, its first entry's after
        if (!slow)
            visitor.Before = [&calls](std::string_view) {
                if (++calls != 2)
                    return;
                for (int i = 0; i < 10000 && systemLog.WorkerListings.load() < tops + tops * below; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            };
        listingWorkers = 0;
        const Walked ahead = walkRecorded(t.rootText(), options, visitor);
        EXPECT_EQ(ahead.Lines.size(), 1u + tops + 2u * tops * below);
        if (slow) {
            EXPECT_GT(listingWorkers.load(), 2);
            EXPECT_LE(listingWorkers.load(), 8);
        } else {
            EXPECT_EQ(ahead.WorkerListings, tops + tops * below);
            EXPECT_LE(listingWorkers.load(), 2);
        }
    }
}

// The look for directories to prepare goes on past each metadata batch of a large directory, once that batch
// is read: here the walk waits at the first subdirectory until workers have listed nearly all of them, which
// they do only if the look is taken up again after each of the root's ten batches.
TEST(ReadAheadBudget, TheLookGoesOnPastEachMetadataBatch) {
    systemLog.reset();
    TestTree t;
    char name[16];
    constexpr unsigned directories = 320;  // ten metadata batches of the root
    for (unsigned d = 0; d < directories; ++d) {
        std::snprintf(name, sizeof name, "d%03u", d);
        t.dir(name);
    }
    Recording visitor;
    const std::string sep(1, pathSeparator);
    visitor.Before = [&](std::string_view path) {
        if (!path.ends_with(sep + "d000"))
            return;
        for (int i = 0; i < 10000 && systemLog.WorkerListings.load() < static_cast<long>(directories) - 20; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    const Walked ahead = walkRecorded(t.rootText(), readAhead(4, 1024), visitor);
    ASSERT_EQ(ahead.Lines.size(), 1u + directories);
    EXPECT_GE(ahead.WorkerListings, static_cast<long>(directories) - 20);
}

// Listings that bring every entry's metadata, as Windows' do: no metadata step is ever scheduled, nor any
// metadata asked for.
void listWithMetadata(NativeDir dir, const std::string& fullPath, Listing& out) {
    loggedList(dir, fullPath, out);
    for (ListedEntry& e : out.Entries)
        e.State = fetchMetadata(dir, out.cName(e), e.Meta) ? MetaState::Ready : MetaState::Failed;
}

TEST(ReadAheadBudget, NoMetadataStepWhereListingsBringTheMetadata) {
    systemLog.reset();
    TestTree t;
    fillShape(t, "flat");
    fillShape(t, "full");
    const WalkSystem withMetadata = withPaths({loggedRoot, loggedOpen, loggedClose, listWithMetadata, loggedFetch});
    for (const bool brought : {false, true}) {
        SCOPED_TRACE(brought ? "listings bring the metadata" : "metadata asked for");
        WalkOptions options = readAhead(8);
        if (brought)
            options.System = &withMetadata;
        const Walked ahead = walkRecorded(t.rootText(), options);
        const bool asked = std::any_of(ahead.Calls.begin(), ahead.Calls.end(),
                                       [](const std::string& call) { return call.starts_with("stat "); });
        if (brought) {
            EXPECT_FALSE(asked);
        } else {
            // The platform's own listings: on POSIX they bring no metadata; on Windows they bring it all.
            EXPECT_EQ(asked, pathSeparator == '/');
        }
    }
}

// Out of memory anywhere, the walk ends there, cut short, with every directory it opened closed again and no
// worker left: a want of memory is never taken for an unreadable or empty directory. The visitor saw the
// start of the walk, as the walk alone sees it.
void expectCutShort(const Walked& w, const Walked& whole) {
    EXPECT_EQ(w.End, WalkEnd::CutShort);
    EXPECT_LT(w.Lines.size(), whole.Lines.size());
    EXPECT_TRUE(std::equal(w.Lines.begin(), w.Lines.end(), whole.Lines.begin()));
    EXPECT_EQ(w.Opened, w.Closed);
}

void listBigThrowing(NativeDir dir, const std::string& fullPath, Listing& out) {
    loggedList(dir, fullPath, out);
    if (fullPath.ends_with(std::string(1, pathSeparator) + "big"))
        throw std::bad_alloc();
}

TEST_F(Mixed, AListingWithoutMemoryCutsTheWalkShort) {
    const WalkSystem throwing = withPaths({loggedRoot, loggedOpen, loggedClose, listBigThrowing, loggedFetch});
    for (unsigned workers : {0u, 2u, 16u}) {
        SCOPED_TRACE(workers);
        WalkOptions options = readAhead(workers);
        options.System = &throwing;
        expectCutShort(walkRecorded(tree.rootText(), options), sequential);
    }
}

// A visitor that runs out of memory, at its first entry or deep in the walk.
TEST_F(Mixed, AVisitorWithoutMemoryCutsTheWalkShort) {
    for (const std::size_t at : {std::size_t{1}, sequential.Lines.size() / 2}) {
        for (unsigned workers : {0u, 16u}) {
            SCOPED_TRACE(std::to_string(at) + " " + std::to_string(workers));
            Recording visitor;
            visitor.Before = [calls = std::make_shared<std::size_t>(0), at](std::string_view) {
                if ((*calls)++ == at)
                    throw std::bad_alloc();
            };
            expectCutShort(walkRecorded(tree.rootText(), readAhead(workers), visitor), sequential);
        }
    }
}

// System calls that fail the way a worker's allocation would, once, on the first worker to get there.
std::atomic<int> throwsLeft{0};
bool throwHere() { return onWorker() && throwsLeft.fetch_sub(1) > 0; }
void listThrowing(NativeDir dir, const std::string& fullPath, Listing& out) {
    loggedList(dir, fullPath, out);
    if (throwHere())
        throw std::bad_alloc();
}
bool fetchThrowing(NativeDir dir, const char* name, Metadata& meta) {
    if (throwHere())
        throw std::bad_alloc();
    return loggedFetch(dir, name, meta);
}

TEST_F(Mixed, AWorkerWithoutMemoryCutsTheWalkShort) {
    const struct {
        const char* Name;
        WalkSystem System;
    } failures[] = {
        {"a listing", {loggedRoot, loggedOpen, loggedClose, listThrowing, loggedFetch}},
        {"a metadata batch", {loggedRoot, loggedOpen, loggedClose, loggedList, fetchThrowing}},
    };
    // Where listings bring every entry's metadata (Windows), no metadata is ever asked for.
    const bool metadataAsked = std::any_of(sequential.Calls.begin(), sequential.Calls.end(),
                                           [](const std::string& call) { return call.starts_with("stat "); });
    for (const auto& f : failures) {
        if (f.System.FetchMetadata == fetchThrowing && !metadataAsked)
            continue;
        for (unsigned workers : {2u, 16u}) {
            SCOPED_TRACE(std::string(f.Name) + ", " + std::to_string(workers) + " workers");
            throwsLeft = 1;
            WalkOptions options = readAhead(workers);
            options.System = &f.System;
            const Walked w = walkRecorded(tree.rootText(), options);
            ASSERT_LE(throwsLeft.load(), 0) << "no worker got there";
            expectCutShort(w, sequential);
        }
    }
    throwsLeft = 0;
}

// A gate that a worker's call waits at until the walk has gone past a place: Inside tells the walk's visitor
// that the worker is in the call, Open lets it go.
struct Gate {
    std::mutex Mu;
    std::condition_variable Cv;
    bool Inside = false;
    bool Open = false;
    std::string Path;  // the listing that waits, or
    std::string Name;  // the metadata query that waits

    void reset(std::string path, std::string name) {
        std::lock_guard lock(Mu);
        Inside = Open = false;
        Path = std::move(path);
        Name = std::move(name);
    }
    void wait() {
        std::unique_lock lock(Mu);
        Inside = true;
        Cv.notify_all();
        Cv.wait_for(lock, std::chrono::seconds(10), [this] { return Open; });
    }
    bool waitInside() {
        std::unique_lock lock(Mu);
        return Cv.wait_for(lock, std::chrono::seconds(10), [this] { return Inside; });
    }
    void open() {
        std::lock_guard lock(Mu);
        Open = true;
        Cv.notify_all();
    }
};
Gate gate;

void listAtGate(NativeDir dir, const std::string& fullPath, Listing& out) {
    if (onWorker() && fullPath == gate.Path)
        gate.wait();
    loggedList(dir, fullPath, out);
}
bool fetchAtGate(NativeDir dir, const char* name, Metadata& meta) {
    if (onWorker() && name == gate.Name)
        gate.wait();
    return loggedFetch(dir, name, meta);
}

// A directory the walk passes is dropped with what was queued for it: a worker inside its listing reads none of
// its metadata, and one inside a metadata step finishes it but runs none of the steps after it. Here the
// visitor skips big, which the read-ahead prepared, while a worker is held inside big's listing or its second
// metadata batch until the walk is past it.
TEST(ReadAhead, NothingMoreIsDoneForADirectoryThatTheWalkPassed) {
    systemLog.reset();
    TestTree t;
    char name[32];
    for (int i = 0; i < 100; ++i) {
        std::snprintf(name, sizeof name, "big/f%03d.txt", i);
        t.file(name, 1);
    }
    for (int i = 0; i < 10; ++i)
        t.file("z" + std::to_string(i) + "/inside.txt", 1);
    const std::string sep(1, pathSeparator);
    const std::string big = t.rootText() + sep + "big";
    const WalkSystem system = withPaths({loggedRoot, loggedOpen, loggedClose, listAtGate, fetchAtGate});
    const struct {
        const char* Name;
        std::string Path, Entry;
        int FirstNotRead;  // no file of big from this one on has its metadata read
    } cases[] = {
        {"held in the listing", big, "", 0},
        {"held in the second batch", "", "f032.txt", 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Entry.empty() && pathSeparator != '/')
            continue;  // Windows' listings bring every entry's metadata: there is no metadata step
        gate.reset(c.Path, c.Entry);
        bool inside = false;
        Recording visitor;
        visitor.SkipsByName = [](std::string_view n) { return n == "big"; };
        visitor.Before = [&](std::string_view path) {
            if (path == big) {
                inside = gate.waitInside();
            } else if (path == t.rootText() + sep + "z0") {
                gate.open();  // the walk has passed big
            } else if (path == t.rootText() + sep + "z9") {
                // Until the worker has gone on to the directories after big: what it does first is what was
                // left queued for big.
                for (int i = 0; i < 10000 && systemLog.WorkerListings.load() < 2; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        WalkOptions options = readAhead(1);
        options.Policy.SkipsByName = nullptr;  // the read-ahead prepares big all the same
        options.System = &system;
        const Walked w = walkRecorded(t.rootText(), options, visitor);
        gate.open();
        ASSERT_TRUE(inside) << "no worker got into big";
        EXPECT_EQ(w.End, WalkEnd::Finished);
        EXPECT_EQ(w.Opened, w.Closed);
        for (int i = c.FirstNotRead; i < 100; ++i) {
            std::snprintf(name, sizeof name, "stat f%03d.txt", i);
            EXPECT_EQ(w.Calls.count(name), 0u) << name;
        }
    }
}

// A listing that a worker cannot finish until the test lets it: the walk must not wait for it once a stop
// is requested, and the worker, let go after the walk has returned, must change nothing.
std::mutex stuckMu;
std::condition_variable stuckCv;
bool stuck = false;
bool unstuck = false;
std::string stuckPath;
void listStuck(NativeDir dir, const std::string& fullPath, Listing& out) {
    if (onWorker() && fullPath == stuckPath) {
        std::unique_lock lock(stuckMu);
        stuck = true;
        stuckCv.notify_all();
        stuckCv.wait(lock, [] { return unstuck; });
    }
    loggedList(dir, fullPath, out);
}

TEST(ReadAhead, AStopEndsTheWalkWhileAWorkerIsStuckInAListing) {
    systemLog.reset();
    TestTree t;
    t.file("a.txt", 1);
    for (int i = 0; i < 1000; ++i)
        t.file("big/f" + std::to_string(i) + ".jpg", 1);
    // Enough directories before slow for workers to be started where listings bring the metadata (Windows),
    // and so no metadata step of big starts them.
    for (int i = 0; i < 8; ++i)
        t.file("c" + std::to_string(i) + "/x.txt", 1);
    // More entries in slow than one metadata step takes: the worker that lists it after the walk's end must
    // queue none of the steps after its listing either.
    t.file("slow/inside.doc", 1);
    for (int i = 0; i < 40; ++i)
        t.file("slow/more" + std::to_string(i) + ".doc", 1);
    t.file("z.txt", 1);
    const std::string slow = t.rootText() + pathSeparator + "slow";
    {
        std::lock_guard lock(stuckMu);
        stuck = unstuck = false;
        stuckPath = slow;
    }
    const WalkSystem system = withPaths({loggedRoot, loggedOpen, loggedClose, listStuck, loggedFetch});
    std::stop_source source;
    WalkOptions options = readAhead(4);
    options.System = &system;
    options.Stop = source.get_token();
    std::thread stopper;
    Recording visitor;
    visitor.Root = t.rootText();
    visitor.Stop = source.get_token();
    bool workerStuck = false;
    std::atomic<bool> returned{false};
    const std::string firstInBig = t.rootText() + pathSeparator + "big" + pathSeparator + "f0.jpg";
    visitor.Before = [&](std::string_view path) {
        // Workers are started for the metadata of big or the listings after it, and take the listing of slow
        // in the end: the walk waits in big until one is stuck there, since it would list slow itself if it
        // got there first.
        if (path == firstInBig) {
            std::unique_lock lock(stuckMu);
            workerStuck = stuckCv.wait_for(lock, std::chrono::seconds(20), [] { return stuck; });
        }
        if (path != slow)
            return;
        // The walk is about to enter slow, which a worker is listing: ask for the stop while the walk waits
        // for it.
        stopper = std::thread([&source, &returned] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            source.request_stop();
            // Should the walk wait for the worker after all, let the worker go in the end, so that the test
            // fails rather than hangs.
            for (int i = 0; i < 300 && !returned; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::lock_guard lock(stuckMu);
            unstuck = true;
            stuckCv.notify_all();
        });
    };
    bool stopped;
    {
        stopped = walk(t.rootText(), Visitor(visitor), options) == WalkEnd::Stopped;
        std::lock_guard lock(stuckMu);
        EXPECT_FALSE(unstuck);  // the walk returned while the worker was still stuck
        returned = true;
    }
    ASSERT_TRUE(workerStuck) << "no worker was listing slow";
    EXPECT_TRUE(stopped);
    // slow itself was the last entry visited; nothing in it, nor after it.
    ASSERT_FALSE(visitor.Lines.empty());
    EXPECT_TRUE(visitor.Lines.back().starts_with(slow + " ")) << visitor.Lines.back();
    const std::size_t lines = visitor.Lines.size();
    if (stopper.joinable())
        stopper.join();
    ASSERT_TRUE(workersGone());
    EXPECT_EQ(visitor.Lines.size(), lines);
    EXPECT_EQ(systemLog.Opened.load(), systemLog.Closed.load());
    const auto calls = systemLog.calls();
    EXPECT_EQ(calls.count("list " + slow), 1u);  // the worker did finish, on its own
    EXPECT_EQ(calls.count("stat inside.doc"), 0u);  // and went no further
    EXPECT_EQ(calls.count("stat more39.doc"), 0u);
}

// A comb: every level holds a subdirectory first, then leaves directories of files. Everything made ahead
// below a shallow level comes after the whole of the deeper ones, so a small window keeps dropping what it made
// ahead there for nearer directories as the walk goes down.
void fillComb(TestTree& t, int depth, int leaves, int files) {
    std::string level;
    char name[64];
    for (int d = 0; d < depth; ++d) {
        for (int l = 0; l < leaves; ++l)
            for (int f = 0; f < files; ++f) {
                std::snprintf(name, sizeof name, "l%02d/f%02d.txt", l, f);
                t.file(level + name, 1);
            }
        level += "0/";
    }
    t.file(level + "end.txt", 1);
}

// The levels below the root in a path the walk shows.
std::size_t depthBelow(const std::string& root, std::string_view path) {
    return static_cast<std::size_t>(std::count(path.begin() + static_cast<std::ptrdiff_t>(root.size()), path.end(),
                                               pathSeparator));
}

// The directories listed more than once in a walk.
std::size_t listedAgain(const Walked& w) {
    std::size_t again = 0;
    for (auto at = w.Calls.begin(); at != w.Calls.end(); at = w.Calls.upper_bound(*at))
        again += at->starts_with("list ") && w.Calls.count(*at) > 1 ? 1 : 0;
    return again;
}

// The window is the bound whatever the depth: a directory dropped from it lets go at once of its listing, its
// queued steps and its descriptor, so the read-ahead's nodes in memory stay within the window, the walk's way
// down and what its workers hold. And the read-ahead seldom lists a directory that the window drops before
// the walk gets there, to list it again later.
TEST(ReadAheadBudget, TheWindowBoundsTheNodesInMemoryWhateverTheDepth) {
    systemLog.reset();
    TestTree t;
    constexpr int depth = 64;
    constexpr int leaves = 12;
    fillComb(t, depth, leaves, 6);
    const std::size_t directories = depth * (leaves + 1);
    for (const std::size_t window : {std::size_t{16}, std::size_t{1024}}) {
        SCOPED_TRACE(window);
        constexpr unsigned workers = 8;
        std::size_t most = 0;
        Recording visitor;
        const std::string root = t.rootText();
        visitor.Before = [&](std::string_view path) {
            const std::size_t way = depthBelow(root, path) + 1;
            const std::size_t nodes = ReadAhead::nodes();
            most = std::max(most, nodes > way ? nodes - way : 0);
        };
        const Walked ahead = walkRecorded(root, readAhead(workers, window, 16 << 20), visitor);
        ASSERT_EQ(ahead.End, WalkEnd::Finished);
        EXPECT_GT(ahead.WorkerListings, 0);
        // Each worker holds at most two it was done with: one whose listing it is inside, dropped meanwhile,
        // and the one it let go of before, until it frees it outside the lock.
        EXPECT_LE(most, window + 2 * workers);
        EXPECT_LE(aheadWatch.MostBytes, std::size_t{16 << 20});
        const std::size_t again = listedAgain(ahead);
        std::printf("window %zu: %zu of %zu directories listed again, at most %zu nodes beyond the way\n", window,
                    again, directories, most);
        EXPECT_LE(again, directories / 20);  // 0 to 17 of 832 here; 291 when nothing held the listings back
        EXPECT_EQ(ReadAhead::nodes(), 0u);
    }
}

// Whatever the walk lets go of in one hold of the read-ahead's lock is closed once the lock is released: here
// a skipped directory whose forty subdirectories were listed ahead, each kept open for a subdirectory of its
// own (every recorded walk checks that no call is made under the lock).
TEST(ReadAhead, DirectoriesLetGoOfTogetherAreClosedOutsideTheLock) {
    systemLog.reset();
    TestTree t;
    char name[64];
    for (int i = 0; i < 40; ++i) {
        std::snprintf(name, sizeof name, "skipped/s%02d/inner/f.txt", i);
        t.file(name, 1);
    }
    // Enough directories before it that the walk wants workers at once.
    for (int i = 0; i < 50; ++i) {
        std::snprintf(name, sizeof name, "a%02d/f.txt", i);
        t.file(name, 1);
    }
    const std::string skipped = t.rootText() + pathSeparator + "skipped";
    int listedAhead = 0;
    for (int round = 0; round < 5; ++round) {
        Recording visitor;
        // Slow before skipped, so that the workers list it and everything below it first.
        visitor.Before = [](std::string_view) { workFor(std::chrono::microseconds(500)); };
        visitor.SkipsByName = [](std::string_view name) { return name == "skipped"; };
        const Walked ahead = walkRecorded(t.rootText(), readAhead(8, 1024, 16 << 20), visitor);
        EXPECT_EQ(ahead.Opened, ahead.Closed);
        listedAhead += ahead.ListedOnWorkers.count(skipped + pathSeparator + "s39") ? 1 : 0;
    }
    // The test means something only if the workers did list what was let go of at once.
    EXPECT_GT(listedAhead, 0);
}

// What the visitor reads again of an entry is the same in both modes, at every entry: a subdirectory is read
// through its parent's descriptor, which the walk holds for it, and any other entry answers as it was kept.
// Here the metadata steps are slow, so that a worker is still inside one when the walk reaches the files after
// the last subdirectory, which the walk alone has let go of its descriptor for.
bool fetchSlowly(NativeDir dir, const char* name, Metadata& meta) {
    if (onWorker())
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    return loggedFetch(dir, name, meta);
}

TEST(ReadAhead, AnEntryReadAgainAnswersAlikeInBothModes) {
    systemLog.reset();
    TestTree t;
    char name[64];
    for (int i = 0; i < 300; ++i) {
        std::snprintf(name, sizeof name, "big/f%03d.txt", i);
        t.file(name, static_cast<std::uintmax_t>(i));
    }
    t.file("big/0sub/inside.txt", 1);
    WalkSystem slow = loggedSystem;
    slow.FetchMetadata = fetchSlowly;
    const auto walked = [&](unsigned workers) {
        WalkOptions options = readAhead(workers);
        options.System = &slow;
        Recording visitor;
        visitor.Before = [](std::string_view) {};
        std::vector<std::string> again;
        auto readAgain = [&](std::string_view path, const WalkEntry* entry, bool error) {
            if (entry && !error) {
                Metadata meta;
                const bool read = entry->metadataNow(meta);
                again.push_back(std::string(path) + (read ? " size=" + std::to_string(meta.Size) : " unread"));
            }
            return visitor(path, entry, error);
        };
        const WalkEnd end = walk(t.rootText(), Visitor(readAgain), options);
        EXPECT_EQ(end, WalkEnd::Finished);
        EXPECT_TRUE(workersGone());
        return again;
    };
    const std::vector<std::string> alone = walked(0);
    ASSERT_GT(alone.size(), 300u);
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(walked(8), alone);
}

// A directory whose metadata cannot be read is still prepared ahead, as its listing says it is one, and the
// opening then tells: here it opens, and a worker lists it.
TEST(ReadAhead, ADirectoryWhoseMetadataFailsIsStillListedAhead) {
    systemLog.reset();
    TestTree t;
    for (int i = 0; i < 20; ++i)
        t.file("a" + std::to_string(i) + "/f.txt", 1);
    for (int i = 0; i < 40; ++i)
        t.file("unstated/f" + std::to_string(i) + ".txt", 1);
    {
        std::lock_guard lock(systemLog.Mu);
        systemLog.FailStat = {"unstated"};
    }
    const Walked alone = walkRecorded(t.rootText(), WalkOptions{});
    Recording slow;
    slow.Before = [](std::string_view) { workFor(std::chrono::microseconds(200)); };
    const Walked ahead = walkRecorded(t.rootText(), readAhead(4), slow);
    EXPECT_EQ(ahead.Lines, alone.Lines);
    EXPECT_TRUE(asksAsAlone(ahead, alone));
    EXPECT_TRUE(ahead.ListedOnWorkers.count(t.rootText() + pathSeparator + "unstated"));
    systemLog.reset();
}

// Random trees walked alone and with read-ahead, with failures of every kind at random places (openings,
// listings cut short, metadata) and names the visitor skips: the same calls of the visitor, the same questions to the system, every
// directory closed again.
TEST(ReadAhead, RandomTreesWithFailuresAreWalkedAlikeInBothModes) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        systemLog.reset();
        TestTree t;
        unsigned state = seed * 2654435761u;
        const auto next = [&state](unsigned n) {
            state = state * 1103515245u + 12345u;
            return (state >> 8) % n;
        };
        std::vector<std::string> dirs{""};
        std::set<std::string> failOpen, failList, failStat;
        for (int i = 0; i < 120; ++i) {
            const std::string& in = dirs[next(static_cast<unsigned>(dirs.size()))];
            // Now and then a name the visitor skips, which the read-ahead must not list either.
            const std::string name =
                next(15) == 0 ? std::string(next(2) ? "Cache" : "tmp") : (next(4) == 0 ? "D" : "d") + std::to_string(i);
            const std::string path = in.empty() ? name : in + "/" + name;
            if (next(3) == 0) {
                t.file(path + ".txt", next(100));
                if (next(10) == 0)
                    failStat.insert(name + ".txt");
                continue;
            }
            t.dir(path);
            dirs.push_back(path);
            const std::string full = t.rootText() + pathSeparator + std::string(path.begin(), path.end());
            std::string shown = full;
            std::replace(shown.begin(), shown.end(), '/', pathSeparator);
            switch (next(12)) {
            case 0: failOpen.insert(shown); break;
            case 1: failList.insert(shown); break;
            case 2: failStat.insert(name); break;
            default: break;
            }
            for (unsigned f = next(40); f-- > 0;)
                t.file(path + "/f" + std::to_string(f) + (f % 3 ? ".doc" : ".jpg"), f);
        }
        {
            std::lock_guard lock(systemLog.Mu);
            systemLog.FailOpen = failOpen;
            systemLog.FailList = failList;
            systemLog.FailStat = failStat;
        }
        const Walked alone = walkRecorded(t.rootText(), WalkOptions{});
        EXPECT_EQ(alone.Opened, alone.Closed);
        for (const AheadCase& c : {aheadCases[1], aheadCases[3], aheadCases[4]}) {
            const Walked ahead = walkRecorded(t.rootText(), readAhead(c.Workers, c.Directories, c.Bytes));
            EXPECT_EQ(ahead.Lines, alone.Lines) << c.Name;
            EXPECT_TRUE(asksAsAlone(ahead, alone)) << c.Name;
            EXPECT_EQ(ahead.Opened, ahead.Closed) << c.Name;
        }
    }
    systemLog.reset();
}

}  // namespace
