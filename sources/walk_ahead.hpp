// The read-ahead of the walk: worker threads that open, list and read the metadata of the directories the walk
// will reach next, while the walk's own thread calls the visitor. Used by walk.cpp; every member below is
// called on the walk's thread.
#pragma once

#include "walk_listing.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

// What a walk did, for tests to look at; the walk adds to it when it ends.
struct WalkCounts {
    std::size_t Listings = 0;         // directories listed by the read-ahead's workers
    std::size_t WalkListings = 0;     // directories the walk's thread listed itself, with workers to hand
    std::size_t WalkWaits = 0;        // steps the walk's thread found a worker inside, and waited for
    std::size_t EntriesExamined = 0;  // entries looked at for directories to prepare
    std::size_t Prepared = 0;         // directories made ahead of the walk
    std::size_t MetadataSteps = 0;    // metadata steps scheduled beyond the listings
    std::size_t MostAheadBytes = 0;   // the most that the listings of the window held at once
    std::size_t MostWindow = 0;       // the most directories made ahead at once
};

struct ReadAheadSettings {
    unsigned Workers = 1;
    unsigned WorkersInMemory = 1;  // the most while no step has waited for the disk
    WalkPolicy Policy;
    std::size_t Directories = 0;  // directories made ahead of the walk, at most
    std::size_t Bytes = 0;        // what their listings hold: no listing is started beyond this
    std::size_t Descriptors = 0;  // directories open at once, past which workers start no listing
    std::size_t Depth = 0;        // directories this deep are neither made ahead nor entered through it
    std::stop_token Stop;         // a wait for a worker ends when this is requested
};

class ReadAhead {
public:
    struct Node;
    struct Shared;

    // Workers are started as work for them appears.
    static std::unique_ptr<ReadAhead> start(const ReadAheadSettings& settings, const WalkSystem& system,
                                            std::uint64_t rootDevice);
    // Drops everything prepared and returns at once: a worker inside a system call finishes it on its own,
    // then releases what it held and ends, touching nothing the walk's caller owns.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The walk enters the root, or the directory of entry slot of parent, and gets it opened and listed; null
    // when the stop was requested while a worker had it. path is the directory's whole path. Once the walk has
    // told the visitor what became of the directory, it calls entered for the parent, which may then close it.
    Node* enterRoot(const char* name, const std::string& path);
    Node* enter(Node* parent, std::size_t slot, const std::string& path);
    void entered(Node* parent);
    static Directory& directory(Node* node);
    // The walk comes to entry slot: returns once its metadata is settled, or false when the stop was requested
    // while a worker had it.
    bool reach(Node* node, std::size_t slot);
    // The walk goes on past the directory of entry slot without entering it.
    void pass(Node* node, std::size_t slot);
    // The walk is done with a directory it entered.
    void leave(Node* node);
    // Adds what this read-ahead did to counts.
    void count(WalkCounts& counts) const;

private:
    explicit ReadAhead(std::shared_ptr<Shared> shared);
    bool ensureDone(Node* node, std::size_t step, const std::string& path);

    std::shared_ptr<Shared> shared_;
};
