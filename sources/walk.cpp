// The portable walk; the operating system is reached only through platform.hpp.
#include "walk.hpp"

#include <algorithm>
#include <deque>

bool entryMetadata(const WalkEntry& entry, Metadata& meta) {
    ListedEntry& slot = *entry.Slot;
    if (slot.State == MetaState::Unknown) {
        slot.State = fetchMetadata(entry.Parent, entry.CName, slot.Meta) ? MetaState::Ready : MetaState::Failed;
        if (slot.State == MetaState::Ready && slot.Meta.Type == FileType::Directory &&
            slot.Meta.Device != entry.RootDevice)
            slot.Meta.Type = FileType::Symlink;
    }
    if (slot.State != MetaState::Ready)
        return false;
    meta = slot.Meta;
    return true;
}

namespace {

struct Level {
    NativeDir Dir = noDir;
    Listing List;
    std::size_t Next = 0;
    std::size_t PathLength = 0;
};

void joinPath(std::string& path, std::string_view name) {
    if (path.empty() || path.back() != pathSeparator)
        path.push_back(pathSeparator);
    path.append(name);
}

std::string_view lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == pathSeparator)
        path.remove_suffix(1);
    const auto cut = path.find_last_of(pathSeparator);
    return cut == std::string_view::npos || path.size() == 1 ? path : path.substr(cut + 1);
}

class Walker {
public:
    Walker(std::string path, Visitor visit) : path_(std::move(path)), visit_(visit) {}

    ~Walker() {
        for (std::size_t i = 0; i < depth_; ++i)
            closeDirectory(levels_[i].Dir);
    }

    bool run() {
        ListedEntry rootSlot;
        bool isDir = false;
        if (!rootMetadata(path_, rootSlot.Meta, isDir))
            return visit_(path_, nullptr, true) == WalkAnswer::Stop;
        rootSlot.State = MetaState::Ready;
        rootSlot.IsDir = isDir;
        rootDevice_ = rootSlot.Meta.Device;

        const std::string rootName(lastComponent(path_));
        WalkEntry root{rootName, isDir, noDir, rootName.c_str(), &rootSlot, rootDevice_};
        const WalkAnswer answer = visit_(path_, &root, false);
        if (answer == WalkAnswer::Stop)
            return true;
        if (!isDir || answer == WalkAnswer::SkipDir)
            return false;
        if (enter(root))
            return true;

        while (depth_ > 0) {
            Level& level = levels_[depth_ - 1];
            if (level.Next == level.List.Entries.size()) {
                closeDirectory(level.Dir);
                --depth_;
                continue;
            }
            ListedEntry& listed = level.List.Entries[level.Next++];
            path_.resize(level.PathLength);
            joinPath(path_, level.List.name(listed));
            WalkEntry entry{level.List.name(listed), listed.IsDir, level.Dir, level.List.cName(listed), &listed,
                            rootDevice_};
            const WalkAnswer a = visit_(path_, &entry, false);
            if (a == WalkAnswer::Stop)
                return true;
            // A directory whose metadata shows something else (a mount point, or one replaced since it was
            // listed) is never entered, whatever the visitor answered.
            if (a == WalkAnswer::Continue && listed.IsDir &&
                !(listed.State == MetaState::Ready && listed.Meta.Type != FileType::Directory) && enter(entry))
                return true;
        }
        return false;
    }

private:
    // Opens and lists a directory the visitor let through, and pushes it. Returns true when the visitor stops
    // the walk on a listing error.
    bool enter(const WalkEntry& entry) {
        if (depth_ == levels_.size())
            levels_.emplace_back();
        Level& level = levels_[depth_];
        level.List.Names.clear();
        level.List.Entries.clear();
        level.List.Failed = false;
        level.Next = 0;
        level.PathLength = path_.size();

        if (!openDirectory(entry.Parent, entry.CName, path_, level.Dir))
            return visit_(path_, &entry, true) == WalkAnswer::Stop;
        listDirectory(level.Dir, path_, level.List);
        if (level.List.Failed) {
            const WalkAnswer a = visit_(path_, &entry, true);
            if (a != WalkAnswer::Continue) {
                closeDirectory(level.Dir);
                return a == WalkAnswer::Stop;
            }
        }
        Listing& list = level.List;
        std::sort(list.Entries.begin(), list.Entries.end(), [&list](const ListedEntry& a, const ListedEntry& b) {
            return list.name(a) < list.name(b);
        });
        ++depth_;
        return false;
    }

    std::string path_;
    Visitor visit_;
    std::deque<Level> levels_;  // a deque, so entering a directory never moves the levels being walked
    std::size_t depth_ = 0;
    std::uint64_t rootDevice_ = 0;
};

}  // namespace

bool walk(const std::string& root, Visitor visit) {
    Walker walker(root, visit);
    return walker.run();
}
