// The recursive directory walk: the root first, then depth first in pre-order, each directory's entries in
// ascending byte order of their names, links never followed, metadata fetched only for entries the visitor
// asks about. It runs on the calling thread alone, or with worker threads that list directories and read
// metadata ahead of the visitor, which is still called on the calling thread, in the same order.
#pragma once

#include "walk_ahead.hpp"

#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

enum class WalkAnswer : std::uint8_t { Continue, SkipDir, Stop };

// What the visitor sees of one entry. It lives only for the duration of the call.
class WalkEntry {
public:
    WalkEntry(std::string_view name, bool isDir, Directory& dir, std::size_t slot, const WalkSystem& system,
              std::uint64_t rootDevice)
        : Name(name), IsDir(isDir), dir_(&dir), slot_(slot), system_(&system), rootDevice_(rootDevice) {}

    const std::string_view Name;
    const bool IsDir;

    // The entry's metadata, fetched on the first request and kept by the walk. A directory on another file
    // system than the root is reported as a symbolic link: it is a mount point, and the walk never crosses
    // into one.
    bool metadata(Metadata& meta) const;
    // The metadata of a directory entry read again from the system, for a directory that could not be opened:
    // it may have been replaced since it was listed. Kept nowhere. Any other entry answers as metadata does.
    bool metadataNow(Metadata& meta) const;

private:
    Directory* dir_;
    std::size_t slot_;
    const WalkSystem* system_;
    std::uint64_t rootDevice_;
};

inline bool entryMetadata(const WalkEntry& entry, Metadata& meta) { return entry.metadata(meta); }

// A non-owning reference to a callable: the walk calls the caller's own visitor object, never a copy of it (a
// visitor that records what it saw is read by its caller afterwards), and nothing is allocated to hold it.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
public:
    template <typename F>
        requires(!std::is_same_v<std::remove_cv_t<F>, FunctionRef>)
    FunctionRef(F& f) : object_(&f), call_([](void* o, Args... a) -> R { return (*static_cast<F*>(o))(a...); }) {}
    R operator()(Args... a) const { return call_(object_, a...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

// entry is null, and error true, when the root's metadata cannot be read. A directory that cannot be listed is
// reported a second time with error true; if the visitor then answers Continue, the entries listed before the
// failure are still walked. So is a directory the visitor lets through whose metadata no longer shows a
// directory (a mount point, or one replaced since it was listed): the walk reads the metadata of every
// directory it is about to enter, whether the visitor asked for it or not, and never enters such a one.
using Visitor = FunctionRef<WalkAnswer(std::string_view path, const WalkEntry* entry, bool error)>;

struct WalkOptions {
    // Threads that open, list and read metadata ahead of the visitor; 0 walks on the calling thread alone. The
    // visitor is always called on the calling thread, one entry at a time, in the same order either way.
    unsigned Workers = 0;
    unsigned DiskWorkers = 0;  // as many once the listings are seen to wait for the disk (at least Workers)
    WalkPolicy Policy;
    // The read-ahead's window: directories made ahead of the walk, and a budget for the bytes of their
    // listings, past which no new listing is started. Beyond the directories the walk is in, the read-ahead
    // holds this window, plus the listings under way when the budget was reached, one per worker at most.
    std::size_t AheadDirectories = 1024;
    std::size_t AheadBytes = 4 << 20;
    const WalkSystem* System = nullptr;  // the platform's own when null
    // The scan's cancellation: the walk, waiting for a worker that is inside a listing, gives up when this is
    // requested, as the visitor would have stopped at its next entry. Read-ahead workers are never waited for
    // at the end of a walk: one still inside a system call finishes it on its own and lets go of what it held.
    std::stop_token Stop;
};

// The number of read-ahead workers for this machine: 0 when it has a single core. readAheadDiskWorkers() are
// those once the listings are seen to wait for the disk.
unsigned readAheadWorkers();
unsigned readAheadDiskWorkers();

// How a walk ended: it went through the whole root, the visitor stopped it (or a stop was requested while the
// walk waited for a worker), or it ran out of memory and gave up, with every descriptor it opened closed again.
enum class WalkEnd : std::uint8_t { Finished, Stopped, CutShort };

// The descriptors the walk may hold at once, out of the process's limit (descriptorBudget).
struct WalkShares {
    std::size_t Ahead;   // directories the read-ahead holds, the walk's levels in it included
    std::size_t Depth;   // directories this deep are walked on the walk's thread alone
    std::size_t Levels;  // the levels the walk's thread holds below that, before it thins them
};

// The one budget of a process's descriptors: what it holds at rest (standard streams, the listener, the event
// loop's own), the connections with one more for the one being accepted, and the walk's shares, which may be
// passed by the levels the walk is in (Depth) and by two while one of its levels is opened again: all within
// the limit. Connections is 0 when the limit leaves too little for one connection and the walk's least shares.
struct DescriptorBudget {
    std::size_t Connections = 0;
    WalkShares Walk{};
};
DescriptorBudget descriptorBudget(std::size_t descriptorLimit, std::size_t heldAtRest);
// The smallest limit whose budget has room for a connection, for a process that holds heldAtRest.
std::size_t smallestDescriptorLimit(std::size_t heldAtRest);
// The descriptors the process holds at rest, noted once at start-up once everything it holds for good is open;
// until then an allowance for the standard streams, a listener and its event loop, and a few of a library's.
void noteDescriptorsAtRest(std::size_t held);
std::size_t descriptorsAtRest();
// The walk's shares under the budget of a process with this limit that holds descriptorsAtRest().
WalkShares walkShares(std::size_t descriptorLimit);

// The descriptors a scan may hold at once as a rule, which the process's table makes room for at start-up
// (growDescriptorTable): twice the read-ahead's window of AheadDirectories, for the directories of the window,
// the walk's levels and the service's connections. Past it, the table grows as it must.
constexpr std::size_t descriptorsAtOnce = 2048;

WalkEnd walk(const std::string& root, Visitor visit, const WalkOptions& options = {});
