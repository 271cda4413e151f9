// The read-ahead of the walk: worker threads that open, list and read the metadata of the directories the walk
// will reach next, while the walk's own thread calls the visitor. Used by walk.cpp; every call below is made
// on the walk's thread.
#pragma once

#include "walk_listing.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

struct ReadAheadSettings {
    unsigned Workers = 1;
    WalkPolicy Policy;
    std::size_t Directories = 64;     // directories prepared ahead of the walk, at most
    std::size_t Bytes = 4 << 20;      // the listings they hold: no new directory is started beyond this
    std::stop_token Stop;             // a wait for a worker ends when this is requested
};

class ReadAhead {
public:
    struct Node;
    struct Shared;

    // Workers are started as work for them appears. walkPath is the walk's own path, read (on the walk's
    // thread only) to name what is prepared below the directories it is in.
    static std::unique_ptr<ReadAhead> start(const ReadAheadSettings& settings, const WalkSystem& system,
                                            std::uint64_t rootDevice, const std::string& walkPath);
    // Drops everything prepared and returns at once: a worker inside a system call finishes it on its own,
    // then releases what it held and ends, touching nothing the walk's caller owns.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The walk enters the root, or the directory of entry slot of parent, and gets it opened and listed; null
    // when the stop was requested while a worker had it. The walk's path is the directory's own at this call.
    Node* enterRoot(const char* name);
    Node* enter(Node* parent, std::size_t slot);
    static Directory& directory(Node* node);
    // The walk comes to entry slot: returns once its metadata is settled, or false when the stop was requested
    // while a worker had it.
    bool reach(Node* node, std::size_t slot);
    // The walk goes on past the directory of entry slot without entering it.
    void pass(Node* node, std::size_t slot);
    // The walk is done with a directory it entered.
    void leave(Node* node);

private:
    explicit ReadAhead(std::shared_ptr<Shared> shared, const std::string& walkPath);
    Node* enter(Node* node);
    bool finish(Node* node, std::size_t step);
    void prepareAhead();
    void judgeStorage(std::int64_t nanos);
    bool findNext(Node*& parent, std::size_t& slot);
    bool search(Node* node, std::size_t& ahead, Node*& parent, std::size_t& slot);
    void drop(Node* node);
    void leaveWindow(Node* node);
    Node* take(Node* parent, std::size_t slot);

    std::shared_ptr<Shared> shared_;
    const std::string& walkPath_;
    std::size_t window_ = 0;  // nodes made ahead of the walk and not yet entered or dropped
    std::int64_t listingNanos_ = 0;  // how long the walk's thread took for its own recent listings
    // Which of the walk's own last listings, timed per 32 entries, were slow and which quick (a bit each, the
    // newest lowest), and whether they wait for the storage, in which case the whole window is used.
    unsigned slowListings_ = 0;
    unsigned quickListings_ = 0;
    bool wholeWindow_ = false;
    // The directories the walk is in that may still have entries to prepare, outermost first.
    std::vector<Node*> open_;
    std::vector<Node*> made_;  // directories newly made ahead, to hand to the workers at once
};
