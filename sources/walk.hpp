// The recursive directory walk: the root first, then depth first in pre-order, each directory's entries in
// ascending byte order of their names, links never followed, metadata fetched only when the visitor asks.
#pragma once

#include "platform.hpp"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

enum class WalkAnswer : std::uint8_t { Continue, SkipDir, Stop };

// What the visitor sees of one entry. It lives only for the duration of the call.
struct WalkEntry {
    std::string_view Name;
    bool IsDir = false;
    NativeDir Parent = noDir;
    const char* CName = nullptr;
    ListedEntry* Slot = nullptr;
    std::uint64_t RootDevice = 0;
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

// Walks one root. Returns true when the visitor stopped the walk.
bool walk(const std::string& root, Visitor visit);
