// The read-ahead walk against the walk on one thread on POSIX file systems: links to files and directories,
// named pipes, sockets, a mount point, and entries that cannot be read, the latter seen by a process that has
// given up root (root reads everything).
#include "posix_entries.hpp"
#include "test_tree.hpp"
#include "walk_recording.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>


namespace {

// Every kind of entry, at the root and deeper, with excluded names below links and links below excluded names.
void fillEveryKind(const TestTree& t, const TestTree& outside) {
    outside.file("cible.doc", 100);
    outside.file("dossier/dedans.doc", 100);
    for (const std::string base : {"", "niveau/", "niveau/plus/bas/"}) {
        t.file(base + "vrai.doc", 1);
        t.file(base + "gros.iso", 5'000'000'000);
        fs::create_symlink(outside.root() / "cible.doc", t.root() / (base + "lien.doc"));
        fs::create_directory_symlink(outside.root() / "dossier", t.root() / (base + "lien-dossier"));
        fs::create_directory_symlink(t.root() / "niveau", t.root() / (base + "boucle"));
        fs::create_symlink(t.root() / "nulle-part", t.root() / (base + "cassé.pdf"));
        ASSERT_EQ(::mkfifo((t.root() / (base + "tube.doc")).c_str(), 0600), 0);
        makeSocket(t.root() / (base + "prise.doc"));
        t.file(base + "Program Files/app/a.exe");
        t.file(base + "Program Files/lien/x.doc");
        t.dir(base + "vide");
    }
}

TEST(PosixReadAhead, EveryKindOfEntryIsVisitedAlike) {
    systemLog.reset();
    TestTree t;
    TestTree outside;
    fillEveryKind(t, outside);
    const Walked alone = walkRecorded(t.rootText(), WalkOptions{});
    // The links are seen as links, and nothing behind them is visited.
    EXPECT_EQ(std::count_if(alone.Lines.begin(), alone.Lines.end(),
                            [](const std::string& l) { return l.find("dedans") != std::string::npos; }),
              0);
    for (const AheadCase& c : aheadCases) {
        for (int round = 0; round < 3; ++round) {
            const Walked ahead = walkRecorded(t.rootText(), readAhead(c.Workers, c.Directories, c.Bytes));
            ASSERT_EQ(ahead.Lines, alone.Lines) << c.Name;
            ASSERT_TRUE(asksAsAlone(ahead, alone)) << c.Name;
            ASSERT_EQ(ahead.Opened, ahead.Closed) << c.Name;
        }
    }

    const auto scannedWith = [&t](unsigned workers) { return scanned({t.rootText()}, {}, workers); };
    const State one = scannedWith(0);
    EXPECT_EQ(one.Files, 6);
    for (unsigned workers : {1u, 8u}) {
        const State ahead = scannedWith(workers);
        EXPECT_EQ(ahead.Files, one.Files);
        EXPECT_EQ(ahead.Excluded, one.Excluded);
        EXPECT_EQ(ahead.Skipped, one.Skipped);
        EXPECT_EQ(ahead.Cloud, one.Cloud);
        for (std::size_t i = 0; i < one.Items.size(); ++i)
            EXPECT_EQ(ahead.Items[i].Bytes, one.Items[i].Bytes) << i;
    }
}

TEST(PosixReadAhead, AMountPointIsALinkToBothWalks) {
    struct stat dev, shm;
    if (::stat("/dev", &dev) != 0 || ::stat("/dev/shm", &shm) != 0 || dev.st_dev == shm.st_dev)
        GTEST_SKIP() << "needs /dev/shm mounted apart from /dev";
    // Every other directory of /dev is skipped by name, so the comparison does not depend on what appears in
    // them; shm is let through by name, and must be recognised as a mount point from its metadata.
    const auto allButShm = [](std::string_view name) { return name != "shm"; };
    Recording topOnly;
    topOnly.SkipsByName = allButShm;
    WalkOptions options = readAhead(4);
    options.Policy.SkipsByName = allButShm;
    const Walked alone = walkRecorded("/dev", WalkOptions{}, topOnly);
    const Walked ahead = walkRecorded("/dev", options, topOnly);
    EXPECT_EQ(ahead.Lines, alone.Lines);
    EXPECT_EQ(ahead.Opened, ahead.Closed);
    const auto shmLine = std::find_if(alone.Lines.begin(), alone.Lines.end(),
                                      [](const std::string& l) { return l.starts_with("/dev/shm "); });
    ASSERT_NE(shmLine, alone.Lines.end());
    EXPECT_NE(shmLine->find("dir type=2 -> skip"), std::string::npos) << *shmLine;  // a link, not entered
}

// The walk itself never crosses into a mount point, even for a visitor that answers Continue all the same,
// whether it looked at the metadata or not, with or without read-ahead, and whether the read-ahead's policy
// had the metadata read or skipped the name unread.
TEST(PosixReadAhead, AMountPointIsNotEnteredWhateverTheVisitorAnswers) {
    struct stat dev, shm;
    if (::stat("/dev", &dev) != 0 || ::stat("/dev/shm", &shm) != 0 || dev.st_dev == shm.st_dev)
        GTEST_SKIP() << "needs /dev/shm mounted apart from /dev";
    std::vector<std::string> seen;
    bool asks = true;
    auto continuing = [&seen, &asks](std::string_view path, const WalkEntry* entry, bool) {
        seen.emplace_back(path);
        if (entry && path != "/dev" && entry->IsDir && entry->Name != "shm")
            return WalkAnswer::SkipDir;
        Metadata meta;
        if (entry && asks)
            entryMetadata(*entry, meta);
        return WalkAnswer::Continue;
    };
    const struct {
        const char* Name;
        unsigned Workers;
        bool Asks;
        bool (*SkipsByName)(std::string_view);
    } cases[] = {
        {"alone, a visitor that asks", 0, true, nullptr},
        {"alone, a visitor that never asks", 0, false, nullptr},
        {"read-ahead, a visitor that asks", 4, true, [](std::string_view name) { return name != "shm"; }},
        {"read-ahead, a visitor that never asks", 4, false, [](std::string_view name) { return name != "shm"; }},
        {"read-ahead skipping every name, a visitor that never asks", 4, false, [](std::string_view) { return true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        systemLog.reset();
        seen.clear();
        asks = c.Asks;
        WalkOptions options = readAhead(c.Workers);
        options.Policy.SkipsByName = c.SkipsByName;
        options.System = &loggedSystem;
        EXPECT_EQ(walk("/dev", Visitor(continuing), options), WalkEnd::Finished);
        ASSERT_TRUE(workersGone());
        EXPECT_NE(std::find(seen.begin(), seen.end(), "/dev/shm"), seen.end());
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& p) { return p.starts_with("/dev/shm/"); }),
                  0);
        EXPECT_EQ(systemLog.calls().count("open /dev/shm"), 0u);
        EXPECT_EQ(systemLog.Opened.load(), systemLog.Closed.load());
    }
}

// Runs both walks as an unprivileged user and returns their lines.
std::pair<std::string, std::string> walkedAsUser(const std::string& root) {
    const std::string got = asUnprivilegedUser([&root] {
        std::string out;
        for (const WalkOptions& options : {WalkOptions{}, readAhead(4), readAhead(3, 1, 1)}) {
            const Walked w = walkRecorded(root, options);
            if (w.Opened != w.Closed)
                ::_exit(3);
            for (const std::string& line : w.Lines)
                out += line + "\n";
            out += '\0';
        }
        return out;
    });
    // Three walks, each ended by a zero byte.
    std::vector<std::string> walks;
    for (std::size_t at = 0, end; (end = got.find('\0', at)) != std::string::npos; at = end + 1)
        walks.push_back(got.substr(at, end - at));
    EXPECT_EQ(walks.size(), 3u);
    if (walks.size() != 3)
        return {};
    EXPECT_EQ(walks[2], walks[1]);
    return {walks[0], walks[1]};
}

TEST(PosixReadAhead, UnreadableEntriesAreReportedAlikeToAnUnprivilegedUser) {
    systemLog.reset();
    TestTree t;
    fs::permissions(t.root(), fs::perms::all);
    t.file("lisible/a.doc", 1);
    t.file("fermé/b.doc", 1);
    t.file("barré/d.doc", 1);
    t.file("barré/sous/e.doc", 1);
    t.file("après/f.doc", 1);
    for (const char* d : {"lisible", "après"})
        fs::permissions(t.root() / d, fs::perms::all);
    fs::permissions(t.root() / "fermé", fs::perms::none);  // cannot be opened
    // Listed, but nothing in it can be examined or opened: its entries come without metadata, and sous is
    // still tried as the directory its listing says it is.
    fs::permissions(t.root() / "barré", fs::perms::owner_all | fs::perms::others_read);

    const auto [alone, ahead] = walkedAsUser(t.rootText());
    EXPECT_EQ(ahead, alone);
    EXPECT_NE(alone.find("fermé name=fermé dir error"), std::string::npos) << alone;
    EXPECT_NE(alone.find("d.doc no-metadata"), std::string::npos) << alone;
    EXPECT_NE(alone.find("sous name=sous dir error"), std::string::npos) << alone;
    EXPECT_NE(alone.find("f.doc type=0 size=1"), std::string::npos) << alone;
}

// Runs body in a child process whose descriptor limit is set low, soft and hard alike, so that the walk
// cannot raise it; returns what body returned, or -1 when the child could not lower its limit or did not end
// of its own.
int withFewDescriptors(const std::function<int()>& body) {
    EXPECT_TRUE(singleThreaded());
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        const rlimit low{64, 64};
        ::_exit(::setrlimit(RLIMIT_NOFILE, &low) == 0 ? body() : 255);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

// Two chains of directories far deeper than the process may hold descriptors, with files along the way, walked
// in a child process whose limit is set low (soft and hard alike, so that the walk cannot raise it): every
// file is counted and nothing is skipped, with and without read-ahead.
TEST(PosixDescriptors, ChainsDeeperThanTheDescriptorLimitAreCountedWhole) {
    TestTree t;
    constexpr int levels = 1500;
    int files = 0;
    for (const char* chain : {"a", "b"}) {
        std::string deep = chain;
        for (int level = 1; level <= levels; ++level) {
            deep += "/d";
            if (level % 100 == 0) {
                t.file(deep + "/f" + std::to_string(level) + ".doc", 1);
                ++files;
            }
        }
        t.file(deep + "/fond.txt", 1);
        ++files;
    }
    ASSERT_TRUE(workersGone());
    const int failed = withFewDescriptors([&t, files] {
        int failed = 0;
        for (const unsigned workers : {0u, 16u}) {
            const State s = scanned({t.rootText()}, {}, workers);
            if (s.Files != files || s.Skipped != 0 || s.Excluded != 0)
                failed |= workers == 0 ? 4 : 8;
        }
        return failed;
    });
    ASSERT_GE(failed, 0) << "no child with a lower limit";
    EXPECT_EQ(failed & 4, 0) << "the walk without read-ahead lost part of a chain";
    EXPECT_EQ(failed & 8, 0) << "the read-ahead walk lost part of a chain";
}

// Far more directories side by side than the process may hold descriptors, each with a subdirectory to come,
// so that every one the read-ahead lists ahead of the walk keeps its descriptor until the walk gets there:
// the read-ahead must stop listing at its share of the limit, or opens start failing and whole directories
// count as unreadable.
TEST(PosixDescriptors, TreesWiderThanTheDescriptorLimitAreCountedWhole) {
    TestTree t;
    constexpr int directories = 400;
    char name[64];
    for (int d = 0; d < directories; ++d) {
        std::snprintf(name, sizeof name, "d%03d/f.doc", d);
        t.file(name, 1);
        std::snprintf(name, sizeof name, "d%03d/s/g.doc", d);
        t.file(name, 1);
    }
    ASSERT_TRUE(workersGone());
    const int failed = withFewDescriptors([&t] {
        int failed = 0;
        for (const unsigned workers : {0u, 4u, 16u}) {
            const State s = scanned({t.rootText()}, {}, workers);
            if (s.Files != 2 * directories || s.Skipped != 0)
                failed |= workers == 0 ? 1 : workers == 4 ? 2 : 4;
        }
        return failed;
    });
    ASSERT_GE(failed, 0) << "no child with a lower limit";
    EXPECT_EQ(failed & 1, 0) << "the walk without read-ahead lost directories";
    EXPECT_EQ(failed & 2, 0) << "the read-ahead walk with 4 workers lost directories";
    EXPECT_EQ(failed & 4, 0) << "the read-ahead walk with 16 workers lost directories";
}

// The read-ahead's workers reserve a descriptor before they open a directory, so that however many of them
// there are, the walk holds no more than its share of the limit, and the descriptors the rest of the program
// holds (here half the limit, as the service's connections may) never make a directory fail to open: under a
// limit of 64, with 32 descriptors held elsewhere and 32 workers, every directory of a tree of 800 is walked.
TEST(PosixDescriptors, TheWalkStaysWithinItsShareWhateverTheWorkers) {
    systemLog.reset();
    TestTree t;
    char name[64];
    for (int d = 0; d < 400; ++d) {
        std::snprintf(name, sizeof name, "d%03d/f.doc", d);
        t.file(name, 1);
        std::snprintf(name, sizeof name, "d%03d/s/g.doc", d);
        t.file(name, 1);
    }
    const Walked whole = walkRecorded(t.rootText(), WalkOptions{});
    ASSERT_TRUE(workersGone());
    constexpr long limit = 64;
    const WalkShares shares = walkShares(limit);
    // The read-ahead's share, passed at most by the levels the walk is in, and the levels below it.
    const long share = static_cast<long>(shares.Ahead + shares.Depth + shares.Levels + 2);
    const int failed = withFewDescriptors([&whole, &t, share] {
        std::vector<int> held;
        for (int i = 0; i < limit / 2; ++i)
            held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (std::count(held.begin(), held.end(), -1) != 0)
            return 255;
        int failed = 0;
        for (const unsigned workers : {4u, 32u}) {
            const int bit = workers == 4 ? 0 : 2;
            const Walked w = walkRecorded(t.rootText(), readAhead(workers));
            if (w.Lines != whole.Lines)
                failed |= 1 << bit;
            if (w.MostOpen > share)
                failed |= 2 << bit;
        }
        return failed;
    });
    ASSERT_GE(failed, 0) << "no child with a lower limit";
    EXPECT_EQ(failed & 1, 0) << "4 workers: directories could not be opened";
    EXPECT_EQ(failed & 2, 0) << "4 workers: more directories open than the walk's share";
    EXPECT_EQ(failed & 4, 0) << "32 workers: directories could not be opened";
    EXPECT_EQ(failed & 8, 0) << "32 workers: more directories open than the walk's share";
}

// Opens of a directory below the root by its whole path rather than inside its parent: a level that let go
// of its descriptor must be opened again component by component, never through whatever links its path now
// holds, nor by a path longer than the system takes.
std::atomic<int> openedByPath{0};
std::string combRoot;

bool openCountingPaths(NativeDir parent, const char* name, const std::string& fullPath, NativeDir& dir) {
    if (parent == noDir && fullPath != combRoot)
        ++openedByPath;
    return loggedOpen(parent, name, fullPath, dir);
}

const WalkSystem pathCountingSystem =
    withPaths({loggedRoot, openCountingPaths, loggedClose, loggedList, loggedFetch, directoryId, loggedOpenParent});

// A comb far deeper than the process may hold descriptors: at every level a file, a leaf before the way down
// and a leaf after it, so that each level still has a subdirectory to come all the way down. Walked in a child
// process under a low limit, with and without read-ahead, it is walked exactly as with descriptors to spare,
// and each directory is opened a bounded number of times, however deep the comb: the walk comes back up
// through "..", one opening a level.
TEST(PosixDescriptors, CombsDeeperThanTheDescriptorLimitAreWalkedWhole) {
    for (const int depth : {250, 1900}) {
        SCOPED_TRACE(depth);
        systemLog.reset();
        TestTree t;
        std::string deep = "m";
        for (int level = 0; level < depth; ++level) {
            t.file(deep + "/f.doc", 1);
            t.file(deep + "/a/avant.doc", 1);
            t.file(deep + "/z/apres.doc", 1);
            deep += "/m";
        }
        const long directories = 3L * depth + 1;
        combRoot = t.rootText();
        const Walked whole = walkRecorded(combRoot, WalkOptions{});
        ASSERT_TRUE(workersGone());
        const int failed = withFewDescriptors([&whole, directories] {
            int failed = 0;
            for (const unsigned workers : {0u, 16u}) {
                const int bit = workers == 0 ? 0 : 4;
                WalkOptions options = readAhead(workers);
                options.System = &pathCountingSystem;
                openedByPath = 0;
                const Walked w = walkRecorded(combRoot, options);
                if (w.Lines != whole.Lines)
                    failed |= 1 << bit;
                if (openedByPath != 0)
                    failed |= 2 << bit;
                if (w.Opened != w.Closed)
                    failed |= 4 << bit;
                if (w.Opened > 2 * directories)
                    failed |= 8 << bit;
            }
            return failed;
        });
        ASSERT_GE(failed, 0) << "no child with a lower limit";
        for (const auto& [bit, walkName] : {std::pair{0, "without read-ahead"}, std::pair{4, "with read-ahead"}}) {
            EXPECT_EQ(failed & (1 << bit), 0) << "the walk " << walkName << " did not walk the comb as with descriptors to spare";
            EXPECT_EQ(failed & (2 << bit), 0) << "the walk " << walkName << " opened a directory by its whole path";
            EXPECT_EQ(failed & (4 << bit), 0) << "the walk " << walkName << " left directories open";
            EXPECT_EQ(failed & (8 << bit), 0) << "the walk " << walkName << " opened directories more than twice each";
        }
    }
}

}  // namespace
