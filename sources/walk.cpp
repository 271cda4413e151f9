// The portable walk; the operating system is reached only through the WalkSystem table, itself the platform's
// functions unless a test replaces them. The visitor is called here, on the caller's thread, in the same order
// whether the directories come from this thread or from the read-ahead window of walk_ahead.cpp.
#include "walk.hpp"

#include "walk_ahead.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace {

const WalkSystem platformSystem{};

std::string_view lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == pathSeparator)
        path.remove_suffix(1);
    const auto cut = path.find_last_of(pathSeparator);
    return cut == std::string_view::npos || path.size() == 1 ? path : path.substr(cut + 1);
}

}  // namespace

void sortListing(Listing& list) {
    // Sorting the entries themselves moves 40 bytes at each step and compares through the name buffer; sorting
    // small keys holding each name's first eight bytes settles nearly every comparison with one integer
    // compare. The buffers are kept per thread, so a walk allocates nothing here once they have grown.
    struct Key {
        std::uint64_t Prefix;  // the first bytes of the name, big-endian, zero-padded: ordered as the bytes are
        std::uint32_t Index;
    };
    thread_local std::vector<Key> keys;
    thread_local std::vector<ListedEntry> sorted;
    const std::size_t count = list.Entries.size();
    if (count < 2)
        return;
    const auto* names = reinterpret_cast<const unsigned char*>(list.Names.data());
    keys.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const ListedEntry& e = list.Entries[i];
        const unsigned char* name = names + e.NameOffset;
        std::uint64_t prefix = 0;
        if (e.NameLength >= 8)
            for (std::uint32_t b = 0; b < 8; ++b)
                prefix = prefix << 8 | name[b];
        else
            for (std::uint32_t b = 0; b < 8; ++b)
                prefix = prefix << 8 | (b < e.NameLength ? name[b] : 0u);
        keys[i] = {prefix, static_cast<std::uint32_t>(i)};
    }
    const ListedEntry* entries = list.Entries.data();
    std::sort(keys.begin(), keys.end(), [names, entries](const Key& a, const Key& b) {
        if (a.Prefix != b.Prefix)
            return a.Prefix < b.Prefix;
        // Equal prefixes: names hold no zero byte, so both are at least eight bytes long, or the same name.
        const ListedEntry& x = entries[a.Index];
        const ListedEntry& y = entries[b.Index];
        const std::uint32_t common = std::min(x.NameLength, y.NameLength);
        for (std::uint32_t i = 8; i < common; ++i)
            if (names[x.NameOffset + i] != names[y.NameOffset + i])
                return names[x.NameOffset + i] < names[y.NameOffset + i];
        return x.NameLength < y.NameLength;
    });
    sorted.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        sorted[i] = entries[keys[i].Index];
    std::copy(sorted.begin(), sorted.end(), list.Entries.begin());
}

void joinPath(std::string& path, std::string_view name) {
    if (path.empty() || path.back() != pathSeparator)
        path.push_back(pathSeparator);
    path.append(name);
}

void settleMetadata(ListedEntry& slot, bool fetched, std::uint64_t rootDevice) {
    slot.State = fetched ? MetaState::Ready : MetaState::Failed;
    if (fetched && slot.Meta.Type == FileType::Directory && slot.Meta.Device != rootDevice)
        slot.Meta.Type = FileType::Symlink;
}

bool entryMetadata(const WalkEntry& entry, Metadata& meta) {
    ListedEntry& slot = *entry.Slot;
    if (slot.State == MetaState::Unknown) {
        const auto fetch = entry.System ? entry.System->FetchMetadata : fetchMetadata;
        settleMetadata(slot, fetch(entry.Parent, entry.CName, slot.Meta), entry.RootDevice);
    }
    if (slot.State != MetaState::Ready)
        return false;
    meta = slot.Meta;
    return true;
}

unsigned readAheadWorkers() {
    const unsigned cores = processorCount();
    if (cores <= 1)
        return 0;
    // Cold, each worker mostly waits for the disk, and more of them keep more requests in flight; warm, they
    // only fill the window and sleep. So more workers than cores, within reason.
    return std::min(2 * cores, 32u);
}

namespace {

class Walker {
public:
    Walker(std::string path, Visitor visit, const WalkOptions& options)
        : path_(std::move(path)),
          visit_(visit),
          options_(options),
          system_(options.System ? *options.System : platformSystem) {}

    ~Walker() {
        for (std::size_t i = 0; i < depth_; ++i)
            if (!levels_[i].Node)
                system_.CloseDirectory(levels_[i].Dir->Dir);
        // ahead_ goes next, joining its workers and closing what they opened.
    }

    bool run() {
        ListedEntry rootSlot;
        bool isDir = false;
        if (!system_.RootMetadata(path_, rootSlot.Meta, isDir))
            return visit_(path_, nullptr, true) == WalkAnswer::Stop;
        rootSlot.State = MetaState::Ready;
        rootSlot.IsDir = isDir;
        rootDevice_ = rootSlot.Meta.Device;

        const std::string rootName(lastComponent(path_));
        WalkEntry root{rootName, isDir, noDir, rootName.c_str(), &rootSlot, rootDevice_, &system_};
        const WalkAnswer answer = visit_(path_, &root, false);
        if (answer == WalkAnswer::Stop)
            return true;
        if (!isDir || answer == WalkAnswer::SkipDir)
            return false;
        if (options_.Workers > 0)
            ahead_ = std::make_unique<ReadAhead>(options_, system_, rootDevice_);
        if (enter(root, nullptr, 0))
            return true;

        while (depth_ > 0) {
            Level& level = levels_[depth_ - 1];
            Listing& list = level.Dir->List;
            if (level.Next == list.Entries.size()) {
                if (level.Node)
                    ahead_->leave(level.Node);
                else
                    system_.CloseDirectory(level.Dir->Dir);
                --depth_;
                continue;
            }
            const std::size_t slot = level.Next++;
            if (level.Node)
                ahead_->await(level.Node, slot);
            ListedEntry& listed = list.Entries[slot];
            const std::string_view name = list.name(listed);
            path_.resize(level.PathLength);  // the directory's path and its separator
            path_.append(name);
            WalkEntry entry{name, listed.IsDir, level.Dir->Dir, list.cName(listed), &listed, rootDevice_, &system_};
            const WalkAnswer a = visit_(path_, &entry, false);
            if (a == WalkAnswer::Stop)
                return true;
            // A directory whose metadata shows something else (a mount point, or one replaced since it was
            // listed) is never entered, whatever the visitor answered.
            if (a == WalkAnswer::Continue && listed.IsDir &&
                !(listed.State == MetaState::Ready && listed.Meta.Type != FileType::Directory)) {
                if (enter(entry, level.Node, slot))
                    return true;
            } else if (level.Node) {
                ahead_->pass(level.Node, slot);
            }
        }
        return false;
    }

private:
    struct Level {
        Directory* Dir = nullptr;
        ReadAhead::Node* Node = nullptr;  // its node in the read-ahead window; null in a walk without one
        std::size_t Next = 0;
        std::size_t PathLength = 0;
    };

    // Opens and lists a directory the visitor let through (or takes it from the read-ahead), and pushes it.
    // Returns true when the visitor stops the walk on a listing error.
    bool enter(const WalkEntry& entry, ReadAhead::Node* parent, std::size_t slot) {
        Directory* dir;
        ReadAhead::Node* node = nullptr;
        if (ahead_) {
            node = parent ? ahead_->enterChild(parent, slot) : ahead_->enterRoot(path_, entry.CName);
            dir = &ReadAhead::directory(node);
        } else {
            if (depth_ == owned_.size())
                owned_.emplace_back();
            dir = &owned_[depth_];
            dir->List.Names.clear();
            dir->List.Entries.clear();
            dir->List.Failed = false;
            dir->OpenFailed = !system_.OpenDirectory(entry.Parent, entry.CName, path_, dir->Dir);
            if (!dir->OpenFailed) {
                system_.ListDirectory(dir->Dir, path_, dir->List);
                sortListing(dir->List);
            }
        }

        if (dir->OpenFailed || dir->List.Failed) {
            const WalkAnswer a = visit_(path_, &entry, true);
            if (dir->OpenFailed || a != WalkAnswer::Continue) {
                if (node)
                    ahead_->leave(node);
                else if (!dir->OpenFailed)
                    system_.CloseDirectory(dir->Dir);
                return a == WalkAnswer::Stop;
            }
        }
        if (depth_ == levels_.size())
            levels_.emplace_back();
        if (path_.empty() || path_.back() != pathSeparator)
            path_.push_back(pathSeparator);
        levels_[depth_] = Level{dir, node, 0, path_.size()};
        ++depth_;
        return false;
    }

    std::string path_;
    Visitor visit_;
    const WalkOptions& options_;
    const WalkSystem& system_;
    std::unique_ptr<ReadAhead> ahead_;
    std::deque<Directory> owned_;  // the listings of a walk without read-ahead, one per depth, reused
    std::deque<Level> levels_;     // deques, so entering a directory never moves the levels being walked
    std::size_t depth_ = 0;
    std::uint64_t rootDevice_ = 0;
};

}  // namespace

bool walk(const std::string& root, Visitor visit, const WalkOptions& options) {
    Walker walker(root, visit, options);
    return walker.run();
}
