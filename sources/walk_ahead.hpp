// The read-ahead of the walk: a pool of worker threads that open, list and read the metadata of the
// directories the walk will reach next, while the walk's own thread calls the visitor. Used by walk.cpp; every
// member of ReadAhead is called on the walk's thread.
//
// How it is built, in the words the code uses:
//
// - A node is one directory the read-ahead handles. Its work comes in steps: step 0 opens, lists and sorts it
//   and reads the metadata of its first batch of entries; step k reads the metadata of batch k. A step is
//   Idle, Claimed (someone is inside it), Done or Failed (no memory). A node's steps are taken in order, by
//   whoever comes first: NextStep is the first not taken.
// - Two heaps of nodes, each ordered by the walk's order (walksBefore, below), the nearest on top, a node
//   telling whether it is in each. The work heap (WorkHeap) holds the nodes whose next step waits for a
//   thread, at the place of that step. A worker takes the top one's next step (nextJob); the walk's thread
//   does a step it needs that nobody has started itself (need: runHere), so it only ever waits for a step a
//   worker is inside (waitForWorker), watching the steps end for a moment before it sleeps. Workers, up to
//   Workers of them (DiskWorkers once the walk has waited beyond its watch often enough to tell steps that
//   wait for the disk), are woken or started only for work beyond the walk's next need (wantHand), and stay
//   until the walk ends. Whoever did a step ends it in one place (finishStep), at once: that makes the
//   children, queues the metadata steps, and wakes whoever waits.
// - The window: whoever ends a listing looks through its entries (lookThrough), in the walk's order, for the
//   directories the walk will enter, and makes a node with a queued listing for each, as long as the window
//   has room (Directories nodes made ahead and not yet reached). A full window makes room for a place nearer
//   the walk by dropping the farthest node made ahead (evictFarther), which its parent makes again later, so
//   the window holds what the walk comes to next. A look that stopped for want of room waits in the waiting
//   heap (WaitingHeap), at the entry it stopped at, and goes on from there once there is room for it.
//   Listings are also held back while those of the window hold Bytes, while Descriptors directories are open
//   (reserveDescriptor: a descriptor is reserved before the opening, under the lock, so workers never pass
//   the share; the walk's thread always gets one, and may pass it by the levels it is in, which walk.cpp
//   bounds; giveBack returns it once closed), and, while the window often drops directories it had listed,
//   until what comes first in the listing's parent is explored (mayList), so that a directory is seldom listed
//   twice.
// - A node's descriptor stays open while something needs it (Needed: subdirectories the walk has neither
//   entered nor passed, metadata steps not done) or a thread is inside a system call on it (Using). The walk
//   tells each subdirectory once, as entered or passed: that is what lets the descriptor go. Who may read it:
//   the thread inside a step on it, and the walk's thread at a subdirectory it has yet to enter or pass; no
//   one else, since a worker may close it at any other moment.
// - A node lives as long as something refers to it (Refs: the walk or the window, each heap it is in, each
//   step under way on it, each live child, a Letting closing its descriptor). When the walk passes or leaves
//   a node, or the window drops it, it is Dead, and so is everything made below it: it leaves both heaps at
//   once, with their references, so a dead node lives on, its listing with it, only while a thread is inside
//   one of its steps or a child's listing.
// - One mutex guards all of it; no system call is made under it, closes included (readAheadLockHeld tells
//   the tests). Descriptors and nodes let go under it are closed and freed once it is released (release).
//   Workers never outlive what they use: each holds the shared state, and ends at the walk's end or at its
//   next look at the heap.
// - Out of memory on any thread: the read-ahead fails as a whole (markFailed), and the walk's next call
//   throws std::bad_alloc, which ends the walk as cut short.
#pragma once

#include "walk_listing.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

struct ReadAheadSettings {
    unsigned Workers = 1;
    unsigned DiskWorkers = 0;     // workers once steps wait for the disk (no more than Workers if fewer)
    WalkPolicy Policy;
    std::size_t Directories = 1;  // directories made ahead of the walk, at most
    std::size_t Bytes = 1;        // what their listings hold: no listing is started beyond this
    std::size_t Descriptors = 1;  // directories open at once, past which workers start no listing
    std::size_t Depth = 0;        // directories this deep are not made ahead (0: no bound)
    std::stop_token Stop;         // a wait for a worker ends when this is requested
};

// A place in the walk's order: the listing of directory In (Entry == wholeDirectory), where the walk enters
// it, or the metadata of entry Entry of In, where the walk reaches that entry. The walk reaches entry e of a
// directory after the subdirectories of its entries before e and before entering the subdirectory at e
// itself. Dir is anything with Parent (null at the root), Slot (its entry in the parent) and Depth.
inline constexpr std::size_t wholeDirectory = SIZE_MAX;

template <typename Dir>
struct WalkPlace {
    const Dir* In;
    std::size_t Entry = wholeDirectory;
};

// Whether the walk comes to x before y. Each place is a sequence from the root: the slot of each directory on
// the way, then the entry for a metadata place; an entry sorts before a subdirectory at the same slot, and a
// sequence before its extensions.
template <typename Dir>
bool walksBefore(WalkPlace<Dir> x, WalkPlace<Dir> y) {
    // The common cases at once: two places in one directory, and places in two directories side by side.
    if (x.In == y.In)
        return x.Entry != y.Entry && (x.Entry == wholeDirectory || (y.Entry != wholeDirectory && x.Entry < y.Entry));
    if (x.In->Parent == y.In->Parent && x.In->Parent)
        return x.In->Slot < y.In->Slot;
    const auto length = [](const WalkPlace<Dir>& p) {
        return std::size_t{p.In->Depth} + (p.Entry != wholeDirectory ? 1 : 0);
    };
    // Takes the last element off a place: 2e for an entry, 2s + 1 for a subdirectory at slot s.
    const auto pop = [](WalkPlace<Dir>& p) -> std::size_t {
        if (p.Entry != wholeDirectory) {
            const std::size_t element = 2 * p.Entry;
            p.Entry = wholeDirectory;
            return element;
        }
        const std::size_t element = 2 * std::size_t{p.In->Slot} + 1;
        p.In = p.In->Parent;
        return element;
    };
    std::size_t lx = length(x), ly = length(y);
    const bool xShorter = lx < ly;
    for (; lx > ly; --lx)
        pop(x);
    for (; ly > lx; --ly)
        pop(y);
    // Up to the common place: the difference nearest the root decides.
    bool differ = false;
    bool xFirst = false;
    while (x.In != y.In || x.Entry != y.Entry) {
        const std::size_t ex = pop(x), ey = pop(y);
        if (ex != ey) {
            differ = true;
            xFirst = ex < ey;
        }
    }
    return differ ? xFirst : xShorter;
}

// Whether the calling thread holds the read-ahead's lock, for the tests' systems: no system call is made under it.
bool readAheadLockHeld();

class ReadAhead {
public:
    struct Node;
    struct Shared;

    // Workers are started as work for them appears; the walk goes on with fewer, or none, if the system gives
    // fewer threads.
    static std::unique_ptr<ReadAhead> start(const ReadAheadSettings& settings, const WalkSystem& system,
                                            std::uint64_t rootDevice);
    // Drops everything prepared and returns at once: a worker inside a system call finishes it on its own,
    // then lets go of what it held and ends, touching nothing the walk's caller owns.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The walk enters the root, or the directory of entry slot of parent, and gets it opened and listed
    // (OpenFailed or List.Failed tell a failure); null when the stop was requested while a worker had it.
    // path is the directory's whole path. A directory listed whole counts as entered in its parent at once;
    // for one that failed, the walk calls entered for the parent once it has told the visitor, who may look
    // at the entry again. Each subdirectory of a directory the walk is in is entered or passed exactly once,
    // in the order of slots: the parent's descriptor is let go by them.
    Node* enterRoot(const char* name, const std::string& path);
    Node* enter(Node* parent, std::size_t slot, const std::string& path);
    void entered(Node* parent);
    static Directory& directory(Node* node);
    // The walk comes to entry slot: returns once its metadata is settled, or false when the stop was requested
    // while a worker had it.
    bool reach(Node* node, std::size_t slot);
    // The walk goes on past the subdirectory at slot without entering it.
    void pass(Node* node, std::size_t slot);
    // The walk is done with a directory it entered. Allocates nothing, throws nothing.
    void leave(Node* node) noexcept;

    // The nodes in memory, in every read-ahead of the process, for the tests: within each walk's window and
    // way down, and the steps under way.
    static std::size_t nodes();

private:
    explicit ReadAhead(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
};
