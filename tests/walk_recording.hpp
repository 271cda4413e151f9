// Walks recorded as text, for comparing the read-ahead walk with the walk on one thread: every call of the
// visitor with what it was shown and what it answered, and every call the walk made to the system.
#pragma once

#include "scan.hpp"
#include "thread_scratch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

// What the walks under test asked of the system, and the failures to make up. One per process; a test resets
// it before each walk it records.
struct SystemLog {
    std::mutex Mu;
    std::multiset<std::string> Calls;
    std::set<std::string> FailOpen;  // full paths whose opening fails
    std::set<std::string> FailList;  // full paths whose listing stops half-way with an error
    std::set<std::string> FailStat;  // names whose metadata cannot be read
    std::atomic<int> InFlight{0};
    std::atomic<long> Opened{0};
    std::atomic<long> Closed{0};
    std::atomic<long> MostOpen{0};     // directories open at once, at most
    std::atomic<long> WorkerCalls{0};  // calls made on read-ahead workers
    std::atomic<long> WorkerListings{0};
    std::atomic<long> UnderLock{0};    // calls made while the read-ahead's lock was held
    std::map<std::string, std::vector<std::string>> Names;  // what each directory listed held, by its path
    std::set<std::string> ListedOnWorkers;                   // directories a read-ahead worker listed

    void reset() {
        std::lock_guard lock(Mu);
        Calls.clear();
        Names.clear();
        ListedOnWorkers.clear();
        FailOpen.clear();
        FailList.clear();
        FailStat.clear();
        Opened = 0;
        Closed = 0;
    }
    std::multiset<std::string> calls() {
        std::lock_guard lock(Mu);
        return Calls;
    }
    bool record(std::string call, const std::set<std::string>& failing, const std::string& key) {
        std::lock_guard lock(Mu);
        Calls.insert(std::move(call));
        return failing.count(key) != 0;
    }
};

inline SystemLog systemLog;

// What the read-ahead holds ahead of the walk, seen from outside it: the listings its workers made of
// directories the visitor has not come to yet, how many at once and what they hold.
struct AheadWatch {
    std::mutex Mu;
    std::map<std::string, std::size_t> Listed;
    std::set<std::string> Reached;
    std::size_t Bytes = 0;
    std::size_t MostBytes = 0;
    std::size_t MostDirectories = 0;

    void reset() {
        std::lock_guard lock(Mu);
        Listed.clear();
        Reached.clear();
        Bytes = MostBytes = MostDirectories = 0;
    }
    void listed(const std::string& path, const Listing& list) {
        std::lock_guard lock(Mu);
        if (Reached.count(path))
            return;
        const std::size_t bytes = list.Names.capacity() + list.Entries.capacity() * sizeof(ListedEntry);
        Listed[path] = bytes;
        Bytes += bytes;
        MostBytes = std::max(MostBytes, Bytes);
        MostDirectories = std::max(MostDirectories, Listed.size());
    }
    void reached(std::string_view path) {
        std::lock_guard lock(Mu);
        const std::string p(path);
        Reached.insert(p);
        const auto found = Listed.find(p);
        if (found != Listed.end()) {
            Bytes -= found->second;
            Listed.erase(found);
        }
    }
};

inline AheadWatch aheadWatch;

// Read-ahead workers outlive the walk that started them by the step they are in. Each thread other than the
// tests' own that calls the system here is counted until it ends, so that a test can wait for the workers of
// a walk to be gone before it looks at what they asked.
inline const std::thread::id testThread = std::this_thread::get_id();
inline std::atomic<int> workerThreads{0};

struct WorkerMark {
    WorkerMark() { ++workerThreads; }
    ~WorkerMark() { --workerThreads; }
};

inline bool onWorker() { return std::this_thread::get_id() != testThread; }

struct InFlight {
    InFlight() {
        if (readAheadLockHeld())
            ++systemLog.UnderLock;
        if (onWorker()) {
            threadScratch<WorkerMark, struct Counted>();
            ++systemLog.WorkerCalls;
        }
        ++systemLog.InFlight;
    }
    ~InFlight() { --systemLog.InFlight; }
};

// Waits until the workers that called the system have ended and every directory opened is closed again, and
// that has held for a moment (a worker that has not called the system yet is not counted, but it can only
// close what is left); false if that never comes.
inline bool workersGone() {
    int quiet = 0;
    for (int i = 0; i < 30000 && quiet < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool settled = workerThreads.load() == 0 && systemLog.InFlight.load() == 0 &&
                             systemLog.Opened.load() == systemLog.Closed.load();
        quiet = settled ? quiet + 1 : 0;
    }
    return quiet >= 20;
}

inline bool loggedRoot(const std::string& root, Metadata& meta, bool& isDir) {
    InFlight busy;
    systemLog.record("root " + root, {}, root);
    return rootMetadata(root, meta, isDir);
}

inline bool loggedOpen(NativeDir parent, const char* name, const std::string& fullPath, NativeDir& dir) {
    InFlight busy;
    if (systemLog.record("open " + fullPath, systemLog.FailOpen, fullPath))
        return false;
    if (!openDirectory(parent, name, fullPath, dir))
        return false;
    const long open = ++systemLog.Opened - systemLog.Closed.load();
    for (long most = systemLog.MostOpen.load(); open > most && !systemLog.MostOpen.compare_exchange_weak(most, open);) {
    }
    return true;
}

inline void loggedClose(NativeDir dir) {
    InFlight busy;
    ++systemLog.Closed;
    closeDirectory(dir);
}

inline void loggedList(NativeDir dir, const std::string& fullPath, Listing& out) {
    InFlight busy;
    const bool fail = systemLog.record("list " + fullPath, systemLog.FailList, fullPath);
    listDirectory(dir, fullPath, out);
    if (fail) {
        out.Entries.resize(out.Entries.size() / 2);
        out.Failed = true;
    }
    {
        std::vector<std::string> names;
        for (const ListedEntry& entry : out.Entries)
            names.emplace_back(out.name(entry));
        std::lock_guard lock(systemLog.Mu);
        systemLog.Names[fullPath] = std::move(names);
    }
    if (onWorker()) {
        ++systemLog.WorkerListings;
        aheadWatch.listed(fullPath, out);
        std::lock_guard lock(systemLog.Mu);
        systemLog.ListedOnWorkers.insert(fullPath);
    }
}

inline bool loggedFetch(NativeDir dir, const char* name, Metadata& meta) {
    InFlight busy;
    if (systemLog.record(std::string("stat ") + name, systemLog.FailStat, name))
        return false;
    return fetchMetadata(dir, name, meta);
}

// An opening through "..", counted with the others.
inline bool loggedOpenParent(NativeDir dir, const DirectoryId& id, NativeDir& parent) {
    InFlight busy;
    systemLog.record("open ..", {}, "");
    if (!openParentDirectory(dir, id, parent))
        return false;
    const long open = ++systemLog.Opened - systemLog.Closed.load();
    for (long most = systemLog.MostOpen.load(); open > most && !systemLog.MostOpen.compare_exchange_weak(most, open);) {
    }
    return true;
}

// A system whose calls are handed the whole path of every directory, as the recording wrappers want.
inline WalkSystem withPaths(WalkSystem system) {
    system.PathsForChildren = true;
    return system;
}

inline const WalkSystem loggedSystem =
    withPaths({loggedRoot, loggedOpen, loggedClose, loggedList, loggedFetch, directoryId, loggedOpenParent});

// A visitor with the rules of visit for what it skips, writing one line per call.
struct Recording {
    std::string Root;
    bool (*SkipsByName)(std::string_view name) = excludedDir;
    std::size_t StopAt = std::numeric_limits<std::size_t>::max();  // the call that answers Stop
    std::size_t SkipAt = std::numeric_limits<std::size_t>::max();  // the call that answers SkipDir
    std::stop_token Stop;                                 // answers Stop once this is requested, as visit does
    std::function<void(std::string_view path)> Before;    // called first at each call
    std::vector<std::string> Lines;

    WalkAnswer operator()(std::string_view path, const WalkEntry* entry, bool error) {
        if (Before)
            Before(path);
        if (entry && entry->IsDir && !error)
            aheadWatch.reached(path);
        if (Stop.stop_requested())
            return WalkAnswer::Stop;
        std::string line(path);
        const WalkAnswer answer = decide(path, entry, error, line);
        static const char* const answers[] = {" -> continue", " -> skip", " -> stop"};
        Lines.push_back(line + answers[static_cast<int>(answer)]);
        return answer;
    }

private:
    WalkAnswer decide(std::string_view path, const WalkEntry* entry, bool error, std::string& line) {
        if (entry == nullptr)
            line += " (no entry)";
        else
            line += std::string(" name=") + std::string(entry->Name) + (entry->IsDir ? " dir" : "");
        if (error)
            line += " error";
        if (Lines.size() == StopAt)
            return WalkAnswer::Stop;
        if (Lines.size() == SkipAt)
            return WalkAnswer::SkipDir;
        if (error || entry == nullptr)
            return WalkAnswer::Continue;
        const bool isRoot = path == Root;
        if (!isRoot && entry->IsDir && SkipsByName && SkipsByName(entry->Name))
            return WalkAnswer::SkipDir;
        Metadata meta;
        if (!entryMetadata(*entry, meta)) {
            line += " no-metadata";
            return WalkAnswer::Continue;
        }
        line += " type=" + std::to_string(static_cast<int>(meta.Type));
        if (meta.Type == FileType::Regular)
            line += " size=" + std::to_string(meta.Size);
        const Special flags = special(meta);
        if (!isRoot && flags.leftOut())
            return entry->IsDir ? WalkAnswer::SkipDir : WalkAnswer::Continue;
        return WalkAnswer::Continue;
    }
};

struct Walked {
    WalkEnd End = WalkEnd::Finished;
    bool Stopped = false;
    std::vector<std::string> Lines;
    std::multiset<std::string> Calls;
    std::map<std::string, std::vector<std::string>> Names;
    long Opened = 0;
    long Closed = 0;
    long MostOpen = 0;
    long WorkerCalls = 0;
    long WorkerListings = 0;
    std::set<std::string> ListedOnWorkers;
};

// Walks root once with options and the logged system (or the one options name, built on it), and records it
// all; failures set in systemLog stay.
inline Walked walkRecorded(const std::string& root, WalkOptions options, Recording visitor = {}) {
    {
        std::lock_guard lock(systemLog.Mu);
        systemLog.Calls.clear();
        systemLog.Names.clear();
        systemLog.ListedOnWorkers.clear();
    }
    systemLog.Opened = 0;
    systemLog.Closed = 0;
    systemLog.MostOpen = 0;
    systemLog.WorkerCalls = 0;
    systemLog.WorkerListings = 0;
    aheadWatch.reset();
    visitor.Root = root;
    if (!options.System)
        options.System = &loggedSystem;
    Walked w;
    w.End = walk(root, Visitor(visitor), options);
    w.Stopped = w.End == WalkEnd::Stopped;
    EXPECT_TRUE(workersGone());
    w.Lines = std::move(visitor.Lines);
    w.Calls = systemLog.calls();
    {
        std::lock_guard lock(systemLog.Mu);
        w.Names = systemLog.Names;
    }
    w.Opened = systemLog.Opened;
    w.Closed = systemLog.Closed;
    w.MostOpen = systemLog.MostOpen;
    w.WorkerCalls = systemLog.WorkerCalls;
    w.WorkerListings = systemLog.WorkerListings;
    {
        std::lock_guard lock(systemLog.Mu);
        w.ListedOnWorkers = systemLog.ListedOnWorkers;
    }
    // No walk calls the system while it holds the read-ahead's lock, closings included.
    EXPECT_EQ(systemLog.UnderLock.exchange(0), 0);
    return w;
}

// Whether a walk with the read-ahead asked the system what the walk alone asked: every call, and each as often,
// but for the directories made ahead and dropped again for nearer ones while the window was full, which the walk
// alone lists too. Each of those is opened and listed once more for each time it was dropped after its listing, and the metadata of its
// entries may be read again with it; nothing else is asked twice.
inline ::testing::AssertionResult asksAsAlone(const Walked& ahead, const Walked& alone) {
    std::map<std::string, long> extra;  // calls made more often than by the walk alone
    for (auto at = ahead.Calls.begin(); at != ahead.Calls.end(); at = ahead.Calls.upper_bound(*at)) {
        const long more = static_cast<long>(ahead.Calls.count(*at)) - static_cast<long>(alone.Calls.count(*at));
        if (more > 0)
            extra[*at] = more;
    }
    for (const std::string& call : alone.Calls)
        if (ahead.Calls.count(call) < alone.Calls.count(call))
            return ::testing::AssertionFailure() << "asked less often: " << call;
    // The directories listed again, and how often, then what that allows.
    std::map<std::string, long> again;
    for (const auto& [call, more] : extra)
        if (call.starts_with("list "))
            again[call.substr(5)] = more;
    std::map<std::string, long> statsAllowed;
    for (const auto& [path, more] : again) {
        if (alone.Calls.count("list " + path) == 0)
            return ::testing::AssertionFailure() << "listed, which the walk alone never lists: " << path;
        if (extra["open " + path] != more)
            return ::testing::AssertionFailure() << "listed " << more << " more times, opened "
                                                 << extra["open " + path] << " more: " << path;
        extra.erase("open " + path);
        extra.erase("list " + path);
        const auto names = ahead.Names.find(path);
        if (names != ahead.Names.end())
            for (const std::string& name : names->second)
                statsAllowed["stat " + name] += more;
    }
    for (const auto& [call, more] : extra) {
        // A directory that cannot be opened is tried again each time it is made again.
        const bool failedOpen = call.starts_with("open ") && alone.Calls.count("list " + call.substr(5)) == 0;
        if (!failedOpen && (!call.starts_with("stat ") || more > statsAllowed[call]))
            return ::testing::AssertionFailure() << "asked " << more << " more times: " << call;
    }
    return ::testing::AssertionSuccess();
}

inline WalkOptions readAhead(unsigned workers, std::size_t directories = 64, std::size_t bytes = 4 << 20) {
    WalkOptions options;
    options.Workers = workers;
    options.Policy = scanPolicy();
    options.AheadDirectories = directories;
    options.AheadBytes = bytes;
    return options;
}

// The read-ahead walks compared with the walk on one thread: few and many workers, and windows so small that
// the walk's thread must do most steps itself.
struct AheadCase {
    const char* Name;
    unsigned Workers;
    std::size_t Directories;
    std::size_t Bytes;
};
inline const AheadCase aheadCases[] = {
    {"one worker", 1, 64, 4 << 20},
    {"two workers", 2, 64, 4 << 20},
    {"sixteen workers", 16, 256, 4 << 20},
    {"a window of one directory", 4, 1, 1},
    {"a narrow window", 8, 3, 2000},
};
