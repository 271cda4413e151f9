// The scan engine on POSIX file systems: links, special files, sparse sizes, mount points and entries that
// cannot be read (exercised in a child process that gives up root, since root reads everything).
#include "posix_entries.hpp"
#include "proc_reading.hpp"
#include "test_tree.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <stop_token>
#include <thread>
#include <vector>

namespace {

enum Category { Documents, Tableurs, Photos, Videos, Musique, Messagerie, Bases, Archives, Autres };

TEST(PosixScan, LinksAndSpecialFilesAreExcludedAndNeverFollowed) {
    TestTree t;
    TestTree outside;
    outside.file("cible.doc", 100);
    outside.file("dossier/dedans.doc", 100);
    t.file("vrai.doc", 1);
    fs::create_symlink(outside.root() / "cible.doc", t.root() / "lien.doc");
    fs::create_directory_symlink(outside.root() / "dossier", t.root() / "lien-dossier");
    fs::create_symlink(t.root() / "nulle-part", t.root() / "cassé.pdf");
    ASSERT_EQ(::mkfifo((t.root() / "tube.doc").c_str(), 0600), 0);
    makeSocket(t.root() / "prise.doc");
    t.file("gros.iso", 5'000'000'000);  // sparse: the size counts, not the blocks

    const State s = scanned({t.rootText()});
    EXPECT_EQ(countOf(s, Documents), 1);
    EXPECT_EQ(bytesOf(s, Documents), 1);
    EXPECT_EQ(countOf(s, Archives), 1);
    EXPECT_EQ(bytesOf(s, Archives), 5'000'000'000);
    EXPECT_EQ(s.Files, 2);
    EXPECT_EQ(s.Excluded, 5);
    EXPECT_EQ(s.Skipped, 0);
}

// The real system behind the scan, with a directory swapped for a link to another tree as soon as its
// metadata has been read, before it is opened: the opening refuses to follow it, and it counts as the link it
// has become.
namespace swapped {

std::string directory;  // replaced by a link to target once its metadata is read
std::string target;

bool fetchAndSwap(NativeDir dir, const char* name, Metadata& meta) {
    const bool fetched = fetchMetadata(dir, name, meta);
    if (!directory.empty() && fs::path(directory).filename() == name && fs::is_directory(directory) &&
        !fs::is_symlink(directory)) {
        fs::rename(directory, directory + ".moved");
        fs::create_directory_symlink(target, directory);
    }
    return fetched;
}

const WalkSystem system{rootMetadata, openDirectory, closeDirectory, listDirectory, fetchAndSwap};

}  // namespace swapped

TEST(PosixScan, ADirectoryReplacedByALinkBeforeItIsOpenedIsCountedAsALink) {
    for (const unsigned workers : {0u, 2u}) {
        SCOPED_TRACE(workers);
        TestTree t;
        TestTree outside;
        outside.file("ailleurs.doc", 100);
        t.file("d/dedans.doc", 1);
        t.file("e/f.doc", 3);
        swapped::directory = TestTree::utf8(t.root() / "d");
        swapped::target = TestTree::utf8(outside.root());
        fillExtIndex();
        {
            std::lock_guard lock(stateMu);
            seedState(1);
        }
        scan(std::stop_token{}, {t.rootText()}, workers, &swapped::system);
        swapped::directory.clear();
        std::lock_guard lock(stateMu);
        EXPECT_EQ(state.Excluded, 1);
        EXPECT_EQ(state.Skipped, 0);
        EXPECT_EQ(state.Files, 1);  // e/f.doc: neither the old d nor what the link points to
        EXPECT_EQ(bytesOf(state, Documents), 3);
    }
}

TEST(PosixScan, ARootThatIsALinkIsNotFollowed) {
    TestTree t;
    t.file("cible/a.doc", 1);
    fs::create_directory_symlink(t.root() / "cible", t.root() / "lien");
    const State s = scanned({(t.root() / "lien").string()});
    EXPECT_EQ(s.Files, 0);
    EXPECT_EQ(s.Excluded, 1);
}

TEST(PosixScan, ADirectoryOnAnotherDeviceIsAMountPointAndIsNotEntered) {
    struct stat dev, shm;
    if (::stat("/dev", &dev) != 0 || ::stat("/dev/shm", &shm) != 0 || dev.st_dev == shm.st_dev)
        GTEST_SKIP() << "needs /dev/shm mounted apart from /dev";
    bool sawMount = false;
    bool entered = false;
    // The visitor lets /dev/shm through on purpose: the walk itself must refuse to cross into another device.
    auto visitor = [&](std::string_view path, const WalkEntry* entry, bool) {
        if (path == "/dev")
            return WalkAnswer::Continue;
        if (path.starts_with("/dev/shm/"))
            entered = true;
        if (path == "/dev/shm") {
            sawMount = true;
            Metadata m;
            EXPECT_TRUE(entryMetadata(*entry, m));
            EXPECT_EQ(m.Type, FileType::Symlink);
            EXPECT_TRUE(special(m).Link);
            return WalkAnswer::Continue;
        }
        return entry != nullptr && entry->IsDir ? WalkAnswer::SkipDir : WalkAnswer::Continue;
    };
    walk("/dev", Visitor(visitor));
    EXPECT_TRUE(sawMount);
    EXPECT_FALSE(entered);
}

// A device is no file to back up, whatever its name says: /dev/null as a root, and a block or a character
// device inside a tree where the system lets one be made.
TEST(PosixScan, DevicesAreExcludedAndNeverCounted) {
    {
        SCOPED_TRACE("/dev/null as a root");
        const State s = scanned({"/dev/null"});
        EXPECT_EQ(s.Files, 0);
        EXPECT_EQ(s.Excluded, 1);
    }
    struct Case {
        const char* Name;
        mode_t Type;
        dev_t Device;
    };
    const Case cases[] = {{"disque.doc", S_IFBLK, makedev(7, 0)}, {"nul.doc", S_IFCHR, makedev(1, 3)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TestTree t;
        t.file("vrai.doc", 1);
        if (::mknod((t.root() / c.Name).c_str(), c.Type | 0600, c.Device) != 0) {
            std::cout << "no device can be made here: " << std::strerror(errno) << "\n";
            continue;
        }
        const State s = scanned({t.rootText()});
        EXPECT_EQ(countOf(s, Documents), 1);
        EXPECT_EQ(s.Files, 1);
        EXPECT_EQ(s.Excluded, 1);
    }
}

// The listing leaves out only "." and "..": names that begin with dots, and names of the longest length a file
// system allows, are files like any other.
TEST(PosixScan, EveryNameButDotAndDotDotIsListed) {
    const std::string cases[] = {
        ".cachée.doc", "..deux.doc", "...trois.doc", ".../dedans.doc", ".a/dedans.doc",
        std::string(251, 'n') + ".doc",
    };
    for (const std::string& name : cases) {
        SCOPED_TRACE(name.substr(0, 20));
        TestTree t;
        t.file(name, 7);
        const State s = scanned({t.rootText()});
        EXPECT_EQ(s.Files, 1);
        EXPECT_EQ(bytesOf(s, Documents), 7);
        EXPECT_EQ(s.Skipped, 0);
    }
}

// The counts of a scan made by an unprivileged user.
struct Counts {
    std::int64_t Files, Skipped, Excluded, Documents;
};
Counts scannedAsUser(const std::vector<std::string>& roots) {
    const std::string bytes = asUnprivilegedUser([&roots] {
        const State s = scanned(roots);
        const Counts c{s.Files, s.Skipped, s.Excluded, countOf(s, Documents)};
        return std::string(reinterpret_cast<const char*>(&c), sizeof c);
    });
    Counts c{-1, -1, -1, -1};
    EXPECT_EQ(bytes.size(), sizeof c);
    if (bytes.size() == sizeof c)
        std::memcpy(&c, bytes.data(), sizeof c);
    return c;
}

TEST(PosixScan, UnreadableEntriesAreSkippedAndTheScanGoesOn) {
    TestTree t;
    fs::permissions(t.root(), fs::perms::all);  // the unprivileged child must reach the tree
    t.file("lisible/a.doc", 1);
    t.file("fermé/b.doc", 1);
    t.file("fermé/profond/c.doc", 1);
    t.file("barré/d.doc", 1);
    t.file("barré/sous/g.doc", 1);
    t.file("racine-fermée/e.doc", 1);
    t.file("parent-fermé/racine/f.doc", 1);
    for (const char* d : {"lisible", "racine-fermée", "parent-fermé", "parent-fermé/racine"})
        fs::permissions(t.root() / d, fs::perms::all);
    fs::permissions(t.root() / "fermé", fs::perms::none);             // cannot be listed
    fs::permissions(t.root() / "barré", fs::perms::owner_all | fs::perms::others_read);  // listed, not entered
    fs::permissions(t.root() / "racine-fermée", fs::perms::none);     // a root whose listing fails
    fs::permissions(t.root() / "parent-fermé", fs::perms::owner_all);  // a root whose metadata cannot be read

    const Counts whole = scannedAsUser({t.rootText()});
    EXPECT_EQ(whole.Documents, 1);
    EXPECT_EQ(whole.Files, 1);
    // fermé and racine-fermée cannot be opened; barré is listed by name only, so its entries cannot be
    // stat'ed (its directory sous, which cannot be opened either, counts once); parent-fermé cannot be opened
    // either.
    EXPECT_EQ(whole.Skipped, 5);

    const Counts roots = scannedAsUser({(t.root() / "racine-fermée").string(),
                                        (t.root() / "parent-fermé" / "racine").string(),
                                        (t.root() / "lisible").string()});
    EXPECT_EQ(roots.Skipped, 2);
    EXPECT_EQ(roots.Files, 1);
}

// A scan cancelled at any moment gives back every descriptor and thread it took: the stop is requested at the
// n-th call the walk makes to the system, on whatever thread, for n from the first call to past the end.
namespace cancelled {

std::atomic<long> calls{0};
std::atomic<long> stopAt{0};
std::stop_source source;

void tick() {
    if (++calls == stopAt.load())
        source.request_stop();
}
bool root(const std::string& path, Metadata& meta, bool& isDir) {
    tick();
    return rootMetadata(path, meta, isDir);
}
bool open(NativeDir parent, const char* name, const std::string& path, NativeDir& dir) {
    tick();
    return openDirectory(parent, name, path, dir);
}
void list(NativeDir dir, const std::string& path, Listing& out) {
    tick();
    listDirectory(dir, path, out);
}
bool fetch(NativeDir dir, const char* name, Metadata& meta) {
    tick();
    return fetchMetadata(dir, name, meta);
}

const WalkSystem system{root, open, closeDirectory, list, fetch};

}  // namespace cancelled

TEST(PosixScan, AScanCancelledAtAnyMomentGivesBackItsDescriptorsAndThreads) {
    TestTree t;
    char name[64];
    for (int d = 0; d < 60; ++d)
        for (int f = 0; f < 4; ++f) {
            std::snprintf(name, sizeof name, "d%02d/f%d.doc", d, f);
            t.file(name, 1);
            std::snprintf(name, sizeof name, "d%02d/s/g%d.jpg", d, f);
            t.file(name, 1);
        }
    fillExtIndex();
    const auto settled = [](std::size_t fds, std::size_t threads) {
        for (int i = 0; i < 5000; ++i) {
            if (proc::entries("/proc/self/fd") == fds && proc::entries("/proc/self/task") == threads)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    // What the process holds once a whole scan has been and gone (a sanitizer's runtime may start a thread
    // of its own with the first one the scan starts).
    cancelled::stopAt = 0;
    {
        std::lock_guard lock(stateMu);
        seedState(1);
    }
    ::scan(cancelled::source.get_token(), {t.rootText()}, 16, &cancelled::system);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t fds = proc::entries("/proc/self/fd");
    const std::size_t threads = proc::entries("/proc/self/task");
    std::vector<long> points;
    for (long n = 1; n <= 1200; n += n < 80 ? 1 : 23)
        points.push_back(n);
    for (const long n : points) {
        SCOPED_TRACE(n);
        {
            std::lock_guard lock(stateMu);
            seedState(1);
        }
        cancelled::source = std::stop_source();
        cancelled::calls = 0;
        cancelled::stopAt = n;
        ::scan(cancelled::source.get_token(), {t.rootText()}, 16, &cancelled::system);
        {
            std::lock_guard lock(stateMu);
            EXPECT_FALSE(state.Running);
            EXPECT_EQ(state.Cancelled, cancelled::source.stop_requested());
            if (!state.Cancelled) {
                EXPECT_EQ(state.Files, 60 * 8);
            }
        }
        ASSERT_TRUE(settled(fds, threads)) << proc::entries("/proc/self/fd") << " descriptors and "
                                           << proc::entries("/proc/self/task") << " threads, where there were "
                                           << fds << " and " << threads;
    }
}

}  // namespace
