// The read-ahead. Each directory it handles is a node, and each node's work comes in steps: step 0 opens, lists
// and sorts the directory, and each step after it reads the metadata of one batch of entries. A step is done
// by whoever claims it first: a worker that took it from the queue, or the walk's thread when it needs the step
// and nobody has started it. So the walk never waits for work that is merely queued, and waits only for a
// step a worker is inside.
//
// The walk's thread alone decides what is prepared: looking from where the walk is, in the walk's own order,
// it makes a node for each next directory the walk will enter, as far as the window allows (a number of
// directories and a budget of listing bytes), and queues its listing. Workers only run queued steps. So the
// tree of nodes, the window and the queue of directories need no lock of their own: one mutex guards the queue
// of steps and the sleeping of threads, and is never held across a system call (wake-ups are sent after it is
// released). A node lives as long as something refers to it (the walk, its parent's list of prepared
// children, a queued or running step, a child); the last to let go closes its descriptor, on whatever thread,
// without any lock.
//
// Memory: besides the directories the walk is in (each its descriptor and its listing, as in the walk without
// read-ahead), at most Directories nodes ahead of it. Workers add what each listing holds to the window's
// bytes, and start no listing once those reach Bytes (nor does the walk make new nodes), so the window holds
// at most Bytes plus the listings under way when the budget was reached, one per worker.
#include "walk_ahead.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// Entries per metadata step: enough to spread a large directory over the workers, few enough queue operations
// next to the system calls.
constexpr std::size_t batchSize = 16;

// A directory is handed to a worker only when the walk has at least this many entries to visit before it:
// nearer, the walk would reach it before a worker could finish it, and would wait for the worker (a deep
// chain of single directories, where each listing tells the next, would then cost a thread switch per level)
// rather than list it at once itself.
constexpr std::size_t minAhead = 32;

// Directories whose siblings so far held fewer entries than this on average are left to the walk's thread:
// opening, listing and closing a nearly empty directory takes a few microseconds, less than handing it over,
// and threads that open and close descriptors at once contend for the process's descriptor table (one
// directory of 300,000 empty ones went 2.5 times slower with workers than without). Judged once a few
// siblings have been entered, and only while the walk's thread lists such directories quickly: cold, each
// listing waits for the disk, and workers keep many of those waits in flight at once.
constexpr std::size_t minSiblingEntries = 8;
constexpr std::size_t siblingsJudged = 4;
constexpr std::int64_t quickListingNanos = 20'000;

// The window is used whole only while listings wait for the storage (a cold disk: a few hundred microseconds
// each), where more directories ahead keep more requests in flight at once (on the bench tree, cold, a window
// of 1,024 directories took 0.8 s, one of 256 1.1 s). While they come from memory, a quarter of it is used:
// what is prepared far ahead has left the processor's caches when the walk gets there (warm, 1,024
// directories ahead made the same walk 1.3 times slower than 256). Judged on the median of the walk's own
// last few listings, each timed per 32 entries (a large directory is slow for its size alone). The walk lists
// a directory itself only when it has caught up with the read-ahead, which is when a deeper window helps;
// workers' timings say more about how many of them share the processors than about the storage (taken from
// every thread, they kept the whole window warm and made the walk up to twice as slow), and the median
// ignores a listing during which the thread was put off the processor. Two thresholds, so that the window
// does not swing with each listing.
constexpr std::int64_t slowListingNanos = 100'000;
constexpr std::int64_t settledListingNanos = 40'000;

enum StepState : std::uint8_t { Idle, Claimed, Done };

}  // namespace

struct ReadAhead::Node {
    Node(Node* parent, std::size_t slot, const char* name)
        : Parent(parent), Slot(static_cast<std::uint32_t>(slot)), Name(name) {}

    std::atomic<int> Refs{1};
    Node* const Parent;  // held: a child is opened inside its parent's descriptor, by a name in its listing
    const std::uint32_t Slot;
    const char* const Name;
    std::string Path;  // its whole path, for a worker to list it by; freed once the walk is in it

    // Written by the step that claimed them, read by anyone once that step is Done.
    Directory Dir;
    std::size_t Bytes = 0;  // what the listing holds
    std::size_t BatchCount = 0;
    std::atomic<std::uint8_t> Listed{Idle};                      // step 0
    // Whether its listing counts in the window's bytes: 0 in the window, not yet listed by a worker; 1
    // listed by a worker and counted; 2 out of the window (entered, dropped, or never in it).
    std::atomic<std::uint8_t> Charge{0};
    std::atomic<std::uint8_t> FirstBatch{Idle};                  // step 1, held here: most directories
                                                                 // have no other
    std::unique_ptr<std::atomic<std::uint8_t>[]> Batches;        // steps 2 to BatchCount

    // The walk's thread alone.
    Node* FirstChild = nullptr;  // the children made ahead, in the order of their slots
    Node* LastChild = nullptr;
    Node* NextSibling = nullptr;
    std::size_t Cursor = 0;      // entries before it have been looked at for children to make
    std::size_t Position = 0;    // once entered, the entries the walk has reached
    std::size_t PathLength = 0;  // once entered, the length of its path in the walk's path
    std::size_t ChildrenEntered = 0;
    std::size_t ChildEntries = 0;  // the entries of those children
    bool Entered = false;
};

struct ReadAhead::Shared : std::enable_shared_from_this<ReadAhead::Shared> {
    struct Job {
        Node* Target;
        std::size_t Step;
    };

    WalkSystem System;
    WalkPolicy Policy;
    std::uint64_t RootDevice = 0;
    std::size_t Directories = 0;
    std::size_t Bytes = 0;
    std::atomic<std::size_t> Budget{0};  // the part of Bytes in use: all of it, or a quarter (see above)
    std::stop_token Stop;

    std::mutex Mu;
    std::condition_variable WorkCv;
    std::condition_variable_any WalkCv;
    std::deque<Job> Queue;  // guarded by Mu; each job holds a reference to its node
    std::size_t Idle = 0;     // guarded by Mu: workers asleep on WorkCv
    std::size_t Workers = 0;  // guarded by Mu: workers started, or about to be
    std::size_t MaxWorkers = 0;
    std::atomic<bool> WalkWaiting{false};
    std::atomic<bool> Stopping{false};
    // A worker failed (no memory, or no thread): the walk's thread does the rest of the root alone.
    std::atomic<bool> Failed{false};
    std::atomic<bool> News{false};  // a step was done since the walk last looked ahead
    std::atomic<std::size_t> AheadBytes{0};  // what the listings of the window hold
};

namespace {

using Node = ReadAhead::Node;
using Shared = ReadAhead::Shared;

// Waking a thread costs the waker several microseconds, more than many steps take (an empty directory is
// listed in less), and starting one costs far more: workers are started, then woken, only as the queue grows,
// one for every few steps waiting, and those awake go through it without sleeping. Fewer steps than that are
// left to the walk's thread, which takes them when it gets there. A walk that never has work to share (a
// chain of single directories, a small tree) starts none.
constexpr std::size_t stepsPerWorker = 4;

// A worker with nothing to do for this long ends. While a process has several threads, the kernel takes the
// slower, shared path for every call on a descriptor (a reference count on each use, a lock to open and
// close), which made the walk's own thread a third slower on directories it lists itself.
constexpr auto idleEnd = std::chrono::milliseconds(5);

void work(std::shared_ptr<Shared> shared);

// Called with Mu held, after queueing: how many sleeping workers to wake, and how many to start, once the lock
// is released. Those to start are counted already.
struct Hands {
    std::size_t Wake = 0;
    std::size_t Start = 0;
};
Hands handsWanted(Shared& shared) {
    const std::size_t awake = shared.Workers - shared.Idle;
    const std::size_t wanted = std::min(shared.MaxWorkers, shared.Queue.size() / stepsPerWorker);
    Hands hands;
    if (wanted <= awake)
        return hands;
    hands.Wake = std::min(shared.Idle, wanted - awake);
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

std::atomic<std::uint8_t>& stepState(Node* node, std::size_t step) {
    return step == 0 ? node->Listed : step == 1 ? node->FirstBatch : node->Batches[step - 2];
}

void release(Shared& shared, Node* node) {
    while (node && node->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (node->Dir.Dir != noDir)
            shared.System.CloseDirectory(node->Dir.Dir);
        Node* parent = node->Parent;
        delete node;
        node = parent;
    }
}

// Runs a claimed step. path names the directory for step 0.
void runStep(Shared& shared, Node* node, std::size_t step, const std::string& path) {
    Directory& dir = node->Dir;
    if (step > 0) {
        const std::size_t begin = (step - 1) * batchSize;
        fetchEntries(shared.System, shared.Policy, dir, begin, std::min(dir.List.Entries.size(), begin + batchSize),
                     shared.RootDevice);
        return;
    }
    try {
        openAndList(shared.System, node->Parent ? node->Parent->Dir.Dir : noDir, node->Name, path, dir);
        const std::size_t batches = (dir.List.Entries.size() + batchSize - 1) / batchSize;
        if (batches > 1)
            node->Batches = std::make_unique<std::atomic<std::uint8_t>[]>(batches - 1);
        node->BatchCount = batches;
        node->Bytes = dir.List.Names.capacity() + dir.List.Entries.capacity() * sizeof(ListedEntry) + batches;
    } catch (...) {
        // Left as if nobody had started on it, for the walk's thread to do again.
        if (dir.Dir != noDir)
            shared.System.CloseDirectory(dir.Dir);
        dir = Directory{};
        node->Batches.reset();
        node->BatchCount = 0;
        throw;
    }
}

void wakeWalk(Shared& shared) {
    shared.News.store(true, std::memory_order_relaxed);
    // Pairs with the walk's wait: either it sees the step's new state, or this sees it waiting.
    if (shared.WalkWaiting.load(std::memory_order_seq_cst)) {
        { std::lock_guard lock(shared.Mu); }
        shared.WalkCv.notify_all();
    }
}

// Queues steps first to last of node for the workers; if that fails, the walk's thread will do them.
void queueSteps(Shared& shared, Node* node, std::size_t first, std::size_t last) {
    if (first > last)
        return;
    Hands hands;
    {
        std::lock_guard lock(shared.Mu);
        // Checked under the lock, as the walk's end empties the queue under it: nothing is queued after that.
        if (shared.Failed.load(std::memory_order_relaxed) || shared.Stopping.load(std::memory_order_relaxed))
            return;
        try {
            for (std::size_t step = first; step <= last; ++step) {
                shared.Queue.push_back({node, step});
                node->Refs.fetch_add(1, std::memory_order_relaxed);
            }
        } catch (...) {
            shared.Failed.store(true, std::memory_order_relaxed);
        }
        hands = handsWanted(shared);
    }
    sendHands(shared, hands);
}

// A worker's turn at a step: claimed if nobody has it yet, then run, and its reference let go. Any failure puts
// the step back and ends the read-ahead, so that the walk's thread does it, and everything after it, alone.
void runJob(Shared& shared, Shared::Job job) {
    Node* node = job.Target;
    std::size_t step = job.Step;
    for (;;) {
        std::atomic<std::uint8_t>& state = stepState(node, step);
        // Past the budget, a directory is left for the walk's thread to list when it gets there; after the
        // walk's end, nothing more is started.
        if ((step == 0 &&
             shared.AheadBytes.load(std::memory_order_relaxed) >= shared.Budget.load(std::memory_order_relaxed)) ||
            shared.Stopping.load(std::memory_order_relaxed))
            break;
        std::uint8_t idle = Idle;
        if (!state.compare_exchange_strong(idle, Claimed, std::memory_order_acq_rel))
            break;
        try {
            runStep(shared, node, step, node->Path);
        } catch (...) {
            shared.Failed.store(true, std::memory_order_relaxed);
            state.store(Idle, std::memory_order_seq_cst);
            wakeWalk(shared);
            {
                std::lock_guard lock(shared.Mu);
            }
            shared.WorkCv.notify_all();
            break;
        }
        if (step == 0) {
            shared.AheadBytes.fetch_add(node->Bytes, std::memory_order_relaxed);
            std::uint8_t inWindow = 0;
            if (!node->Charge.compare_exchange_strong(inWindow, 1, std::memory_order_acq_rel))
                shared.AheadBytes.fetch_sub(node->Bytes, std::memory_order_relaxed);
        }
        state.store(Done, std::memory_order_seq_cst);
        wakeWalk(shared);
        if (step == 0 && node->BatchCount > 1)
            queueSteps(shared, node, 2, node->BatchCount);
        // Whoever lists a directory goes on with its first batch, which the walk will want first.
        if (step != 0 || node->BatchCount == 0 || shared.Stopping.load(std::memory_order_relaxed))
            break;
        step = 1;
    }
    release(shared, node);
}

void work(std::shared_ptr<Shared> shared) {
    for (;;) {
        Shared::Job job;
        {
            std::unique_lock lock(shared->Mu);
            for (;;) {
                if (shared->Stopping.load(std::memory_order_relaxed) || shared->Failed.load(std::memory_order_relaxed)) {
                    --shared->Workers;
                    return;  // the queue is the walk's to empty
                }
                if (!shared->Queue.empty())
                    break;
                ++shared->Idle;
                const bool woken = shared->WorkCv.wait_for(lock, idleEnd) == std::cv_status::no_timeout;
                --shared->Idle;
                if (!woken && shared->Queue.empty()) {
                    --shared->Workers;
                    return;
                }
            }
            job = shared->Queue.front();
            shared->Queue.pop_front();
        }
        runJob(*shared, job);
    }
}

}  // namespace

std::unique_ptr<ReadAhead> ReadAhead::start(const ReadAheadSettings& settings, const WalkSystem& system,
                                            std::uint64_t rootDevice, const std::string& walkPath) {
    auto shared = std::make_shared<Shared>();
    shared->System = system;
    shared->Policy = settings.Policy;
    shared->RootDevice = rootDevice;
    shared->Directories = std::max<std::size_t>(settings.Directories, 1);
    shared->Bytes = std::max<std::size_t>(settings.Bytes, 1);
    shared->Budget.store(std::max<std::size_t>(shared->Bytes / 4, 1), std::memory_order_relaxed);
    shared->Stop = settings.Stop;
    shared->MaxWorkers = settings.Workers;
    return std::unique_ptr<ReadAhead>(new ReadAhead(std::move(shared), walkPath));
}

ReadAhead::ReadAhead(std::shared_ptr<Shared> shared, const std::string& walkPath)
    : shared_(std::move(shared)), walkPath_(walkPath) {}

ReadAhead::~ReadAhead() {
    std::deque<Shared::Job> queued;
    {
        std::lock_guard lock(shared_->Mu);
        shared_->Stopping.store(true, std::memory_order_relaxed);
        queued.swap(shared_->Queue);
    }
    shared_->WorkCv.notify_all();
    for (const Shared::Job& job : queued)
        release(*shared_, job.Target);
}

Directory& ReadAhead::directory(Node* node) { return node->Dir; }

// Makes sure a step is done, doing it here if nobody has started it. False when the stop was requested while
// a worker had it.
bool ReadAhead::finish(Node* node, std::size_t step) {
    std::atomic<std::uint8_t>& state = stepState(node, step);
    for (;;) {
        std::uint8_t seen = state.load(std::memory_order_acquire);
        if (seen == Done)
            return true;
        if (seen == Idle) {
            if (!state.compare_exchange_strong(seen, Claimed, std::memory_order_acq_rel))
                continue;
            const auto began = std::chrono::steady_clock::now();
            runStep(*shared_, node, step, node->Path.empty() ? walkPath_ : node->Path);
            state.store(Done, std::memory_order_release);
            if (step == 0) {
                const std::int64_t took =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count();
                listingNanos_ += (took - listingNanos_) / 8;
                judgeStorage(took / static_cast<std::int64_t>(1 + node->Dir.List.Entries.size() / 32));
            }
            if (step == 0 && node->BatchCount > 1)
                queueSteps(*shared_, node, 2, node->BatchCount);
            return true;
        }
        // A worker is inside the step. Most steps take a few microseconds: poll for a while, since falling
        // asleep and being woken costs more than that; then sleep until it is done or the stop is requested.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (state.load(std::memory_order_acquire) == Claimed && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        if (state.load(std::memory_order_acquire) != Claimed)
            continue;
        std::unique_lock lock(shared_->Mu);
        shared_->WalkWaiting.store(true, std::memory_order_seq_cst);
        shared_->WalkCv.wait(lock, shared_->Stop,
                             [&state] { return state.load(std::memory_order_seq_cst) != Claimed; });
        shared_->WalkWaiting.store(false, std::memory_order_relaxed);
        if (state.load(std::memory_order_acquire) == Claimed)
            return false;  // stopped
    }
}

// The median of the last five listings is over a threshold when three of them are.
void ReadAhead::judgeStorage(std::int64_t nanos) {
    constexpr unsigned lastFive = 0x1f;
    // Five bits counted by hand: without a processor option, std::popcount is a library call.
    constexpr auto count = [](unsigned bits) {
        return (bits & 1) + (bits >> 1 & 1) + (bits >> 2 & 1) + (bits >> 3 & 1) + (bits >> 4 & 1);
    };
    slowListings_ = ((slowListings_ << 1) | (nanos >= slowListingNanos ? 1u : 0u)) & lastFive;
    quickListings_ = ((quickListings_ << 1) | (nanos < settledListingNanos ? 1u : 0u)) & lastFive;
    if (count(slowListings_) >= 3)
        wholeWindow_ = true;
    else if (count(quickListings_) >= 3)
        wholeWindow_ = false;
}

ReadAhead::Node* ReadAhead::enterRoot(const char* name) {
    Node* node = new Node(nullptr, 0, name);
    node->Charge.store(2, std::memory_order_relaxed);
    return enter(node);
}

ReadAhead::Node* ReadAhead::enter(Node* parent, std::size_t slot) { return enter(take(parent, slot)); }

ReadAhead::Node* ReadAhead::enter(Node* node) {
    if (!finish(node, 0)) {
        release(*shared_, node);
        return nullptr;
    }
    node->Entered = true;
    if (Node* parent = node->Parent) {
        ++parent->ChildrenEntered;
        parent->ChildEntries += node->Dir.List.Entries.size();
    }
    node->PathLength = walkPath_.size();
    node->Path = std::string();
    // The directories above with nothing left to look at leave the search, so that it never goes up through
    // them again (in a chain of single directories, every one above the walk).
    while (!open_.empty() && !open_.back()->FirstChild &&
           open_.back()->Cursor >= open_.back()->Dir.List.Entries.size())
        open_.pop_back();
    open_.push_back(node);
    prepareAhead();
    return node;
}

// The node of the directory at slot: the one made ahead for it, or a new one, with nothing done yet.
ReadAhead::Node* ReadAhead::take(Node* parent, std::size_t slot) {
    while (parent->FirstChild && parent->FirstChild->Slot < slot) {
        Node* passed = parent->FirstChild;
        parent->FirstChild = passed->NextSibling;
        if (!parent->FirstChild)
            parent->LastChild = nullptr;
        drop(passed);
    }
    if (parent->FirstChild && parent->FirstChild->Slot == slot) {
        Node* node = parent->FirstChild;
        parent->FirstChild = node->NextSibling;
        if (!parent->FirstChild)
            parent->LastChild = nullptr;
        leaveWindow(node);
        return node;
    }
    const Listing& list = parent->Dir.List;
    Node* node = new Node(parent, slot, list.cName(list.Entries[slot]));
    node->Charge.store(2, std::memory_order_relaxed);
    parent->Refs.fetch_add(1, std::memory_order_relaxed);
    return node;
}

bool ReadAhead::reach(Node* node, std::size_t slot) {
    node->Position = slot + 1;
    node->Cursor = std::max(node->Cursor, slot + 1);
    const std::size_t step = slot / batchSize + 1;
    if (stepState(node, step).load(std::memory_order_acquire) != Done && !finish(node, step))
        return false;
    if (shared_->News.load(std::memory_order_relaxed))
        prepareAhead();
    return true;
}

void ReadAhead::pass(Node* node, std::size_t slot) {
    while (node->FirstChild && node->FirstChild->Slot <= slot) {
        Node* child = node->FirstChild;
        node->FirstChild = child->NextSibling;
        if (!node->FirstChild)
            node->LastChild = nullptr;
        drop(child);
    }
}

void ReadAhead::leave(Node* node) {
    pass(node, node->Dir.List.Entries.size());
    if (!open_.empty() && open_.back() == node)
        open_.pop_back();
    release(*shared_, node);
}

void ReadAhead::drop(Node* node) {
    for (Node* child = node->FirstChild; child;) {
        Node* next = child->NextSibling;
        drop(child);
        child = next;
    }
    node->FirstChild = node->LastChild = nullptr;
    leaveWindow(node);
    release(*shared_, node);
}

void ReadAhead::leaveWindow(Node* node) {
    --window_;
    if (node->Charge.exchange(2, std::memory_order_acq_rel) == 1)
        shared_->AheadBytes.fetch_sub(node->Bytes, std::memory_order_relaxed);
}

void ReadAhead::prepareAhead() {
    shared_->News.store(false, std::memory_order_relaxed);
    if (shared_->Failed.load(std::memory_order_relaxed))
        return;
    made_.clear();
    const std::size_t directories =
        wholeWindow_ ? shared_->Directories : std::max<std::size_t>(shared_->Directories / 4, 1);
    const std::size_t bytes = wholeWindow_ ? shared_->Bytes : std::max<std::size_t>(shared_->Bytes / 4, 1);
    shared_->Budget.store(bytes, std::memory_order_relaxed);
    // The window is refilled by a quarter at a time, so that the workers are handed steps in bursts.
    if (window_ + directories / 4 > directories)
        return;
    try {
        Node* parent;
        std::size_t slot;
        while (window_ < directories && shared_->AheadBytes.load(std::memory_order_relaxed) < bytes &&
               findNext(parent, slot)) {
            const Listing& list = parent->Dir.List;
            const ListedEntry& entry = list.Entries[slot];
            auto node = std::make_unique<Node>(parent, slot, list.cName(entry));
            node->Path = parent->Entered ? walkPath_.substr(0, parent->PathLength) : parent->Path;
            joinPath(node->Path, list.name(entry));
            made_.reserve(made_.size() + 1);
            parent->Refs.fetch_add(1, std::memory_order_relaxed);
            Node* made = node.release();
            (parent->LastChild ? parent->LastChild->NextSibling : parent->FirstChild) = made;
            parent->LastChild = made;
            ++window_;
            made_.push_back(made);
        }
    } catch (...) {
        // No memory for more: the walk goes on alone.
        shared_->Failed.store(true, std::memory_order_relaxed);
    }
    if (made_.empty())
        return;
    Hands hands;
    {
        std::lock_guard lock(shared_->Mu);
        try {
            for (Node* node : made_) {
                shared_->Queue.push_back({node, 0});
                node->Refs.fetch_add(1, std::memory_order_relaxed);
            }
        } catch (...) {
            shared_->Failed.store(true, std::memory_order_relaxed);
        }
        hands = handsWanted(*shared_);
    }
    sendHands(*shared_, hands);
}

// The next directory to prepare: the first, in the walk's order, that no node stands for yet, and far enough
// ahead of the walk to be worth a worker.
bool ReadAhead::findNext(Node*& parent, std::size_t& slot) {
    std::size_t ahead = 0;
    for (std::size_t i = open_.size(); i-- > 0;) {
        Node* node = open_[i];
        if (search(node, ahead, parent, slot))
            return true;
        // A directory with nothing left to look at never has again: it leaves the search for good.
        if (i + 1 == open_.size() && !node->FirstChild && node->Cursor >= node->Dir.List.Entries.size())
            open_.pop_back();
    }
    return false;
}

// Looks through node's part of the walk's order, adding to ahead the entries the walk will visit there before
// the directory found (all it knows of, when none is).
bool ReadAhead::search(Node* node, std::size_t& ahead, Node*& parent, std::size_t& slot) {
    const Listing& list = node->Dir.List;
    const std::size_t count = list.Entries.size();
    std::size_t at = node->Entered ? node->Position : 0;
    for (Node* child = node->FirstChild; child; child = child->NextSibling) {
        if (child->Slot >= at) {
            ahead += child->Slot + 1 - at;
            at = child->Slot + 1;
        }
        if (child->Listed.load(std::memory_order_acquire) == Done && search(child, ahead, parent, slot))
            return true;
    }
    node->Cursor = std::max(node->Cursor, at);
    while (node->Cursor < count) {
        const std::size_t c = node->Cursor;
        if (stepState(node, c / batchSize + 1).load(std::memory_order_acquire) != Done)
            break;  // not known yet
        node->Cursor = c + 1;
        if (!policyEnters(shared_->Policy, list, list.Entries[c]))
            continue;
        ahead += c + 1 - at;
        at = c + 1;
        const bool smallSiblings = node->ChildrenEntered >= siblingsJudged &&
                                   node->ChildEntries < minSiblingEntries * node->ChildrenEntered &&
                                   listingNanos_ < quickListingNanos;
        // Slow listings (a cold disk) are worth handing over however near: the walk would wait as long.
        if ((ahead >= minAhead || listingNanos_ >= quickListingNanos) && !smallSiblings) {
            parent = node;
            slot = c;
            return true;
        }
    }
    if (count > at)
        ahead += count - at;
    return false;
}
