// The portable walk; the operating system is reached only through the WalkSystem table, itself the platform's
// functions unless a test replaces them. The visitor is called here, on the caller's thread, in the same order
// whether the directories come from this thread alone or from the read-ahead of walk_ahead.cpp.
#include "walk.hpp"

#include <algorithm>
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
        settleMetadata(slot, system_->FetchMetadata(dir_->Dir, dir_->List.cName(slot), slot.Meta), rootDevice_);
    if (slot.State != MetaState::Ready)
        return false;
    meta = slot.Meta;
    return true;
}

// Raised once, as far as the hard limit allows: a walk holds a descriptor for each level that still has a
// subdirectory to come, and the read-ahead more.
std::size_t descriptorLimit() {
    static const std::size_t limit = raiseDescriptorLimit();
    return limit;
}

bool WalkEntry::metadataNow(Metadata& meta) const {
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
    // Cold, each worker mostly waits for the disk, and more of them keep more requests in flight; warm, they
    // only fill the window and sleep. So more workers than cores, within reason, and at least eight (on two
    // cores, cold, eight took 0.88 to 0.93 s on the bench tree where four took 1.02 to 1.09 s; warm, the same).
    return std::min(std::max(2 * cores, 8u), 32u);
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
        if (ahead_ && options_.Counts)
            ahead_->count(*options_.Counts);
        // The read-ahead goes next, dropping what it prepared; it waits for no worker.
    }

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
        if (options_.Workers > 0) {
            ReadAheadSettings settings;
            settings.Workers = options_.Workers;
            settings.Policy = options_.Policy;
            settings.Directories = options_.AheadDirectories;
            settings.Bytes = options_.AheadBytes;
            settings.Stop = options_.Stop;
            // Workers leave half of the descriptors the process may open to the walk's own levels and to the
            // rest of the program.
            settings.Descriptors = descriptorLimit() / 2;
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
            // listed) is never entered, whatever the visitor answered.
            if (a == WalkAnswer::Continue &&
                !(listed.State == MetaState::Ready && listed.Meta.Type != FileType::Directory)) {
                if (enter(entry, list.cName(listed), level.Node, slot))
                    return true;
            } else {
                passLevelEntry(depth_ - 1, slot);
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
    };

    // The walk is past the subdirectory at slot of the level at index without entering it.
    void passLevelEntry(std::size_t index, std::size_t slot) {
        Level& level = levels_[index];
        if (level.Node)
            ahead_->pass(level.Node, slot);
        else if (slot + 1 == level.LastDirectory)
            letGo(level, slot + 1);
    }

    // In the walk without read-ahead, a level's descriptor is needed for its entries' metadata and to open its
    // subdirectories. Once the last subdirectory is opened or passed, the metadata of the entries after it is
    // read at once and the descriptor closed: a chain of directories holds two at a time however deep it goes,
    // and a tree holds one per level that still has a subdirectory to come.
    void letGo(Level& level, std::size_t from) {
        Directory& dir = *level.Dir;
        if (dir.Dir == noDir)
            return;
        fetchEntries(system_, options_.Policy, dir, from, dir.List.Entries.size(), rootDevice_);
        system_.CloseDirectory(dir.Dir);
        dir.Dir = noDir;
    }

    // Opens and lists a directory the visitor let through (or takes it from the read-ahead), and pushes it.
    // Returns true when the walk ends here: the visitor stops it on a listing error, or a stop was requested
    // while a worker was listing the directory.
    bool enter(const WalkEntry& entry, const char* name, ReadAhead::Node* parent, std::size_t slot) {
        // Once the visitor knows what became of this directory (a directory that cannot be opened is looked at
        // again inside its parent), the parent no longer needs its descriptor for it.
        struct PastEntry {
            Walker& W;
            ReadAhead::Node* Parent;
            Level* ParentLevel;
            std::size_t Slot;
            bool Armed = true;
            ~PastEntry() {
                if (!Armed)
                    return;
                if (Parent)
                    W.ahead_->entered(Parent);
                else if (ParentLevel && Slot + 1 == ParentLevel->LastDirectory)
                    W.letGo(*ParentLevel, Slot + 1);
            }
        } past{*this, parent, depth_ > 0 && !parent ? &levels_[depth_ - 1] : nullptr, slot};

        Directory* dir = nullptr;
        ReadAhead::Node* node = nullptr;
        Directory failed;
        try {
            if (ahead_) {
                node = parent ? ahead_->enter(parent, slot, path_) : ahead_->enterRoot(name, path_);
                if (!node)
                    return true;
                dir = &ReadAhead::directory(node);
            } else {
                if (depth_ == owned_.size())
                    owned_.emplace_back();
                dir = &owned_[depth_];
                const NativeDir parentDir = depth_ > 0 ? levels_[depth_ - 1].Dir->Dir : noDir;
                openAndList(system_, parentDir, name, path_, *dir);
            }
            if (depth_ == levels_.size())
                levels_.emplace_back();
        } catch (const std::bad_alloc&) {
            // No memory to list this directory: it counts as one that cannot be listed, and the walk goes on.
            if (node)
                ahead_->leave(node);
            else if (dir && dir->Dir != noDir)
                system_.CloseDirectory(dir->Dir);
            if (dir && !node)
                *dir = Directory{};
            node = nullptr;
            failed.OpenFailed = true;
            dir = &failed;
            if (parent) {
                past.Armed = false;
                ahead_->pass(parent, slot);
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
        if (path_.empty() || path_.back() != pathSeparator)
            path_.push_back(pathSeparator);
        std::size_t lastDirectory = 0;
        if (!node)
            for (std::size_t i = dir->List.Entries.size(); i-- > 0;)
                if (dir->List.Entries[i].IsDir) {
                    lastDirectory = i + 1;
                    break;
                }
        levels_[depth_] = Level{dir, node, 0, path_.size(), lastDirectory};
        ++depth_;
        if (!node && lastDirectory == 0)
            letGo(levels_[depth_ - 1], 0);
        return false;
    }

    void leaveLevel() {
        Level& level = levels_[depth_ - 1];
        if (level.Node)
            ahead_->leave(level.Node);
        else if (level.Dir->Dir != noDir) {
            system_.CloseDirectory(level.Dir->Dir);
            level.Dir->Dir = noDir;
        }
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
    descriptorLimit();
    Walker walker(root, visit, options);
    return walker.run();
}
