// What both ways of walking share: the system table they call, the policy the visitor announces, and the steps
// of going through one directory (opening and listing it, sorting its entries, joining paths, settling an
// entry's metadata), so that the walk and its read-ahead list, sort and judge alike.
#pragma once

#include "platform.hpp"

#include <cstdint>
#include <string>
#include <string_view>

// The platform operations the walk uses. Tests put recording wrappers here to see what a walk asks of the
// system; every field must be safe to call from several threads at once.
struct WalkSystem {
    bool (*RootMetadata)(const std::string& root, Metadata& meta, bool& isDir) = rootMetadata;
    bool (*OpenDirectory)(NativeDir parent, const char* name, const std::string& fullPath, NativeDir& dir) =
        openDirectory;
    void (*CloseDirectory)(NativeDir dir) = closeDirectory;
    void (*ListDirectory)(NativeDir dir, const std::string& fullPath, Listing& out) = listDirectory;
    bool (*FetchMetadata)(NativeDir dir, const char* name, Metadata& meta) = fetchMetadata;
    bool (*IdentifyDirectory)(NativeDir dir, DirectoryId& id) = directoryId;
    bool (*OpenParent)(NativeDir dir, const DirectoryId& id, NativeDir& parent) = openParentDirectory;
    // Whether the calls above want the whole path of every directory they open and list. The platform's need
    // it for the root alone, which the walk has; the read-ahead makes it for the others only for the tests'
    // recording wrappers.
    bool PathsForChildren = false;
};

// What the visitor answers for a directory below the root from its name and metadata alone, told in advance so
// that the read-ahead lists and examines only what the walk will reach: no metadata for a directory skipped by
// name, no listing of one skipped either way. Both must be callable from any thread. The walk's order and
// answers never depend on them; a policy that disagrees with the visitor only costs work done for nothing or
// left to the visitor's thread.
struct WalkPolicy {
    bool (*SkipsByName)(std::string_view name) = nullptr;
    bool (*SkipsByMetadata)(const Metadata& meta) = nullptr;
};

// A directory as the walk goes through it: opened, listed and sorted.
struct Directory {
    NativeDir Dir = noDir;
    bool OpenFailed = false;
    Listing List;
};

// Whether the directory was opened and listed to its end. A directory listed whole counts as entered in its
// parent as soon as it is; one that was not is told to the visitor a second time, as an error, and counts as
// entered once it has been, since the visitor may read the entry again inside the parent.
inline bool listedWhole(const Directory& dir) { return !dir.OpenFailed && !dir.List.Failed; }

// Opens the directory name inside parent (the root by path when parent is noDir), lists it and sorts the
// listing. On failure to open, dir.OpenFailed is set and nothing is left open; a listing cut short sets
// dir.List.Failed and keeps what was listed.
void openAndList(const WalkSystem& system, NativeDir parent, const char* name, const std::string& path,
                 Directory& dir);
// Puts the entries in ascending byte order of their names.
void sortListing(Listing& list);
void joinPath(std::string& path, std::string_view name);
// The last component of a path as the caller gave it, trailing separators aside.
std::string_view lastComponent(std::string_view path);
// Records the outcome of a metadata query in the entry's slot, turning a directory on another device than the
// root into a link: a mount point is never entered.
void settleMetadata(ListedEntry& slot, bool fetched, std::uint64_t rootDevice);
// Whether the policy says the walk enters this entry, once its metadata is settled (or failed: a directory whose
// metadata cannot be read is still tried, as the listing says it is one).
bool policyEnters(const WalkPolicy& policy, const Listing& list, const ListedEntry& entry);
// Fetches the metadata of entries [begin, end) that the visitor will ask about, by the policy: none for a
// directory it skips by name.
void fetchEntries(const WalkSystem& system, const WalkPolicy& policy, Directory& dir, std::size_t begin,
                  std::size_t end, std::uint64_t rootDevice);
