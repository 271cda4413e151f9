// The read-ahead window. Every directory the walk may enter next is a node of a tree that mirrors the part of
// the file system lying just ahead of the walk. Workers take the work nearest to the walk in its own order:
// listing a directory, or fetching the metadata of a batch of its entries, which tells which entries are
// directories the walk will enter, and so which nodes to add. The walk's thread takes the results in its
// order, and does itself any step no worker has started, so it never waits for work that is merely queued.
//
// One mutex guards the tree and the queues. The walk's thread reads a finished batch's entries without it: the
// batch's Done flag is set, under the lock, after its entries and its children.
#include "walk_ahead.hpp"

#include <algorithm>
#include <chrono>

namespace {

// Entries per metadata task: small enough to spread a large directory over the workers, large enough that
// queueing costs little next to the system calls.
constexpr std::size_t batchSize = 32;

// Listings kept in the pool beyond these sizes are given back to the allocator when their node is freed, so a
// single huge directory does not keep its memory for the rest of the walk.
constexpr std::size_t keptEntries = 4096;
constexpr std::size_t keptNameBytes = 128 * 1024;

// Levels of a node's position kept in the node itself, so that ordering two nodes rarely leaves them.
constexpr std::uint32_t keyDepth = 16;

}  // namespace

struct ReadAhead::Batch {
    std::atomic<bool> Done{false};  // every entry's metadata is final, and the children are prepared
    bool Claimed = false;
};

struct ReadAhead::Node {
    enum class Phase : std::uint8_t { Queued, Listing, Listed };

    // Its place in the tree, fixed while the node is in use: it orders the work.
    Node* Parent = nullptr;
    std::uint32_t Slot = 0;  // index of its entry in the parent's sorted listing
    std::uint32_t Depth = 0;
    std::uint32_t Key[keyDepth];  // the slots from the root down to this node, as far as keyDepth

    std::string Path;
    Directory Dir;  // written by whoever lists it, read by anyone once Listed
    Phase State = Phase::Queued;
    std::atomic<bool> Listing{false};  // State is Listing, for the walk to poll without the lock
    bool Dead = false;     // dropped: the walk passed it by, or it lies below one that was dropped
    bool Entered = false;  // taken by the walk
    bool Left = false;     // the walk is done with it
    bool Counted = false;  // listed by a worker, so part of the window until the walk takes it
    std::atomic<bool> Abandoned{false};  // Dead, for workers to read between system calls
    std::size_t CountedEntries = 0;
    // Steps in progress that use this node's descriptor or listing: its own listing, its batches, and the
    // opening of its children. The node is freed only when none is left.
    int Busy = 0;

    std::vector<Node*> Children;  // per entry, the node prepared for it, if any
    std::unique_ptr<Batch[]> Batches;
    std::size_t BatchCapacity = 0;
    std::size_t BatchCount = 0;
    std::size_t NextBatch = 0;  // first batch nobody has claimed
    int ListPosition = -1;
    int BatchPosition = -1;
};

namespace {

using Node = ReadAhead::Node;

// Whether position (p, x) comes before (q, y) in the walk's order, a position being entry x of directory p. The
// walk's order is the lexicographic order of the paths of entry indices from the root, a path before its
// extensions.
bool earlier(const Node* p, std::uint32_t x, const Node* q, std::uint32_t y) {
    const std::uint32_t common = std::min(p->Depth, q->Depth);
    if (common < keyDepth) {
        for (std::uint32_t i = 0; i < common; ++i)
            if (p->Key[i] != q->Key[i])
                return p->Key[i] < q->Key[i];
        if (p->Depth == q->Depth)
            return x < y;
        if (p->Depth > q->Depth)
            return p->Key[common] < y;  // equal: p's position lies within the subtree of q's entry y
        return x <= q->Key[common];
    }
    bool qWasDeeper = false;
    while (p->Depth > q->Depth) {
        x = p->Slot;
        p = p->Parent;
    }
    while (q->Depth > p->Depth) {
        y = q->Slot;
        q = q->Parent;
        qWasDeeper = true;
    }
    while (p != q) {
        x = p->Slot;
        p = p->Parent;
        y = q->Slot;
        q = q->Parent;
    }
    if (x != y)
        return x < y;
    // One position lies within the subtree of the other's entry; the enclosing one comes first.
    return qWasDeeper;
}

bool listBefore(const Node* a, const Node* b) { return earlier(a->Parent, a->Slot, b->Parent, b->Slot); }

bool batchBefore(const Node* a, const Node* b) {
    return earlier(a, static_cast<std::uint32_t>(a->NextBatch * batchSize), b,
                   static_cast<std::uint32_t>(b->NextBatch * batchSize));
}

}  // namespace

void ReadAhead::Heap::place(std::size_t at, Node* node) {
    items_[at] = node;
    node->*position_ = static_cast<int>(at);
}

void ReadAhead::Heap::up(std::size_t at) {
    Node* node = items_[at];
    while (at > 0) {
        const std::size_t parent = (at - 1) / 2;
        if (!less_(node, items_[parent]))
            break;
        place(at, items_[parent]);
        at = parent;
    }
    place(at, node);
}

void ReadAhead::Heap::down(std::size_t at) {
    Node* node = items_[at];
    for (;;) {
        std::size_t child = 2 * at + 1;
        if (child >= items_.size())
            break;
        if (child + 1 < items_.size() && less_(items_[child + 1], items_[child]))
            ++child;
        if (!less_(items_[child], node))
            break;
        place(at, items_[child]);
        at = child;
    }
    place(at, node);
}

void ReadAhead::Heap::push(Node* node) {
    items_.push_back(node);
    up(items_.size() - 1);
}

void ReadAhead::Heap::erase(Node* node) {
    const auto at = static_cast<std::size_t>(node->*position_);
    node->*position_ = -1;
    Node* last = items_.back();
    items_.pop_back();
    if (last == node)
        return;
    place(at, last);
    up(at);
    down(static_cast<std::size_t>(last->*position_));
}

ReadAhead::ReadAhead(const WalkOptions& options, const WalkSystem& system, std::uint64_t rootDevice)
    : system_(system),
      policy_(options.Policy),
      rootDevice_(rootDevice),
      aheadDirectories_(std::max<std::size_t>(options.AheadDirectories, 1)),
      aheadEntries_(std::max<std::size_t>(options.AheadEntries, 1)),
      lists_(&Node::ListPosition, listBefore),
      batches_(&Node::BatchPosition, batchBefore) {
    workerCount_ = options.Workers;
    target_ = std::min<std::size_t>(workerCount_, 4);
    workers_.reserve(options.Workers);
    for (unsigned i = 0; i < options.Workers; ++i) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (...) {
            // Fewer workers, or none, only means less done ahead: the walk's thread does the rest.
            std::lock_guard lock(mu_);
            workerCount_ = workers_.size();
            target_ = std::min(target_, workerCount_);
            break;
        }
    }
}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard lock(mu_);
        stopping_.store(true, std::memory_order_relaxed);
    }
    workCv_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
    for (Node& node : nodes_)
        if (node.Dir.Dir != noDir)
            system_.CloseDirectory(node.Dir.Dir);
}

Directory& ReadAhead::directory(Node* node) { return node->Dir; }

ReadAhead::Node* ReadAhead::newNode(Node* parent, std::size_t slot) {
    Node* node;
    if (!free_.empty()) {
        node = free_.back();
        free_.pop_back();
    } else {
        node = &nodes_.emplace_back();
    }
    node->Parent = parent;
    node->Slot = static_cast<std::uint32_t>(slot);
    node->Depth = parent ? parent->Depth + 1 : 0;
    if (parent) {
        std::copy(parent->Key, parent->Key + std::min(parent->Depth, keyDepth), node->Key);
        if (parent->Depth < keyDepth)
            node->Key[parent->Depth] = static_cast<std::uint32_t>(slot);
    }
    node->State = Node::Phase::Queued;
    node->Listing.store(false, std::memory_order_release);
    node->Dead = node->Entered = node->Left = node->Counted = false;
    node->Abandoned.store(false, std::memory_order_relaxed);
    node->CountedEntries = 0;
    node->Busy = 0;
    node->BatchCount = node->NextBatch = 0;
    return node;
}

// Gives the node back to the pool once the walk no longer wants it and no step still uses it.
void ReadAhead::release(Node* node) {
    if (!(node->Dead || node->Left) || node->Busy > 0 || node->State == Node::Phase::Listing)
        return;
    if (node->Dir.Dir != noDir) {
        system_.CloseDirectory(node->Dir.Dir);
        node->Dir.Dir = noDir;
    }
    Listing& list = node->Dir.List;
    if (list.Entries.capacity() > keptEntries || list.Names.capacity() > keptNameBytes) {
        list.Entries = {};
        list.Names = {};
        node->Children = {};
        node->Batches.reset();
        node->BatchCapacity = 0;
    }
    list.Entries.clear();
    list.Names.clear();
    list.Failed = false;
    node->Dir.OpenFailed = false;
    node->Children.clear();
    node->Path.clear();
    node->Parent = nullptr;
    free_.push_back(node);
}

void ReadAhead::uncount(Node* node) {
    if (!node->Counted)
        return;
    node->Counted = false;
    --listedAhead_;
    entriesAhead_ -= node->CountedEntries;
    node->CountedEntries = 0;
    // Sleeping workers are woken only once a quarter of the window is free again, and then together: the
    // walk's thread, which frees the room, then pays for wake-ups every few dozen directories rather than at
    // each one.
    if (idle_ > 0 && !lists_.empty() && listedAhead_ <= aheadDirectories_ - aheadDirectories_ / 4 &&
        entriesAhead_ <= aheadEntries_ - aheadEntries_ / 4)
        while (wakeWorker()) {
        }
}

bool ReadAhead::room() const { return listedAhead_ < aheadDirectories_ && entriesAhead_ < aheadEntries_; }

bool ReadAhead::wakeWorker() {
    if (wakeWorkers_ >= idle_ || running_ + wakeWorkers_ >= target_)
        return false;
    ++wakeWorkers_;
    return true;
}

// The walk had to wait for a worker, or do a step itself: more workers at a time would have helped.
void ReadAhead::starved() {
    calm_ = 0;
    if (target_ < workerCount_) {
        ++target_;
        wakeWorker();
    }
}

// The walk found a directory ready: after enough of those in a row, one worker fewer may do. Warm, workers
// run on the processor, and the fewer that run at once, the more of it is left to the walk's thread; cold,
// they wait for the disk, the walk starves, and all of them end up running.
void ReadAhead::calmed() {
    if (++calm_ < 64)
        return;
    calm_ = 0;
    if (target_ > 1)
        --target_;
}

void ReadAhead::wakeWalk() {
    if (walkWaiting_)
        wakeWalk_ = true;
}

bool ReadAhead::wakesPending() const { return wakeWorkers_ > 0 || wakeWalk_; }

// Wake-ups are decided under the lock but sent after it is released, so that no thread holds the lock
// through a system call, and a woken thread does not find it taken at once.
void ReadAhead::unlock(std::unique_lock<std::mutex>& lock) {
    const std::size_t workers = std::exchange(wakeWorkers_, 0);
    const bool walk = std::exchange(wakeWalk_, false);
    lock.unlock();
    if (walk)
        walkCv_.notify_one();
    for (std::size_t i = 0; i < workers; ++i)
        workCv_.notify_one();
}

void ReadAhead::kill(Node* node) {
    node->Dead = true;
    node->Abandoned.store(true, std::memory_order_relaxed);
    if (node->ListPosition >= 0)
        lists_.erase(node);
    if (node->BatchPosition >= 0)
        batches_.erase(node);
    uncount(node);
    if (node->State == Node::Phase::Listed)
        for (Node*& child : node->Children)
            if (child) {
                kill(child);
                child = nullptr;
            }
    release(node);
}

// Moves NextBatch past the batches already claimed and requeues the node by its new position.
void ReadAhead::advance(Node* node) {
    if (node->BatchPosition >= 0)
        batches_.erase(node);
    while (node->NextBatch < node->BatchCount && node->Batches[node->NextBatch].Claimed)
        ++node->NextBatch;
    if (node->NextBatch < node->BatchCount && !node->Dead) {
        batches_.push(node);
        wakeWorker();
    }
}

// What the walk waits for is a step a worker has started. Meanwhile it takes the next steps no worker has
// started, as a worker would: when the workers cannot keep ahead of it (few cores, or cores busy with other
// programs) the walk's thread is one more pair of hands rather than a thread that sleeps and must be woken
// each time. Then it polls, without the lock (the predicate reads only atomics), since falling asleep and
// being woken costs more than most steps take; and only then sleeps.
template <typename Ready>
void ReadAhead::waitFor(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready()) {
        Task task = pick();
        if (!task.Target)
            break;
        while (task.Target)
            task = run(lock, task);
    }
    if (ready())
        return;
    unlock(lock);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    while (!ready() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    lock.lock();
    walkWaiting_ = true;
    while (!ready()) {
        if (wakesPending()) {
            unlock(lock);
            lock.lock();
            continue;
        }
        walkCv_.wait(lock);
    }
    walkWaiting_ = false;
}

ReadAhead::Task ReadAhead::pick() {
    Node* list = lists_.empty() ? nullptr : lists_.top();
    Node* batch = batches_.empty() ? nullptr : batches_.top();
    if (list && room() &&
        (!batch || earlier(list->Parent, list->Slot, batch, static_cast<std::uint32_t>(batch->NextBatch * batchSize)))) {
        claimList(list, true);
        return {list, 0, true};
    }
    if (batch) {
        const std::size_t b = batch->NextBatch;
        claimBatch(batch, b);
        return {batch, b, false};
    }
    return {};
}

void ReadAhead::claimList(Node* node, bool ahead) {
    if (node->ListPosition >= 0)
        lists_.erase(node);
    node->State = Node::Phase::Listing;
    node->Listing.store(true, std::memory_order_relaxed);
    ++node->Busy;
    if (node->Parent)
        ++node->Parent->Busy;
    if (ahead) {
        node->Counted = true;
        ++listedAhead_;
    }
}

void ReadAhead::claimBatch(Node* node, std::size_t b) {
    node->Batches[b].Claimed = true;
    if (node->NextBatch == b)
        advance(node);
    ++node->Busy;
}

void ReadAhead::work() {
    std::unique_lock lock(mu_);
    Task task;
    while (!stopping_.load(std::memory_order_relaxed)) {
        if (!task.Target && running_ < target_) {
            task = pick();
            if (task.Target)
                ++running_;
        }
        if (!task.Target) {
            if (wakesPending()) {
                unlock(lock);
                lock.lock();
                continue;
            }
            ++idle_;
            workCv_.wait(lock);
            --idle_;
            continue;
        }
        task = run(lock, task);
        if (!task.Target)
            --running_;
    }
}

ReadAhead::Task ReadAhead::run(std::unique_lock<std::mutex>& lock, Task task) {
    if (!task.List) {
        runBatch(lock, task.Target, task.Index);
        return {};
    }
    unlock(lock);
    const bool listed = prepareList(task.Target);
    lock.lock();
    return publishList(task.Target, listed);
}

bool ReadAhead::prepareList(Node* node) {
    Node* const parent = node->Parent;
    Directory& dir = node->Dir;
    try {
        const char* name = rootName_;
        if (parent) {
            const ListedEntry& entry = parent->Dir.List.Entries[node->Slot];
            name = parent->Dir.List.cName(entry);
            node->Path.assign(parent->Path);
            joinPath(node->Path, parent->Dir.List.name(entry));
        }
        if (system_.OpenDirectory(parent ? parent->Dir.Dir : noDir, name, node->Path, dir.Dir)) {
            system_.ListDirectory(dir.Dir, node->Path, dir.List);
            sortListing(dir.List);
        } else {
            dir.Dir = noDir;
            dir.OpenFailed = true;
        }
        // The node is this thread's alone until it is Listed, so its tables are sized outside the lock.
        const std::size_t count = dir.List.Entries.size();
        node->Children.assign(count, nullptr);
        const std::size_t batches = (count + batchSize - 1) / batchSize;
        if (batches > node->BatchCapacity) {
            node->Batches = std::make_unique<Batch[]>(batches);
            node->BatchCapacity = batches;
        } else {
            for (std::size_t i = 0; i < batches; ++i) {
                node->Batches[i].Done.store(false, std::memory_order_relaxed);
                node->Batches[i].Claimed = false;
            }
        }
        node->BatchCount = batches;
        return true;
    } catch (...) {
        // Out of memory: the directory is left as if nobody had started on it.
        if (dir.Dir != noDir)
            system_.CloseDirectory(dir.Dir);
        dir.Dir = noDir;
        dir.OpenFailed = false;
        dir.List.Entries.clear();
        dir.List.Names.clear();
        dir.List.Failed = false;
        return false;
    }
}

ReadAhead::Task ReadAhead::publishList(Node* node, bool listed) {
    if (node->Parent) {
        --node->Parent->Busy;
        release(node->Parent);
    }
    --node->Busy;
    wakeWalk();
    if (!listed) {
        // For the walk's thread to retry when it gets there.
        node->State = Node::Phase::Queued;
        node->Listing.store(false, std::memory_order_release);
        uncount(node);
        release(node);
        return {};
    }
    node->State = Node::Phase::Listed;
    node->Listing.store(false, std::memory_order_release);
    if (node->Counted) {
        node->CountedEntries = node->Dir.List.Entries.size();
        entriesAhead_ += node->CountedEntries;
    }
    if (node->Dead) {
        release(node);
        return {};
    }
    if (node->BatchCount == 0)
        return {};
    // The lister goes on with the first batch, which the walk will want first.
    claimBatch(node, 0);
    return {node, 0, false};
}

void ReadAhead::runBatch(std::unique_lock<std::mutex>& lock, Node* node, std::size_t b) {
    unlock(lock);
    Listing& list = node->Dir.List;
    const std::size_t begin = b * batchSize;
    const std::size_t end = std::min(list.Entries.size(), begin + batchSize);
    std::uint32_t entered[batchSize];
    std::size_t enteredCount = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (stopping_.load(std::memory_order_relaxed) || node->Abandoned.load(std::memory_order_relaxed))
            break;
        ListedEntry& entry = list.Entries[i];
        // The same tests, in the same order, as the visitor's for a directory below the root: a name it skips
        // is not even looked at, and only a directory it lets through is prepared.
        if (entry.IsDir && policy_.SkipsByName && policy_.SkipsByName(list.name(entry)))
            continue;
        if (entry.State == MetaState::Unknown)
            settleMetadata(entry, system_.FetchMetadata(node->Dir.Dir, list.cName(entry), entry.Meta), rootDevice_);
        if (entry.IsDir && (entry.State == MetaState::Failed ||
                            (entry.Meta.Type == FileType::Directory &&
                             !(policy_.SkipsByMetadata && policy_.SkipsByMetadata(entry.Meta)))))
            entered[enteredCount++] = static_cast<std::uint32_t>(i);
    }
    lock.lock();
    for (std::size_t i = 0; i < enteredCount; ++i)
        addChild(node, entered[i]);
    // Published after the children, under the lock, so the walk that sees the batch done sees them too.
    node->Batches[b].Done.store(true, std::memory_order_release);
    wakeWalk();
    --node->Busy;
    release(node);
}

void ReadAhead::addChild(Node* parent, std::size_t slot) {
    if (parent->Dead || parent->Children[slot])
        return;
    try {
        Node* child = newNode(parent, slot);
        try {
            lists_.push(child);
        } catch (...) {
            free_.push_back(child);
            throw;
        }
        parent->Children[slot] = child;
        if (room())
            wakeWorker();
    } catch (...) {
        // Out of memory: the walk's thread will prepare this directory itself when it gets there.
    }
}

ReadAhead::Node* ReadAhead::enterRoot(const std::string& path, const char* name) {
    std::unique_lock lock(mu_);
    Node* node = newNode(nullptr, 0);
    node->Path = path;
    rootName_ = name;
    listHere(lock, node);
    node->Entered = true;
    unlock(lock);
    return node;
}

// Lists a node on the walk's thread, with its first batch.
void ReadAhead::listHere(std::unique_lock<std::mutex>& lock, Node* node) {
    claimList(node, false);
    unlock(lock);
    const bool listed = prepareList(node);
    lock.lock();
    const Task first = publishList(node, listed);
    if (!listed)
        throw std::bad_alloc();
    if (first.Target)
        runBatch(lock, first.Target, first.Index);
}

ReadAhead::Node* ReadAhead::enterChild(Node* parent, std::size_t slot) {
    std::unique_lock lock(mu_);
    Node* node = parent->Children[slot];
    if (!node) {
        node = newNode(parent, slot);
        parent->Children[slot] = node;
    }
    if (node->State == Node::Phase::Listed)
        calmed();
    else
        starved();
    while (node->State != Node::Phase::Listed) {
        if (node->State == Node::Phase::Listing)
            // A worker that runs out of memory puts the node back as Queued; it is then this thread's to list.
            waitFor(lock, [node] { return !node->Listing.load(std::memory_order_acquire); });
        else
            listHere(lock, node);
    }
    parent->Children[slot] = nullptr;
    node->Entered = true;
    uncount(node);
    unlock(lock);
    return node;
}

void ReadAhead::await(Node* node, std::size_t slot) {
    Batch& batch = node->Batches[slot / batchSize];
    if (batch.Done.load(std::memory_order_acquire))
        return;
    std::unique_lock lock(mu_);
    starved();
    if (!batch.Claimed) {
        claimBatch(node, slot / batchSize);
        runBatch(lock, node, slot / batchSize);
        unlock(lock);
        return;
    }
    // A worker is on it; the walk goes through entries faster than a worker reads their metadata, so waiting
    // for the whole batch costs nothing and takes one wake-up per batch.
    waitFor(lock, [&batch] { return batch.Done.load(std::memory_order_acquire); });
    unlock(lock);
}

void ReadAhead::pass(Node* node, std::size_t slot) {
    // Only the walk's thread changes a slot once the batch holding it is final, so this read needs no lock.
    if (!node->Children[slot])
        return;
    std::unique_lock lock(mu_);
    Node* child = node->Children[slot];
    node->Children[slot] = nullptr;
    kill(child);
    unlock(lock);
}

void ReadAhead::leave(Node* node) {
    std::unique_lock lock(mu_);
    node->Left = true;
    release(node);
    unlock(lock);
}
