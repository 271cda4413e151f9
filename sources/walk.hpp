// The recursive directory walk: the root first, then depth first in pre-order, each directory's entries in
// ascending byte order of their names, links never followed, metadata fetched only for entries the visitor
// asks about. It runs on the calling thread alone, or with worker threads that list directories and read
// metadata ahead of the visitor, which is still called on the calling thread, in the same order.
#pragma once

#include "platform.hpp"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

enum class WalkAnswer : std::uint8_t { Continue, SkipDir, Stop };

// The platform operations the walk uses. Tests put recording wrappers here to see what a walk asks of the
// system; every field must be safe to call from several threads at once.
struct WalkSystem {
    bool (*RootMetadata)(const std::string& root, Metadata& meta, bool& isDir) = rootMetadata;
    bool (*OpenDirectory)(NativeDir parent, const char* name, const std::string& fullPath, NativeDir& dir) =
        openDirectory;
    void (*CloseDirectory)(NativeDir dir) = closeDirectory;
    void (*ListDirectory)(NativeDir dir, const std::string& fullPath, Listing& out) = listDirectory;
    bool (*FetchMetadata)(NativeDir dir, const char* name, Metadata& meta) = fetchMetadata;
};

// What the visitor sees of one entry. It lives only for the duration of the call.
struct WalkEntry {
    std::string_view Name;
    bool IsDir = false;
    NativeDir Parent = noDir;
    const char* CName = nullptr;
    ListedEntry* Slot = nullptr;
    std::uint64_t RootDevice = 0;
    const WalkSystem* System = nullptr;
};

// The entry's metadata, fetched on the first request and kept for the walk. A directory on another file system
// than the root is reported as a symbolic link: it is a mount point, and the walk never crosses into one.
bool entryMetadata(const WalkEntry& entry, Metadata& meta);

// A non-owning reference to a callable, so the walk calls the visitor without a heap-held std::function.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
public:
    template <typename F>
        requires(!std::is_same_v<std::remove_cv_t<F>, FunctionRef>)
    FunctionRef(F& f) : object_(&f), call_([](void* o, Args... a) -> R { return (*static_cast<F*>(o))(a...); }) {}
    R operator()(Args... a) const { return call_(object_, a...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

// entry is null, and error true, when the root's metadata cannot be read. A directory that cannot be listed is
// reported a second time with error true; if the visitor then answers Continue, the entries listed before the
// failure are still walked.
using Visitor = FunctionRef<WalkAnswer(std::string_view path, const WalkEntry* entry, bool error)>;

// What the visitor answers for a directory below the root from its name and metadata alone, told in advance so
// that the read-ahead lists and examines only what the walk will reach: no metadata for a directory skipped by
// name, no listing of one skipped either way. Both must be callable from any thread. The walk's order and
// answers never depend on them; a policy that disagrees with the visitor only costs work done for nothing or
// left to the visitor's thread.
struct WalkPolicy {
    bool (*SkipsByName)(std::string_view name) = nullptr;
    bool (*SkipsByMetadata)(const Metadata& meta) = nullptr;
};

struct WalkOptions {
    // Threads that open, list and read metadata ahead of the visitor; 0 walks on the calling thread alone. The
    // visitor is always called on the calling thread, one entry at a time, in the same order either way.
    unsigned Workers = 0;
    WalkPolicy Policy;
    // The window of work done ahead, which bounds the read-ahead's memory and descriptors: directories listed
    // before the visitor reaches them, and the entries those listings hold.
    std::size_t AheadDirectories = 256;
    std::size_t AheadEntries = 1 << 16;
    const WalkSystem* System = nullptr;  // the platform's own when null
};

// The number of read-ahead workers for this machine: 0 when it has a single core.
unsigned readAheadWorkers();

// Walks one root. Returns true when the visitor stopped the walk.
bool walk(const std::string& root, Visitor visit, const WalkOptions& options = {});
