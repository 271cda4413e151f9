// The read-ahead; walk_ahead.hpp has the map of its design, bench/NOTES.md the measurements behind its figures.
#include "walk_ahead.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

// Each constant with its figure; bench/NOTES.md has the measurements.
constexpr std::size_t batchSize = 32;    // entries per metadata step: most directories need none past the listing
constexpr std::size_t refillShare = 4;   // held-back workers woken at a quarter of the window free (empty: 1.03)
constexpr std::size_t stepsPerHand = 4;  // steps queued a hand before another is wanted (one: the chain 1.10-1.39)
constexpr std::size_t diskWaits = 64;    // long waits that tell the disk (warm 3-28 a scan, cold 250-350)
constexpr auto watchFor = std::chrono::microseconds(50);  // a watch of a worker's step (asleep at once: 1.16)
constexpr int watchRounds = 4;
constexpr int lockSpins = 1000;          // tries of the lock before the walk's thread sleeps on it (none: 1.85)
constexpr std::size_t crowdedDrops = 2;  // listed directories dropped before listings keep to the walk's order

enum class Step : std::uint8_t { Idle, Claimed, Done, Failed };

// Which threads hold the read-ahead's lock, for the tests' systems: no system call is made under it.
thread_local int locksHeld = 0;

}  // namespace

bool readAheadLockHeld() { return locksHeld > 0; }

namespace {

// The read-ahead's one mutex, which tells the thread holding it.
class Mutex {
public:
    void lock() {
        mu_.lock();
        ++locksHeld;
    }
    bool try_lock() {
        if (!mu_.try_lock())
            return false;
        ++locksHeld;
        return true;
    }
    void unlock() {
        --locksHeld;
        mu_.unlock();
    }
    // Waits on cv, the lock held on entry and again on return, as condition_variable does: a plain one, since
    // one for any lock takes a lock of its own at every wait and notification, which cost the scan of 300,000
    // empty directories 1.09 of 8885cbf's time on fifteen cores where the plain one takes 0.98.
    void wait(std::condition_variable& cv) {
        std::unique_lock inner(mu_, std::adopt_lock);
        --locksHeld;
        cv.wait(inner);
        ++locksHeld;
        inner.release();
    }

private:
    std::mutex mu_;
};

std::atomic<std::size_t> nodesInMemory{0};

}  // namespace

std::size_t ReadAhead::nodes() { return nodesInMemory.load(std::memory_order_relaxed); }

struct ReadAhead::Node {
    Node(Node* parent, std::size_t slot, const char* name)
        : Parent(parent), Slot(static_cast<std::uint32_t>(slot)), Depth(parent ? parent->Depth + 1 : 0), Name(name) {
        nodesInMemory.fetch_add(1, std::memory_order_relaxed);
    }
    ~Node() {
        assert(Dir.Dir == noDir);
        nodesInMemory.fetch_sub(1, std::memory_order_relaxed);
    }

    Node* const Parent;  // held: a child is opened inside its parent's descriptor, by a name in its listing
    const std::uint32_t Slot;
    const std::uint32_t Depth;
    // Guarded by Shared::Mu, and beside the fields above since the heaps read them all at each comparison.
    std::size_t NextStep = 0;  // steps before it are claimed or done: they are taken in order, by anyone
    std::size_t LookedAt = 0;  // entries before it have been looked at for children to make
    bool InWork = false;       // in the work heap, its next step queued
    bool InWaiting = false;    // in the waiting heap, its look waiting for room
    const char* const Name;
    std::string Path;  // the root's whole path; the others' are made from the names when a worker needs one

    // Written by the thread inside step 0, read by anyone once it is Done.
    Directory Dir;
    std::size_t Bytes = 0;       // what the listing holds
    std::size_t Subdirs = 0;     // entries listed as directories
    std::vector<Step> Batches;   // steps 1 and on

    // Guarded by Shared::Mu.
    int Refs = 1;
    Step Listing = Step::Idle;
    std::size_t SubdirsLeft = 0;  // neither entered nor passed by the walk yet
    std::size_t StepsLeft = 0;    // metadata steps not done
    std::size_t Using = 0;        // threads inside a system call on the descriptor
    std::size_t LastResolved = 0; // one past the last subdirectory entered or passed
    Node* FirstChild = nullptr;   // made ahead and not yet taken by the walk, in the order of slots
    Node* LastChild = nullptr;
    Node* NextSibling = nullptr;  // also the link of a subtree being dropped
    Node* PrevSibling = nullptr;  // in the parent's list of children made ahead
    Node* WalkChild = nullptr;    // the walk is in this directory, and in this one below it
    Node* NextFreed = nullptr;    // in a Letting's list of nodes to free, or of descriptors to close
    NativeDir Closing = noDir;    // its descriptor, to be closed once the lock is released
    bool InWindow = false;  // made ahead, and not yet entered or passed
    bool Charged = false;   // its listing counts in the window's bytes
    // Passed or left by the walk: nothing more is done for it. Written under the lock; read without it by the
    // thread inside its listing, which then reads no metadata.
    std::atomic<bool> Dead{false};
};

namespace {

using Node = ReadAhead::Node;

// A binary heap of nodes, the one the walk comes to first on top, each node telling whether it is in it (the
// member In), so that a node dropped leaves it at once with what it holds. Places are not kept: the few nodes
// taken out or moved other than at the top are looked for (find), which costs less than writing down every
// move, in the lock that every step takes (kept in a table by node, the 2,000,000-file tree took 1.07 of
// 8885cbf's time warm on fifteen cores, 1.02 without). placeOf tells where the walk comes to a node's entry in
// the heap; when that changes, the owner calls moved.
template <bool Node::*In, WalkPlace<Node> (*placeOf)(const Node*)>
class NodeHeap {
public:
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    Node* top() const { return items_.front(); }
    bool holds(const Node* node) const { return node->*In; }
    // Room for one more, so that the push after it cannot throw.
    void makeRoom() {
        if (items_.size() == items_.capacity())
            items_.reserve(std::max<std::size_t>(2 * items_.capacity(), 64));
    }
    void push(Node* node) {
        assert(!holds(node) && items_.size() < items_.capacity());
        node->*In = true;
        items_.push_back(node);
        up(items_.size() - 1);
    }
    void remove(Node* node) {
        const std::size_t at = find(node);
        node->*In = false;
        Node* last = items_.back();
        items_.pop_back();
        if (last == node)
            return;
        put(last, at);
        moved(last);
    }
    void moved(Node* node) {
        const std::size_t at = find(node);
        if (!up(at))
            down(at);
    }
    // Empties the heap, handing each node to letGo.
    template <typename F>
    void clear(F letGo) {
        for (Node* node : items_) {
            node->*In = false;
            letGo(node);
        }
        items_.clear();
    }

private:
    bool before(const Node* a, const Node* b) const { return walksBefore(placeOf(a), placeOf(b)); }
    void put(Node* node, std::size_t at) { items_[at] = node; }
    // Where a node is: looked for from both ends at once, since the nodes moved or taken out are nearly always
    // near the top (the next step of a directory a worker just took one of, the walk's next need) or among the
    // last pushed (the farthest, dropped for nearer ones).
    std::size_t find(const Node* node) const {
        for (std::size_t front = 0, back = items_.size(); front < back;) {
            if (items_[front] == node)
                return front;
            if (items_[--back] == node)
                return back;
            ++front;
        }
        assert(false);
        return 0;
    }
    // Moves the node at at towards the top while it comes before its parent; true if it moved. Each node passed
    // is written once, into the hole the node leaves.
    bool up(std::size_t at) {
        Node* node = items_[at];
        const std::size_t from = at;
        while (at > 0 && before(node, items_[(at - 1) / 2])) {
            put(items_[(at - 1) / 2], at);
            at = (at - 1) / 2;
        }
        if (at == from)
            return false;
        put(node, at);
        return true;
    }
    // Moves the node at at down: its hole goes to the bottom by the nearer child, one comparison a level, and
    // the node goes up from there, which is seldom far, since it came from the bottom or was moved later.
    void down(std::size_t at) {
        Node* node = items_[at];
        const std::size_t size = items_.size();
        for (std::size_t child; (child = 2 * at + 1) < size; at = child) {
            if (child + 1 < size && before(items_[child + 1], items_[child]))
                ++child;
            put(items_[child], at);
        }
        put(node, at);
        up(at);
    }

    std::vector<Node*> items_;
};

// Where the walk comes to a node's next step: its listing where it enters the directory, a metadata step where
// it reaches the first entry of the batch.
WalkPlace<Node> nextStepPlace(const Node* node) {
    return {node, node->NextStep == 0 ? wholeDirectory : node->NextStep * batchSize};
}
// Where the walk comes to the entry at which a node's look stopped for want of room.
WalkPlace<Node> lookPlace(const Node* node) { return {node, node->LookedAt}; }

// Nodes whose next step waits for a thread to take it.
using WorkHeap = NodeHeap<&Node::InWork, nextStepPlace>;
// Nodes whose look for children to make waits for room in the window.
using WaitingHeap = NodeHeap<&Node::InWaiting, lookPlace>;

}  // namespace

struct ReadAhead::Shared : std::enable_shared_from_this<ReadAhead::Shared> {
    WalkSystem System;
    WalkPolicy Policy;
    std::uint64_t RootDevice = 0;
    std::size_t Directories = 1;
    std::size_t Bytes = 1;
    std::size_t Descriptors = 1;
    std::size_t Depth = SIZE_MAX;
    std::size_t MaxWorkers = 0;   // the workers that may run now
    std::size_t DiskWorkers = 0;  // and once steps are seen to wait for the disk
    std::stop_token Stop;

    Mutex Mu;
    std::condition_variable WorkCv;      // workers wait here for a job (Mutex::wait)
    std::condition_variable_any WalkCv;  // the walk waits here for a step a worker is inside

    // Guarded by Mu.
    WorkHeap Work;                 // each node in it holds a reference
    std::size_t Queued = 0;        // steps queued in it: a node's steps from its next to its last
    WaitingHeap Waiting;           // each node in it holds a reference
    std::size_t Window = 0;        // nodes made ahead and not yet entered or passed
    std::size_t AheadBytes = 0;    // what the listings of those hold
    std::size_t Workers = 0;       // workers started, or about to be
    std::size_t Asleep = 0;        // workers waiting on WorkCv
    bool HeldBack = false;         // a worker sleeps because the next listing waits for room in the window
    bool HeldInOrder = false;      // a worker sleeps because the next listing waits for the walk (mayList)
    std::size_t DroppedListed = 0;  // directories dropped, listed, less those the walk found listed (mayList)
    std::atomic<bool> Stopping{false};  // the walk has ended; written under the lock
    bool Failed = false;           // out of memory somewhere: the walk ends cut short
    const Node* WalkWaitsFor = nullptr;
    std::size_t LongWaits = 0;  // waits of the walk's thread for a worker's step that outlasted its watch
    Node* Root = nullptr;  // where the walk's way starts, once listed: the way goes on by WalkChild

    // Descriptors of nodes open, or reserved for an opening under way: reserved under Mu (reserveDescriptor),
    // given back without it once closed, or once the opening failed (giveBack).
    std::atomic<std::size_t> Open{0};
    std::atomic<bool> WantDescriptors{false};  // a worker sleeps until one is given back
    std::atomic<std::uint64_t> Ended{0};       // steps ended, for the walk's thread to watch while it waits
};

namespace {

using Shared = ReadAhead::Shared;

// What one hold of the lock let go of and who is to be woken: done once it is released (release).
struct Letting {
    explicit Letting(Shared& shared) : S(shared) {}
    Shared& S;
    static constexpr std::size_t kept = 16;
    NativeDir Fds[kept];
    std::size_t Count = 0;
    Node* Closing = nullptr;     // past kept: nodes whose descriptor (Closing) is to be closed, each held
    std::size_t Unopened = 0;    // reservations of openings that left nothing open
    Node* Freed = nullptr;
    bool WakeWalk = false;
    bool WakeOne = false;
    bool StartOne = false;
    bool WakeAll = false;

    bool any() const {
        return Count > 0 || Closing || Unopened > 0 || Freed || WakeWalk || WakeOne || WakeAll || StartOne;
    }
};

Step& stepState(Node* node, std::size_t step) { return step == 0 ? node->Listing : node->Batches[step - 1]; }

// With Mu held: out of memory somewhere. The read-ahead fails as a whole; whoever waits is woken to see it.
void markFailed(Shared& shared, Letting& letting) {
    shared.Failed = true;
    letting.WakeWalk = letting.WakeAll = true;
}

// With Mu held: a descriptor for a listing about to start. Workers keep within the share; the walk's thread
// always gets one, since it lists only what it needs now (its levels may pass the share, by what walk.cpp
// bounds).
bool reserveDescriptor(Shared& shared, bool walk) {
    if (!walk && shared.Open.load(std::memory_order_seq_cst) >= shared.Descriptors) {
        // Told before the count is read again: a descriptor given back in between wakes this worker.
        shared.WantDescriptors.store(true, std::memory_order_seq_cst);
        if (shared.Open.load(std::memory_order_seq_cst) >= shared.Descriptors)
            return false;
    }
    shared.Open.fetch_add(1, std::memory_order_seq_cst);
    return true;
}

// Without the lock: descriptors closed, or reservations never used; a worker waiting for one is woken.
void giveBack(Shared& shared, std::size_t count) {
    if (count == 0)
        return;
    shared.Open.fetch_sub(count, std::memory_order_seq_cst);
    if (shared.WantDescriptors.load(std::memory_order_seq_cst)) {
        {
            std::lock_guard lock(shared.Mu);
            shared.WantDescriptors.store(false, std::memory_order_relaxed);
        }
        shared.WorkCv.notify_all();
    }
}

// With Mu held: lets go of one reference; a node nothing refers to lets go of its parent.
void unref(Node* node, Letting& letting) {
    while (node && --node->Refs == 0) {
        assert(node->Dead && node->Dir.Dir == noDir && !letting.S.Work.holds(node) && !letting.S.Waiting.holds(node));
        node->NextFreed = letting.Freed;
        letting.Freed = node;
        node = node->Parent;
    }
}

// With Mu held: the node's descriptor is to be closed; it is, once the lock is released. Past the few kept
// in the Letting itself, the node keeps it, and a reference keeps the node.
void closeLater(Node* node, Letting& letting) {
    if (letting.Count < Letting::kept) {
        letting.Fds[letting.Count++] = node->Dir.Dir;
    } else {
        node->Closing = node->Dir.Dir;
        node->NextFreed = letting.Closing;
        letting.Closing = node;
        ++node->Refs;
    }
    node->Dir.Dir = noDir;
}

// With Mu held: closes the node's descriptor once nothing needs it.
void maybeClose(Node* node, Letting& letting) {
    if (node->Listing != Step::Done || node->Dir.Dir == noDir || node->Using > 0)
        return;
    if (node->Dead || node->SubdirsLeft + node->StepsLeft == 0)
        closeLater(node, letting);
}

void workerLoop(const std::shared_ptr<Shared>& owner);

// Without the lock: starts a worker counted in Workers already. Nobody waits for it: the walk never waits for a
// worker to end, only for a step it needs. Should the system give no more threads, those there are do the
// work, or the walk's thread alone.
void startWorker(Shared& shared) {
    try {
        startDetachedThread([owner = shared.shared_from_this()] { workerLoop(owner); });
    } catch (...) {
        std::lock_guard lock(shared.Mu);
        --shared.Workers;
        shared.MaxWorkers = shared.DiskWorkers = shared.Workers;
    }
}

// Once Mu is released: closes, gives back, frees and wakes what the lock's hold let go of.
void release(Shared& shared, Letting& letting) {
    std::size_t given = letting.Unopened;
    for (std::size_t i = 0; i < letting.Count; ++i)
        shared.System.CloseDirectory(letting.Fds[i]);
    given += letting.Count;
    Node* const closing = letting.Closing;
    for (Node* node = closing; node; node = node->NextFreed) {
        shared.System.CloseDirectory(node->Closing);
        ++given;
    }
    letting.Count = letting.Unopened = 0;
    letting.Closing = nullptr;
    giveBack(shared, given);
    if (closing) {
        std::lock_guard lock(shared.Mu);
        for (Node* node = closing; node;) {
            Node* next = node->NextFreed;
            node->Closing = noDir;
            unref(node, letting);
            node = next;
        }
    }
    while (Node* node = letting.Freed) {
        letting.Freed = node->NextFreed;
        delete node;
    }
    if (letting.WakeWalk)
        shared.WalkCv.notify_all();
    if (letting.WakeAll)
        shared.WorkCv.notify_all();
    else if (letting.WakeOne)
        shared.WorkCv.notify_one();
    if (letting.StartOne)
        startWorker(shared);
    letting.WakeWalk = letting.WakeOne = letting.WakeAll = letting.StartOne = false;
}

// With Mu held: whether held-back workers should be woken now that the walk has made room.
void roomAgain(Shared& shared, Letting& letting) {
    if (shared.DroppedListed > 0 && shared.Window <= shared.Directories - shared.Directories / refillShare)
        shared.DroppedListed = 0;
    if (!shared.HeldBack || shared.Window > shared.Directories - shared.Directories / refillShare ||
        shared.AheadBytes > shared.Bytes - shared.Bytes / refillShare)
        return;
    shared.HeldBack = false;
    letting.WakeAll = true;
}

// With Mu held, the walk having gone on: a worker held back may find the listing it waits for allowed now.
void walkWentOn(Shared& shared, Letting& letting) {
    if (shared.HeldInOrder) {
        shared.HeldInOrder = false;
        letting.WakeOne = true;
    }
}

// With Mu held: one more hand for the work queued, once the lock is released: a sleeping worker woken, or else
// a new one started while the pool is not full. The walk's thread takes the step it needs next itself when
// nobody has, so a hand is wanted only for work beyond what the workers awake, and the walk's thread, will
// take at stepsPerHand steps each: a chain of directories, where each listing is the walk's next need, is
// walked on the walk's thread alone, and a small tree starts no worker. Each worker that takes a step asks the
// same, so that waking and starting are shared out rather than left to the walk's thread. Started, a worker
// stays until the walk ends.
void wantHand(Shared& shared, Letting& letting) {
    if (shared.Queued <= (shared.Workers - shared.Asleep + 1) * stepsPerHand || shared.Stopping || shared.Failed)
        return;
    if (shared.Asleep > 0) {
        letting.WakeOne = true;
    } else if (shared.Workers < shared.MaxWorkers && !letting.StartOne) {
        ++shared.Workers;  // counted before it runs
        letting.StartOne = true;
    }
}

// The steps a node in the work heap has queued there: its listing, or its metadata steps from the next on.
std::size_t queuedSteps(const Node* node) {
    return node->NextStep == 0 ? 1 : node->Batches.size() + 1 - node->NextStep;
}

// With Mu held, room made in the heap: the node's next step is queued, and those after it.
void queueNext(Shared& shared, Node* node, Letting& letting) {
    shared.Work.push(node);
    shared.Queued += queuedSteps(node);
    ++node->Refs;
    wantHand(shared, letting);
}

// With Mu held: the node's steps leave the heap, and their reference with them.
void unqueue(Shared& shared, Node* node, Letting& letting) {
    if (!shared.Work.holds(node))
        return;
    shared.Queued -= queuedSteps(node);
    shared.Work.remove(node);
    unref(node, letting);
}

// With Mu held: the node is in the heap of looks waiting for room, with its look's place there. Throws only
// before anything is changed.
void waitForRoom(Shared& shared, Node* node) {
    if (shared.Waiting.holds(node)) {
        shared.Waiting.moved(node);
        return;
    }
    shared.Waiting.makeRoom();
    shared.Waiting.push(node);
    ++node->Refs;
}

// With Mu held: the node's look waits for room no more.
void stopWaiting(Shared& shared, Node* node, Letting& letting) {
    if (!shared.Waiting.holds(node))
        return;
    shared.Waiting.remove(node);
    unref(node, letting);
}

// With Mu held: the node's look goes on from entry at, before or after where it stood; a look waiting for room
// keeps its place in the waiting heap right.
void lookFrom(Shared& shared, Node* node, std::size_t at) {
    node->LookedAt = at;
    if (shared.Waiting.holds(node))
        shared.Waiting.moved(node);
}

// With Mu held: the directory made ahead that the walk comes to last. Everything made ahead hangs below a
// directory on the walk's way (Root, then each WalkChild), as the children a directory of the way has made
// ahead, at slots after the one the walk is in, and their subtrees. In the walk's order, what hangs below a
// deeper directory of the way comes before what hangs below a shallower one, since the walk ends the deeper
// directory before it goes on in the shallower; so the farthest hangs below the shallowest that has any
// children made ahead. Within it, pre-order: a directory comes before its children, and a child and its whole
// subtree before the next child. So the farthest is its last child's last child, and so on, down to one
// with none made.
Node* farthest(const Shared& shared) {
    Node* n = shared.Root;
    while (n && !n->FirstChild)
        n = n->WalkChild;
    if (!n)
        return nullptr;
    n = n->LastChild;
    while (n->LastChild)
        n = n->LastChild;
    return n;
}

// With Mu held: that directory, if it lies beyond entry at of node in the walk's order; else null. The one
// test of whether room can be made for that entry, so that a worker's loop over the looks waiting for room
// and the look that makes it agree.
Node* farthestBeyond(const Shared& shared, const Node* node, std::size_t at) {
    Node* far = farthest(shared);
    return far && walksBefore(WalkPlace<Node>{node, at}, WalkPlace<Node>{far, wholeDirectory}) ? far : nullptr;
}

// With Mu held: takes child off its parent's list of children made ahead.
void unlinkChild(Node* parent, Node* child) {
    (child->PrevSibling ? child->PrevSibling->NextSibling : parent->FirstChild) = child->NextSibling;
    (child->NextSibling ? child->NextSibling->PrevSibling : parent->LastChild) = child->PrevSibling;
    child->NextSibling = child->PrevSibling = nullptr;
}

void drop(Shared& shared, Node* node, Letting& letting);

// With Mu held: makes room in a full window for the subdirectory at entry at of node, by dropping the farthest
// directory made ahead when it lies beyond it. The window then holds the directories the walk comes to next
// rather than those of whatever was listed first: with all of it beyond the walk's subtree, the walk would go
// through that subtree on its own. The parent of the one dropped looks at its entry again once there is room:
// it was its last child made ahead, so its look stands there again.
bool evictFarther(Shared& shared, const Node* node, std::size_t at, Letting& letting) {
    Node* far = farthestBeyond(shared, node, at);
    if (!far)
        return false;
    Node* parent = far->Parent;
    waitForRoom(shared, parent);  // the one step that may throw, before anything changes
    if (far->Listing != Step::Idle)  // it will be listed again
        ++shared.DroppedListed;
    unlinkChild(parent, far);
    lookFrom(shared, parent, far->Slot);
    drop(shared, far, letting);
    unref(far, letting);  // the window's
    return true;
}

// With Mu held: makes nodes for the directories the walk will enter in node, from where the last look stopped,
// as far as the window allows and the metadata is known, and queues their listings. A look that stops for want
// of room waits for it in the waiting heap; any other leaves it.
void lookThrough(Shared& shared, Node* node, Letting& letting) {
    if (node->Dead || node->Listing != Step::Done || node->Depth + 1 >= shared.Depth || shared.Stopping ||
        shared.Failed)
        return;
    // While it looks, the node is out of the waiting heap, since its place there moves with each entry; the
    // reference the heap held stays with the look until it ends.
    const bool waited = shared.Waiting.holds(node);
    if (waited)
        shared.Waiting.remove(node);
    try {
        const Listing& list = node->Dir.List;
        const std::size_t count = list.Entries.size();
        for (; node->LookedAt < count; ++node->LookedAt) {
            const std::size_t at = node->LookedAt;
            const std::size_t step = at / batchSize;
            if (step > 0 && step <= node->Batches.size() && node->Batches[step - 1] != Step::Done)
                break;  // taken up again when that step is done
            const ListedEntry& entry = list.Entries[at];
            if (!policyEnters(shared.Policy, list, entry))
                continue;
            if (shared.Window >= shared.Directories && !evictFarther(shared, node, at, letting)) {
                shared.Waiting.makeRoom();
                shared.Waiting.push(node);
                if (!waited)
                    ++node->Refs;
                return;
            }
            shared.Work.makeRoom();  // so that nothing below throws once the node is made
            Node* made = new Node(node, at, list.cName(entry));
            ++node->Refs;           // the child's
            made->InWindow = true;  // its own reference is the window's
            (node->LastChild ? node->LastChild->NextSibling : node->FirstChild) = made;
            made->PrevSibling = node->LastChild;
            node->LastChild = made;
            queueNext(shared, made, letting);
            ++shared.Window;
        }
    } catch (...) {
        if (waited)
            unref(node, letting);
        throw;
    }
    if (waited)
        unref(node, letting);
}

// With Mu held: a look that raises the failure rather than throwing.
void lookThroughOrFail(Shared& shared, Node* node, Letting& letting) {
    try {
        lookThrough(shared, node, letting);
    } catch (...) {
        markFailed(shared, letting);
    }
}

// With Mu held: the walk is done with node, or passed it; it and everything made below it are dead: their
// queued steps and waiting looks are dropped at once with the references they hold, their descriptors closed
// once no thread is inside a call on them. The references of the lists of children made ahead are let go;
// the caller lets go of its own on node. A dead node lives on, its listing with it, only while a thread is
// inside one of its steps or one of its children's listings.
void drop(Shared& shared, Node* node, Letting& letting) {
    Node* stack = node;
    node->NextSibling = nullptr;
    while (Node* n = stack) {
        stack = n->NextSibling;
        for (Node* child = n->FirstChild; child;) {
            Node* next = child->NextSibling;
            child->NextSibling = stack;
            stack = child;
            child = next;
        }
        n->FirstChild = n->LastChild = nullptr;
        n->NextSibling = n->PrevSibling = nullptr;
        n->Dead = true;
        unqueue(shared, n, letting);
        stopWaiting(shared, n, letting);
        if (n->InWindow) {
            n->InWindow = false;
            --shared.Window;
        }
        if (n->Charged) {
            n->Charged = false;
            shared.AheadBytes -= n->Bytes;
        }
        maybeClose(n, letting);
        if (n != node)
            unref(n, letting);  // its parent's list's; its own children still hold it until they are done
    }
    roomAgain(shared, letting);
}

// With Mu held: the node's next step, taken by the calling thread, which holds the node until the step ends.
// A listing is made inside the parent's descriptor, a metadata step inside the node's own: each stays open
// while a thread is inside a call on it.
std::size_t claimNext(Shared& shared, Node* node) {
    const std::size_t step = node->NextStep++;
    stepState(node, step) = Step::Claimed;
    ++node->Refs;
    if (step == 0) {
        if (node->Parent) {
            assert(node->Parent->Dir.Dir != noDir);
            ++node->Parent->Using;
        }
    } else {
        ++node->Using;
    }
    // Metadata steps are queued once the listing is done, and the node stays in the heap until its last.
    if (shared.Work.holds(node)) {
        --shared.Queued;
        if (step == 0 || node->NextStep > node->Batches.size()) {
            shared.Work.remove(node);
            --node->Refs;  // the heap's; the claim's holds it
        } else {
            shared.Work.moved(node);
        }
    }
    return step;
}

// A directory's whole path, from the root's and the names in the listings on the way, for a system that wants
// it with the name. Made only for a listing, so that the nodes of a deep tree hold none.
std::string pathOf(const Node* node) {
    std::vector<const Node*> up;
    for (; node->Parent; node = node->Parent)
        up.push_back(node);
    std::string path = node->Path;
    for (std::size_t i = up.size(); i-- > 0;) {
        const Listing& list = up[i]->Parent->Dir.List;
        joinPath(path, list.name(list.Entries[up[i]->Slot]));
    }
    return path;
}

// Without the lock: does a claimed step. False when it ran out of memory; a descriptor it opened is closed
// again then.
bool runStep(Shared& shared, Node* node, std::size_t step, const std::string* path) {
    Directory& dir = node->Dir;
    Listing& list = dir.List;
    try {
        if (step > 0) {
            const std::size_t begin = step * batchSize;
            fetchEntries(shared.System, shared.Policy, dir, begin, std::min(list.Entries.size(), begin + batchSize),
                         shared.RootDevice);
            return true;
        }
        const NativeDir parent = node->Parent ? node->Parent->Dir.Dir : noDir;
        const std::string made = !path && shared.System.PathsForChildren ? pathOf(node) : std::string();
        openAndList(shared.System, parent, node->Name, path ? *path : made, dir);
        if (dir.OpenFailed)
            return true;
        const std::size_t count = list.Entries.size();
        bool known = true;
        for (const ListedEntry& entry : list.Entries) {
            node->Subdirs += entry.IsDir ? 1 : 0;
            known = known && entry.State != MetaState::Unknown;
        }
        // Where the listing brings every entry's metadata (Windows), there is none to read.
        node->Batches.assign(known || count <= batchSize ? 0 : (count - 1) / batchSize, Step::Idle);
        // A directory the walk has passed, or a walk that has ended, wants none of it.
        if (!known && !node->Dead.load(std::memory_order_relaxed) && !shared.Stopping.load(std::memory_order_relaxed))
            fetchEntries(shared.System, shared.Policy, dir, 0, std::min(count, batchSize), shared.RootDevice);
        node->Bytes = list.Names.capacity() + list.Entries.capacity() * sizeof(ListedEntry) + node->Batches.size();
        return true;
    } catch (...) {
        if (step == 0) {
            if (dir.Dir != noDir)
                shared.System.CloseDirectory(dir.Dir);  // its reservation is given back with the step's end
            dir.Dir = noDir;
            dir.OpenFailed = true;
        }
        return false;
    }
}

// With Mu held: the one place where a step ends, whoever did it: the children are made, the metadata steps
// queued, whoever waits is woken, and the claim's reference let go.
void finishStep(Shared& shared, Node* node, std::size_t step, bool ran, Letting& letting) {
    shared.Ended.fetch_add(1, std::memory_order_release);
    if (step == 0) {
        if (node->Parent) {
            --node->Parent->Using;
            maybeClose(node->Parent, letting);
        }
        if (node->Dir.Dir == noDir)
            ++letting.Unopened;
    } else {
        --node->Using;
        --node->StepsLeft;
    }
    if (!ran) {
        stepState(node, step) = Step::Failed;
        markFailed(shared, letting);
    } else {
        stepState(node, step) = Step::Done;
        if (step == 0) {
            node->SubdirsLeft = node->Subdirs;
            node->StepsLeft = node->Batches.size();
            if (node->InWindow) {
                node->Charged = true;
                shared.AheadBytes += node->Bytes;
            }
            // Without workers, the walk's thread does every step as it reaches it.
            if (!node->Dead && shared.MaxWorkers > 0 && !shared.Stopping && !node->Batches.empty()) {
                try {
                    shared.Work.makeRoom();
                    queueNext(shared, node, letting);
                } catch (...) {
                    markFailed(shared, letting);
                }
            }
        }
        lookThroughOrFail(shared, node, letting);
    }
    maybeClose(node, letting);
    if (shared.WalkWaitsFor == node)
        letting.WakeWalk = true;
    unref(node, letting);
}

// With Mu held: whether nothing made below node is left to explore, nor anything the walk does in it.
bool settled(const Shared& shared, const Node* node) {
    if (node->Listing != Step::Done || node->FirstChild || node->WalkChild)
        return false;  // its listing is read only once done
    return node->Depth + 1 >= shared.Depth ||
           (node->LookedAt == node->Dir.List.Entries.size() && !shared.Waiting.holds(node));
}

// With Mu held: whether a worker may start the listing of a node made ahead now. Directories are listed in the
// walk's order, but in parallel, and what a listing under way makes may take the window's room from those
// listed after it: a directory listed and then dropped for a nearer one is listed again when the walk comes to
// it. While the window drops listed directories often (crowdedDrops, or a sixteenth of the window, more than
// the walk found listed ahead since), a listing waits until what comes first in its parent, the directory the
// walk is in there or else the first made ahead, is the listing itself or has nothing left to explore. So
// siblings after a deep subtree wait for the walk to come out of it, while siblings of a leaf are listed at
// once. Other windows, the common case, list in parallel.
bool mayList(const Shared& shared, const Node* node) {
    if (shared.DroppedListed < std::max<std::size_t>(crowdedDrops, shared.Directories / 16))
        return true;
    const Node* parent = node->Parent;
    const Node* first = parent->WalkChild ? parent->WalkChild : parent->FirstChild;
    return first == node || settled(shared, first);
}

enum class Next { Run, Sleep, End };

// With Mu held: what a worker does next. Room in the window goes first to the looks waiting for it, nearest
// first, or to those nearer than the farthest made ahead; then the step on top of the heap, unless it is a
// listing with no room for it.
Next nextJob(Shared& shared, Node*& node, std::size_t& step, Letting& letting) {
    if (shared.Stopping || shared.Failed)
        return Next::End;
    while (!shared.Waiting.empty()) {
        Node* waiting = shared.Waiting.top();
        if (shared.Window >= shared.Directories && !farthestBeyond(shared, waiting, waiting->LookedAt))
            break;
        lookThroughOrFail(shared, waiting, letting);
        if (shared.Failed)
            return Next::End;
        if (shared.Waiting.holds(waiting))
            break;  // no room for it: there is none for those farther either
    }
    if (shared.Work.empty()) {
        // Looks wait for room that the walk makes: it wakes the workers then.
        shared.HeldBack = shared.HeldBack || !shared.Waiting.empty();
        return Next::Sleep;
    }
    Node* top = shared.Work.top();
    if (top->NextStep == 0) {
        if (shared.AheadBytes >= shared.Bytes) {
            shared.HeldBack = true;
            return Next::Sleep;
        }
        if (!mayList(shared, top)) {
            shared.HeldInOrder = true;
            return Next::Sleep;
        }
        if (!reserveDescriptor(shared, false))
            return Next::Sleep;
    }
    node = top;
    step = claimNext(shared, top);
    return Next::Run;
}

void workerLoop(const std::shared_ptr<Shared>& owner) {
    Shared& shared = *owner;
    Letting letting(shared);
    std::unique_lock lock(shared.Mu);
    for (;;) {
        Node* node = nullptr;
        std::size_t step = 0;
        const Next next = nextJob(shared, node, step, letting);
        if (next == Next::End)
            break;
        if (next == Next::Sleep) {
            if (letting.any()) {
                lock.unlock();
                release(shared, letting);
                lock.lock();
                continue;
            }
            ++shared.Asleep;
            shared.Mu.wait(shared.WorkCv);
            --shared.Asleep;
            continue;
        }
        // One sleeper more for the work left: each woken worker wakes the next, so waking is shared out.
        wantHand(shared, letting);
        lock.unlock();
        release(shared, letting);
        const bool ran = runStep(shared, node, step, nullptr);
        lock.lock();
        finishStep(shared, node, step, ran, letting);
    }
    lock.unlock();
    release(shared, letting);
}

void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The walk's thread spins for a moment before it sleeps on the lock, which workers hold for well under a
// microsecond at a time: every microsecond it waits, the whole walk waits.
std::unique_lock<Mutex> walkLock(Mutex& mutex) {
    for (int i = 0; i < lockSpins; ++i) {
        if (mutex.try_lock())
            return std::unique_lock(mutex, std::adopt_lock);
        pause();
    }
    return std::unique_lock(mutex);
}

// With Mu held, on the walk's thread: does the node's next step here, nobody having started it. path names the
// directory for step 0.
void runHere(Shared& shared, std::unique_lock<Mutex>& lock, Node* node, const std::string& path, Letting& letting) {
    if (node->NextStep == 0)
        reserveDescriptor(shared, true);
    const std::size_t step = claimNext(shared, node);
    lock.unlock();
    release(shared, letting);
    const bool ran = runStep(shared, node, step, &path);
    lock.lock();
    finishStep(shared, node, step, ran, letting);
    walkWentOn(shared, letting);
}

// How long the walk's thread waited for workers' steps: waits that outlast the whole watch, whether they end
// asleep or, where the watch's yields hand the core to other threads for long, awake, tell steps that wait for
// the disk, and then more workers may run.
struct WaitClock {
    int Watches = 0;
    std::chrono::steady_clock::time_point Since;
    bool Counted = false;

    void longWait(Shared& shared) {
        if (Counted)
            return;
        Counted = true;
        if (++shared.LongWaits == diskWaits)
            shared.MaxWorkers = std::max(shared.MaxWorkers, shared.DiskWorkers);
    }
    void ended(Shared& shared) {
        if (Watches > 0 && std::chrono::steady_clock::now() - Since > watchFor * watchRounds)
            longWait(shared);
    }
};

// With Mu held, on the walk's thread: waits for the worker inside the step. Most steps take a few
// microseconds: the walk's thread watches the steps end for a moment, yielding its core (the worker it waits
// for may be waiting for it), before it falls asleep, since being woken costs more than that. False when the
// stop was requested while it slept.
bool waitForWorker(Shared& shared, std::unique_lock<Mutex>& lock, Node* node, Step& state, WaitClock& clock) {
    if (clock.Watches++ < watchRounds) {
        const std::uint64_t seen = shared.Ended.load(std::memory_order_relaxed);
        lock.unlock();
        const auto now = std::chrono::steady_clock::now();
        if (clock.Watches == 1)
            clock.Since = now;
        const auto until = now + watchFor;
        while (shared.Ended.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        lock.lock();
        return true;
    }
    clock.longWait(shared);
    shared.WalkWaitsFor = node;
    shared.WalkCv.wait(lock, shared.Stop, [&] { return state != Step::Claimed || shared.Failed; });
    shared.WalkWaitsFor = nullptr;
    return state != Step::Claimed || shared.Failed;
}

enum class Need { Ready, Stopped, NoMemory };

// With Mu held, on the walk's thread: makes sure a step is done, doing it here if nobody has started it, or
// waiting for the worker inside it. Steps are taken in order, and the walk needs them in order: one nobody has
// started is the node's next.
Need need(Shared& shared, std::unique_lock<Mutex>& lock, Node* node, std::size_t step, const std::string& path,
          Letting& letting) {
    WaitClock clock;
    for (;;) {
        if (shared.Failed)
            return Need::NoMemory;
        Step& state = stepState(node, step);
        switch (state) {
        case Step::Done:
            clock.ended(shared);
            return Need::Ready;
        case Step::Failed:
            return Need::NoMemory;
        case Step::Idle:
            assert(node->NextStep == step);
            runHere(shared, lock, node, path, letting);
            break;
        case Step::Claimed:
            if (!waitForWorker(shared, lock, node, state, clock))
                return Need::Stopped;
            break;
        }
    }
}

}  // namespace

std::unique_ptr<ReadAhead> ReadAhead::start(const ReadAheadSettings& settings, const WalkSystem& system,
                                            std::uint64_t rootDevice) {
    auto shared = std::make_shared<Shared>();
    shared->System = system;
    shared->Policy = settings.Policy;
    shared->RootDevice = rootDevice;
    shared->Directories = std::max<std::size_t>(settings.Directories, 1);
    shared->Bytes = std::max<std::size_t>(settings.Bytes, 1);
    shared->Descriptors = std::max<std::size_t>(settings.Descriptors, 1);
    shared->Depth = settings.Depth > 0 ? settings.Depth : SIZE_MAX;
    shared->Stop = settings.Stop;
    shared->MaxWorkers = settings.Workers;
    shared->DiskWorkers = std::max(settings.Workers, settings.DiskWorkers);
    return std::unique_ptr<ReadAhead>(new ReadAhead(std::move(shared)));
}

ReadAhead::ReadAhead(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

ReadAhead::~ReadAhead() {
    Shared& shared = *shared_;
    Letting letting(shared);
    {
        std::lock_guard lock(shared.Mu);
        shared.Stopping = true;
        shared.Work.clear([&](Node* node) { unref(node, letting); });
        shared.Queued = 0;
        shared.Waiting.clear([&](Node* node) { unref(node, letting); });
        letting.WakeAll = true;
    }
    release(shared, letting);
}

Directory& ReadAhead::directory(Node* node) { return node->Dir; }

ReadAhead::Node* ReadAhead::enterRoot(const char* name, const std::string& path) {
    Shared& shared = *shared_;
    auto made = std::make_unique<Node>(nullptr, 0, name);
    made->Path = path;
    Node* node = made.release();
    Letting letting(shared);
    auto lock = walkLock(shared.Mu);
    const Need got = need(shared, lock, node, 0, path, letting);
    if (got != Need::Ready) {
        drop(shared, node, letting);
        unref(node, letting);
    } else {
        shared.Root = node;
    }
    lock.unlock();
    release(shared, letting);
    if (got == Need::NoMemory)
        throw std::bad_alloc();
    return got == Need::Ready ? node : nullptr;
}

ReadAhead::Node* ReadAhead::enter(Node* parent, std::size_t slot, const std::string& path) {
    Shared& shared = *shared_;
    Letting letting(shared);
    auto lock = walkLock(shared.Mu);
    if (shared.Failed) {
        lock.unlock();
        throw std::bad_alloc();
    }
    // Each subdirectory is entered or passed once, in the order of slots: those before slot were passed, and
    // their nodes with them.
    assert(slot >= parent->LastResolved && parent->SubdirsLeft > 0);
    assert(!parent->FirstChild || parent->FirstChild->Slot >= slot);
    parent->LastResolved = slot + 1;
    const bool madeAhead = parent->FirstChild && parent->FirstChild->Slot == slot;
    // The walk's own directories look on at once when their look stopped for room, rather than when a worker
    // next comes to them: what is made there is what the walk needs first.
    if (shared.Waiting.holds(parent) && !madeAhead)
        lookThroughOrFail(shared, parent, letting);
    Node* node;
    if (parent->FirstChild && parent->FirstChild->Slot == slot) {
        node = parent->FirstChild;
        unlinkChild(parent, node);  // the window's reference becomes the walk's
        if (node->Listing == Step::Done && shared.DroppedListed > 0)
            --shared.DroppedListed;  // the window did its work
        node->InWindow = false;
        --shared.Window;
        if (node->Charged) {
            node->Charged = false;
            shared.AheadBytes -= node->Bytes;
        }
        roomAgain(shared, letting);
        walkWentOn(shared, letting);
    } else {
        const Listing& list = parent->Dir.List;
        try {
            node = new Node(parent, slot, list.cName(list.Entries[slot]));
        } catch (...) {
            lock.unlock();
            release(shared, letting);  // what the look above let go of
            throw;
        }
        ++parent->Refs;
        if (parent->LookedAt <= slot)
            lookFrom(shared, parent, slot + 1);
    }
    parent->WalkChild = node;
    const Need got = need(shared, lock, node, 0, path, letting);
    if (got != Need::Ready) {
        parent->WalkChild = nullptr;
        drop(shared, node, letting);
        unref(node, letting);
    } else {
        if (shared.Waiting.holds(node))
            lookThroughOrFail(shared, node, letting);
        if (listedWhole(node->Dir)) {
            // The visitor has nothing more to ask of the entry: entered, in the same hold of the lock.
            --parent->SubdirsLeft;
            maybeClose(parent, letting);
        }
    }
    lock.unlock();
    release(shared, letting);
    if (got == Need::NoMemory)
        throw std::bad_alloc();
    return got == Need::Ready ? node : nullptr;
}

void ReadAhead::entered(Node* parent) {
    Shared& shared = *shared_;
    Letting letting(shared);
    {
        auto lock = walkLock(shared.Mu);
        assert(parent->SubdirsLeft > 0);
        --parent->SubdirsLeft;
        maybeClose(parent, letting);
    }
    release(shared, letting);
}

bool ReadAhead::reach(Node* node, std::size_t slot) {
    // Only the first entry of each batch needs a look: the walk comes to the entries in order.
    const std::size_t step = slot / batchSize;
    if (slot % batchSize != 0 || step == 0 || step > node->Batches.size())
        return true;
    Shared& shared = *shared_;
    Letting letting(shared);
    auto lock = walkLock(shared.Mu);
    const Need got = need(shared, lock, node, step, std::string(), letting);
    lock.unlock();
    release(shared, letting);
    if (got == Need::NoMemory)
        throw std::bad_alloc();
    return got == Need::Ready;
}

void ReadAhead::pass(Node* node, std::size_t slot) {
    Shared& shared = *shared_;
    Letting letting(shared);
    {
        auto lock = walkLock(shared.Mu);
        assert(slot >= node->LastResolved && node->SubdirsLeft > 0);
        node->LastResolved = slot + 1;
        if (node->FirstChild && node->FirstChild->Slot == slot) {
            Node* child = node->FirstChild;
            unlinkChild(node, child);
            drop(shared, child, letting);
            unref(child, letting);
        }
        if (node->LookedAt <= slot)
            lookFrom(shared, node, slot + 1);
        --node->SubdirsLeft;
        maybeClose(node, letting);
        roomAgain(shared, letting);
        walkWentOn(shared, letting);
    }
    release(shared, letting);
}

void ReadAhead::leave(Node* node) noexcept {
    Shared& shared = *shared_;
    Letting letting(shared);
    {
        auto lock = walkLock(shared.Mu);
        if (!node->Parent)
            shared.Root = nullptr;
        else if (node->Parent->WalkChild == node)
            node->Parent->WalkChild = nullptr;
        drop(shared, node, letting);
        unref(node, letting);
        walkWentOn(shared, letting);
    }
    release(shared, letting);
}
