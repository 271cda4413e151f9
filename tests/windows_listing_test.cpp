// The Windows listing's reader on crafted bytes, on every system: each batch is written as NtQueryDirectoryFile
// writes it, read by the code the Windows listing runs, and walked by a scan through special and visit to the
// counter it lands in.
#include "full_dir_writer.hpp"
#include "test_tree.hpp"
#include "windows_listing.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

enum Category { Documents, Tableurs, Photos, Videos, Musique, Messagerie, Bases, Archives, Autres };

// A system whose directories are listed from bytes: each one's listing is one batch, read by the Windows
// reader from a copy of exactly its size, so that a read past its end is a read past an allocation (which
// AddressSanitizer reports). A listing the reader refuses fails, as the Windows listing does.
namespace bytes {

struct Listed {
    std::vector<unsigned char> Bytes;
    std::size_t Size = 0;
};

std::mutex mu;  // read-ahead workers call the system from several threads
std::map<std::string, Listed> listings;  // by path: "" the root, "x" a folder in it
std::vector<std::string> opened;        // a NativeDir is a position here
std::vector<std::string> asked;         // directories below the root that the walk tried to open

bool root(const std::string&, Metadata& meta, bool& isDir) {
    meta = windowsMetadata(0x10, 0, 0);
    isDir = true;
    return true;
}

bool open(NativeDir parent, const char* name, const std::string&, NativeDir& dir) {
    std::lock_guard lock(mu);
    std::string path;
    if (parent != noDir) {
        if (parent < 0 || static_cast<std::size_t>(parent) >= opened.size())
            return false;  // a read-ahead worker of an earlier scan
        const std::string& parentPath = opened[static_cast<std::size_t>(parent)];
        path = parentPath.empty() ? name : parentPath + "/" + name;
        asked.push_back(path);
    }
    if (listings.count(path) == 0)
        return false;
    opened.push_back(path);
    dir = static_cast<NativeDir>(opened.size() - 1);
    return true;
}

void close(NativeDir) {}

void list(NativeDir dir, const std::string&, Listing& out) {
    std::lock_guard lock(mu);
    if (dir < 0 || static_cast<std::size_t>(dir) >= opened.size()) {
        out.Failed = true;
        return;
    }
    const Listed& listed = listings.at(opened[static_cast<std::size_t>(dir)]);
    const std::unique_ptr<unsigned char[]> exact(new unsigned char[listed.Size]);
    std::memcpy(exact.get(), listed.Bytes.data(), listed.Size);
    if (!readFullDirInformation(exact.get(), listed.Size, out))
        out.Failed = true;
}

// Every entry comes with its metadata in the listing.
bool fetch(NativeDir, const char*, Metadata&) { return false; }

const WalkSystem system{root, open, close, list, fetch};

State scanned(std::map<std::string, Listed> trees, unsigned workers) {
    static const bool indexed = (fillExtIndex(), true);
    (void)indexed;
    {
        std::lock_guard lock(mu);
        listings = std::move(trees);
        opened.clear();
        asked.clear();
    }
    {
        std::lock_guard lock(stateMu);
        seedState(1);
    }
    scan(std::stop_token{}, {"R:\\"}, workers, &system);
    std::lock_guard lock(stateMu);
    return state;
}

bool wasAsked(const std::string& path) {
    std::lock_guard lock(mu);
    return std::find(asked.begin(), asked.end(), path) != asked.end();
}

Listed whole(const std::vector<unsigned char>& b) { return {b, b.size()}; }

}  // namespace bytes

std::string testName(const char* text) {
    std::string name;
    for (const char* at = text; *at; ++at)
        name.push_back(std::isalnum(static_cast<unsigned char>(*at)) ? *at : '_');
    return name;
}

// One entry as Windows lists it, what the reader makes of it, and what a scan does with it: a file x.doc of
// 1234 bytes, or a folder x holding inside.doc of 7 bytes.
enum class Outcome { Classified, Entered, Cloud, Excluded };

struct EntryCase {
    const char* Name;
    std::uint32_t Attributes;
    std::uint32_t EaSize;
    FileType Type;      // as the reader gives it; a directory is also listed as one the walk may enter
    std::uint32_t Tag;  // as the reader gives it
    Outcome Expected;
};

const EntryCase entryCases[] = {
    {"cloud-only file", 0x501620, 0x9000001A, FileType::Regular, 0x9000001A, Outcome::Cloud},
    {"locally available file", 0x420, 0x9000001A, FileType::Regular, 0x9000001A, Outcome::Classified},
    {"always kept file", 0x80420, 0x9000001A, FileType::Regular, 0x9000001A, Outcome::Classified},
    {"always kept file, tag variant", 0x80420, 0x9000F01A, FileType::Regular, 0x9000F01A, Outcome::Classified},
    {"synced folder", 0x410, 0x9000001A, FileType::Directory, 0x9000001A, Outcome::Entered},
    {"synced folder not yet fetched", 0x140410, 0x9000001A, FileType::Directory, 0x9000001A, Outcome::Cloud},
    {"junction", 0x410, 0xA0000003, FileType::Symlink, 0xA0000003, Outcome::Excluded},
    {"mount point", 0x411, 0xA0000003, FileType::Symlink, 0xA0000003, Outcome::Excluded},
    {"directory symbolic link", 0x410, 0xA000000C, FileType::Symlink, 0xA000000C, Outcome::Excluded},
    {"file symbolic link", 0x420, 0xA000000C, FileType::Symlink, 0xA000000C, Outcome::Excluded},
    {"WOF-compressed file", 0x420, 0x80000017, FileType::Regular, 0x80000017, Outcome::Classified},
    {"deduplicated file", 0x620, 0x80000013, FileType::Regular, 0x80000013, Outcome::Classified},
    {"WOF-compressed file, offline", 0x1420, 0x80000017, FileType::Regular, 0x80000017, Outcome::Cloud},
    {"deduplicated file, recalled on data access", 0x400620, 0x80000013, FileType::Regular, 0x80000013,
     Outcome::Cloud},
    {"folder with the deduplication tag", 0x410, 0x80000013, FileType::Directory, 0x80000013, Outcome::Excluded},
    {"folder with the WOF tag", 0x410, 0x80000017, FileType::Directory, 0x80000017, Outcome::Excluded},
    {"app execution alias", 0x420, 0x8000001B, FileType::Regular, 0x8000001B, Outcome::Excluded},
    {"file with extended attributes", 0x20, 0x12C, FileType::Regular, 0, Outcome::Classified},
    {"folder with extended attributes", 0x10, 0x88, FileType::Directory, 0, Outcome::Entered},
    {"reparse point listed without its tag", 0x420, 0, FileType::Symlink, 0, Outcome::Excluded},
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.Name; }

class ListedEntries : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ListedEntries, TheReaderGivesTheWordsTheTagAndTheSize) {
    const EntryCase& c = GetParam();
    const bool folder = c.Attributes & 0x10;
    const std::u16string name = folder ? u"x" : u"x.doc";
    const std::vector<unsigned char> b = listing::bytes({{name, c.Attributes, c.EaSize, 1234}});
    Listing out;
    ASSERT_TRUE(readFullDirInformation(b.data(), b.size(), out));
    ASSERT_EQ(out.Entries.size(), 1u);
    const ListedEntry& e = out.Entries[0];
    EXPECT_EQ(out.name(e), folder ? "x" : "x.doc");
    EXPECT_EQ(out.cName(e)[e.NameLength], '\0');
    EXPECT_EQ(e.State, MetaState::Ready);
    EXPECT_EQ(e.IsDir, c.Type == FileType::Directory);
    EXPECT_EQ(e.Meta.Type, c.Type);
    EXPECT_TRUE(e.Meta.HasAttributes);
    EXPECT_EQ(e.Meta.Attributes, c.Attributes);
    EXPECT_EQ(e.Meta.ReparseTag, c.Tag);
    EXPECT_EQ(e.Meta.Size, 1234);
}

TEST_P(ListedEntries, AScanCountsOrEntersThemByTheRules) {
    const EntryCase& c = GetParam();
    const bool folder = c.Attributes & 0x10;
    std::map<std::string, bytes::Listed> trees;
    trees[""] = bytes::whole(listing::bytes({{folder ? u"x" : u"x.doc", c.Attributes, c.EaSize, 1234}}));
    trees["x"] = bytes::whole(listing::bytes({{u"inside.doc", 0x20, 0, 7}}));
    for (const unsigned workers : {0u, 2u}) {
        SCOPED_TRACE(workers);
        const State s = bytes::scanned(trees, workers);
        EXPECT_EQ(s.Skipped, 0);
        EXPECT_EQ(s.Cloud, c.Expected == Outcome::Cloud ? 1 : 0);
        EXPECT_EQ(s.Excluded, c.Expected == Outcome::Excluded ? 1 : 0);
        const bool counted = c.Expected == Outcome::Classified || c.Expected == Outcome::Entered;
        EXPECT_EQ(s.Files, counted ? 1 : 0);
        EXPECT_EQ(bytesOf(s, Documents),
                  c.Expected == Outcome::Classified ? 1234 : c.Expected == Outcome::Entered ? 7 : 0);
        if (folder) {
            // Not even tried unless entered: opening a placeholder folder would have it fetched.
            EXPECT_EQ(bytes::wasAsked("x"), c.Expected == Outcome::Entered);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AsWindowsListsThem, ListedEntries, ::testing::ValuesIn(entryCases),
                         [](const ::testing::TestParamInfo<EntryCase>& info) { return testName(info.param.Name); });

// Whole batches: several entries chained, the entries every directory lists, names past the basic plane, and
// batches that no file system writes. size is what the call reports written; the bytes may go on past it with
// entries that read well, which a reader that looks beyond size would list.
struct Counts {
    std::int64_t Files = 0;
    std::int64_t Bytes = 0;  // of every category
    std::int64_t Cloud = 0;
    std::int64_t Excluded = 0;
    std::int64_t Skipped = 0;
};

struct BatchCase {
    const char* Name;
    listing::Batch (*Make)(std::size_t& size);
    bool WellFormed;
    std::vector<std::string> Names;  // what the reader lists, in the batch's order
    Counts Expected;
};

listing::Batch chainedKinds(std::size_t& size) {
    // Names of one to nine units, so that every padding from 0 to 6 bytes comes up between entries.
    const listing::Batch b = listing::batch({
        {u"a", 0x20, 0, 1},
        {u"d", 0x10, 0, 0},
        {u"ab.mp3", 0x20, 0, 20},
        {u"gros.iso", 0x20, 0, (5LL << 30) + 7},  // needs the high half of the size
        {u"jonc", 0x410, 0xA0000003, 0},
        {u"nuage.doc", 0x501620, 0x9000001A, 300},
        {u"Thumbs.db", 0x26, 0, 40},
        {u"vu.jpg", 0x420, 0x9000001A, 50},
        {u"wof.xlsx", 0x420, 0x80000017, 60},
    });
    size = b.Bytes.size();
    return b;
}

listing::Batch dotEntries(std::size_t& size) {
    const listing::Batch b = listing::batch({{u".", 0x10, 0, 0}, {u"..", 0x10, 0, 0}, {u"a.doc", 0x20, 0, 3}});
    size = b.Bytes.size();
    return b;
}

listing::Batch otherPlanes(std::size_t& size) {
    const listing::Batch b = listing::batch({
        {u"\xD800.doc", 0x20, 0, 3},                // a lone high surrogate
        {u"f\xDC00", 0x20, 0, 4},                   // a lone low surrogate, at the end
        {u"\xD83C\xDFB5.mp3", 0x20, 0, 5},          // U+1F3B5, a pair
        {u"\u00E9t\u00E9.pdf", 0x20, 0, 6},
    });
    size = b.Bytes.size();
    return b;
}

// Two good entries and a third whose fault the row names; its own words would list it if the reader took it.
listing::Batch goodThenBad(std::size_t& size, const std::u16string& third = u"c.doc", std::int64_t thirdSize = 5) {
    const listing::Batch b = listing::batch({{u"a.doc", 0x20, 0, 3}, {u"b.doc", 0x20, 0, 4}, {third, 0x20, 0, thirdSize}});
    size = b.Bytes.size();
    return b;
}

const BatchCase batchCases[] = {
    {"entries of every kind chained in one batch", chainedKinds, true,
     {"a", "d", "ab.mp3", "gros.iso", "jonc", "nuage.doc", "Thumbs.db", "vu.jpg", "wof.xlsx"},
     {6, 1 + 20 + (5LL << 30) + 7 + 50 + 60 + 7, 1, 2, 0}},
    {"dot entries", dotEntries, true, {"a.doc"}, {1, 3, 0, 0, 0}},
    {"names beyond the basic plane and lone surrogates", otherPlanes, true,
     {"\xED\xA0\x80.doc", "f\xED\xB0\x80", "\xF0\x9F\x8E\xB5.mp3", "\xC3\xA9t\xC3\xA9.pdf"}, {4, 18, 0, 0, 0}},
    {"next offset past the end",
     [](std::size_t& size) {
         listing::Batch b = goodThenBad(size);
         listing::put<std::uint32_t>(b.Bytes, b.Starts[1], static_cast<std::uint32_t>(size - b.Starts[1] + 8));
         return b;
     },
     false, {"a.doc"}, {1, 3, 0, 0, 1}},
    {"cut short in an entry's fixed part",
     [](std::size_t& size) {
         listing::Batch b = goodThenBad(size);
         size = b.Starts[2] + 60;  // cut in the third entry's fixed part
         return b;
     },
     false, {"a.doc", "b.doc"}, {2, 7, 0, 0, 1}},
    {"name reaching past the end by one unit",
     [](std::size_t& size) {
         listing::Batch b = goodThenBad(size);
         size -= 2;
         return b;
     },
     false, {"a.doc", "b.doc"}, {2, 7, 0, 0, 1}},
    {"name length past the end",
     [](std::size_t& size) {
         listing::Batch b = goodThenBad(size);
         listing::put<std::uint32_t>(b.Bytes, b.Starts[2] + 60, 0xFFFFFFF0u);
         return b;
     },
     false, {"a.doc", "b.doc"}, {2, 7, 0, 0, 1}},
    {"name length odd",
     [](std::size_t& size) {
         listing::Batch b = goodThenBad(size);
         listing::put<std::uint32_t>(b.Bytes, b.Starts[2] + 60, 9u);
         return b;
     },
     false, {"a.doc", "b.doc"}, {2, 7, 0, 0, 1}},
    {"next entry overlapping the name before it",
     [](std::size_t& size) {
         listing::Batch b = goodThenBad(size);
         listing::put<std::uint32_t>(b.Bytes, b.Starts[1], 70u);
         return b;
     },
     false, {"a.doc"}, {1, 3, 0, 0, 1}},
    {"empty name", [](std::size_t& size) { return goodThenBad(size, u""); }, false, {"a.doc", "b.doc"},
     {2, 7, 0, 0, 1}},
    {"name holding a NUL unit", [](std::size_t& size) { return goodThenBad(size, std::u16string(u"c\0.doc", 6)); },
     false, {"a.doc", "b.doc"}, {2, 7, 0, 0, 1}},
    {"negative size", [](std::size_t& size) { return goodThenBad(size, u"c.doc", -1); }, false, {"a.doc", "b.doc"},
     {2, 7, 0, 0, 1}},
    {"less than one entry written",
     [](std::size_t& size) {
         listing::Batch b = goodThenBad(size);
         size = 67;
         return b;
     },
     false, {}, {0, 0, 0, 0, 1}},
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.Name; }

class ListedBatches : public ::testing::TestWithParam<BatchCase> {};

TEST_P(ListedBatches, TheReaderListsWhatIsWellFormedAndStopsAtAFault) {
    const BatchCase& c = GetParam();
    std::size_t size = 0;
    const listing::Batch b = c.Make(size);
    ASSERT_LE(size, b.Bytes.size());
    Listing out;
    EXPECT_EQ(readFullDirInformation(b.Bytes.data(), size, out), c.WellFormed);
    std::vector<std::string> names;
    for (const ListedEntry& e : out.Entries) {
        names.emplace_back(out.name(e));
        EXPECT_EQ(out.cName(e)[e.NameLength], '\0');
    }
    EXPECT_EQ(names, c.Names);
}

TEST_P(ListedBatches, AScanCountsWhatWasListedAndAFaultAsUnreadable) {
    const BatchCase& c = GetParam();
    std::size_t size = 0;
    const listing::Batch b = c.Make(size);
    std::map<std::string, bytes::Listed> trees;
    trees[""] = {b.Bytes, size};
    trees["d"] = bytes::whole(listing::bytes({{u"inside.doc", 0x20, 0, 7}}));
    for (const unsigned workers : {0u, 2u}) {
        SCOPED_TRACE(workers);
        const State s = bytes::scanned(trees, workers);
        std::int64_t total = 0;
        for (const Item& item : s.Items)
            total += item.Bytes;
        EXPECT_EQ(s.Files, c.Expected.Files);
        EXPECT_EQ(total, c.Expected.Bytes);
        EXPECT_EQ(s.Cloud, c.Expected.Cloud);
        EXPECT_EQ(s.Excluded, c.Expected.Excluded);
        EXPECT_EQ(s.Skipped, c.Expected.Skipped);
    }
}

INSTANTIATE_TEST_SUITE_P(AsWindowsListsThem, ListedBatches, ::testing::ValuesIn(batchCases),
                         [](const ::testing::TestParamInfo<BatchCase>& info) { return testName(info.param.Name); });

// The chained batch, classified: each entry where its name and words put it.
TEST(ListedBatches, ChainedEntriesLandInTheirCategories) {
    std::size_t size = 0;
    const listing::Batch b = chainedKinds(size);
    const State s = bytes::scanned({{"", {b.Bytes, size}},
                                    {"d", bytes::whole(listing::bytes({{u"inside.doc", 0x20, 0, 7}}))}},
                                   0);
    EXPECT_EQ(countOf(s, Autres), 1);  // a
    EXPECT_EQ(bytesOf(s, Autres), 1);
    EXPECT_EQ(bytesOf(s, Musique), 20);
    EXPECT_EQ(bytesOf(s, Archives), (5LL << 30) + 7);
    EXPECT_EQ(bytesOf(s, Photos), 50);    // synced, with its data here
    EXPECT_EQ(bytesOf(s, Tableurs), 60);  // compressed, with its data here
    EXPECT_EQ(bytesOf(s, Documents), 7);  // d/inside.doc; nuage.doc is in the cloud
    EXPECT_TRUE(bytes::wasAsked("d"));
    EXPECT_FALSE(bytes::wasAsked("jonc"));
}

}  // namespace
