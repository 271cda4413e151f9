// The portable walk; the operating system is reached only through the WalkSystem table, itself the platform's
// functions unless a test replaces them. The visitor is called here, on the caller's thread, in the same order
// whether the directories come from this thread alone or from the read-ahead of walk_ahead.cpp.
#include "walk.hpp"

#include "walk_ahead.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <thread>

namespace {

const WalkSystem platformSystem{};

}  // namespace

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
        while (depth_ > 0)
            leaveLevel();
        // The read-ahead goes next, dropping what it prepared; it waits for no worker.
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
        if (options_.Workers > 0) {
            ReadAheadSettings settings;
            settings.Workers = options_.Workers;
            settings.Policy = options_.Policy;
            settings.Directories = options_.AheadDirectories;
            settings.Bytes = options_.AheadBytes;
            settings.Stop = options_.Stop;
            ahead_ = ReadAhead::start(settings, system_, rootDevice_, path_);
        }
        if (enter(root, nullptr, 0))
            return true;

        while (depth_ > 0) {
            Level& level = levels_[depth_ - 1];
            Listing& list = level.Dir->List;
            if (level.Next == list.Entries.size()) {
                leaveLevel();
                continue;
            }
            const std::size_t slot = level.Next++;
            if (level.Node && !ahead_->reach(level.Node, slot))
                return true;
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
            } else if (level.Node && listed.IsDir) {
                ahead_->pass(level.Node, slot);
            }
        }
        return false;
    }

private:
    struct Level {
        Directory* Dir = nullptr;
        ReadAhead::Node* Node = nullptr;  // its node in the read-ahead; null in a walk without one
        std::size_t Next = 0;
        std::size_t PathLength = 0;
    };

    // Opens and lists a directory the visitor let through (or takes it from the read-ahead), and pushes it.
    // Returns true when the walk ends here: the visitor stops it on a listing error, or a stop was requested
    // while a worker was listing the directory.
    bool enter(const WalkEntry& entry, ReadAhead::Node* parent, std::size_t slot) {
        Directory* dir;
        ReadAhead::Node* node = nullptr;
        if (ahead_) {
            node = parent ? ahead_->enter(parent, slot) : ahead_->enterRoot(entry.CName);
            if (!node)
                return true;
            dir = &ReadAhead::directory(node);
        } else {
            if (depth_ == owned_.size())
                owned_.emplace_back();
            dir = &owned_[depth_];
            openAndList(system_, entry.Parent, entry.CName, path_, *dir);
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

    void leaveLevel() {
        Level& level = levels_[depth_ - 1];
        if (level.Node)
            ahead_->leave(level.Node);
        else
            system_.CloseDirectory(level.Dir->Dir);
        --depth_;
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
