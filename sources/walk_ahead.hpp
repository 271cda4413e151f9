// The read-ahead window of the walk: worker threads that open, list and read the metadata of what the walk will
// reach next, nearest first, while the walk's own thread calls the visitor. Used by walk.cpp only.
#pragma once

#include "walk.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A directory as the walk goes through it: opened, listed and sorted.
struct Directory {
    NativeDir Dir = noDir;
    bool OpenFailed = false;
    Listing List;
};

// Shared by both ways of walking, so that they sort, join and judge metadata alike.
void sortListing(Listing& list);
void joinPath(std::string& path, std::string_view name);
// Records the outcome of a metadata query in the entry's slot, turning a directory on another device than the
// root into a link: a mount point is never entered.
void settleMetadata(ListedEntry& slot, bool fetched, std::uint64_t rootDevice);

class ReadAhead {
public:
    struct Node;

    ReadAhead(const WalkOptions& options, const WalkSystem& system, std::uint64_t rootDevice);
    // Stops and joins the workers, then closes every directory still open.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The calls of the walk's own thread, in the order of the walk. Each node returned stays valid until
    // leave; each directory is entered at most once, and its entries are awaited in order.
    Node* enterRoot(const std::string& path, const char* name);
    Node* enterChild(Node* parent, std::size_t slot);
    static Directory& directory(Node* node);
    // Returns once the entry's metadata is final, fetching it on this thread if no worker has started on it.
    void await(Node* node, std::size_t slot);
    // The walk goes on past an entry without entering it: whatever was prepared below it is dropped.
    void pass(Node* node, std::size_t slot);
    void leave(Node* node);

private:
    struct Batch;
    class Heap {
    public:
        Heap(int Node::*position, bool (*less)(const Node*, const Node*)) : position_(position), less_(less) {}
        bool empty() const { return items_.empty(); }
        Node* top() const { return items_.front(); }
        void push(Node* node);
        void erase(Node* node);

    private:
        void place(std::size_t at, Node* node);
        void up(std::size_t at);
        void down(std::size_t at);
        std::vector<Node*> items_;
        int Node::*position_;
        bool (*less_)(const Node*, const Node*);
    };

    struct Task {
        Node* Target = nullptr;
        std::size_t Index = 0;  // of the batch
        bool List = false;
    };

    // Those taking a unique_lock are called with mu_ held and return with it held; the others named here are
    // called with it held, except prepareList, which runs unlocked on a node its caller has claimed.
    void work();
    Task pick();
    // Runs a claimed task; returns the one that follows from it (the first batch of a listing), claimed too.
    Task run(std::unique_lock<std::mutex>& lock, Task task);
    void claimList(Node* node, bool ahead);
    void claimBatch(Node* node, std::size_t batch);
    bool prepareList(Node* node);
    Task publishList(Node* node, bool listed);
    void listHere(std::unique_lock<std::mutex>& lock, Node* node);
    void runBatch(std::unique_lock<std::mutex>& lock, Node* node, std::size_t batch);
    void addChild(Node* parent, std::size_t slot);
    void advance(Node* node);
    void kill(Node* node);
    void uncount(Node* node);
    void release(Node* node);
    Node* newNode(Node* parent, std::size_t slot);
    bool wakeWorker();
    void starved();
    void calmed();
    void wakeWalk();
    bool wakesPending() const;
    void unlock(std::unique_lock<std::mutex>& lock);
    bool room() const;
    template <typename Ready>
    void waitFor(std::unique_lock<std::mutex>& lock, Ready ready);

    const WalkSystem& system_;
    const WalkPolicy policy_;
    const std::uint64_t rootDevice_;
    const std::size_t aheadDirectories_;
    const std::size_t aheadEntries_;
    const char* rootName_ = nullptr;

    // Everything below is guarded by mu_, except the atomics and what the comments say.
    std::mutex mu_;
    std::condition_variable workCv_;
    std::condition_variable walkCv_;
    std::atomic<bool> stopping_{false};
    std::deque<Node> nodes_;  // a deque, so nodes never move; reused through free_
    std::vector<Node*> free_;
    Heap lists_;    // directories to list, nearest to the walk first
    Heap batches_;  // listed directories with metadata left to fetch, nearest first
    std::size_t listedAhead_ = 0;
    std::size_t entriesAhead_ = 0;
    std::size_t idle_ = 0;     // workers asleep on workCv_
    std::size_t running_ = 0;  // workers on a task
    std::size_t target_ = 0;   // how many may be at once, between 1 and every worker
    std::size_t calm_ = 0;     // directories the walk found ready in a row
    std::size_t workerCount_ = 0;
    bool walkWaiting_ = false;
    std::size_t wakeWorkers_ = 0;  // wake-ups to send once the lock is released
    bool wakeWalk_ = false;
    std::vector<std::thread> workers_;
};
