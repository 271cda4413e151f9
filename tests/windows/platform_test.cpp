// The Windows side of the platform layer against the real system: wide-character conversions, lower-casing,
// listings of a temporary tree with every field the walk reads, long and odd names, roots, drives, the random
// source and the banner on a pipe. The tree is made with wide-character calls, so its names are exactly the
// UTF-16 the test means, whatever the process code page.
#include "platform.hpp"
#include "platform_windows.hpp"
#include "scan.hpp"
#include "startup.hpp"
#include "walk.hpp"

#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

std::wstring toWide(std::string_view s) {
    std::wstring w;
    appendWide(s, w);
    return w;
}

std::string toUtf8(std::wstring_view w) {
    std::string s;
    appendUtf8(w, s);
    return s;
}

// Shows bytes or units in hexadecimal in failure messages, where the characters themselves may not print.
template <typename Text>
std::string hex(const Text& text) {
    std::string out;
    for (auto c : text) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "%0*x ", static_cast<int>(sizeof(c) * 2),
                      static_cast<unsigned>(static_cast<std::make_unsigned_t<decltype(c)>>(c)));
        out += buffer;
    }
    return out;
}

TEST(WideConversions, WellFormedTextRoundTrips) {
    const std::pair<std::string_view, std::wstring_view> cases[] = {
        {"", L""},
        {"abc", L"abc"},
        {"\xC3\xA9t\xC3\xA9", L"\u00E9t\u00E9"},
        {"\xE2\x82\xAC", L"\u20AC"},
        {"\xF0\x9D\x84\x9E", L"\xD834\xDD1E"},          // U+1D11E, a pair
        {"\xF4\x8F\xBF\xBF", L"\xDBFF\xDFFF"},          // U+10FFFF, the last code point
        {"\xEF\xBF\xBF", L"\uFFFF"},
        // The last and first code point of each length, in UTF-8 and in UTF-16.
        {"\x7F", L"\u007F"},
        {"\xC2\x80", L"\u0080"},
        {"\xDF\xBF", L"\u07FF"},
        {"\xE0\xA0\x80", L"\u0800"},
        {"\xF0\x90\x80\x80", L"\xD800\xDC00"},  // U+10000, the first pair
        {std::string_view("a\0b", 3), std::wstring_view(L"a\0b", 3)},
    };
    for (const auto& [utf8, utf16] : cases) {
        EXPECT_EQ(toWide(utf8), utf16) << hex(utf8);
        EXPECT_EQ(toUtf8(utf16), utf8) << hex(utf16);
    }
}

// File names may hold lone surrogates: each becomes the three bytes of its code point and comes back as the
// same unit, so the name still opens its entry.
TEST(WideConversions, LoneSurrogatesRoundTrip) {
    const std::pair<std::wstring_view, std::string_view> cases[] = {
        {L"a\xD800", "a\xED\xA0\x80"},                           // high surrogate at the end
        {L"\xD800" L"a", "\xED\xA0\x80" "a"},                    // high surrogate before a plain unit
        {L"\xDBFF", "\xED\xAF\xBF"},
        {L"\xDC00", "\xED\xB0\x80"},                             // low surrogate alone
        {L"x\xDFFF", "x\xED\xBF\xBF"},
        {L"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},           // a pair in the wrong order
        {L"\xD800\xD834\xDD1E", "\xED\xA0\x80\xF0\x9D\x84\x9E"},  // a stray high, then a real pair
        {L"\xD834\xDD1E\xDD1E", "\xF0\x9D\x84\x9E\xED\xB4\x9E"},  // a real pair, then a stray low
        {L"\xD800\xD800", "\xED\xA0\x80\xED\xA0\x80"},
    };
    for (const auto& [utf16, utf8] : cases) {
        EXPECT_EQ(toUtf8(utf16), utf8) << hex(utf16);
        EXPECT_EQ(toWide(utf8), utf16) << hex(utf8);
        EXPECT_EQ(toWide(toUtf8(utf16)), utf16) << hex(utf16);
    }
}

TEST(WideConversions, WhatIsNotWellFormedBecomesReplacementCharacters) {
    const std::pair<std::string_view, std::wstring_view> fromUtf8[] = {
        {"\x80", L"\uFFFD"},
        {"\xC3", L"\uFFFD"},                           // truncated at the end
        {"\xC3" "a", L"\uFFFD" L"a"},
        {"\xC0\xAF", L"\uFFFD\uFFFD"},                 // overlong
        {"\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},       // overlong
        {"\xED\xA0", L"\uFFFD"},                       // a surrogate cut short
        {"\xED\xA0\x80\xED\xB0\x80", L"\uFFFD\uFFFD"},  // a pair as two surrogates: U+10000 is F0 90 80 80
        {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\xF0\x8F\xBF\xBF", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // overlong: U+FFFF in four bytes
        {"\xF5\x80\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // a lead byte no sequence begins with
        {"\xF0\x9F\x98" "a", L"\uFFFD" L"a"},           // one replacement for a truncated sequence
        {"\xFF\xFE", L"\uFFFD\uFFFD"},
    };
    for (const auto& [utf8, utf16] : fromUtf8)
        EXPECT_EQ(toWide(utf8), utf16) << hex(utf8);
}

// A temporary directory made and removed with wide-character calls on its \\?\ form.
class WideTree {
public:
    WideTree() {
        wchar_t temp[MAX_PATH + 1];
        const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
        std::wstring base(temp, n);
        if (!base.empty() && base.back() == L'\\')
            base.pop_back();
        LARGE_INTEGER counter;
        QueryPerformanceCounter(&counter);
        root_ = base + L"\\as-platform-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(counter.QuadPart);
        EXPECT_TRUE(CreateDirectoryW(longPath(root_).c_str(), nullptr));
    }
    ~WideTree() { removeAll(longPath(root_)); }
    WideTree(const WideTree&) = delete;
    WideTree& operator=(const WideTree&) = delete;

    // The root in the classic form, as the walk is handed it.
    std::string root() const { return toUtf8(root_); }
    std::wstring path(std::wstring_view relative) const { return root_ + L"\\" + std::wstring(relative); }
    static std::wstring longPath(const std::wstring& p) { return L"\\\\?\\" + p; }

    void dir(std::wstring_view relative) const {
        ASSERT_TRUE(CreateDirectoryW(longPath(path(relative)).c_str(), nullptr)) << GetLastError();
    }
    // Sizes past the first bytes are a sparse extension, so large files cost nothing.
    void file(std::wstring_view relative, std::int64_t size, DWORD attributes = 0) const {
        const std::wstring p = longPath(path(relative));
        const HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD ignored;
        DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
        LARGE_INTEGER end;
        end.QuadPart = size;
        EXPECT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h));
        CloseHandle(h);
        if (attributes != 0) {
            EXPECT_TRUE(SetFileAttributesW(p.c_str(), attributes));
        }
    }

private:
    static void removeAll(const std::wstring& p) {
        const DWORD attributes = GetFileAttributesW(p.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return;
        SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL | (attributes & FILE_ATTRIBUTE_DIRECTORY));
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            DeleteFileW(p.c_str());
            return;
        }
        if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            WIN32_FIND_DATAW found;
            const HANDLE h = FindFirstFileW((p + L"\\*").c_str(), &found);
            if (h != INVALID_HANDLE_VALUE) {
                do {
                    const std::wstring name = found.cFileName;
                    if (name != L"." && name != L"..")
                        removeAll(p + L"\\" + name);
                } while (FindNextFileW(h, &found));
                FindClose(h);
            }
        }
        RemoveDirectoryW(p.c_str());  // a directory link goes, not what it points to
    }

    std::wstring root_;
};

std::map<std::string, ListedEntry> listed(const std::string& path, bool& failed) {
    Listing list;
    NativeDir dir = noDir;
    if (!openDirectory(noDir, nullptr, path, dir)) {
        failed = true;
        return {};
    }
    listDirectory(dir, path, list);
    closeDirectory(dir);
    failed = list.Failed;
    std::map<std::string, ListedEntry> byName;
    for (const ListedEntry& e : list.Entries) {
        EXPECT_EQ(list.cName(e)[e.NameLength], '\0');
        EXPECT_TRUE(byName.emplace(std::string(list.name(e)), e).second) << list.name(e);
    }
    return byName;
}

TEST(Listing, EveryEntryComesWithTheMetadataOfTheListing) {
    WideTree t;
    constexpr std::int64_t big = (5LL << 30) + 7;  // needs the high half of the size
    t.file(L"a.txt", 3);
    t.file(L"big.iso", big);
    t.file(L"cach\u00E9.doc", 11, FILE_ATTRIBUTE_HIDDEN);
    t.file(L"lecture.pdf", 5, FILE_ATTRIBUTE_READONLY);
    t.file(L"\u65E5\u672C.txt", 1);
    t.file(L"\xD83C\xDFB5.mp3", 2);  // U+1F3B5, a pair in UTF-16
    t.dir(L"sous");
    t.file(L"sous\\profond.txt", 4);

    bool failed = true;
    const auto entries = listed(t.root(), failed);
    EXPECT_FALSE(failed);
    const std::map<std::string, std::int64_t> sizes = {
        {"a.txt", 3}, {"big.iso", big}, {"cach\xC3\xA9.doc", 11}, {"lecture.pdf", 5},
        {"\xE6\x97\xA5\xE6\x9C\xAC.txt", 1}, {"\xF0\x9F\x8E\xB5.mp3", 2}, {"sous", 0},
    };
    ASSERT_EQ(entries.size(), sizes.size());
    for (const auto& [name, size] : sizes) {
        const auto found = entries.find(name);
        ASSERT_NE(found, entries.end()) << name;
        const ListedEntry& e = found->second;
        const bool isDir = name == "sous";
        WIN32_FILE_ATTRIBUTE_DATA system;
        ASSERT_TRUE(GetFileAttributesExW(WideTree::longPath(t.path(toWide(name))).c_str(), GetFileExInfoStandard,
                                         &system));
        EXPECT_EQ(e.State, MetaState::Ready) << name;
        EXPECT_TRUE(e.Meta.HasAttributes) << name;
        EXPECT_EQ(e.Meta.Attributes, system.dwFileAttributes) << name;  // the word as the system gives it
        EXPECT_EQ(e.IsDir, isDir) << name;
        EXPECT_EQ(e.Meta.Type, isDir ? FileType::Directory : FileType::Regular) << name;
        if (!isDir) {
            EXPECT_EQ(e.Meta.Size, size) << name;
        }
        EXPECT_EQ(e.Meta.Device, 0u) << name;
    }
    EXPECT_TRUE(entries.at("cach\xC3\xA9.doc").Meta.Attributes & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_TRUE(entries.at("lecture.pdf").Meta.Attributes & FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(entries.at("sous").Meta.Attributes & FILE_ATTRIBUTE_DIRECTORY);

    // An entry asked about on its own, through its directory's handle, shows what its listing showed.
    NativeDir dir = noDir;
    ASSERT_TRUE(openDirectory(noDir, nullptr, t.root(), dir));
    for (const char* name : {"big.iso", "lecture.pdf", "sous", "\xF0\x9F\x8E\xB5.mp3"}) {
        Metadata meta;
        ASSERT_TRUE(fetchMetadata(dir, name, meta)) << name;
        const Metadata& fromListing = entries.at(name).Meta;
        EXPECT_EQ(meta.Attributes, fromListing.Attributes) << name;
        EXPECT_EQ(meta.ReparseTag, 0u) << name;
        EXPECT_EQ(meta.Type, fromListing.Type) << name;
        if (meta.Type == FileType::Regular) {
            EXPECT_EQ(meta.Size, fromListing.Size) << name;
        }
    }
    Metadata meta;
    EXPECT_FALSE(fetchMetadata(dir, "absent", meta));
    EXPECT_FALSE(fetchMetadata(dir, "sous\\profond.txt", meta));  // one name, never a path
    EXPECT_FALSE(fetchMetadata(dir, "..", meta));
    closeDirectory(dir);
}

// More entries than one call of the system's listing returns: every one of them is listed, once.
TEST(Listing, ADirectoryTooLargeForOneBatchIsListedWhole) {
    WideTree t;
    constexpr int count = 1500;  // long names, so that each batch holds a couple of hundred entries at most
    std::set<std::string> expected;
    for (int i = 0; i < count; ++i) {
        const std::wstring name = std::to_wstring(i) + L"-" + std::wstring(120, L'n') + L".doc";
        t.file(name, i);
        expected.insert(toUtf8(name));
    }
    bool failed = true;
    const auto entries = listed(t.root(), failed);
    EXPECT_FALSE(failed);
    std::set<std::string> names;
    for (const auto& [name, e] : entries)
        names.insert(name);
    EXPECT_EQ(names.size(), expected.size());
    EXPECT_TRUE(names == expected);
    const std::string last = toUtf8(std::to_wstring(count - 1) + L"-" + std::wstring(120, L'n') + L".doc");
    ASSERT_EQ(entries.count(last), 1u);
    EXPECT_EQ(entries.at(last).Meta.Size, count - 1);
}

TEST(Listing, EmptyMissingAndNonDirectoryPaths) {
    WideTree t;
    t.dir(L"vide");
    t.file(L"fichier", 1);
    const std::pair<std::wstring, bool> cases[] = {
        {L"vide", false}, {L"absent", true}, {L"fichier", true}, {L"absent\\plus loin", true},
    };
    for (const auto& [relative, shouldFail] : cases) {
        bool failed = !shouldFail;
        const auto entries = listed(toUtf8(t.path(relative)), failed);
        EXPECT_EQ(failed, shouldFail) << toUtf8(relative);
        EXPECT_TRUE(entries.empty()) << toUtf8(relative);
    }
}

// A listing that the system refuses is reported as failed, not as an empty directory: a handle without the right
// to list, and a handle on a file.
TEST(Listing, AListingTheSystemRefusesIsReportedAsFailed) {
    WideTree t;
    t.dir(L"dossier");
    t.file(L"dossier\\dedans.doc", 1);
    t.file(L"fichier", 1);
    const std::pair<std::wstring, DWORD> cases[] = {
        {L"dossier", FILE_READ_ATTRIBUTES},
        {L"fichier", FILE_READ_DATA | FILE_READ_ATTRIBUTES},
    };
    for (const auto& [relative, access] : cases) {
        const HANDLE h = CreateFileW(WideTree::longPath(t.path(relative)).c_str(), access | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        Listing list;
        listDirectory(reinterpret_cast<NativeDir>(h), toUtf8(t.path(relative)), list);
        CloseHandle(h);
        EXPECT_TRUE(list.Failed) << toUtf8(relative);
        EXPECT_TRUE(list.Entries.empty()) << toUtf8(relative);
    }
}

// A child is opened through its parent's handle by its name alone: only a directory, only one component.
TEST(Listing, DirectoriesAreOpenedByNameInsideTheirParent) {
    WideTree t;
    t.dir(L"sous");
    t.file(L"sous\\dedans.doc", 4);
    t.dir(L"sous\\plus bas");
    t.dir(L"point.");
    t.dir(L"\u00E9t\u00E9");
    t.file(L"fichier", 1);
    NativeDir root = noDir;
    ASSERT_TRUE(openDirectory(noDir, nullptr, t.root(), root));
    for (const char* name : {"sous", "point.", "\xC3\xA9t\xC3\xA9"}) {
        NativeDir dir = noDir;
        EXPECT_TRUE(openDirectory(root, name, t.root() + "\\" + name, dir)) << name;
        if (dir != noDir)
            closeDirectory(dir);
    }
    NativeDir sous = noDir;
    ASSERT_TRUE(openDirectory(root, "sous", t.root() + "\\sous", sous));
    Listing list;
    listDirectory(sous, t.root() + "\\sous", list);
    EXPECT_FALSE(list.Failed);
    std::set<std::string> names;
    for (const ListedEntry& e : list.Entries)
        names.insert(std::string(list.name(e)));
    EXPECT_EQ(names, (std::set<std::string>{"dedans.doc", "plus bas"}));
    NativeDir deeper = noDir;
    EXPECT_TRUE(openDirectory(sous, "plus bas", t.root() + "\\sous\\plus bas", deeper));
    if (deeper != noDir)
        closeDirectory(deeper);
    closeDirectory(sous);

    for (const char* name : {"fichier", "absent", "sous\\plus bas", "sous/plus bas", ".", "..", ""}) {
        NativeDir dir = noDir;
        EXPECT_FALSE(openDirectory(root, name, t.root() + "\\" + name, dir)) << name;
    }
    // A name longer than the system's counted strings can hold is refused, not cut short to another entry's name
    // ("sous" here, once the length in bytes has wrapped).
    const std::string tooLong = "sous" + std::string(32768, 'x');
    NativeDir dir = noDir;
    EXPECT_FALSE(openDirectory(root, tooLong.c_str(), t.root() + "\\" + tooLong, dir));
    if (dir != noDir)
        closeDirectory(dir);
    Metadata meta;
    EXPECT_FALSE(fetchMetadata(root, tooLong.c_str(), meta));
    closeDirectory(root);
}

// A directory whose attributes say its content is elsewhere is refused when opened, whatever its listing said.
TEST(Listing, APlaceholderDirectoryIsRefusedWhenOpened) {
    WideTree t;
    t.dir(L"nuage");
    const std::wstring path = WideTree::longPath(t.path(L"nuage"));
    if (!SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_OFFLINE) ||
        !(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_OFFLINE))
        GTEST_SKIP() << "this file system keeps no offline attribute";
    NativeDir root = noDir;
    ASSERT_TRUE(openDirectory(noDir, nullptr, t.root(), root));
    NativeDir dir = noDir;
    EXPECT_FALSE(openDirectory(root, "nuage", t.root() + "\\nuage", dir));
    Metadata meta;
    ASSERT_TRUE(fetchMetadata(root, "nuage", meta));
    EXPECT_TRUE(special(meta).Cloud);
    closeDirectory(root);
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(Listing, ADirectoryLinkIsALinkNotADirectory) {
    WideTree t;
    t.dir(L"cible");
    t.file(L"cible\\dedans.doc", 1);
    const std::wstring link = WideTree::longPath(t.path(L"lien"));
    const bool made = CreateSymbolicLinkW(link.c_str(), WideTree::longPath(t.path(L"cible")).c_str(),
                                          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (!made || attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "this system made no directory link (no privilege, or links unsupported)";

    bool failed = true;
    const auto entries = listed(t.root(), failed);
    ASSERT_EQ(entries.count("lien"), 1u);
    const ListedEntry& e = entries.at("lien");
    EXPECT_FALSE(e.IsDir);
    EXPECT_EQ(e.Meta.Type, FileType::Symlink);
    EXPECT_TRUE(e.Meta.Attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(e.Meta.ReparseTag, IO_REPARSE_TAG_SYMLINK);
    EXPECT_TRUE(special(e.Meta).Link);

    Metadata meta;
    bool isDir = true;
    ASSERT_TRUE(rootMetadata(toUtf8(t.path(L"lien")), meta, isDir));
    EXPECT_FALSE(isDir);
    EXPECT_EQ(meta.Type, FileType::Symlink);

    // Through the parent's handle, the link is opened as itself and refused, never followed to its target.
    NativeDir root = noDir;
    ASSERT_TRUE(openDirectory(noDir, nullptr, t.root(), root));
    NativeDir dir = noDir;
    EXPECT_FALSE(openDirectory(root, "lien", t.root() + "\\lien", dir));
    ASSERT_TRUE(fetchMetadata(root, "lien", meta));
    EXPECT_EQ(meta.Type, FileType::Symlink);
    EXPECT_EQ(meta.ReparseTag, IO_REPARSE_TAG_SYMLINK);
    closeDirectory(root);
}

TEST(Walk, LongPathsAndNamesEndingInADotOrASpaceAreWalked) {
    WideTree t;
    // Well past the classic 260-character limit, and names the classic form would strip.
    std::wstring deep;
    for (int i = 0; i < 6; ++i) {
        deep += (deep.empty() ? L"" : L"\\") + std::wstring(60, static_cast<wchar_t>(L'a' + i));
        t.dir(deep);
    }
    t.file(deep + L"\\fond.doc", 9);
    t.dir(L"point.");
    t.file(L"point.\\dedans.doc", 1);
    t.dir(L"espace ");
    t.file(L"espace \\dedans.doc", 2);

    std::vector<std::string> files;
    int errors = 0;
    auto visitor = [&](std::string_view path, const WalkEntry* entry, bool error) {
        if (error || entry == nullptr) {
            ++errors;
            return WalkAnswer::Continue;
        }
        if (!entry->IsDir)
            files.emplace_back(path);
        return WalkAnswer::Continue;
    };
    EXPECT_EQ(walk(t.root(), Visitor(visitor)), WalkEnd::Finished);
    EXPECT_EQ(errors, 0);
    const std::string r = t.root();
    const std::vector<std::string> expected = {
        r + "\\" + toUtf8(deep) + "\\fond.doc",
        r + "\\espace \\dedans.doc",
        r + "\\point.\\dedans.doc",
    };
    EXPECT_EQ(files, expected);
    EXPECT_GT(expected[0].size(), 400u);
}

TEST(Roots, AreExaminedAsTheyAreAndInAnyWrittenForm) {
    WideTree t;
    t.dir(L"dossier");
    t.file(L"dossier\\f.txt", 1234);
    constexpr std::int64_t big = (5LL << 30) + 7;  // needs the high half of the size
    t.file(L"grand.iso", big);
    const std::string r = t.root();
    std::string slashed = r;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');

    struct Case {
        std::string Root;
        bool Exists;
        bool IsDir;
        std::int64_t Size;
    };
    const Case cases[] = {
        {r, true, true, 0},
        {r + "\\dossier\\f.txt", true, false, 1234},
        {r + "\\grand.iso", true, false, big},
        {slashed + "/dossier/f.txt", true, false, 1234},
        {r + "\\dossier\\..\\dossier\\f.txt", true, false, 1234},
        {r + "\\.\\dossier\\f.txt", true, false, 1234},
        {r + "\\dossier/f.txt", true, false, 1234},
        {r + "\\\\dossier\\f.txt", true, false, 1234},
        {r + "\\absent", false, false, 0},
        {r + std::string("\0", 1) + "\\absent", false, false, 0},  // not the tree's root cut at the NUL
    };
    for (const Case& c : cases) {
        Metadata meta;
        bool isDir = !c.IsDir;
        ASSERT_EQ(rootMetadata(c.Root, meta, isDir), c.Exists) << c.Root;
        if (!c.Exists)
            continue;
        EXPECT_EQ(isDir, c.IsDir) << c.Root;
        EXPECT_EQ(meta.Type, c.IsDir ? FileType::Directory : FileType::Regular) << c.Root;
        EXPECT_TRUE(meta.HasAttributes) << c.Root;
        EXPECT_EQ((meta.Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, c.IsDir) << c.Root;
        if (!c.IsDir) {
            EXPECT_EQ(meta.Size, c.Size) << c.Root;
        }
    }

    // A root written with forward slashes is walked all the same.
    int found = 0;
    auto visitor = [&](std::string_view, const WalkEntry* entry, bool error) {
        EXPECT_FALSE(error);
        if (entry != nullptr && entry->Name == "f.txt")
            ++found;
        return WalkAnswer::Continue;
    };
    walk(slashed, Visitor(visitor));
    EXPECT_EQ(found, 1);
}

TEST(Roots, TheSystemDriveRootIsADirectoryWithItsAttributes) {
    wchar_t system[MAX_PATH + 1];
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH + 1), 2u);
    const std::string root = {static_cast<char>(system[0]), ':', '\\'};
    Metadata meta;
    bool isDir = false;
    ASSERT_TRUE(rootMetadata(root, meta, isDir));
    EXPECT_TRUE(isDir);
    EXPECT_EQ(meta.Type, FileType::Directory);
    EXPECT_TRUE(meta.HasAttributes);
    EXPECT_EQ(meta.Attributes, GetFileAttributesW(toWide(root).c_str()));

    bool failed = true;
    EXPECT_FALSE(listed(root, failed).empty());
    EXPECT_FALSE(failed);
}

TEST(Drives, AreFixedOrRemovableRootsInLetterOrder) {
    const std::vector<std::string> drives = listDrives();
    wchar_t system[MAX_PATH + 1];
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH + 1), 2u);
    const std::string systemRoot = {static_cast<char>(system[0]), ':', '\\'};
    EXPECT_NE(std::find(drives.begin(), drives.end(), systemRoot), drives.end());
    for (std::size_t i = 0; i < drives.size(); ++i) {
        const std::string& d = drives[i];
        ASSERT_EQ(d.size(), 3u);
        EXPECT_TRUE(d[0] >= 'A' && d[0] <= 'Z') << d;
        EXPECT_EQ(d.substr(1), ":\\");
        if (i > 0) {
            EXPECT_LT(drives[i - 1][0], d[0]);
        }
        const UINT type = GetDriveTypeW(toWide(d).c_str());
        EXPECT_TRUE(type == DRIVE_FIXED || type == DRIVE_REMOVABLE) << d;
    }
}

// A drive-type answer for each letter, as GetDriveTypeW gives them: removable among fixed drives, and the
// kinds that are left out.
UINT WINAPI fakeDriveType(LPCWSTR root) {
    if (root == nullptr || root[1] != L':' || root[2] != L'\\' || root[3] != 0)
        return DRIVE_NO_ROOT_DIR;
    switch (root[0]) {
    case L'B': return DRIVE_UNKNOWN;
    case L'C': return DRIVE_FIXED;
    case L'D': return DRIVE_CDROM;
    case L'E': return DRIVE_REMOVABLE;
    case L'F': return DRIVE_FIXED;
    case L'M': return DRIVE_REMOVABLE;
    case L'R': return DRIVE_RAMDISK;
    case L'Y': return DRIVE_FIXED;
    case L'Z': return DRIVE_REMOTE;
    default: return DRIVE_NO_ROOT_DIR;
    }
}

// Each letter a volume of its own, as the DOS devices of drives that are no subst letters answer.
DWORD WINAPI volumeDevice(LPCWSTR device, LPWSTR target, DWORD capacity) {
    const std::wstring answer = std::wstring(L"\\Device\\HarddiskVolume") + device[0] + L'\0' + L'\0';
    if (capacity < answer.size())
        return 0;
    std::copy(answer.begin(), answer.end(), target);
    return static_cast<DWORD>(answer.size());
}

TEST(Drives, RemovableAndFixedDrivesAreOfferedInLetterOrderAndNoOtherKind) {
    EXPECT_EQ(localDrives(fakeDriveType, volumeDevice),
              (std::vector<std::string>{"C:\\", "E:\\", "F:\\", "M:\\", "Y:\\"}));
    EXPECT_EQ(localDrives([](LPCWSTR) -> UINT { return DRIVE_NO_ROOT_DIR; }, volumeDevice),
              std::vector<std::string>{});
    // Every letter is asked, the first and the last included.
    std::vector<std::string> everyLetter;
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        everyLetter.push_back({letter, ':', '\\'});
    EXPECT_EQ(localDrives([](LPCWSTR) -> UINT { return DRIVE_FIXED; }, volumeDevice), everyLetter);
}

// A letter made to stand for a folder, as subst makes one, on this system: Windows gives it the type of the
// drive it points into (Wine does not, so the type query here says fixed for it), and it is left out by what
// the system's own DOS device query answers for it. The drive it points into is still offered.
wchar_t substLetter = 0;

UINT WINAPI typeWithSubstFixed(LPCWSTR root) { return root[0] == substLetter ? DRIVE_FIXED : GetDriveTypeW(root); }

TEST(Drives, ALetterStandingForAFolderIsNotOffered) {
    WideTree t;
    wchar_t device[] = L"A:";
    wchar_t target[MAX_PATH];
    for (wchar_t letter = L'Y'; letter > L'C' && substLetter == 0; --letter) {
        device[0] = letter;
        if (QueryDosDeviceW(device, target, MAX_PATH) == 0)
            substLetter = letter;
    }
    ASSERT_NE(substLetter, 0) << "no free letter";
    ASSERT_TRUE(DefineDosDeviceW(0, device, toWide(t.root()).c_str())) << GetLastError();
    const std::vector<std::string> drives = localDrives(typeWithSubstFixed, QueryDosDeviceW);
    const DWORD mapped = QueryDosDeviceW(device, target, MAX_PATH);
    DefineDosDeviceW(DDD_REMOVE_DEFINITION, device, nullptr);
    ASSERT_GT(mapped, 4u);
    ASSERT_EQ(std::wstring_view(target, 4), L"\\??\\") << toUtf8(target);

    const std::string substRoot = {static_cast<char>(substLetter), ':', '\\'};
    EXPECT_EQ(std::find(drives.begin(), drives.end(), substRoot), drives.end());
    const std::string hostRoot = {static_cast<char>(toWide(t.root())[0]), ':', '\\'};
    EXPECT_NE(std::find(drives.begin(), drives.end(), hostRoot), drives.end());
    EXPECT_EQ(drives, listDrives());
}

// Start-up asks to see placeholders as they are before it lists anything, drives included. The drive query
// here records what had been asked by then, and throws to end start-up there.
std::vector<int> placeholderModes;
CHAR NTAPI recordPlaceholderMode(CHAR mode) {
    placeholderModes.push_back(mode);
    return 1;
}

TEST(StartUp, AsksToSeePlaceholdersExposedBeforeListingTheDrives) {
    const PlaceholderModeCall saved = placeholderModeCall;
    placeholderModeCall = recordPlaceholderMode;
    placeholderModes.clear();
    std::vector<int> beforeDrives;
    EXPECT_THROW(startUp(
                     [&]() -> std::vector<std::string> {
                         beforeDrives = placeholderModes;
                         throw std::runtime_error("stop here");
                     },
                     false),
                 std::runtime_error);
    placeholderModeCall = saved;
    EXPECT_EQ(beforeDrives, std::vector<int>{2});  // PHCM_EXPOSE_PLACEHOLDERS, once

    // Where the system lacks the call (as older Windows does), asking does nothing.
    placeholderModeCall = nullptr;
    exposePlaceholders();
    placeholderModeCall = saved;
}

// Names with a lone surrogate, which some file systems hold but Wine cannot make, walked through a system whose
// directories are kept by their UTF-16 names: the walk's byte strings come from the real conversions, and a
// directory is found again only if its name came back unit for unit.
namespace surrogates {

const std::map<std::wstring, std::vector<std::wstring>> tree = {
    {L"", {L"a\xD800", L"\xDC00z", L"plain"}},
    {L"a\xD800", {L"f\xDBFF.doc", L"\xDFFF"}},
    {L"a\xD800\\\xDFFF", {L"g.doc"}},
    {L"\xDC00z", {L"h.doc"}},
    {L"plain", {}},
};
// Read-ahead workers call the system from several threads at once.
std::mutex mu;
std::vector<std::wstring> opened;  // the directories opened, a NativeDir being the position here
std::vector<std::wstring> refused;

bool root(const std::string&, Metadata& meta, bool& isDir) {
    meta = {};
    meta.Type = FileType::Directory;
    meta.HasAttributes = true;
    meta.Attributes = FILE_ATTRIBUTE_DIRECTORY;
    isDir = true;
    return true;
}

bool open(NativeDir parent, const char* name, const std::string&, NativeDir& dir) {
    std::lock_guard lock(mu);
    std::wstring path;
    if (parent != noDir) {
        path = opened.at(static_cast<std::size_t>(parent));
        if (!path.empty())
            path += L"\\";
        path += toWide(name);
    }
    if (tree.count(path) == 0) {
        refused.push_back(path);
        return false;
    }
    opened.push_back(path);
    dir = static_cast<NativeDir>(opened.size() - 1);
    return true;
}

void close(NativeDir) {}

void list(NativeDir dir, const std::string&, Listing& out) {
    std::lock_guard lock(mu);
    const std::wstring path = opened.at(static_cast<std::size_t>(dir));
    for (const std::wstring& name : tree.at(path)) {
        ListedEntry e;
        e.NameOffset = static_cast<std::uint32_t>(out.Names.size());
        appendUtf8(name, out.Names);
        e.NameLength = static_cast<std::uint32_t>(out.Names.size() - e.NameOffset);
        out.Names.push_back('\0');
        const bool isDir = tree.count(path.empty() ? name : path + L"\\" + name) != 0;
        e.IsDir = isDir;
        e.State = MetaState::Ready;
        e.Meta.Type = isDir ? FileType::Directory : FileType::Regular;
        e.Meta.HasAttributes = true;
        e.Meta.Attributes = isDir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
        e.Meta.Size = 10;
        out.Entries.push_back(e);
    }
}

bool fetch(NativeDir, const char*, Metadata&) { return false; }

const WalkSystem system{root, open, close, list, fetch};

}  // namespace surrogates

TEST(Walk, DirectoriesNamedWithLoneSurrogatesAreOpenedAgainAndWalked) {
    for (const unsigned workers : {0u, 3u}) {
        surrogates::opened.clear();
        surrogates::refused.clear();
        fillExtIndex();
        {
            std::lock_guard lock(stateMu);
            seedState(1);
        }
        WalkOptions options;
        options.Workers = workers;
        options.Policy.SkipsByName = excludedDir;
        options.Policy.SkipsByMetadata = [](const Metadata& meta) { return special(meta).leftOut(); };
        options.System = &surrogates::system;
        const std::stop_source source;
        const std::string root = "R:\\";
        auto visitor = [&](std::string_view path, const WalkEntry* entry, bool error) {
            return visit(source.get_token(), root, path, entry, error);
        };
        walk(root, Visitor(visitor), options);
        std::lock_guard lock(stateMu);
        EXPECT_EQ(state.Skipped, 0) << workers;
        EXPECT_EQ(state.Files, 3) << workers;  // f\xDBFF.doc, g.doc and h.doc
        EXPECT_EQ(state.Items[0].Count, 3) << workers;
        EXPECT_TRUE(surrogates::refused.empty()) << workers;
        EXPECT_EQ(std::set<std::wstring>(surrogates::opened.begin(), surrogates::opened.end()).size(), 5u) << workers;
    }
}

TEST(Random, FillsTheWholeBufferWithFreshBytes) {
    unsigned char a[24] = {}, b[24] = {};
    ASSERT_TRUE(secureRandom(a, sizeof a));
    ASSERT_TRUE(secureRandom(b, sizeof b));
    EXPECT_NE(std::vector<unsigned char>(a, a + 24), std::vector<unsigned char>(b, b + 24));

    // A megabyte, so that a buffer filled only in part would show a long run of zeros at its end.
    std::vector<unsigned char> large(1 << 20, 0);
    ASSERT_TRUE(secureRandom(large.data(), large.size()));
    EXPECT_LT(std::count(large.end() - 4096, large.end(), 0), 100);
    EXPECT_LT(std::count(large.begin(), large.end(), 0), 8192);
    EXPECT_TRUE(secureRandom(nullptr, 0));
}

TEST(Banner, IsWrittenAsUtf8BytesWhenStandardOutputIsNoConsole) {
    HANDLE readEnd, writeEnd;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16));
    const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    const std::string text = "SORBELUNE - Analyse de sauvegarde\nOuvrez si n\xC3\xA9" "cessaire : x\n\xF0\x9F\x8E\xB5\n";
    SetStdHandle(STD_OUTPUT_HANDLE, writeEnd);
    writeBanner(text);
    SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
    writeBanner(text);  // no standard output at all: nothing happens
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    CloseHandle(writeEnd);

    std::string received;
    char buffer[256];
    DWORD n;
    while (ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n > 0)
        received.append(buffer, n);
    CloseHandle(readEnd);
    EXPECT_EQ(received, text);
}

}  // namespace
