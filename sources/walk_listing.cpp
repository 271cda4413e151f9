// The steps of going through one directory, shared by the walk and its read-ahead.
#include "walk_listing.hpp"

#include "thread_scratch.hpp"

#include <algorithm>
#include <vector>

namespace {

// The sort's buffers are kept per thread so that a walk allocates nothing there once they have grown, but only
// up to this many entries: one huge directory does not keep its memory for the rest of the walk.
constexpr std::size_t keptSortEntries = 1 << 12;

}  // namespace

void openAndList(const WalkSystem& system, NativeDir parent, const char* name, const std::string& path,
                 Directory& dir) {
    dir.List.Names.clear();
    dir.List.Entries.clear();
    dir.List.Failed = false;
    dir.Dir = noDir;
    dir.OpenFailed = !system.OpenDirectory(parent, name, path, dir.Dir);
    if (dir.OpenFailed) {
        dir.Dir = noDir;
        return;
    }
    try {
        system.ListDirectory(dir.Dir, path, dir.List);
        sortListing(dir.List);
    } catch (...) {
        system.CloseDirectory(dir.Dir);  // no memory for the listing: nothing is left open
        dir.Dir = noDir;
        dir.OpenFailed = true;
        throw;
    }
}

void sortListing(Listing& list) {
    // Sorting the entries themselves moves 40 bytes at each step and compares through the name buffer; sorting
    // small keys holding each name's first eight bytes settles nearly every comparison with one integer
    // compare (callgrind: a third of the sequential walk's instructions went to the plain sort's memcmp calls).
    struct Key {
        std::uint64_t Prefix;  // the first bytes of the name, big-endian, zero-padded: ordered as the bytes are
        std::uint32_t Index;
    };
    std::vector<Key>& keys = threadScratch<std::vector<Key>, struct SortKeys>();
    const std::size_t count = list.Entries.size();
    if (count < 2)
        return;
    const auto* names = reinterpret_cast<const unsigned char*>(list.Names.data());
    keys.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const ListedEntry& e = list.Entries[i];
        const unsigned char* name = names + e.NameOffset;
        std::uint64_t prefix = 0;
        if (e.NameLength >= 8)
            for (std::uint32_t b = 0; b < 8; ++b)
                prefix = prefix << 8 | name[b];
        else
            for (std::uint32_t b = 0; b < 8; ++b)
                prefix = prefix << 8 | (b < e.NameLength ? name[b] : 0u);
        keys[i] = {prefix, static_cast<std::uint32_t>(i)};
    }
    const ListedEntry* entries = list.Entries.data();
    std::sort(keys.begin(), keys.end(), [names, entries](const Key& a, const Key& b) {
        if (a.Prefix != b.Prefix)
            return a.Prefix < b.Prefix;
        // Equal prefixes: names hold no zero byte, so both are at least eight bytes long, or the same name.
        const ListedEntry& x = entries[a.Index];
        const ListedEntry& y = entries[b.Index];
        const std::uint32_t common = std::min(x.NameLength, y.NameLength);
        for (std::uint32_t i = 8; i < common; ++i)
            if (names[x.NameOffset + i] != names[y.NameOffset + i])
                return names[x.NameOffset + i] < names[y.NameOffset + i];
        return x.NameLength < y.NameLength;
    });
    // Entry i of the sorted listing is entry keys[i].Index of the unsorted one: the entries are moved there
    // in place, one cycle of that permutation at a time, so that a huge directory needs no second copy.
    ListedEntry* moved = list.Entries.data();
    for (std::size_t i = 0; i < count; ++i) {
        if (keys[i].Index == i)
            continue;
        const ListedEntry first = moved[i];
        std::size_t at = i;
        while (keys[at].Index != i) {
            const std::size_t from = keys[at].Index;
            moved[at] = moved[from];
            keys[at].Index = static_cast<std::uint32_t>(at);
            at = from;
        }
        moved[at] = first;
        keys[at].Index = static_cast<std::uint32_t>(at);
    }
    if (count > keptSortEntries)
        keys = {};
}

void joinPath(std::string& path, std::string_view name) {
    if (path.empty() || path.back() != pathSeparator)
        path.push_back(pathSeparator);
    path.append(name);
}

std::string_view lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == pathSeparator)
        path.remove_suffix(1);
    const auto cut = path.find_last_of(pathSeparator);
    return cut == std::string_view::npos || path.size() == 1 ? path : path.substr(cut + 1);
}

void settleMetadata(ListedEntry& slot, bool fetched, std::uint64_t rootDevice) {
    slot.State = fetched ? MetaState::Ready : MetaState::Failed;
    if (fetched && slot.Meta.Type == FileType::Directory && slot.Meta.Device != rootDevice)
        slot.Meta.Type = FileType::Symlink;
}

bool policyEnters(const WalkPolicy& policy, const Listing& list, const ListedEntry& entry) {
    if (!entry.IsDir || (policy.SkipsByName && policy.SkipsByName(list.name(entry))))
        return false;
    if (entry.State == MetaState::Failed)
        return true;
    return entry.State == MetaState::Ready && entry.Meta.Type == FileType::Directory &&
           !(policy.SkipsByMetadata && policy.SkipsByMetadata(entry.Meta));
}

void fetchEntries(const WalkSystem& system, const WalkPolicy& policy, Directory& dir, std::size_t begin,
                  std::size_t end, std::uint64_t rootDevice) {
    Listing& list = dir.List;
    for (std::size_t i = begin; i < end; ++i) {
        ListedEntry& entry = list.Entries[i];
        // The same tests, in the same order, as the visitor's for a directory below the root: a name it skips
        // is not even looked at.
        if (entry.State != MetaState::Unknown ||
            (entry.IsDir && policy.SkipsByName && policy.SkipsByName(list.name(entry))))
            continue;
        settleMetadata(entry, system.FetchMetadata(dir.Dir, list.cName(entry), entry.Meta), rootDevice);
    }
}
