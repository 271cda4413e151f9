// A file system held in memory behind the walk, with entries as a Windows listing reports them (attribute word
// and reparse tag) or as any other system would: for scans of entries no real disk here can make. Its
// directories open by the Windows layer's own rule (enterableDirectory): an entry that is no longer a directory
// the scan enters is refused. Its listings give names and the directory flag only, and metadata comes when it
// is asked for, as on POSIX, so that the walk's metadata steps run; every opening and closing is counted.
#pragma once

#include "full_dir_writer.hpp"
#include "scan.hpp"
#include "windows_listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake {

struct Entry {
    Metadata Meta;
    bool IsDir = false;  // what the listing says, as the walk's directory flag
};

// Entries by path, "" being the root; a directory's entries are those whose path is its own, "/" and a name.
struct Tree {
    std::map<std::string, Entry> Entries;
    // Called with a directory's path once it has been listed, before anything below it is opened; may change
    // the tree.
    void (*AfterListing)(Tree& tree, const std::string& path) = nullptr;
    std::vector<std::string> Opened;  // directories opened, in order; a NativeDir is a position here
    std::vector<std::string> Asked;   // directories below the root that the walk tried to open, refused or not
    std::vector<char> Closed;         // by position in Opened
    long ClosedTwice = 0;
};

inline std::mutex mu;  // read-ahead workers call the system from several threads
inline Tree tree;

// An entry as a Windows listing gives it, from its attribute word and reparse tag: written into a listing's
// bytes and read back by the Windows listing's own reader.
inline Entry windows(std::uint32_t attributes, std::uint32_t tag = 0, std::int64_t size = 0) {
    const std::vector<unsigned char> bytes = listing::bytes({{u"x", attributes, tag, size}});
    Listing listed;
    if (!readFullDirInformation(bytes.data(), bytes.size(), listed) || listed.Entries.size() != 1)
        return Entry{};  // an entry of no known type, which a test of a listed entry then shows
    return {listed.Entries[0].Meta, listed.Entries[0].IsDir};
}

inline Entry directory() { return windows(0x10); }
inline Entry file(std::int64_t size) { return windows(0x20, 0, size); }

inline std::string join(const std::string& dir, std::string_view name) {
    return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

// A read-ahead worker may still be inside a call when its scan has ended and the next test has put another
// tree in place: a directory of the old one is then simply not there.
inline const std::string* openedPath(NativeDir dir) {
    const auto at = static_cast<std::size_t>(dir);
    return dir >= 0 && at < tree.Opened.size() ? &tree.Opened[at] : nullptr;
}

// The root is a plain directory, unless the tree gives an entry for "".
inline bool rootMetadata(const std::string&, Metadata& meta, bool& isDir) {
    std::lock_guard lock(mu);
    const auto found = tree.Entries.find("");
    const Entry root = found == tree.Entries.end() ? directory() : found->second;
    meta = root.Meta;
    isDir = root.IsDir;
    return true;
}

inline bool openDirectory(NativeDir parent, const char* name, const std::string&, NativeDir& dir) {
    std::lock_guard lock(mu);
    std::string path;
    if (parent != noDir) {
        const std::string* parentPath = openedPath(parent);
        if (parentPath == nullptr)
            return false;
        path = join(*parentPath, name);
        tree.Asked.push_back(path);
        const auto found = tree.Entries.find(path);
        // As the platform opens: the entry as it is now, refused unless it is a directory that the Windows
        // layer's own rule enters; one with no attribute word is refused unless it is a directory, as a POSIX
        // opening that follows no link is.
        if (found == tree.Entries.end())
            return false;
        const Metadata& now = found->second.Meta;
        if (!(now.HasAttributes ? enterableDirectory(now.Attributes, now.ReparseTag)
                                : now.Type == FileType::Directory))
            return false;
    }
    tree.Closed.reserve(tree.Opened.size() + 1);  // so that closing allocates nothing
    tree.Opened.push_back(path);
    tree.Closed.push_back(0);
    dir = static_cast<NativeDir>(tree.Opened.size() - 1);
    return true;
}

inline void closeDirectory(NativeDir dir) {
    std::lock_guard lock(mu);
    const auto at = static_cast<std::size_t>(dir);
    if (dir < 0 || at >= tree.Closed.size())
        return;
    tree.ClosedTwice += tree.Closed[at];
    tree.Closed[at] = 1;
}

// Directories opened and not closed yet; a read-ahead worker may close one shortly after its walk has ended.
inline long stillOpen() {
    std::lock_guard lock(mu);
    return static_cast<long>(std::count(tree.Closed.begin(), tree.Closed.end(), 0));
}

inline bool allClosed() {
    for (int i = 0; i < 5000 && stillOpen() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(mu);
    return std::count(tree.Closed.begin(), tree.Closed.end(), 0) == 0 && tree.ClosedTwice == 0;
}

inline void listDirectory(NativeDir dir, const std::string&, Listing& out) {
    std::lock_guard lock(mu);
    const std::string* opened = openedPath(dir);
    if (opened == nullptr) {
        out.Failed = true;
        return;
    }
    const std::string path = *opened;
    const std::string prefix = path.empty() ? "" : path + "/";
    for (const auto& [entryPath, entry] : tree.Entries) {
        if (entryPath.compare(0, prefix.size(), prefix) != 0 || entryPath.size() == prefix.size() ||
            entryPath.find('/', prefix.size()) != std::string::npos)
            continue;
        ListedEntry e;
        e.NameOffset = static_cast<std::uint32_t>(out.Names.size());
        e.NameLength = static_cast<std::uint32_t>(entryPath.size() - prefix.size());
        out.Names.append(entryPath, prefix.size());
        out.Names.push_back('\0');
        e.IsDir = entry.IsDir;
        out.Entries.push_back(e);
    }
    if (tree.AfterListing)
        tree.AfterListing(tree, path);
}

inline bool fetchMetadata(NativeDir dir, const char* name, Metadata& meta) {
    std::lock_guard lock(mu);
    const std::string* opened = openedPath(dir);
    if (opened == nullptr)
        return false;
    const auto found = tree.Entries.find(join(*opened, name));
    if (found == tree.Entries.end())
        return false;
    meta = found->second.Meta;
    return true;
}

// Its directories have no number of their own: the walk never goes back up through "..".
inline bool directoryId(NativeDir, DirectoryId&) { return false; }
inline bool openParent(NativeDir, const DirectoryId&, NativeDir&) { return false; }

inline const WalkSystem system{rootMetadata,  openDirectory, closeDirectory, listDirectory,
                               fetchMetadata, directoryId,   openParent};

// Scans the fake tree as the start command scans a drive, sequentially or with read-ahead, and returns the
// state it ends in.
inline State scanned(std::map<std::string, Entry> entries, unsigned workers,
                     void (*afterListing)(Tree&, const std::string&) = nullptr) {
    static const bool indexed = (fillExtIndex(), true);
    (void)indexed;
    {
        std::lock_guard lock(mu);
        tree = Tree{std::move(entries), afterListing, {}, {}, {}, 0};
    }
    {
        std::lock_guard lock(stateMu);
        seedState(1);
    }
    ::scan(std::stop_token{}, {"R:\\"}, workers, &system);
    EXPECT_TRUE(allClosed()) << stillOpen() << " directories left open";
    std::lock_guard lock(stateMu);
    return state;
}

inline bool recorded(const std::vector<std::string> Tree::*paths, const std::string& path) {
    std::lock_guard lock(mu);
    const std::vector<std::string>& seen = tree.*paths;
    return std::find(seen.begin(), seen.end(), path) != seen.end();
}

inline bool opened(const std::string& path) { return recorded(&Tree::Opened, path); }
inline bool asked(const std::string& path) { return recorded(&Tree::Asked, path); }

}  // namespace fake
