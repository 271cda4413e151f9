// The read-ahead; walk_ahead.hpp has the map of its design.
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

// Entries per metadata step: enough to spread a large directory over the workers, few enough queue operations
// next to the system calls. Most directories hold fewer and need no step beyond their listing.
constexpr std::size_t batchSize = 32;

// Workers held back for want of room are woken once the walk has given back a quarter of the window, so that
// they are woken once for a burst of work rather than once for each directory the walk enters: each wake
// costs the walk's thread a system call. Woken only once the window was empty, they took 1.03 of the time on
// the bench tree and 1.02 on the fan-out tree, warm (paired rounds); the trees of the bench seldom fill it.
constexpr std::size_t refillShare = 4;

// Work queued for each hand, past which another is wanted. Once a process has a second thread, the kernel
// takes a slower path for every call on a descriptor, the walk's own included: a walk that has little to
// share is better off alone. The 3,000-level chain, whose root also holds lost+found, started a worker for
// its two first listings with one step a hand, and took 1.10-1.39 of the sequential walk's time; with four,
// 1.02. On the bench tree four took 0.95 of the time of one, on the fan-out tree 1.02 (paired rounds).
constexpr std::size_t stepsPerHand = 4;

// The walk's thread waiting this many times for a step a worker is inside beyond its whole watch of it tells
// steps that wait for the disk: a step taken from memory is over within the watch. From then on DiskWorkers
// may run, since each worker mostly waits for a read and more keep more reads in flight. Warm, the walk fell
// asleep 3 to 28 times in a scan of the 2,000,000-file tree on fifteen cores; cold, 250 to 350 times on the
// bench tree. The wait is timed, not only counted when the walk falls asleep: where its yields hand the core
// to busy threads for a whole time slice, the step it waits for often ends while it yields.
constexpr std::size_t diskWaits = 64;

enum class Step : std::uint8_t { Idle, Claimed, Done, Failed };

}  // namespace

struct ReadAhead::Node {
    Node(Node* parent, std::size_t slot, const char* name)
        : Parent(parent), Slot(static_cast<std::uint32_t>(slot)), Depth(parent ? parent->Depth + 1 : 0), Name(name) {}
    ~Node() { assert(Dir.Dir == noDir); }

    Node* const Parent;  // held: a child is opened inside its parent's descriptor, by a name in its listing
    const std::uint32_t Slot;
    const std::uint32_t Depth;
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
    std::size_t LookedAt = 0;     // entries before it have been looked at for children to make
    std::size_t LastResolved = 0; // one past the last subdirectory entered or passed
    Node* FirstChild = nullptr;   // made ahead and not yet taken by the walk, in the order of slots
    Node* LastChild = nullptr;
    Node* NextSibling = nullptr;  // also the link of a subtree being dropped
    Node* PrevSibling = nullptr;  // in the parent's list of children made ahead
    Node* WalkChild = nullptr;    // the walk is in this directory, and in this one below it
    Node* NextFreed = nullptr;
    bool InWindow = false;  // made ahead, and not yet entered or passed
    bool Charged = false;   // its listing counts in the window's bytes
    // Passed or left by the walk: nothing more is done for it. Written under the lock; read without it by the
    // thread inside its listing, which then reads no metadata.
    std::atomic<bool> Dead{false};
    bool Waiting = false;   // in the heap of directories waiting for room in the window
};

struct ReadAhead::Shared : std::enable_shared_from_this<ReadAhead::Shared> {
    // A step; in the heap of directories waiting for room, a directory and the entry its look stopped at.
    struct Job {
        Node* Target = nullptr;
        std::size_t Step = 0;
    };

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

    std::mutex Mu;
    std::condition_variable WorkCv;      // workers wait here for a job
    std::condition_variable_any WalkCv;  // the walk waits here for a step a worker is inside

    // Guarded by Mu.
    std::vector<Job> Work;     // heap: the step the walk needs first on top; each job holds its node
    std::vector<Job> Waiting;  // heap of directories with children to make once there is room
    std::size_t Window = 0;        // nodes made ahead and not yet entered or passed
    std::size_t AheadBytes = 0;    // what the listings of those hold
    std::size_t Workers = 0;       // workers started, or about to be
    std::size_t Asleep = 0;        // workers waiting on WorkCv
    bool HeldBack = false;         // a worker sleeps because the next listing waits for room in the window
    std::atomic<bool> Stopping{false};  // the walk has ended; written under the lock
    bool Failed = false;           // out of memory somewhere: the walk ends cut short
    const Node* WalkWaitsFor = nullptr;
    std::size_t LongWaits = 0;  // waits of the walk's thread for a worker's step that outlasted its watch
    Node* Root = nullptr;  // where the walk's way starts, once listed: the way goes on by WalkChild

    // Descriptors of nodes open, or reserved for an opening under way. Added to under Mu; taken from once a
    // descriptor is closed, without it.
    std::atomic<std::size_t> Open{0};
    std::atomic<bool> WantDescriptors{false};  // a worker sleeps until one is closed
    std::atomic<std::uint64_t> Ended{0};       // steps ended, for the walk's thread to watch while it waits
};

namespace {

using Node = ReadAhead::Node;
using Shared = ReadAhead::Shared;
using Job = Shared::Job;

// What one hold of the lock let go of and who is to be woken: done once it is released.
struct Letting {
    static constexpr std::size_t kept = 16;
    NativeDir Fds[kept];
    std::size_t Count = 0;
    Node* Freed = nullptr;
    bool WakeWalk = false;
    bool WakeOne = false;
    bool StartOne = false;
    bool WakeAll = false;
};

Step& stepState(Node* node, std::size_t step) { return step == 0 ? node->Listing : node->Batches[step - 1]; }

// The place of a job in the walk's order: a listing where the walk enters the directory, a metadata step where
// it reaches the first entry of its batch, a directory waiting for room where it reaches the entry it stopped at.
WalkPlace<Node> placeOf(const Job& job) {
    return {job.Target, job.Step == 0 ? wholeDirectory : job.Step * batchSize};
}
bool later(const Job& a, const Job& b) { return walksBefore(placeOf(b), placeOf(a)); }
bool laterWaiting(const Job& a, const Job& b) {
    return walksBefore(WalkPlace<Node>{b.Target, b.Step}, WalkPlace<Node>{a.Target, a.Step});
}

void closeNow(Shared& shared, NativeDir fd) {
    shared.System.CloseDirectory(fd);
    shared.Open.fetch_sub(1, std::memory_order_seq_cst);
}

// With Mu held: a descriptor was given back; a worker waiting for one is woken once the lock is released.
void gaveBack(Shared& shared, Letting& letting) {
    if (shared.WantDescriptors.load(std::memory_order_seq_cst)) {
        shared.WantDescriptors.store(false, std::memory_order_relaxed);
        letting.WakeAll = true;
    }
}

// With Mu held: the descriptor is to be closed; it is, once the lock is released.
void closeLater(Shared& shared, Letting& letting, NativeDir fd) {
    if (letting.Count < Letting::kept) {
        letting.Fds[letting.Count++] = fd;
    } else {
        closeNow(shared, fd);  // a rare burst: closed under the lock rather than kept in memory
        gaveBack(shared, letting);
    }
}

// Room in a vector for extra more elements, grown geometrically, so that pushes after it cannot throw.
template <typename T>
void roomFor(std::vector<T>& v, std::size_t extra) {
    if (v.capacity() - v.size() < extra)
        v.reserve(std::max(2 * v.capacity(), v.size() + extra));
}

// With Mu held: closes the node's descriptor once nothing needs it.
void maybeClose(Shared& shared, Node* node, Letting& letting) {
    if (node->Listing != Step::Done || node->Dir.Dir == noDir || node->Using > 0)
        return;
    if (node->Dead || node->SubdirsLeft + node->StepsLeft == 0) {
        closeLater(shared, letting, node->Dir.Dir);
        node->Dir.Dir = noDir;
    }
}

// With Mu held: lets go of one reference; a node nothing refers to lets go of its parent.
void unref(Node* node, Letting& letting) {
    while (node && --node->Refs == 0) {
        assert(node->Dead && node->Dir.Dir == noDir);
        node->NextFreed = letting.Freed;
        letting.Freed = node;
        node = node->Parent;
    }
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

// Once Mu is released: closes, frees and wakes what the lock's hold let go of.
void release(Shared& shared, Letting& letting) {
    for (std::size_t i = 0; i < letting.Count; ++i)
        closeNow(shared, letting.Fds[i]);
    if (letting.Count > 0 && shared.WantDescriptors.load(std::memory_order_seq_cst)) {
        {
            std::lock_guard lock(shared.Mu);
            shared.WantDescriptors.store(false, std::memory_order_relaxed);
        }
        shared.WorkCv.notify_all();
    }
    letting.Count = 0;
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
    if (!shared.HeldBack || shared.Window > shared.Directories - shared.Directories / refillShare ||
        shared.AheadBytes > shared.Bytes - shared.Bytes / refillShare)
        return;
    shared.HeldBack = false;
    letting.WakeAll = true;
}

// With Mu held: one more hand for the work queued, once the lock is released: a sleeping worker woken, or else
// a new one started while the pool is not full. The walk's thread takes the step it needs next itself when
// nobody has, so a hand is wanted only for work beyond what the workers awake, and the walk's thread, will
// take at stepsPerHand steps each: a chain of directories, where each listing is the walk's next need, is
// walked on the walk's thread alone, and a small tree starts no worker. Each worker that takes a job asks the same, so that waking and
// starting are shared out rather than left to the walk's thread. Started, a worker stays until the walk ends.
void wantHand(Shared& shared, Letting& letting) {
    if (shared.Work.size() <= (shared.Workers - shared.Asleep + 1) * stepsPerHand || shared.Stopping || shared.Failed)
        return;
    if (shared.Asleep > 0) {
        letting.WakeOne = true;
    } else if (shared.Workers < shared.MaxWorkers && !letting.StartOne) {
        ++shared.Workers;  // counted before it runs
        letting.StartOne = true;
    }
}

void pushWork(Shared& shared, Node* node, std::size_t step, Letting& letting) {
    shared.Work.push_back({node, step});
    std::push_heap(shared.Work.begin(), shared.Work.end(), later);
    ++node->Refs;
    wantHand(shared, letting);
}

// With Mu held: the directory made ahead that the walk comes to last. Past the directories the walk is in,
// everything made ahead below the highest of them that has any comes after all that is below them; within it,
// the last child made comes after the others and their subtrees, down to one with none made.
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
// test of whether room can be made for that entry, so that a worker's loop over the directories waiting for
// room and the look that makes it agree.
Node* farthestBeyond(const Shared& shared, const Node* node, std::size_t at) {
    Node* far = farthest(shared);
    return far && walksBefore(WalkPlace<Node>{node, at}, WalkPlace<Node>{far, wholeDirectory}) ? far : nullptr;
}

void drop(Shared& shared, Node* node, Letting& letting);

// With Mu held: makes room in a full window for the subdirectory at entry at of node, by dropping the farthest
// directory made ahead when it lies beyond it. The window then holds the directories the walk comes to next
// rather than those of whatever was listed first: with all of it beyond the walk's subtree, the walk would go
// through that subtree on its own. The parent of the one dropped looks at its entry again once there is room.
bool evictFarther(Shared& shared, const Node* node, std::size_t at, Letting& letting) {
    Node* far = farthestBeyond(shared, node, at);
    if (!far)
        return false;
    roomFor(shared.Waiting, 1);
    Node* parent = far->Parent;
    parent->LastChild = far->PrevSibling;
    (parent->LastChild ? parent->LastChild->NextSibling : parent->FirstChild) = nullptr;
    far->PrevSibling = nullptr;
    parent->LookedAt = far->Slot;
    if (!parent->Waiting) {
        shared.Waiting.push_back({parent, far->Slot});
        std::push_heap(shared.Waiting.begin(), shared.Waiting.end(), laterWaiting);
        ++parent->Refs;
        parent->Waiting = true;
    }
    drop(shared, far, letting);
    unref(far, letting);  // the window's
    return true;
}

// With Mu held: makes nodes for the directories the walk will enter in node, from where the last look stopped,
// as far as the window allows and the metadata is known, and queues their listings. A node that stops for want
// of room waits for it in the second heap.
void lookThrough(Shared& shared, Node* node, Letting& letting) {
    if (node->Dead || node->Listing != Step::Done || node->Depth + 1 >= shared.Depth || shared.Stopping ||
        shared.Failed)
        return;
    const Listing& list = node->Dir.List;
    const std::size_t count = list.Entries.size();
    while (node->LookedAt < count) {
        const std::size_t at = node->LookedAt;
        const std::size_t step = at / batchSize;
        if (step > 0 && step <= node->Batches.size() && node->Batches[step - 1] != Step::Done)
            return;  // taken up again when that step is done
        const ListedEntry& entry = list.Entries[at];
        if (!policyEnters(shared.Policy, list, entry)) {
            ++node->LookedAt;
            continue;
        }
        if (shared.Window >= shared.Directories && !evictFarther(shared, node, at, letting)) {
            if (!node->Waiting) {
                shared.Waiting.push_back({node, at});
                std::push_heap(shared.Waiting.begin(), shared.Waiting.end(), laterWaiting);
                ++node->Refs;
                node->Waiting = true;
            }
            return;
        }
        roomFor(shared.Work, 1);  // so that nothing below throws once the node is made
        Node* made = new Node(node, at, list.cName(entry));
        ++node->Refs;                                  // the child's
        made->InWindow = true;                         // its own reference is the window's
        (node->LastChild ? node->LastChild->NextSibling : node->FirstChild) = made;
        made->PrevSibling = node->LastChild;
        node->LastChild = made;
        pushWork(shared, made, 0, letting);
        ++shared.Window;
        ++node->LookedAt;
    }
}

// With Mu held: takes the first of parent's children made ahead off its list.
Node* takeFirstChild(Node* parent) {
    Node* child = parent->FirstChild;
    parent->FirstChild = child->NextSibling;
    if (parent->FirstChild)
        parent->FirstChild->PrevSibling = nullptr;
    else
        parent->LastChild = nullptr;
    child->NextSibling = nullptr;
    return child;
}

// With Mu held: the walk is done with node, or passed it; it and everything made below it are dead, their
// descriptors closed once no thread is inside a call on them. The references of the lists of children made
// ahead are let go; the caller lets go of its own on node.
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
        n->NextSibling = nullptr;
        n->Dead = true;
        if (n->InWindow) {
            n->InWindow = false;
            --shared.Window;
        }
        if (n->Charged) {
            n->Charged = false;
            shared.AheadBytes -= n->Bytes;
        }
        maybeClose(shared, n, letting);
        if (n != node)
            unref(n, letting);  // its parent's list's; its own children still hold it until they are done
    }
    roomAgain(shared, letting);
}

// With Mu held: the step is taken by the calling thread. A listing is made inside the parent's descriptor, a
// metadata step inside the node's own: each stays open while a thread is inside a call on it.
void claim(Node* node, std::size_t step) {
    stepState(node, step) = Step::Claimed;
    if (step == 0) {
        if (node->Parent) {
            assert(node->Parent->Dir.Dir != noDir);
            ++node->Parent->Using;
        }
    } else {
        ++node->Using;
    }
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

// With Mu held: the one place where a step ends, whoever did it. A job's reference is let go when the step
// came from the heap (byJob); the walk's own steps hold the walk's.
void finishStep(Shared& shared, Node* node, std::size_t step, bool ran, bool byJob, Letting& letting) {
    shared.Ended.fetch_add(1, std::memory_order_release);
    if (step == 0) {
        if (node->Parent) {
            --node->Parent->Using;
            maybeClose(shared, node->Parent, letting);
        }
        if (node->Dir.OpenFailed) {
            shared.Open.fetch_sub(1, std::memory_order_seq_cst);  // the reservation, never used
            gaveBack(shared, letting);
        }
    } else {
        --node->Using;
        --node->StepsLeft;
    }
    if (!ran) {
        stepState(node, step) = Step::Failed;
        shared.Failed = true;
        letting.WakeWalk = letting.WakeAll = true;
    } else {
        stepState(node, step) = Step::Done;
        if (step == 0) {
            node->SubdirsLeft = node->Subdirs;
            node->StepsLeft = node->Batches.size();
            if (node->InWindow) {
                node->Charged = true;
                shared.AheadBytes += node->Bytes;
            }
            if (!node->Dead && shared.MaxWorkers > 0 && !shared.Stopping && !node->Batches.empty()) {
                try {
                    roomFor(shared.Work, node->Batches.size());
                } catch (...) {
                    shared.Failed = true;
                    letting.WakeWalk = letting.WakeAll = true;
                }
                if (!shared.Failed)
                    for (std::size_t s = 1; s <= node->Batches.size(); ++s)
                        pushWork(shared, node, s, letting);
            }
        }
        try {
            lookThrough(shared, node, letting);
        } catch (...) {
            shared.Failed = true;
            letting.WakeWalk = letting.WakeAll = true;
        }
    }
    maybeClose(shared, node, letting);
    if (shared.WalkWaitsFor == node)
        letting.WakeWalk = true;
    if (byJob)
        unref(node, letting);
}

enum class Next { Run, Sleep, End };

// With Mu held: what a worker does next. Room in the window goes first to the directories waiting for it,
// nearest first, or to those nearer than the farthest made ahead; then the step on top of the heap, unless it
// is a listing with no room for it.
Next nextJob(Shared& shared, Job& job, Letting& letting) {
    if (shared.Stopping || shared.Failed)
        return Next::End;
    try {
        while (!shared.Waiting.empty() &&
               (shared.Window < shared.Directories ||
                farthestBeyond(shared, shared.Waiting.front().Target, shared.Waiting.front().Step))) {
            std::pop_heap(shared.Waiting.begin(), shared.Waiting.end(), laterWaiting);
            Node* node = shared.Waiting.back().Target;
            shared.Waiting.pop_back();
            node->Waiting = false;
            try {
                lookThrough(shared, node, letting);
            } catch (...) {
                unref(node, letting);  // the heap's, which it no longer holds
                throw;
            }
            const bool stoppedAgain = node->Waiting;
            unref(node, letting);
            if (stoppedAgain)
                break;  // no room for it: there is none for those farther either
        }
    } catch (...) {
        shared.Failed = true;
        letting.WakeWalk = letting.WakeAll = true;
        return Next::End;
    }
    while (!shared.Work.empty()) {
        const Job top = shared.Work.front();
        if (top.Target->Dead || stepState(top.Target, top.Step) != Step::Idle) {
            std::pop_heap(shared.Work.begin(), shared.Work.end(), later);
            shared.Work.pop_back();
            unref(top.Target, letting);
            continue;
        }
        if (top.Step == 0) {
            if (shared.AheadBytes >= shared.Bytes) {
                shared.HeldBack = true;
                return Next::Sleep;
            }
            if (shared.Open.load(std::memory_order_seq_cst) >= shared.Descriptors) {
                // Told before the count is read again: a descriptor closed in between wakes this worker.
                shared.WantDescriptors.store(true, std::memory_order_seq_cst);
                if (shared.Open.load(std::memory_order_seq_cst) >= shared.Descriptors)
                    return Next::Sleep;
            }
            shared.Open.fetch_add(1, std::memory_order_seq_cst);
        }
        std::pop_heap(shared.Work.begin(), shared.Work.end(), later);
        shared.Work.pop_back();
        claim(top.Target, top.Step);
        job = top;
        return Next::Run;
    }
    // Directories wait for room that the walk makes: it wakes the workers then.
    shared.HeldBack = shared.HeldBack || !shared.Waiting.empty();
    return Next::Sleep;
}

void workerLoop(const std::shared_ptr<Shared>& owner) {
    Shared& shared = *owner;
    Letting letting;
    std::unique_lock lock(shared.Mu);
    for (;;) {
        Job job;
        const Next next = nextJob(shared, job, letting);
        if (next == Next::End)
            break;
        if (next == Next::Sleep) {
            if (letting.Count > 0 || letting.Freed || letting.WakeWalk || letting.WakeOne || letting.WakeAll ||
                letting.StartOne) {
                lock.unlock();
                release(shared, letting);
                lock.lock();
                continue;
            }
            ++shared.Asleep;
            shared.WorkCv.wait(lock);
            --shared.Asleep;
            continue;
        }
        // One sleeper more for the work left: each woken worker wakes the next, so waking is shared out.
        wantHand(shared, letting);
        lock.unlock();
        release(shared, letting);
        const bool ran = runStep(shared, job.Target, job.Step, nullptr);
        lock.lock();
        finishStep(shared, job.Target, job.Step, ran, true, letting);
    }
    lock.unlock();
    release(shared, letting);
}

void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How long the walk's thread watches for the end of a step a worker is inside before it sleeps, at most this
// many times in one wait. Asleep at once instead, a warm scan of the bench tree on fifteen cores took 1.16
// of the baseline's time where watching takes 0.97 (paired rounds through the program). It watches yielding
// its core, not spinning on it: where workers outnumber cores, the one it waits for may be waiting for that
// core. Spinning, cold scans on two cores took 1.10 (bench tree) and 1.06 (fan-out tree) of 475639c's time
// and 9-10 % more processor time; yielding, 1.00 and 0.99, and warm 0.96-1.00 of the spin's time.
constexpr auto watchFor = std::chrono::microseconds(50);
constexpr int watchRounds = 4;

// The walk's thread spins for a moment before it sleeps on the lock, which workers hold for well under a
// microsecond at a time: every microsecond it waits, the whole walk waits. Without the spin, a warm scan took
// 1.85 times as long on the bench tree and 1.69 on the fan-out tree on fifteen cores, 0.99 on two (paired
// rounds through the program).
std::unique_lock<std::mutex> walkLock(std::mutex& mutex) {
    for (int i = 0; i < 1000; ++i) {
        if (mutex.try_lock())
            return std::unique_lock(mutex, std::adopt_lock);
        pause();
    }
    return std::unique_lock(mutex);
}

enum class Need { Ready, Stopped, NoMemory };

// With Mu held, on the walk's thread: makes sure a step is done, doing it here if nobody has started it, or
// waiting for the worker inside it. path names the directory for step 0.
Need need(Shared& shared, std::unique_lock<std::mutex>& lock, Node* node, std::size_t step, const std::string& path,
          Letting& letting) {
    int watches = 0;
    std::chrono::steady_clock::time_point watchedSince;
    bool counted = false;
    // A wait for a worker that outlasts the whole watch is one for the disk, whether it ends asleep or, where
    // the yields of the watch hand the core to other threads for long, awake.
    const auto longWait = [&] {
        if (counted)
            return;
        counted = true;
        if (++shared.LongWaits == diskWaits)
            shared.MaxWorkers = std::max(shared.MaxWorkers, shared.DiskWorkers);
    };
    for (;;) {
        if (shared.Failed)
            return Need::NoMemory;
        Step& state = stepState(node, step);
        if (state == Step::Done) {
            if (watches > 0 && std::chrono::steady_clock::now() - watchedSince > watchFor * watchRounds)
                longWait();
            return Need::Ready;
        }
        if (state == Step::Failed)
            return Need::NoMemory;
        if (state == Step::Idle) {
            claim(node, step);
            if (step == 0)
                shared.Open.fetch_add(1, std::memory_order_seq_cst);  // the walk's levels may pass the share
            // Its job, queued, is most often on top of the heap, the walk's next need: taken off, so that it
            // wakes no worker for nothing.
            if (!shared.Work.empty() && shared.Work.front().Target == node && shared.Work.front().Step == step) {
                std::pop_heap(shared.Work.begin(), shared.Work.end(), later);
                shared.Work.pop_back();
                unref(node, letting);  // the walk still holds it
            }
            lock.unlock();
            release(shared, letting);
            const bool ran = runStep(shared, node, step, &path);
            lock.lock();
            finishStep(shared, node, step, ran, false, letting);
            continue;
        }
        // A worker is inside it. Most steps take a few microseconds: the walk's thread watches the steps end for
        // a moment before it falls asleep, since being woken costs more than that.
        if (watches++ < watchRounds) {
            const std::uint64_t seen = shared.Ended.load(std::memory_order_relaxed);
            lock.unlock();
            const auto now = std::chrono::steady_clock::now();
            if (watches == 1)
                watchedSince = now;
            const auto until = now + watchFor;
            while (shared.Ended.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            lock.lock();
            continue;
        }
        longWait();
        shared.WalkWaitsFor = node;
        shared.WalkCv.wait(lock, shared.Stop, [&] { return state != Step::Claimed || shared.Failed; });
        shared.WalkWaitsFor = nullptr;
        if (state == Step::Claimed && !shared.Failed)
            return Need::Stopped;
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
    Letting letting;
    {
        std::lock_guard lock(shared.Mu);
        shared.Stopping = true;
        for (const Job& job : shared.Work)
            unref(job.Target, letting);
        for (const Job& job : shared.Waiting)
            unref(job.Target, letting);
        shared.Work.clear();
        shared.Waiting.clear();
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
    Letting letting;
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
    Letting letting;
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
    // The walk's own directories look on at once when their look stopped for room, rather than when a worker
    // next comes to them: what is made there is what the walk needs first.
    const auto lookOn = [&](Node* dir) {
        try {
            lookThrough(shared, dir, letting);
        } catch (...) {
            shared.Failed = true;
            letting.WakeWalk = letting.WakeAll = true;
        }
    };
    if (parent->Waiting && !(parent->FirstChild && parent->FirstChild->Slot == slot))
        lookOn(parent);
    Node* node;
    if (parent->FirstChild && parent->FirstChild->Slot == slot) {
        node = takeFirstChild(parent);  // the window's reference becomes the walk's
        node->InWindow = false;
        --shared.Window;
        if (node->Charged) {
            node->Charged = false;
            shared.AheadBytes -= node->Bytes;
        }
        roomAgain(shared, letting);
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
        parent->LookedAt = std::max(parent->LookedAt, slot + 1);
    }
    parent->WalkChild = node;
    const Need got = need(shared, lock, node, 0, path, letting);
    if (got != Need::Ready) {
        parent->WalkChild = nullptr;
        drop(shared, node, letting);
        unref(node, letting);
    } else {
        if (node->Waiting)
            lookOn(node);
        if (listedWhole(node->Dir)) {
            // The visitor has nothing more to ask of the entry: entered, in the same hold of the lock.
            --parent->SubdirsLeft;
            maybeClose(shared, parent, letting);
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
    Letting letting;
    {
        auto lock = walkLock(shared.Mu);
        assert(parent->SubdirsLeft > 0);
        --parent->SubdirsLeft;
        maybeClose(shared, parent, letting);
    }
    release(shared, letting);
}

bool ReadAhead::reach(Node* node, std::size_t slot) {
    // Only the first entry of each batch needs a look: the walk comes to the entries in order.
    const std::size_t step = slot / batchSize;
    if (slot % batchSize != 0 || step == 0 || step > node->Batches.size())
        return true;
    Shared& shared = *shared_;
    Letting letting;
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
    Letting letting;
    {
        auto lock = walkLock(shared.Mu);
        assert(slot >= node->LastResolved && node->SubdirsLeft > 0);
        node->LastResolved = slot + 1;
        if (node->FirstChild && node->FirstChild->Slot == slot) {
            Node* child = takeFirstChild(node);
            drop(shared, child, letting);
            unref(child, letting);
        }
        node->LookedAt = std::max(node->LookedAt, slot + 1);
        --node->SubdirsLeft;
        maybeClose(shared, node, letting);
        roomAgain(shared, letting);
    }
    release(shared, letting);
}

void ReadAhead::leave(Node* node) noexcept {
    Shared& shared = *shared_;
    Letting letting;
    {
        auto lock = walkLock(shared.Mu);
        if (!node->Parent)
            shared.Root = nullptr;
        else if (node->Parent->WalkChild == node)
            node->Parent->WalkChild = nullptr;
        drop(shared, node, letting);
        unref(node, letting);
    }
    release(shared, letting);
}
