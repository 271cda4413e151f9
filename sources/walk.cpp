// The portable walk; the operating system is reached only through the WalkSystem table, itself the platform's
// functions unless a test replaces them. The visitor is called here, on the caller's thread, in the same order
// whether the directories come from this thread alone or from the read-ahead of walk_ahead.cpp.
#include "walk.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <new>
#include <thread>

namespace {

const WalkSystem platformSystem{};

}  // namespace

bool WalkEntry::metadata(Metadata& meta) const {
    ListedEntry& slot = dir_->List.Entries[slot_];
    if (slot.State == MetaState::Unknown)
        settleMetadata(slot,
                       dir_->Dir != noDir && system_->FetchMetadata(dir_->Dir, dir_->List.cName(slot), slot.Meta),
                       rootDevice_);
    if (slot.State != MetaState::Ready)
        return false;
    meta = slot.Meta;
    return true;
}

// Raised as far as the hard limit allows, and read again for each walk: the walk shares the descriptors it
// may hold between the read-ahead and its own levels by this figure.
std::size_t descriptorLimit() { return raiseDescriptorLimit(); }

bool WalkEntry::metadataNow(Metadata& meta) const {
    // The directory's descriptor is read at a subdirectory only, which the walk holds it open for, alike in
    // both modes (walk_ahead.hpp); at any other entry it may have been let go of, by a worker at any moment.
    if (!IsDir)
        return metadata(meta);
    ListedEntry now = dir_->List.Entries[slot_];
    settleMetadata(now, dir_->Dir != noDir && system_->FetchMetadata(dir_->Dir, dir_->List.cName(now), now.Meta),
                   rootDevice_);
    if (now.State != MetaState::Ready)
        return false;
    meta = now.Meta;
    return true;
}

unsigned readAheadWorkers() {
    const unsigned cores = processorCount();
    if (cores <= 1)
        return 0;
    // One a core but the walk's own, 8 to 32: fifteen on fifteen cores took up to 86 ms where fourteen took 49.
    return std::min(std::max(cores - 1, 8u), 32u);
}

unsigned readAheadDiskWorkers() {
    const unsigned cores = processorCount();
    if (cores <= 1)
        return 0;
    // Two a core, 8 to 32, once steps wait for the disk: fifteen took 1.11-1.15 of the time of thirty, cold.
    return std::min(std::max(2 * cores, 8u), 32u);
}

namespace {

std::atomic<std::size_t> heldAtRest{16};

// What the walk may pass its shares by: the levels it is in, within the read-ahead's depth, and two while one of
// its own levels is opened again.
std::size_t walkPeak(const WalkShares& shares) { return shares.Ahead + shares.Depth + shares.Levels + 2; }

}  // namespace

DescriptorBudget descriptorBudget(std::size_t limit, std::size_t held) {
    // Beside what the process holds, one for the connection being accepted (at the cap the oldest is closed
    // once the newcomer is in) and the two of a level opened again.
    const std::size_t reserved = held + 1 + 2;
    if (limit <= reserved)
        return {};
    const std::size_t rest = limit - reserved;
    // Half for the connections. Of the other half the walk takes three quarters: a sixteenth in depth for the
    // read-ahead (its workers stop at three sixteenths, so the read-ahead holds a quarter at most with the
    // walk's levels in it), and an eighth for the levels below, walked on this thread alone. The rest is slack.
    // The walk's least shares come first; the connections get what they leave, at least one.
    const WalkShares walk{std::max<std::size_t>(rest * 3 / 16, 1), std::max<std::size_t>(rest / 16, 2),
                          std::max<std::size_t>(rest / 8, 4)};
    const std::size_t walkTakes = walkPeak(walk) - 2;
    if (rest < walkTakes + 1)
        return {};
    return {std::min(std::clamp<std::size_t>(rest / 2, 1, 4096), rest - walkTakes), walk};
}

std::size_t smallestDescriptorLimit(std::size_t held) {
    std::size_t limit = held + 1;
    while (descriptorBudget(limit, held).Connections == 0)
        ++limit;
    return limit;
}

void noteDescriptorsAtRest(std::size_t held) { heldAtRest.store(held, std::memory_order_relaxed); }
std::size_t descriptorsAtRest() { return heldAtRest.load(std::memory_order_relaxed); }

WalkShares walkShares(std::size_t limit) {
    const DescriptorBudget budget = descriptorBudget(limit, descriptorsAtRest());
    // Too few to serve at all: the program does not start; a walk run on its own takes the least shares.
    return budget.Connections == 0 ? WalkShares{1, 2, 4} : budget.Walk;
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
            dropLevel();
        // The read-ahead goes next, dropping what it prepared; it waits for no worker.
    }

    // True when the walk stopped before its end.
    bool run() {
        Directory rootDir;
        rootDir.List.Names.assign(lastComponent(path_));
        rootDir.List.Names.push_back('\0');
        rootDir.List.Entries.resize(1);
        ListedEntry& rootSlot = rootDir.List.Entries[0];
        bool isDir = false;
        if (!system_.RootMetadata(path_, rootSlot.Meta, isDir))
            return visit_(path_, nullptr, true) == WalkAnswer::Stop;
        rootSlot.NameLength = static_cast<std::uint32_t>(rootDir.List.Names.size() - 1);
        rootSlot.State = MetaState::Ready;
        rootSlot.IsDir = isDir;
        rootDevice_ = rootSlot.Meta.Device;

        const WalkEntry root(rootDir.List.name(rootSlot), isDir, rootDir, 0, system_, rootDevice_);
        const WalkAnswer answer = visit_(path_, &root, false);
        if (answer == WalkAnswer::Stop)
            return true;
        if (!isDir || answer == WalkAnswer::SkipDir)
            return false;
        // Descriptors: the read-ahead holds one for each directory it has open, its workers within their share,
        // down to a depth; below that, levels are walked on this thread alone, within a share of their own.
        const WalkShares shares = walkShares(descriptorLimit());
        aheadDepth_ = shares.Depth;
        levelBudget_ = shares.Levels;
        rootLength_ = path_.size();
        rootName_ = rootDir.List.cName(rootSlot);
        if (options_.Workers > 0) {
            ReadAheadSettings settings;
            settings.Workers = options_.Workers;
            settings.DiskWorkers = options_.DiskWorkers;
            settings.Policy = options_.Policy;
            settings.Directories = options_.AheadDirectories;
            settings.Bytes = options_.AheadBytes;
            settings.Stop = options_.Stop;
            settings.Descriptors = shares.Ahead;
            settings.Depth = aheadDepth_;
            ahead_ = ReadAhead::start(settings, system_, rootDevice_);
        }
        if (enter(root, rootDir.List.cName(rootSlot), nullptr, 0))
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
            const WalkEntry entry(name, listed.IsDir, *level.Dir, slot, system_, rootDevice_);
            const WalkAnswer a = visit_(path_, &entry, false);
            if (a == WalkAnswer::Stop)
                return true;
            if (!listed.IsDir)
                continue;
            // A directory whose metadata shows something else (a mount point, or one replaced since it was
            // listed) is never entered, whatever the visitor answered and whether or not it asked. Let through,
            // it is one that cannot be listed, and the visitor hears so as it would had the opening failed.
            if (a == WalkAnswer::Continue && listed.State == MetaState::Unknown) {
                Metadata meta;
                entry.metadata(meta);
            }
            const bool refused = listed.State == MetaState::Ready && listed.Meta.Type != FileType::Directory;
            if (a == WalkAnswer::Continue && !refused) {
                if (enter(entry, list.cName(listed), level.Node, slot))
                    return true;
            } else {
                // Told before the parent may let its descriptor go: the visitor may read the entry again.
                const bool stop = a == WalkAnswer::Continue && visit_(path_, &entry, true) == WalkAnswer::Stop;
                passLevelEntry(depth_ - 1, slot);
                if (stop)
                    return true;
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
        std::size_t LastDirectory = 0;  // one past its last subdirectory: then its descriptor is let go
        DirectoryId Id;                 // which directory it is, once it let go of its descriptor when thinned
        bool HasId = false;
    };

    // The walk is past the subdirectory at slot of the level at index without entering it. Every subdirectory a
    // level lists gets exactly one of this or enter, in the order of slots: a level's descriptor, and in the
    // read-ahead a node's, is let go by them (the read-ahead checks it in debug builds).
    void passLevelEntry(std::size_t index, std::size_t slot) {
        Level& level = levels_[index];
        if (level.Node)
            ahead_->pass(level.Node, slot);
        else if (slot + 1 == level.LastDirectory)
            letGo(index, slot + 1);
    }

    // In the walk without read-ahead, a level's descriptor is needed for its entries' metadata and to open its
    // subdirectories. Once the last subdirectory is opened or passed, the metadata of the entries after it is
    // read at once and the descriptor closed: a chain of directories holds two at a time however deep it goes,
    // and a tree holds one per level that still has a subdirectory to come. A level whose parent was thinned
    // with subdirectories to come keeps it until the walk leaves it, to open its parent again through it.
    void letGo(std::size_t index, std::size_t from) {
        Directory& dir = *levels_[index].Dir;
        if (dir.Dir == noDir)
            return;
        fetchEntries(system_, options_.Policy, dir, from, dir.List.Entries.size(), rootDevice_);
        if (!parentWaits(index))
            closeLevel(dir);
    }

    // Whether the level above index let go of its descriptor with subdirectories still to come, and may get
    // it back through this level's "..".
    bool parentWaits(std::size_t index) const {
        if (index == 0)
            return false;
        const Level& up = levels_[index - 1];
        return !up.Node && up.Dir->Dir == noDir && up.HasId && up.Next < up.LastDirectory;
    }

    void closeLevel(Directory& dir) {
        system_.CloseDirectory(dir.Dir);
        dir.Dir = noDir;
        --levelsOpen_;
    }

    // A tree can be deeper, in levels that each have a subdirectory to come, than the process may hold
    // descriptors. Once the levels walked on this thread hold their share, they let go of their descriptors
    // but at every stride-th depth (and the deepest), after reading the metadata of their remaining entries
    // and noting which directory each is: a level needs its descriptor again only to open its next
    // subdirectory, and gets it back then, through the ".." of the level below it as the walk comes back up
    // (one opening a level, however deep the tree), or else by opening it again from above (reopen). The
    // stride is a power of two, wide enough to halve the share, so the levels kept by one thinning are kept by
    // the next, and the open levels stay spread evenly over the depth: a reopening goes at most a stride down.
    void thin() {
        while (stride_ < 2 * depth_ / levelBudget_)
            stride_ *= 2;
        for (std::size_t i = 1; i + 1 < depth_; ++i) {
            Level& level = levels_[i];
            if (level.Node || level.Dir->Dir == noDir || i % stride_ == 0)
                continue;
            Directory& dir = *level.Dir;
            fetchEntries(system_, options_.Policy, dir, level.Next, dir.List.Entries.size(), rootDevice_);
            level.HasId = level.Next < level.LastDirectory && system_.IdentifyDirectory(dir.Dir, level.Id);
            closeLevel(dir);
        }
    }

    // The end of the path of the level at index in path_, its separator aside.
    std::size_t pathEnd(std::size_t index) const { return index == 0 ? rootLength_ : levels_[index].PathLength - 1; }

    // Opens again the directory of the level at index, which let go of its descriptor with a subdirectory
    // still to come: from the nearest level above it that is still open on this thread, or else from the root
    // by its path, one component at a time, each inside the one before and without following a link (a path
    // from the root may be far longer than the system takes, and any component may have been replaced since
    // it was listed). The levels just above it on the way, as many as the share has room for, keep their new
    // descriptor when they have subdirectories to come, since the walk goes back up through them next. False
    // when a component can no longer be opened: the level's remaining subdirectories then count as unreadable.
    bool reopen(std::size_t index) {
        std::size_t from = index;
        while (from > 0 && !levels_[from - 1].Node && levels_[from - 1].Dir->Dir == noDir)
            --from;
        const std::size_t room = levelBudget_ > levelsOpen_ + 2 ? levelBudget_ - levelsOpen_ - 2 : 0;
        // Whether the level at k takes the descriptor opened for it, or lets it go once the next is open.
        const auto keeps = [this, index, room](std::size_t k) {
            const Level& level = levels_[k];
            return !level.Node && level.Dir->Dir == noDir &&
                   (k == index || (index - k <= room && level.Next < level.LastDirectory));
        };
        NativeDir at = noDir;
        bool temporary = false;  // at is none of the levels' own: closed once the next one is open
        std::string path;
        path.reserve(pathEnd(index));  // nothing below allocates while a descriptor of its own is open
        if (from > 0 && !levels_[from - 1].Node) {
            at = levels_[from - 1].Dir->Dir;
            path.assign(path_, 0, pathEnd(from - 1));
        } else {
            // No level above is open on this thread (the read-ahead's levels may close theirs at any time):
            // from the root, which the user named.
            path.assign(path_, 0, rootLength_);
            if (!system_.OpenDirectory(noDir, rootName_.c_str(), path, at))
                return false;
            temporary = !keeps(0);
            if (!temporary) {
                levels_[0].Dir->Dir = at;
                ++levelsOpen_;
            }
            from = 1;
        }
        for (std::size_t k = from; k <= index; ++k) {
            const Level& up = levels_[k - 1];
            const Listing& list = up.Dir->List;
            path.append(path_, path.size(), pathEnd(k) - path.size());
            NativeDir next = noDir;
            const bool opened = system_.OpenDirectory(at, list.cName(list.Entries[up.Next - 1]), path, next);
            if (temporary)
                system_.CloseDirectory(at);
            if (!opened)
                return false;
            temporary = !keeps(k);
            if (!temporary) {
                levels_[k].Dir->Dir = next;
                ++levelsOpen_;
            }
            at = next;
        }
        return true;
    }

    // Opens and lists a directory the visitor let through (or takes it from the read-ahead), and pushes it.
    // Returns true when the walk ends here: the visitor stops it on a listing error, or a stop was requested
    // while a worker was listing the directory. The directory is pushed as a level as soon as it is open, so
    // that the walk lets go of it however it ends, the visitor running out of memory in its error call
    // included; it is taken off again when it turns out to be no level to walk.
    bool enter(const WalkEntry& entry, const char* name, ReadAhead::Node* parent, std::size_t slot) {
        Directory* dir = nullptr;
        ReadAhead::Node* node = nullptr;
        // Made before anything is opened, so that a want of memory here leaves nothing open: the walk then ends.
        if (depth_ == levels_.size())
            levels_.emplace_back();
        if (ahead_ && (depth_ == 0 || (parent && depth_ < aheadDepth_))) {
            node = parent ? ahead_->enter(parent, slot, path_) : ahead_->enterRoot(name, path_);
            if (!node)
                return true;
            dir = &ReadAhead::directory(node);
        } else {
            while (owned_.size() <= depth_)
                owned_.emplace_back();
            dir = &owned_[depth_];
            if (depth_ == 0) {
                openAndList(system_, noDir, name, path_, *dir);
            } else {
                Level& up = levels_[depth_ - 1];
                if (!up.Node && up.Dir->Dir == noDir)
                    reopen(depth_ - 1);
                if (levelsOpen_ >= levelBudget_)
                    thin();
                if (up.Dir->Dir != noDir) {
                    openAndList(system_, up.Dir->Dir, name, path_, *dir);
                } else {
                    // Never by its whole path, which would follow whatever links it now goes through.
                    dir->List = Listing{};
                    dir->Dir = noDir;
                    dir->OpenFailed = true;
                }
            }
            if (dir->Dir != noDir)
                ++levelsOpen_;
        }
        const std::size_t up = depth_;
        levels_[depth_] = Level{dir, node, 0, 0, 0, {}, false};
        ++depth_;

        const bool whole = listedWhole(*dir);
        const bool counted = node && whole;
        if (!whole) {
            const WalkAnswer a = visit_(path_, &entry, true);
            if (dir->OpenFailed || a != WalkAnswer::Continue) {
                dropLevel();
                pastEntry(parent, up, slot, counted);
                return a == WalkAnswer::Stop;
            }
        }
        if (path_.empty() || path_.back() != pathSeparator)
            path_.push_back(pathSeparator);
        Level& level = levels_[depth_ - 1];
        level.PathLength = path_.size();
        if (!node)
            for (std::size_t i = dir->List.Entries.size(); i-- > 0;)
                if (dir->List.Entries[i].IsDir) {
                    level.LastDirectory = i + 1;
                    break;
                }
        pastEntry(parent, up, slot, counted);
        if (!node && level.LastDirectory == 0)
            letGo(depth_ - 1, 0);
        return false;
    }

    // The visitor knows what became of the subdirectory at slot of the level above the one entered (one that
    // cannot be listed is looked at again inside its parent): the parent no longer needs its descriptor for
    // it. The read-ahead counts a directory it listed whole as entered at once (listedWhole).
    // up is the parent's level plus one (0 at the root); counted, whether the read-ahead counted the entry.
    void pastEntry(ReadAhead::Node* parent, std::size_t up, std::size_t slot, bool counted) {
        if (parent) {
            if (!counted)
                ahead_->entered(parent);
        } else if (up > 0 && slot + 1 == levels_[up - 1].LastDirectory) {
            letGo(up - 1, slot + 1);
        }
    }

    // The walk is done with the deepest level: a parent that let go of its descriptor with subdirectories to
    // come gets it back through this one's "..".
    void leaveLevel() {
        Level& level = levels_[depth_ - 1];
        if (!level.Node && level.Dir->Dir != noDir && parentWaits(depth_ - 1)) {
            Level& up = levels_[depth_ - 2];
            NativeDir dir = noDir;
            if (system_.OpenParent(level.Dir->Dir, up.Id, dir)) {
                up.Dir->Dir = dir;
                ++levelsOpen_;
            }
        }
        dropLevel();
    }

    // Takes the deepest level off and lets go of its directory, reading nothing: what the walk's end does.
    void dropLevel() noexcept {
        Level& level = levels_[depth_ - 1];
        if (level.Node)
            ahead_->leave(level.Node);
        else if (level.Dir->Dir != noDir)
            closeLevel(*level.Dir);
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
    std::size_t rootLength_ = 0;    // the root's path, the start of path_
    std::string rootName_;
    std::size_t aheadDepth_ = 0;    // directories this deep are walked on this thread alone
    std::size_t levelBudget_ = 0;   // descriptors the levels walked on this thread hold, past which they thin
    std::size_t levelsOpen_ = 0;
    std::size_t stride_ = 1;        // the levels walked on this thread keep their descriptors at its multiples
};

}  // namespace

WalkEnd walk(const std::string& root, Visitor visit, const WalkOptions& options) {
    try {
        Walker walker(root, visit, options);
        return walker.run() ? WalkEnd::Stopped : WalkEnd::Finished;
    } catch (const std::bad_alloc&) {
        // Out of memory anywhere: on this thread, in the visitor, or in the read-ahead's workers. Everything
        // the walk held was let go as it unwound.
        return WalkEnd::CutShort;
    }
}
