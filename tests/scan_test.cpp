// The scan engine on any platform: tables, name rules, attribute rules, and scans of real temporary trees.
#include "fake_system.hpp"
#include "test_tree.hpp"

#include <cctype>
#include <map>
#include <set>
#include <thread>

namespace {

enum Category { Documents, Tableurs, Photos, Videos, Musique, Messagerie, Bases, Archives, Autres };

TEST(Tables, IndexHoldsEveryExtensionOnceWithItsCategory) {
    fillExtIndex();
    EXPECT_EQ(extIndex.size(), 79u);
    std::size_t listed = 0;
    for (std::size_t i = 0; i < categoryExts.size(); ++i) {
        for (std::string_view ext : categoryExts[i]) {
            ++listed;
            EXPECT_EQ(extIndex.at(std::string(ext)), static_cast<int>(i)) << ext;
        }
    }
    EXPECT_EQ(listed, 79u);
    EXPECT_EQ(extIndex.at("doc"), 0);
    EXPECT_EQ(extIndex.at("ges"), 6);
    EXPECT_EQ(extIndex.at("iso"), 7);
    EXPECT_EQ(extIndex.count(""), 0u);
    ASSERT_EQ(categoryNames.size(), 9u);
    EXPECT_EQ(categoryNames[otherCategory], "Autres fichiers");
}

// The names are shown as they are in the page and the report: a scan starts with one zero Item for each, in
// this order, and the last one takes every file in no list.
TEST(Tables, TheNineCategoriesInTheirOrderWithTheNamesShown) {
    const std::vector<std::string> names = {
        "Documents", "Tableurs", "Photos", "Vid\u00e9os", "Musique", "Messagerie",
        "Bases et donn\u00e9es m\u00e9tiers (indices)", "Archives", "Autres fichiers",
    };
    EXPECT_EQ(std::vector<std::string>(categoryNames.begin(), categoryNames.end()), names);
    std::lock_guard lock(stateMu);
    state.Files = 5;
    state.Items = {Item{"old", 1, 2}};
    seedState(3);
    ASSERT_EQ(state.Items.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(state.Items[i].Name, names[i]);
        EXPECT_EQ(state.Items[i].Bytes, 0);
        EXPECT_EQ(state.Items[i].Count, 0);
    }
    EXPECT_EQ(state.Files, 0);
    EXPECT_TRUE(state.Running);
    EXPECT_FALSE(state.Done);
    EXPECT_EQ(state.Drives, 3);
    state = State{};
}

TEST(Names, ExtensionIsFromTheLastDot) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"backup.tar.gz", ".gz"}, {"notes.", "."}, {"README", ""}, {".profile", ".profile"},
        {"a.b/c", ""}, {"a.b\\c", ""}, {"x.LOG1", ".LOG1"},
    };
    for (const auto& [name, ext] : cases)
        EXPECT_EQ(extensionOf(name), ext) << name;
}

TEST(Names, ExcludedDirectoriesAndFiles) {
    const std::pair<std::string_view, bool> dirs[] = {
        {"Cache", true}, {"NODE_MODULES", true}, {"Program Files (x86)", true}, {"$Recycle.Bin", true},
        {"System Volume Information", true}, {"W\u0130NDOWS", true}, {"Code Cache", true},
        {"Temp.old", false}, {" temp", false}, {"temps", false}, {"program files(x86)", false}, {"", false},
    };
    for (const auto& [name, excluded] : dirs)
        EXPECT_EQ(excludedDir(name), excluded) << name;

    const std::pair<std::string_view, bool> files[] = {
        {"Thumbs.db", true}, {"DESKTOP.INI", true}, {"NTUSER.DAT.LOG2", true}, {"pagefile.sys", true},
        {"setup.EXE", true}, {"trace.Log", true}, {"raccourci.lnk", true}, {"x.url", true}, {".tmp", true},
        {"ntuser.dat.log3", false}, {"trace.logs", false}, {"x.log1", false}, {"temp", false},
        {"thumbs.db.bak", false}, {"dll", false}, {"x.dl", false},
    };
    for (const auto& [name, excluded] : files)
        EXPECT_EQ(excludedFile(name), excluded) << name;
}

TEST(Attributes, SpecialReadsTheAttributeWordOrTheFileType) {
    struct Case {
        bool HasAttributes;
        std::uint32_t Attributes;
        FileType Type;
        bool Link;
        bool Cloud;
    };
    const Case cases[] = {
        {true, 0x400, FileType::Regular, true, false},
        {true, 0x400 | 0x400000, FileType::Regular, true, true},
        {true, 0x40000, FileType::Directory, false, true},
        {true, 0x1000, FileType::Regular, false, true},
        {true, 0x10 | 0x20 | 0x1 | 0x2 | 0x4, FileType::Directory, false, false},
        {true, 0, FileType::Symlink, false, false},  // the attribute word decides when there is one
        {false, 0, FileType::Symlink, true, false},
        {false, 0x400, FileType::Regular, false, false},
        {false, 0, FileType::Directory, false, false},
    };
    for (const Case& c : cases) {
        Metadata m;
        m.HasAttributes = c.HasAttributes;
        m.Attributes = c.Attributes;
        m.Type = c.Type;
        const Special s = special(m);
        EXPECT_EQ(s.Link, c.Link) << std::hex << c.Attributes;
        EXPECT_EQ(s.Cloud, c.Cloud) << std::hex << c.Attributes;
    }
}

// Entries as Windows machines list them: attribute word and reparse tag, what special makes of them, and what a
// scan does with each (a file named x.doc of 1234 bytes, or a folder x holding inside.doc of 7 bytes).
enum class Outcome { Classified, Entered, Cloud, Excluded };

struct WindowsCase {
    const char* Name;
    std::uint32_t Attributes;
    std::uint32_t Tag;
    bool Link;
    bool Cloud;
    bool OtherReparse;
    Outcome Expected;
};

const WindowsCase windowsCases[] = {
    {"plain file", 0x20, 0, false, false, false, Outcome::Classified},
    {"hidden system read-only file", 0x27, 0, false, false, false, Outcome::Classified},
    {"plain folder", 0x10, 0, false, false, false, Outcome::Entered},
    {"file symbolic link", 0x420, 0xA000000C, true, false, false, Outcome::Excluded},
    {"directory symbolic link", 0x410, 0xA000000C, true, false, false, Outcome::Excluded},
    {"junction", 0x410, 0xA0000003, true, false, false, Outcome::Excluded},
    {"mounted folder", 0x411, 0xA0000003, true, false, false, Outcome::Excluded},
    {"WSL link", 0x420, 0xA000001D, true, false, false, Outcome::Excluded},
    {"app execution alias", 0x420, 0x8000001B, false, false, true, Outcome::Excluded},
    {"deduplicated file", 0x620, 0x80000013, false, false, false, Outcome::Classified},
    {"deduplicated file, offline", 0x1620, 0x80000013, false, true, false, Outcome::Cloud},
    {"WOF-compressed file", 0x420, 0x80000017, false, false, false, Outcome::Classified},
    {"folder with the deduplication tag", 0x410, 0x80000013, false, false, true, Outcome::Excluded},
    {"cloud-only file", 0x501620, 0x9000001A, false, true, false, Outcome::Cloud},
    {"cloud-only file, tag variant", 0x501620, 0x9000601A, false, true, false, Outcome::Cloud},
    {"hydrated file", 0x420, 0x9000001A, false, false, false, Outcome::Classified},
    {"pinned file", 0x80420, 0x9000F01A, false, false, false, Outcome::Classified},
    {"synced folder", 0x410, 0x9000001A, false, false, false, Outcome::Entered},
    {"synced folder, tag variant", 0x80410, 0x9000301A, false, false, false, Outcome::Entered},
    {"synced folder not yet fetched", 0x140410, 0x9000001A, false, true, false, Outcome::Cloud},
    {"folder with a tag beside the cloud variants", 0x410, 0x9000011A, false, false, true, Outcome::Excluded},
    {"Windows 8.1 placeholder folder", 0x410, 0x80000015, false, false, false, Outcome::Entered},
    {"Windows 8.1 placeholder file, offline", 0x1420, 0x80000015, false, true, false, Outcome::Cloud},
    {"reparse point file without tag", 0x420, 0, true, false, false, Outcome::Excluded},
    {"reparse point folder without tag", 0x410, 0, true, false, false, Outcome::Excluded},
    {"reparse point without tag, recalled on data access", 0x400420, 0, true, true, false, Outcome::Cloud},
    {"folder recalled on open", 0x40010, 0, false, true, false, Outcome::Cloud},
    {"offline file", 0x1020, 0, false, true, false, Outcome::Cloud},
    {"file with a tag but no reparse point", 0x20, 0xA000000C, false, false, false, Outcome::Classified},
};

void PrintTo(const WindowsCase& c, std::ostream* os) { *os << c.Name; }

class WindowsEntries : public ::testing::TestWithParam<WindowsCase> {};

TEST_P(WindowsEntries, SpecialReadsTheWordAndTheTag) {
    const WindowsCase& c = GetParam();
    const Special s = special(fake::windows(c.Attributes, c.Tag).Meta);
    EXPECT_EQ(s.Link, c.Link);
    EXPECT_EQ(s.Cloud, c.Cloud);
    EXPECT_EQ(s.OtherReparse, c.OtherReparse);
}

TEST_P(WindowsEntries, AScanCountsOrEntersThemByTheRules) {
    const WindowsCase& c = GetParam();
    const fake::Entry entry = fake::windows(c.Attributes, c.Tag, 1234);
    const bool folder = c.Attributes & 0x10;
    for (const unsigned workers : {0u, 2u}) {
        SCOPED_TRACE(workers);
        std::map<std::string, fake::Entry> entries;
        if (folder) {
            entries = {{"x", entry}, {"x/inside.doc", fake::file(7)}};
        } else {
            entries = {{"x.doc", entry}};
        }
        const State s = fake::scanned(entries, workers);
        EXPECT_EQ(s.Skipped, 0);
        EXPECT_EQ(s.Cloud, c.Expected == Outcome::Cloud ? 1 : 0);
        EXPECT_EQ(s.Excluded, c.Expected == Outcome::Excluded ? 1 : 0);
        const bool counted = c.Expected == Outcome::Classified || c.Expected == Outcome::Entered;
        EXPECT_EQ(s.Files, counted ? 1 : 0);
        EXPECT_EQ(bytesOf(s, Documents), c.Expected == Outcome::Classified ? 1234 : c.Expected == Outcome::Entered ? 7 : 0);
        if (folder) {
            EXPECT_EQ(fake::opened("x"), c.Expected == Outcome::Entered);
            // Not even tried: opening a placeholder folder would have it fetched.
            EXPECT_EQ(fake::asked("x"), c.Expected == Outcome::Entered);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AsListed, WindowsEntries, ::testing::ValuesIn(windowsCases),
                         [](const ::testing::TestParamInfo<WindowsCase>& info) {
                             std::string name;
                             for (const char* at = info.param.Name; *at; ++at)
                                 name.push_back(std::isalnum(static_cast<unsigned char>(*at)) ? *at : '_');
                             return name;
                         });

// The read-ahead opens directories before the walk comes to them, and must leave out what visit leaves out:
// folders placed after many others, where the read-ahead gets to them first, are not even tried when they
// are placeholders (opening one would have it fetched) or left out for their attributes. The read-ahead tests
// the names of the subfolders it lists while the walk tests others: the name rules must hold on both threads
// at once (a shared buffer shows under ThreadSanitizer).
TEST(Scan, TheReadAheadOpensNoFolderThatTheScanLeavesOut) {
    std::map<std::string, fake::Entry> entries = {{"a", fake::directory()}};
    for (int k = 0; k < 300; ++k) {
        const std::string d = "a/d" + std::to_string(100 + k);
        entries[d] = fake::directory();
        entries[d + "/Sous"] = fake::directory();
        entries[d + "/Sous/f.doc"] = fake::file(1);
    }
    const std::pair<std::string, fake::Entry> leftOut[] = {
        {"a/x1", fake::windows(0x40010)},              // recalled on open
        {"a/x2", fake::windows(0x140410, 0x9000001A)},  // synced folder not yet fetched
        {"a/x3", fake::windows(0x1010)},               // offline
        {"a/x4", fake::windows(0x410, 0x80000013)},    // another kind of reparse point
    };
    for (const auto& [path, entry] : leftOut) {
        entries[path] = entry;
        entries[path + "/inside.doc"] = fake::file(7);
    }
    for (const unsigned workers : {2u, 4u}) {
        SCOPED_TRACE(workers);
        const State s = fake::scanned(entries, workers);
        EXPECT_EQ(s.Files, 300);
        EXPECT_EQ(s.Cloud, 3);
        EXPECT_EQ(s.Excluded, 1);
        for (const auto& [path, entry] : leftOut) {
            SCOPED_TRACE(path);
            EXPECT_FALSE(fake::asked(path));
        }
    }
}

// A directory replaced between its parent's listing and its opening: refused by the opening, it counts as
// what it has become, and nothing behind it is walked.
struct Replacement {
    const char* Name;
    fake::Entry Now;
    std::int64_t State::*Counter;
    bool Removed = false;  // gone rather than replaced
};

void PrintTo(const Replacement& r, std::ostream* os) { *os << r.Name; }

class ReplacedDirectories : public ::testing::TestWithParam<Replacement> {};

fake::Entry replacement;
bool removed = false;

TEST_P(ReplacedDirectories, CountAsWhatTheyAreWhenOpened) {
    replacement = GetParam().Now;
    removed = GetParam().Removed;
    for (const unsigned workers : {0u, 2u}) {
        SCOPED_TRACE(workers);
        const State s = fake::scanned(
            {{"d", fake::directory()}, {"d/inner.doc", fake::file(5)}, {"e", fake::directory()}, {"e/f.doc", fake::file(3)}},
            workers, [](fake::Tree& tree, const std::string& path) {
                if (path.empty() && removed)
                    tree.Entries.erase("d");
                else if (path.empty())
                    tree.Entries.at("d") = replacement;
            });
        State expected;
        ++(expected.*GetParam().Counter);
        EXPECT_EQ(s.Excluded, expected.Excluded);
        EXPECT_EQ(s.Cloud, expected.Cloud);
        EXPECT_EQ(s.Skipped, expected.Skipped);
        EXPECT_EQ(s.Files, 1);  // e/f.doc alone: d is never walked
        EXPECT_EQ(bytesOf(s, Documents), 3);
        EXPECT_FALSE(fake::opened("d"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    BetweenListingAndOpening, ReplacedDirectories,
    ::testing::Values(Replacement{"junction", fake::windows(0x410, 0xA0000003), &State::Excluded},
                      Replacement{"directory_symbolic_link", fake::windows(0x410, 0xA000000C), &State::Excluded},
                      Replacement{"reparse_point_without_tag", fake::windows(0x410, 0), &State::Excluded},
                      Replacement{"placeholder_folder", fake::windows(0x140410, 0x9000001A), &State::Cloud},
                      Replacement{"other_reparse_point", fake::windows(0x410, 0x80000013), &State::Excluded},
                      Replacement{"posix_symbolic_link", [] {
                                      fake::Entry e;
                                      e.Meta.Type = FileType::Symlink;
                                      return e;
                                  }(), &State::Excluded},
                      Replacement{"file", fake::file(9), &State::Skipped},
                      Replacement{"removed", fake::directory(), &State::Skipped, true}),
    [](const ::testing::TestParamInfo<Replacement>& info) { return std::string(info.param.Name); });

TEST(Walk, VisitsTheRootThenPreOrderInByteOrder) {
    TestTree t;
    t.file("b/z.txt");
    t.file("b/a.txt");
    t.file("B.txt");
    t.file("_x");
    t.file("é.txt");
    t.dir("a/inner");
    t.file("a/inner/f");
    std::vector<std::string> seen;
    auto record = [&](std::string_view path, const WalkEntry* entry, bool error) {
        EXPECT_FALSE(error);
        EXPECT_NE(entry, nullptr);
        seen.emplace_back(path);
        return WalkAnswer::Continue;
    };
    EXPECT_EQ(walk(t.rootText(), Visitor(record)), WalkEnd::Finished);
    const std::string r = t.rootText();
    const char s = pathSeparator;
    const std::vector<std::string> expected = {
        r, r + s + "B.txt", r + s + "_x", r + s + "a", r + s + "a" + s + "inner", r + s + "a" + s + "inner" + s + "f",
        r + s + "b", r + s + "b" + s + "a.txt", r + s + "b" + s + "z.txt", r + s + "é.txt",
    };
    EXPECT_EQ(seen, expected);
}

TEST(Walk, SkipLeavesADirectoryAndStopEndsTheWalk) {
    TestTree t;
    t.file("a/1");
    t.file("b/2");
    t.file("c/3");
    std::vector<std::string> names;
    auto visitor = [&](std::string_view, const WalkEntry* entry, bool) {
        names.emplace_back(entry->Name);
        if (entry->Name == "a")
            return WalkAnswer::SkipDir;
        if (entry->Name == "2")
            return WalkAnswer::Stop;
        return WalkAnswer::Continue;
    };
    EXPECT_EQ(walk(t.rootText(), Visitor(visitor)), WalkEnd::Stopped);
    EXPECT_EQ(names, (std::vector<std::string>{TestTree::utf8(t.root().filename()), "a", "b", "2"}));
}

// One tree with every rule of the classifier that plain files and directories can show.
TEST(Scan, ClassifiesAndExcludesByTheRules) {
    TestTree t;
    t.file("Rapport.PDF", 1000);
    t.file("IMG_0001.JPG", 2000);
    t.file("backup.tar.gz", 3000);
    t.file("README", 10);
    t.file("notes.", 20);
    t.file(".profile", 30);
    t.file("ntuser.dat.log3", 40);
    t.file("trace.logs", 50);
    t.file("temp", 60);  // a file named like an excluded directory is an ordinary file
    t.file("vide.doc", 0);
    t.file("Vidéo.M\u212AV", 70);
    t.file("Budget.xlsx", 80);
    t.file("boîte.PST", 90);
    t.file("compta.QBW", 100);
    t.file("chanson.flac", 110);
    for (const char* excluded : {"Thumbs.db", "DESKTOP.INI", "NTUSER.DAT.LOG2", "pagefile.sys", "setup.EXE",
                                 "trace.Log", "raccourci.lnk"})
        t.file(excluded, 5);
    t.file("sous/Cache/caché.doc", 1);
    t.file("sous/profond/NODE_MODULES/a.pdf", 1);
    t.file("sous/profond/Program Files (x86)/b.pdf", 1);
    t.file("sous/profond/W\u0130NDOWS/c.pdf", 1);
    t.dir("sous/profond/.git/objects");
    t.file("sous/profond/Temp.old/d.pdf", 11);
    t.dir("sous/vide");

    const State s = scanned({t.rootText()});
    EXPECT_FALSE(s.Running);
    EXPECT_TRUE(s.Done);
    EXPECT_FALSE(s.Cancelled);
    EXPECT_EQ(s.Drives, 1);
    EXPECT_EQ(countOf(s, Documents), 3);
    EXPECT_EQ(bytesOf(s, Documents), 1000 + 0 + 11);
    EXPECT_EQ(countOf(s, Photos), 1);
    EXPECT_EQ(bytesOf(s, Photos), 2000);
    EXPECT_EQ(countOf(s, Archives), 1);
    EXPECT_EQ(bytesOf(s, Archives), 3000);
    EXPECT_EQ(countOf(s, Videos), 1);
    EXPECT_EQ(bytesOf(s, Videos), 70);
    EXPECT_EQ(countOf(s, Tableurs), 1);
    EXPECT_EQ(countOf(s, Messagerie), 1);
    EXPECT_EQ(countOf(s, Bases), 1);
    EXPECT_EQ(countOf(s, Musique), 1);
    EXPECT_EQ(countOf(s, Autres), 6);
    EXPECT_EQ(bytesOf(s, Autres), 10 + 20 + 30 + 40 + 50 + 60);
    EXPECT_EQ(s.Files, 16);
    EXPECT_EQ(s.Excluded, 7 + 5);  // seven files, five directories cut off whole
    EXPECT_EQ(s.Skipped, 0);
    EXPECT_EQ(s.Cloud, 0);
}

TEST(Scan, TheRootIsWalkedWhateverItsName) {
    TestTree t;
    const fs::path root = t.dir("Cache");
    t.file("Cache/Temp/x.doc", 5);  // below the root the rule applies again
    t.file("Cache/y.doc", 7);
    const State s = scanned({TestTree::utf8(root)});
    EXPECT_EQ(s.Files, 1);
    EXPECT_EQ(bytesOf(s, Documents), 7);
    EXPECT_EQ(s.Excluded, 1);
}

// A root that is a directory is walked whatever its attribute word says, and is itself counted nowhere.
TEST(Scan, TheRootIsWalkedWhateverItsAttributes) {
    const std::pair<const char*, fake::Entry> roots[] = {
        {"recalled on open", fake::windows(0x40010)},
        {"offline", fake::windows(0x1010)},
        {"synced folder not yet fetched", fake::windows(0x140410, 0x9000001A)},
        {"another kind of reparse point", fake::windows(0x410, 0x80000013)},
        {"hidden system read-only", fake::windows(0x17)},
    };
    for (const auto& [what, root] : roots) {
        for (const unsigned workers : {0u, 2u}) {
            SCOPED_TRACE(std::string(what) + ", workers " + std::to_string(workers));
            const State s = fake::scanned({{"", root}, {"x.doc", fake::file(5)}, {"d", fake::directory()},
                                           {"d/y.mp3", fake::file(7)}},
                                          workers);
            EXPECT_EQ(s.Files, 2);
            EXPECT_EQ(bytesOf(s, Documents), 5);
            EXPECT_EQ(bytesOf(s, Musique), 7);
            EXPECT_EQ(s.Cloud, 0);
            EXPECT_EQ(s.Excluded, 0);
            EXPECT_EQ(s.Skipped, 0);
        }
    }
}

// Whether an entry is a directory is the listing's word: one listed as a file whose metadata, read later, says
// directory (replaced in between) is not entered, and as no regular file it counts as excluded.
TEST(Scan, AnEntryListedAsAFileIsNeverEntered) {
    fake::Entry now = fake::directory();
    now.IsDir = false;
    for (const unsigned workers : {0u, 2u}) {
        SCOPED_TRACE(workers);
        const State s = fake::scanned({{"x.doc", now}, {"x.doc/inside.doc", fake::file(7)}}, workers);
        EXPECT_EQ(s.Excluded, 1);
        EXPECT_EQ(s.Files, 0);
        EXPECT_EQ(s.Skipped, 0);
        EXPECT_FALSE(fake::asked("x.doc"));
    }
}

// The other way round: listed as a directory, a file by the time its metadata is read (the listing's type
// comes before the metadata query on POSIX). The walk does not enter it, and it is counted as a directory that
// cannot be listed, not lost between the two.
TEST(Scan, AnEntryListedAsADirectoryThatIsAFileByItsMetadataCountsAsSkipped) {
    fake::Entry now = fake::file(7);
    now.IsDir = true;
    for (const unsigned workers : {0u, 2u}) {
        SCOPED_TRACE(workers);
        const State s = fake::scanned({{"d", now}, {"e.doc", fake::file(3)}}, workers);
        EXPECT_EQ(s.Skipped, 1);
        EXPECT_EQ(s.Excluded, 0);
        EXPECT_EQ(s.Files, 1);
        EXPECT_FALSE(fake::opened("d"));
    }
}

TEST(Scan, RootsAreWalkedInOrderAndAMissingOneIsSkipped) {
    TestTree a, b;
    a.file("a.doc", 1);
    b.file("b.mp3", 2);
    const State s = scanned({a.rootText(), TestTree::utf8(a.root() / "absent"), b.rootText()});
    EXPECT_EQ(s.Skipped, 1);
    EXPECT_EQ(countOf(s, Documents), 1);
    EXPECT_EQ(countOf(s, Musique), 1);
    EXPECT_EQ(s.Drives, 3);
    EXPECT_TRUE(s.Done);
}

TEST(Scan, EmptyRootListEndsAtOnce) {
    const State s = scanned({});
    EXPECT_FALSE(s.Running);
    EXPECT_TRUE(s.Done);
    EXPECT_FALSE(s.Cancelled);
    EXPECT_EQ(s.Files, 0);
    EXPECT_EQ(s.Items.size(), 9u);
}

TEST(Scan, ACancelledContextWalksNothingAndIsRecorded) {
    TestTree t;
    t.file("a.doc", 1);
    std::stop_source source;
    source.request_stop();
    const State s = scanned({t.rootText()}, source);
    EXPECT_TRUE(s.Cancelled);
    EXPECT_TRUE(s.Done);
    EXPECT_FALSE(s.Running);
    EXPECT_EQ(s.Files, 0);
    EXPECT_EQ(s.Skipped + s.Excluded + s.Cloud, 0);

    // visit itself answers Stop and counts nothing once the context is cancelled.
    EXPECT_EQ(visit(source.get_token(), "r", "r", nullptr, true), WalkAnswer::Stop);
}

TEST(Scan, CancellingDuringTheFirstRootLeavesTheSecondUnwalked) {
    TestTree first, second;
    for (int i = 0; i < 200; ++i)
        first.file("f" + std::to_string(i) + ".doc", 1);
    second.file("b.mp3", 2);
    fillExtIndex();
    std::stop_source source;
    std::thread scanner;
    {
        // With the lock held the scan can count at most the file it is blocked on; the cancellation then
        // reaches it inside the first root, whichever entry it has come to.
        std::lock_guard lock(stateMu);
        seedState(2);
        scanner = std::thread([&] { scan(source.get_token(), {first.rootText(), second.rootText()}); });
        source.request_stop();
    }
    scanner.join();
    std::lock_guard lock(stateMu);
    EXPECT_TRUE(state.Cancelled);
    EXPECT_TRUE(state.Done);
    EXPECT_FALSE(state.Running);
    EXPECT_LE(state.Files, 1);
    EXPECT_EQ(countOf(state, Musique), 0);
}

// The one end step, which the scan and the HTTP interface's failure paths share: the flags move, the counts stay.
TEST(Scan, TheEndStepClearsRunningAndRecordsTheCancellationOfThatMoment) {
    for (const bool cancelled : {false, true}) {
        std::stop_source source;
        {
            std::lock_guard lock(stateMu);
            seedState(2);
            state.Files = 3;
            state.Items[Photos].Count = 3;
            state.Skipped = 4;
        }
        if (cancelled)
            source.request_stop();
        endScan(source.get_token());
        std::lock_guard lock(stateMu);
        EXPECT_FALSE(state.Running) << cancelled;
        EXPECT_TRUE(state.Done) << cancelled;
        EXPECT_EQ(state.Cancelled, cancelled);
        EXPECT_EQ(state.Files, 3);
        EXPECT_EQ(countOf(state, Photos), 3);
        EXPECT_EQ(state.Skipped, 4);
        EXPECT_EQ(state.Drives, 2);
    }
}

TEST(Scan, FilesIsTheSumOfCountsWheneverTheLockIsFree) {
    TestTree t;
    const char* names[] = {"a.doc", "b.xls", "c.jpg", "d.mp4", "e.mp3", "f.eml", "g.db", "h.zip", "i.bin", "j.log"};
    for (int d = 0; d < 30; ++d)
        for (int i = 0; i < 40; ++i)
            t.file("d" + std::to_string(d) + "/" + std::to_string(i) + names[i % 10], 3);
    fillExtIndex();
    {
        std::lock_guard lock(stateMu);
        seedState(1);
    }
    std::thread scanner([&] { scan(std::stop_token{}, {t.rootText()}); });
    int polls = 0;
    for (bool running = true; running; ++polls) {
        std::lock_guard lock(stateMu);
        std::int64_t sum = 0;
        for (const Item& item : state.Items)
            sum += item.Count;
        ASSERT_EQ(state.Files, sum);
        ASSERT_EQ(state.Items.size(), 9u);
        running = state.Running;
    }
    scanner.join();
    std::lock_guard lock(stateMu);
    EXPECT_EQ(state.Files, 30 * 36);
    EXPECT_EQ(state.Excluded, 30 * 4);  // the four .log files of each directory
}

}  // namespace
