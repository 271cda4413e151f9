// The read-ahead. Each directory it handles is a node, and each node's work comes in steps: step 0 opens, lists
// and sorts the directory and reads the metadata of its first batch of entries; each step after it reads the
// metadata of one more batch. A step is done by whoever claims it first: a worker that took it from the heap
// of work, or the walk's thread when it needs the step and nobody has started it. So the walk never waits for
// work that is merely queued, only for a step a worker is inside.
//
// Whoever lists a directory also looks through its entries for the directories the walk will enter there, in
// the walk's order, and makes a node for each as long as the window has room (a number of directories made
// ahead of the walk), with its listing as a new step. Steps wait in a heap ordered as the walk will need them
// (a directory's listing where the walk enters it, a metadata step where the walk reaches its batch), so that
// workers always take the nearest work: with one worker the directories are prepared exactly in the walk's
// order, with several nearly so, and the window holds what the walk reaches next rather than the first
// children of everything listed so far. A directory whose children did not all fit waits in a second heap,
// and is looked through again, from where it stopped, once the walk has made room; each entry is looked at
// once. A listing that would pass the budget for the bytes of the window's listings, or for open
// descriptors, stays in the heap until there is room for it: nothing is ever dropped but what the walk passed.
//
// One mutex guards both heaps, the window and each node's list of children made ahead; it is never held
// across a system call. A node lives as long as something refers to it (the walk, its parent's list of
// children, a queued step, a child), and its descriptor as long as something still needs it: a subdirectory
// the walk has neither entered nor passed, or a metadata step not yet done. The last to let go closes it, on
// whatever thread, without the lock: a leaf directory's descriptor is closed as soon as it is listed, and a
// chain of directories holds one or two at a time, however deep.
#include "walk_ahead.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Entries per metadata step: enough to spread a large directory over the workers, few enough queue operations
// next to the system calls. Most directories hold fewer and need no step beyond their listing.
constexpr std::size_t batchSize = 32;

// Waking a thread costs the waker several microseconds, more than many steps take, and starting one costs far
// more: workers are started, then woken, only as the heap grows, one for every few steps waiting, and those
// awake go through it without sleeping. A walk that never has work to share (a chain of single directories, a
// small tree) starts none: the walk's thread takes each step when it gets there.
constexpr std::size_t stepsPerWorker = 4;

// A worker with nothing to do for this long ends.
constexpr auto idleEnd = std::chrono::milliseconds(5);

// A step that takes longer than this may have waited for the disk, which the system's count of the thread's
// reads tells. Warm, the bench tree's steps took 20 to 150 us; cold, a listing waits for at least one read.
// The read-ahead takes the disk to be read once this many steps have waited for it: in a warm scan of
// 2,000,000 files, a few steps still read a block or two.
constexpr auto slowStep = std::chrono::microseconds(200);
constexpr std::size_t diskSteps = 16;

// Workers that wait for room in the window are woken once the walk has freed a quarter of it, so that they
// are woken once for a burst of work rather than once for each directory the walk enters.
constexpr std::size_t refillShare = 4;

enum StepState : std::uint8_t { Idle, Claimed, Done };

}  // namespace

struct ReadAhead::Node {
    Node(Node* parent, std::size_t slot, const char* name)
        : Parent(parent), Slot(static_cast<std::uint32_t>(slot)), Depth(parent ? parent->Depth + 1 : 0), Name(name) {}

    std::atomic<int> Refs{1};
    Node* const Parent;  // held: a child is opened inside its parent's descriptor, by a name in its listing
    const std::uint32_t Slot;
    const std::uint32_t Depth;
    const char* const Name;
    std::string Path;  // the root's whole path; the others' are made from the names when a worker needs one

    // Written by the step that claimed them, read by anyone once that step is Done.
    Directory Dir;
    std::size_t Bytes = 0;       // what the listing holds
    std::size_t MoreSteps = 0;   // metadata steps after the listing
    std::atomic<std::uint8_t> Listed{Idle};
    std::unique_ptr<std::atomic<std::uint8_t>[]> Batches;  // steps 1 to MoreSteps
    // What still needs the descriptor: the subdirectories the walk has neither entered nor passed, and the
    // metadata steps not yet done. Taken for a moment (only while not 0) by whoever opens a child.
    std::atomic<std::size_t> Holds{0};

    // Guarded by Shared::Mu.
    Node* FirstChild = nullptr;  // the children made ahead and not yet taken by the walk, in the order of slots
    Node* LastChild = nullptr;
    Node* NextSibling = nullptr;
    std::size_t LookedAt = 0;  // entries before it have been looked at for children to make
    bool InWindow = false;     // made ahead, and not yet entered or passed
    bool Charged = false;      // its listing counts in the window's bytes
    bool Dead = false;         // passed by the walk: nothing more is done for it
    bool Waiting = false;      // in the heap of directories waiting for room in the window
};

struct ReadAhead::Shared : std::enable_shared_from_this<ReadAhead::Shared> {
    // A step, or (in the heap of directories waiting for room) a directory and the entry it stopped at.
    struct Job {
        Node* Target;
        std::size_t Step;
    };

    WalkSystem System;
    WalkPolicy Policy;
    std::uint64_t RootDevice = 0;
    std::size_t Directories = 0;
    std::size_t Bytes = 0;
    std::size_t MaxWorkers = 0;
    std::size_t WorkersInMemory = 0;  // the most while no step has waited for the disk
    std::size_t Descriptors = 0;  // workers start no listing while this many directories are open
    std::size_t Depth = 0;        // no node is made this deep
    std::stop_token Stop;

    std::mutex Mu;
    std::condition_variable WorkCv;
    std::condition_variable_any WalkCv;
    // Guarded by Mu.
    // Heaps, the step the walk will need first on top; each job holds a reference to its node.
    std::vector<Job> Work;
    std::vector<Job> Waiting;      // directories with children to make once there is room
    std::size_t Window = 0;        // nodes made ahead of the walk and not yet entered or passed
    std::size_t AheadBytes = 0;    // what the listings of those hold
    std::size_t Asleep = 0;        // workers waiting on WorkCv
    std::size_t Workers = 0;       // workers started, or about to be
    bool Starved = false;          // a worker waits for room in the window
    std::size_t EntriesExamined = 0;
    std::size_t Prepared = 0;

    std::atomic<bool> WalkWaiting{false};
    std::atomic<std::size_t> DiskSteps{0};  // workers' steps that waited for the disk
    std::atomic<bool> DiskRead{false};       // diskSteps of them, or no count of reads: MaxWorkers may run
    std::atomic<bool> Stopping{false};
    // A worker failed (no memory, or no thread): the walk's thread does the rest of the root alone.
    std::atomic<bool> Failed{false};
    std::atomic<std::size_t> OpenDirectories{0};
    std::atomic<std::size_t> WorkerListings{0};
    std::size_t MetadataSteps = 0;  // guarded by Mu
    std::size_t MostAheadBytes = 0;
    std::size_t MostWindow = 0;
    std::size_t WalkListings = 0;  // the walk's thread only
    std::size_t WalkWaits = 0;     // the walk's thread only
};

namespace {

using Node = ReadAhead::Node;
using Shared = ReadAhead::Shared;

void work(std::shared_ptr<Shared> shared);

std::atomic<std::uint8_t>& stepState(Node* node, std::size_t step) {
    return step == 0 ? node->Listed : node->Batches[step - 1];
}

// Where a job stands in the walk's order. A directory's listing stands where the walk enters it, a metadata
// step where the walk reaches the first entry of its batch (just before a subdirectory in the same place),
// and a directory waiting for room where the walk reaches the entry it stopped at. Each is a sequence of
// elements, from the root down: 2 * slot + 1 for each directory on the way, then 2 * entry for the step's or
// the waiting directory's entry; sequences compare element by element, a sequence before its extensions.
struct Place {
    const Node* Dir;
    std::size_t Extra;
    bool HasExtra;
};

Place listingPlace(const Node* node) { return {node, 0, false}; }
Place entryPlace(const Node* node, std::size_t entry) { return {node, 2 * entry, true}; }

bool before(Place x, Place y) {
    std::size_t lx = x.Dir->Depth + (x.HasExtra ? 1 : 0);
    std::size_t ly = y.Dir->Depth + (y.HasExtra ? 1 : 0);
    const auto last = [](Place& p) {
        if (p.HasExtra) {
            p.HasExtra = false;
            return p.Extra;
        }
        const std::size_t element = 2 * static_cast<std::size_t>(p.Dir->Slot) + 1;
        p.Dir = p.Dir->Parent;
        return element;
    };
    const bool xLonger = lx > ly, yLonger = ly > lx;
    for (; lx > ly; --lx)
        last(x);
    for (; ly > lx; --ly)
        last(y);
    bool differ = false;
    std::size_t dx = 0, dy = 0;
    while (x.Dir != y.Dir || x.HasExtra || y.HasExtra) {
        const std::size_t ex = last(x), ey = last(y);
        if (ex != ey) {
            differ = true;
            dx = ex;
            dy = ey;
        }
    }
    if (differ)
        return dx < dy;
    return yLonger && !xLonger;
}

Place placeOf(const Shared::Job& job) { return job.Step == 0 ? listingPlace(job.Target) : entryPlace(job.Target, job.Step * batchSize); }
// The heaps' order: the job the walk needs first on top.
bool later(const Shared::Job& a, const Shared::Job& b) { return before(placeOf(b), placeOf(a)); }
bool laterWaiting(const Shared::Job& a, const Shared::Job& b) {
    return before(entryPlace(b.Target, b.Step), entryPlace(a.Target, a.Step));
}

void pushWork(Shared& shared, Node* node, std::size_t step) {
    shared.Work.push_back({node, step});
    std::push_heap(shared.Work.begin(), shared.Work.end(), later);
}

Shared::Job popWork(Shared& shared) {
    std::pop_heap(shared.Work.begin(), shared.Work.end(), later);
    const Shared::Job job = shared.Work.back();
    shared.Work.pop_back();
    return job;
}

void closeDirectory(Shared& shared, Directory& dir) {
    shared.System.CloseDirectory(dir.Dir);
    dir.Dir = noDir;
    shared.OpenDirectories.fetch_sub(1, std::memory_order_relaxed);
}

void release(Shared& shared, Node* node) {
    while (node && node->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (node->Dir.Dir != noDir)
            closeDirectory(shared, node->Dir);
        Node* parent = node->Parent;
        delete node;
        node = parent;
    }
}

void releaseAll(Shared& shared, std::vector<Node*>& nodes) {
    for (Node* node : nodes)
        release(shared, node);
    nodes.clear();
}

// Takes a hold on node's descriptor while it is still open.
bool holdDirectory(Node* node) {
    std::size_t holds = node->Holds.load(std::memory_order_acquire);
    while (holds != 0)
        if (node->Holds.compare_exchange_weak(holds, holds + 1, std::memory_order_acq_rel))
            return true;
    return false;
}

void letGo(Shared& shared, Node* node) {
    if (node->Holds.fetch_sub(1, std::memory_order_acq_rel) == 1)
        closeDirectory(shared, node->Dir);
}

// Called with Mu held, after queueing work: how many sleeping workers to wake, and how many to start, once
// the lock is released. Those to start are counted already.
struct Hands {
    std::size_t Wake = 0;
    std::size_t Start = 0;
};
Hands handsWanted(Shared& shared) {
    Hands hands;
    if (shared.Failed.load(std::memory_order_relaxed) || shared.Stopping.load(std::memory_order_relaxed))
        return hands;
    const std::size_t awake = shared.Workers - shared.Asleep;
    const std::size_t most =
        shared.DiskRead.load(std::memory_order_relaxed) ? shared.MaxWorkers : shared.WorkersInMemory;
    const std::size_t wanted = std::min(most, shared.Work.size() / stepsPerWorker);
    if (wanted <= awake)
        return hands;
    hands.Wake = std::min(shared.Asleep, wanted - awake);
    hands.Start = wanted - awake - hands.Wake;
    shared.Workers += hands.Start;
    return hands;
}

void sendHands(Shared& shared, Hands hands) {
    for (std::size_t i = 0; i < hands.Wake; ++i)
        shared.WorkCv.notify_one();
    for (std::size_t i = 0; i < hands.Start; ++i) {
        try {
            // Detached: the walk never waits for a worker to end, only for a step it needs.
            std::thread(work, shared.shared_from_this()).detach();
        } catch (...) {
            // No thread: the walk's thread does the rest of the root alone.
            std::lock_guard lock(shared.Mu);
            shared.Workers -= hands.Start - i;
            shared.Failed.store(true, std::memory_order_relaxed);
            return;
        }
    }
}

void wakeWalk(Shared& shared) {
    if (shared.WalkWaiting.load(std::memory_order_seq_cst)) {
        { std::lock_guard lock(shared.Mu); }
        shared.WalkCv.notify_all();
    }
}

// The walk's thread takes the lock between two entries, and every microsecond it waits is a microsecond the
// whole walk waits: rather than sleep on a lock that workers hold for well under a microsecond at a time, it
// tries again for a moment first (asleep, it was woken some 2,000 times in a warm scan of the bench tree, and
// spent two thirds of the scan waiting).
class WalkLock {
public:
    explicit WalkLock(std::mutex& mutex) : mutex_(mutex) {
        for (int i = 0; i < 1000; ++i) {
            if (mutex_.try_lock())
                return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        mutex_.lock();
    }
    ~WalkLock() { mutex_.unlock(); }
    WalkLock(const WalkLock&) = delete;
    WalkLock& operator=(const WalkLock&) = delete;

private:
    std::mutex& mutex_;
};

// With Mu held: makes nodes for the directories the walk will enter in node, from where the last look
// stopped, as far as the window allows and the metadata is known, and queues their listings. A node that stops
// for want of room waits for it in the second heap.
void lookThrough(Shared& shared, Node* node) {
    if (node->Dead || node->Depth + 1 >= shared.Depth || shared.Failed.load(std::memory_order_relaxed) ||
        shared.Stopping.load(std::memory_order_relaxed))
        return;
    const Listing& list = node->Dir.List;
    const std::size_t count = list.Entries.size();
    try {
        while (node->LookedAt < count) {
            const std::size_t at = node->LookedAt;
            const std::size_t step = at / batchSize;
            if (step > 0 && step <= node->MoreSteps &&
                node->Batches[step - 1].load(std::memory_order_acquire) != Done)
                break;  // taken up again when that step is done
            const ListedEntry& entry = list.Entries[at];
            if (!policyEnters(shared.Policy, list, entry)) {
                ++node->LookedAt;
                ++shared.EntriesExamined;
                continue;
            }
            if (shared.Window >= shared.Directories) {
                if (!node->Waiting) {
                    shared.Waiting.push_back({node, at});
                    std::push_heap(shared.Waiting.begin(), shared.Waiting.end(), laterWaiting);
                    node->Refs.fetch_add(1, std::memory_order_relaxed);
                    node->Waiting = true;
                }
                break;
            }
            shared.Work.reserve(shared.Work.size() + 1);
            auto child = std::make_unique<Node>(node, at, list.cName(entry));
            Node* made = child.release();
            node->Refs.fetch_add(1, std::memory_order_relaxed);
            made->InWindow = true;
            made->Refs.fetch_add(1, std::memory_order_relaxed);  // the job's
            (node->LastChild ? node->LastChild->NextSibling : node->FirstChild) = made;
            node->LastChild = made;
            pushWork(shared, made, 0);
            ++shared.Window;
            shared.MostWindow = std::max(shared.MostWindow, shared.Window);
            ++shared.Prepared;
            ++shared.EntriesExamined;
            ++node->LookedAt;
        }
    } catch (...) {
        // No memory for more: the walk goes on alone.
        shared.Failed.store(true, std::memory_order_relaxed);
    }
}

// With Mu held: the walk has passed node; it and everything made below it leave the window. The references
// held by their lists of children are handed back in released, to be let go once the lock is released.
void drop(Shared& shared, Node* node, std::vector<Node*>& released) {
    std::vector<Node*> below{node};
    while (!below.empty()) {
        Node* n = below.back();
        below.pop_back();
        for (Node* child = n->FirstChild; child; child = child->NextSibling) {
            below.push_back(child);
            released.push_back(child);
        }
        n->FirstChild = n->LastChild = nullptr;
        n->Dead = true;
        if (n->InWindow) {
            n->InWindow = false;
            --shared.Window;
        }
        if (n->Charged) {
            n->Charged = false;
            shared.AheadBytes -= n->Bytes;
        }
    }
}

// With Mu held: takes the first of parent's children made ahead off its list.
Node* takeFirstChild(Node* parent) {
    Node* child = parent->FirstChild;
    parent->FirstChild = child->NextSibling;
    if (!parent->FirstChild)
        parent->LastChild = nullptr;
    return child;
}

// With Mu held: whether workers waiting for room should be woken now.
bool roomAgain(Shared& shared) {
    if (!shared.Starved || shared.Window > shared.Directories - shared.Directories / refillShare ||
        shared.AheadBytes > shared.Bytes - shared.Bytes / refillShare)
        return false;
    shared.Starved = false;
    return true;
}

// Runs a claimed step; path names the directory for step 0. A listing whose parent no longer needs its
// descriptor (the walk passed it) is not started: false, with the step left to whoever claims it next.
bool runStep(Shared& shared, Node* node, std::size_t step, const std::string& path) {
    Directory& dir = node->Dir;
    Listing& list = dir.List;
    if (step > 0) {
        const std::size_t begin = step * batchSize;
        fetchEntries(shared.System, shared.Policy, dir, begin, std::min(list.Entries.size(), begin + batchSize),
                     shared.RootDevice);
        return true;
    }
    Node* parent = node->Parent;
    if (parent && !holdDirectory(parent))
        return false;
    try {
        openAndList(shared.System, parent ? parent->Dir.Dir : noDir, node->Name, path, dir);
        if (!dir.OpenFailed)
            shared.OpenDirectories.fetch_add(1, std::memory_order_relaxed);
    } catch (...) {
        if (dir.Dir != noDir)
            shared.System.CloseDirectory(dir.Dir);  // not counted yet
        dir = Directory{};
        if (parent)
            letGo(shared, parent);
        throw;
    }
    if (parent)
        letGo(shared, parent);
    if (dir.OpenFailed)
        return true;
    const std::size_t count = list.Entries.size();
    std::size_t directories = 0;
    bool known = true;
    for (const ListedEntry& entry : list.Entries) {
        directories += entry.IsDir ? 1 : 0;
        known = known && entry.State != MetaState::Unknown;
    }
    // Where the listing brings every entry's metadata (Windows), there is none to read.
    const std::size_t steps = known || count <= batchSize ? 0 : (count - 1) / batchSize;
    try {
        if (steps > 0)
            node->Batches = std::make_unique<std::atomic<std::uint8_t>[]>(steps);
        if (!known && !shared.Stopping.load(std::memory_order_relaxed))
            fetchEntries(shared.System, shared.Policy, dir, 0, std::min(count, batchSize), shared.RootDevice);
    } catch (...) {
        closeDirectory(shared, dir);
        dir = Directory{};
        node->Batches.reset();
        throw;
    }
    node->MoreSteps = steps;
    node->Bytes = list.Names.capacity() + list.Entries.capacity() * sizeof(ListedEntry) + steps;
    node->Holds.store(directories + steps, std::memory_order_relaxed);
    if (directories + steps == 0)
        closeDirectory(shared, dir);
    return true;
}

// After a step is done: with Mu held, queues the metadata steps of a new listing, looks through the entries the step made known, and counts a worker's listing in the window.
void afterStep(Shared& shared, Node* node, std::size_t step, bool byWorker) {
    if (step == 0) {
        if (byWorker && node->InWindow && !node->Dead) {
            node->Charged = true;
            shared.AheadBytes += node->Bytes;
            shared.MostAheadBytes = std::max(shared.MostAheadBytes, shared.AheadBytes);
        }
        lookThrough(shared, node);
        // After the walk's end, nothing more is queued: the heaps were emptied when it ended.
        if (node->MoreSteps > 0 && shared.MaxWorkers > 0 && !node->Dead &&
            !shared.Failed.load(std::memory_order_relaxed) && !shared.Stopping.load(std::memory_order_relaxed)) {
            try {
                shared.Work.reserve(shared.Work.size() + node->MoreSteps);
                shared.MetadataSteps += node->MoreSteps;
                for (std::size_t s = 1; s <= node->MoreSteps; ++s) {
                    pushWork(shared, node, s);
                    node->Refs.fetch_add(1, std::memory_order_relaxed);
                }
            } catch (...) {
                shared.Failed.store(true, std::memory_order_relaxed);
            }
        }
    } else if (node->LookedAt / batchSize >= step) {
        // The look stopped at this step, or the walk has gone past it since: a worker does the bookkeeping of
        // its step only at its next hold of the lock, and meanwhile the walk may have entered the directories
        // of this batch itself and moved the look on, to entries whose batches are done already. Nothing else
        // would take the look up again there, and the walk would list the rest of the directory alone.
        lookThrough(shared, node);
    }
}

// A directory's whole path, from the root's and the names in the listings on the way: a worker lists by it
// where the system wants a path. Made only then, so that the nodes of a deep tree hold none.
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

// A worker's job: the step if nobody has claimed it. True when it was done: the bookkeeping that follows is
// left to the next hold of the lock, which the worker takes anyway to find its next job.
bool runJob(Shared& shared, Shared::Job job, std::vector<Node*>& released) {
    Node* node = job.Target;
    std::atomic<std::uint8_t>& state = stepState(node, job.Step);
    std::uint8_t idle = Idle;
    if (shared.Stopping.load(std::memory_order_relaxed) ||
        !state.compare_exchange_strong(idle, Claimed, std::memory_order_acq_rel)) {
        released.push_back(node);
        return false;
    }
    bool ran;
    try {
        ran = runStep(shared, node, job.Step, job.Step == 0 ? pathOf(node) : std::string());
    } catch (...) {
        // Left as if nobody had started on it, for the walk's thread to do again.
        shared.Failed.store(true, std::memory_order_relaxed);
        state.store(Idle, std::memory_order_seq_cst);
        wakeWalk(shared);
        shared.WorkCv.notify_all();
        released.push_back(node);
        return false;
    }
    if (!ran) {
        state.store(Idle, std::memory_order_seq_cst);
        wakeWalk(shared);
        released.push_back(node);
        return false;
    }
    if (job.Step == 0)
        shared.WorkerListings.fetch_add(1, std::memory_order_relaxed);
    state.store(Done, std::memory_order_seq_cst);
    wakeWalk(shared);
    if (job.Step > 0)
        letGo(shared, node);
    return true;
}

// After a worker's step: whether it waited for the disk, by the reads the thread has waited for (reads, the
// count before).
void noteSlowStep(Shared& shared, std::chrono::steady_clock::duration took, std::uint64_t& reads) {
    if (took < slowStep)
        return;
    std::uint64_t now = 0;
    if (!shared.System.DiskReads(now) || now == reads)
        return;
    reads = now;
    if (shared.DiskSteps.fetch_add(1, std::memory_order_relaxed) + 1 >= diskSteps)
        shared.DiskRead.store(true, std::memory_order_relaxed);
}

void work(std::shared_ptr<Shared> shared) {
    // Until a step has waited for the disk, at most WorkersInMemory workers run; each of them watches its own
    // steps for that.
    std::uint64_t reads = 0;
    if (!shared->DiskRead.load(std::memory_order_relaxed) && !shared->System.DiskReads(reads))
        shared->DiskRead.store(true, std::memory_order_relaxed);
    std::vector<Node*> released;
    Shared::Job done{};  // the step this worker did last, whose bookkeeping is still to do
    for (;;) {
        releaseAll(*shared, released);
        Shared::Job job{};
        Hands hands;
        {
            std::unique_lock lock(shared->Mu);
            if (done.Target) {
                afterStep(*shared, done.Target, done.Step, true);
                released.push_back(done.Target);
                done = {};
            }
            for (;;) {
                if (shared->Stopping.load(std::memory_order_relaxed) || shared->Failed.load(std::memory_order_relaxed)) {
                    --shared->Workers;
                    lock.unlock();
                    releaseAll(*shared, released);
                    return;  // the heaps are the walk's to empty
                }
                // Room in the window goes first to the directories that wait for it, nearest first.
                while (!shared->Waiting.empty() && shared->Window < shared->Directories) {
                    std::pop_heap(shared->Waiting.begin(), shared->Waiting.end(), laterWaiting);
                    Node* node = shared->Waiting.back().Target;
                    shared->Waiting.pop_back();
                    node->Waiting = false;
                    lookThrough(*shared, node);
                    released.push_back(node);
                }
                bool starved = false;
                while (!shared->Work.empty()) {
                    const Shared::Job top = shared->Work.front();
                    if (top.Step == 0 && (top.Target->Dead || top.Target->Listed.load(std::memory_order_relaxed) != Idle)) {
                        popWork(*shared);
                        released.push_back(top.Target);
                        continue;
                    }
                    if (top.Step == 0 && (shared->AheadBytes >= shared->Bytes ||
                                          shared->OpenDirectories.load(std::memory_order_relaxed) >= shared->Descriptors)) {
                        // It waits for the walk to take some listings out of the window, or to let go of
                        // some directories.
                        starved = true;
                        break;
                    }
                    job = popWork(*shared);
                    break;
                }
                if (job.Target) {
                    hands = handsWanted(*shared);
                    break;
                }
                starved = starved || !shared->Waiting.empty();
                shared->Starved = shared->Starved || starved;
                ++shared->Asleep;
                const bool woken = shared->WorkCv.wait_for(lock, idleEnd) == std::cv_status::no_timeout;
                --shared->Asleep;
                if (!woken && !starved && shared->Work.empty() && shared->Waiting.empty()) {
                    --shared->Workers;
                    lock.unlock();
                    releaseAll(*shared, released);
                    return;
                }
            }
        }
        sendHands(*shared, hands);
        const bool watch = !shared->DiskRead.load(std::memory_order_relaxed);
        const auto began = watch ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        if (runJob(*shared, job, released))
            done = job;
        if (watch)
            noteSlowStep(*shared, std::chrono::steady_clock::now() - began, reads);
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
    shared->Stop = settings.Stop;
    shared->MaxWorkers = settings.Workers;
    shared->WorkersInMemory = std::min<std::size_t>(std::max(settings.WorkersInMemory, 1u), settings.Workers);
    // Where the system keeps no count of a thread's reads (Windows), nothing tells a warm scan from a cold one,
    // and a cold one wants every worker: all may run.
    std::uint64_t reads = 0;
    if (shared->WorkersInMemory >= shared->MaxWorkers || !system.DiskReads(reads))
        shared->DiskRead.store(true, std::memory_order_relaxed);
    shared->Descriptors = std::max<std::size_t>(settings.Descriptors, 1);
    shared->Depth = settings.Depth > 0 ? settings.Depth : SIZE_MAX;
    return std::unique_ptr<ReadAhead>(new ReadAhead(std::move(shared)));
}

ReadAhead::ReadAhead(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

ReadAhead::~ReadAhead() {
    std::vector<Shared::Job> work;
    std::vector<Shared::Job> waiting;
    {
        std::lock_guard lock(shared_->Mu);
        shared_->Stopping.store(true, std::memory_order_relaxed);
        work.swap(shared_->Work);
        waiting.swap(shared_->Waiting);
    }
    shared_->WorkCv.notify_all();
    for (const Shared::Job& job : work)
        release(*shared_, job.Target);
    for (const Shared::Job& job : waiting)
        release(*shared_, job.Target);
}

Directory& ReadAhead::directory(Node* node) { return node->Dir; }

// Makes sure a step is done, doing it here if nobody has started it. False when the stop was requested while
// a worker had it.
bool ReadAhead::ensureDone(Node* node, std::size_t step, const std::string& path) {
    Shared& shared = *shared_;
    std::atomic<std::uint8_t>& state = stepState(node, step);
    for (;;) {
        std::uint8_t seen = state.load(std::memory_order_acquire);
        if (seen == Done)
            return true;
        if (seen == Idle) {
            if (!state.compare_exchange_strong(seen, Claimed, std::memory_order_acq_rel))
                continue;
            try {
                // The walk has not passed this directory, so its parent's descriptor is still held for it.
                runStep(shared, node, step, path);
            } catch (...) {
                // No memory here either: a directory that could not be listed, or entries whose metadata could
                // not be read, and the walk goes on.
                if (step == 0) {
                    node->Dir = Directory{};
                    node->Dir.OpenFailed = true;
                } else {
                    Listing& list = node->Dir.List;
                    for (std::size_t i = step * batchSize; i < std::min(list.Entries.size(), (step + 1) * batchSize); ++i)
                        if (list.Entries[i].State == MetaState::Unknown)
                            list.Entries[i].State = MetaState::Failed;
                }
            }
            state.store(Done, std::memory_order_release);
            if (step == 0)
                ++shared.WalkListings;
            else
                letGo(shared, node);
            Hands hands;
            {
                WalkLock lock(shared.Mu);
                // The step's job, if a worker has not taken it yet, is on top of the heap: take it off.
                if (!shared.Work.empty() && shared.Work.front().Target == node && shared.Work.front().Step == step) {
                    popWork(shared);
                    node->Refs.fetch_sub(1, std::memory_order_relaxed);  // the walk holds the node still
                }
                afterStep(shared, node, step, false);
                hands = handsWanted(shared);
            }
            sendHands(shared, hands);
            return true;
        }
        // A worker is inside the step. Most steps take a few microseconds: poll for a while, since falling
        // asleep and being woken costs more than that; then sleep until it is done or the stop is requested.
        ++shared.WalkWaits;
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (state.load(std::memory_order_acquire) == Claimed && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        if (state.load(std::memory_order_acquire) != Claimed)
            continue;
        std::unique_lock lock(shared.Mu);
        shared.WalkWaiting.store(true, std::memory_order_seq_cst);
        shared.WalkCv.wait(lock, shared.Stop, [&state] { return state.load(std::memory_order_seq_cst) != Claimed; });
        shared.WalkWaiting.store(false, std::memory_order_relaxed);
        if (state.load(std::memory_order_acquire) == Claimed)
            return false;  // stopped
    }
}

ReadAhead::Node* ReadAhead::enterRoot(const char* name, const std::string& path) {
    Node* node = new Node(nullptr, 0, name);
    node->Path = path;
    if (!ensureDone(node, 0, path)) {
        release(*shared_, node);
        return nullptr;
    }
    return node;
}

ReadAhead::Node* ReadAhead::enter(Node* parent, std::size_t slot, const std::string& path) {
    Shared& shared = *shared_;
    Node* node = nullptr;
    bool wake = false;
    std::vector<Node*> released;
    {
        WalkLock lock(shared.Mu);
        // Children the walk went past are passed already; should one be left, it goes now.
        while (parent->FirstChild && parent->FirstChild->Slot < slot) {
            Node* passed = takeFirstChild(parent);
            drop(shared, passed, released);
            released.push_back(passed);
        }
        if (parent->FirstChild && parent->FirstChild->Slot == slot) {
            node = takeFirstChild(parent);  // the list's reference becomes the walk's
            node->InWindow = false;
            --shared.Window;
            if (node->Charged) {
                node->Charged = false;
                shared.AheadBytes -= node->Bytes;
            }
            wake = roomAgain(shared);
        } else {
            const Listing& list = parent->Dir.List;
            node = new Node(parent, slot, list.cName(list.Entries[slot]));
            parent->Refs.fetch_add(1, std::memory_order_relaxed);
            parent->LookedAt = std::max(parent->LookedAt, slot + 1);
        }
    }
    if (wake)
        shared.WorkCv.notify_all();
    releaseAll(shared, released);
    const bool listed = ensureDone(node, 0, path);
    if (!listed) {
        release(shared, node);
        return nullptr;
    }
    return node;
}

bool ReadAhead::reach(Node* node, std::size_t slot) {
    const std::size_t step = slot / batchSize;
    if (step == 0 || step > node->MoreSteps || node->Batches[step - 1].load(std::memory_order_acquire) == Done)
        return true;
    return ensureDone(node, step, std::string());
}

void ReadAhead::pass(Node* node, std::size_t slot) {
    Shared& shared = *shared_;
    std::vector<Node*> released;
    bool wake = false;
    {
        WalkLock lock(shared.Mu);
        if (node->FirstChild && node->FirstChild->Slot == slot) {
            Node* child = takeFirstChild(node);
            drop(shared, child, released);
            released.push_back(child);
        }
        node->LookedAt = std::max(node->LookedAt, slot + 1);
        wake = roomAgain(shared);
    }
    if (wake)
        shared.WorkCv.notify_all();
    releaseAll(shared, released);
    letGo(shared, node);
}

void ReadAhead::entered(Node* parent) { letGo(*shared_, parent); }

void ReadAhead::leave(Node* node) {
    Shared& shared = *shared_;
    std::vector<Node*> released;
    {
        WalkLock lock(shared.Mu);
        drop(shared, node, released);
    }
    releaseAll(shared, released);
    release(shared, node);
}

void ReadAhead::count(WalkCounts& counts) const {
    std::lock_guard lock(shared_->Mu);
    counts.Listings += shared_->WorkerListings.load(std::memory_order_relaxed);
    counts.WalkListings += shared_->WalkListings;
    counts.WalkWaits += shared_->WalkWaits;
    counts.EntriesExamined += shared_->EntriesExamined;
    counts.Prepared += shared_->Prepared;
    counts.MetadataSteps += shared_->MetadataSteps;
    counts.MostAheadBytes = std::max(counts.MostAheadBytes, shared_->MostAheadBytes);
    counts.MostWindow = std::max(counts.MostWindow, shared_->MostWindow);
}
