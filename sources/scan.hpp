// The scan engine: the progress record and its lock, the category tables, the name and attribute rules, and
// the scan of a list of roots.
#pragma once

#include "reparse.hpp"
#include "walk.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct Item {
    std::string Name;
    std::int64_t Bytes = 0;
    std::int64_t Count = 0;
};

struct State {
    std::vector<Item> Items;
    std::int64_t Files = 0;
    std::int64_t Skipped = 0;
    std::int64_t Cloud = 0;
    std::int64_t Excluded = 0;
    bool Running = false;
    bool Cancelled = false;
    bool Done = false;
    std::int64_t Drives = 0;
};

// Guards every field of state, and the cancel function of the HTTP interface. Whenever it is free, Files is
// the sum of every Count.
extern std::mutex stateMu;
extern State state;

inline constexpr std::array<std::string_view, 9> categoryNames = {
    "Documents", "Tableurs", "Photos", "Vidéos", "Musique", "Messagerie",
    "Bases et données métiers (indices)", "Archives", "Autres fichiers",
};
inline constexpr int otherCategory = static_cast<int>(categoryNames.size()) - 1;

extern const std::array<std::vector<std::string_view>, 8> categoryExts;

// Keys are views of categoryExts, which lives as long as the program.
using ExtensionIndex = std::unordered_map<std::string_view, int>;

// Filled once at start-up by fillExtIndex, read without a lock afterwards.
extern ExtensionIndex extIndex;
void fillExtIndex();

// Lower-cases text for the name and extension tables, appending it to out: A-Z to a-z, U+0130 to i, U+212A to
// k, every other byte as it is.
void lowerCase(std::string_view text, std::string& out);

// The extension of a name: from its last dot to the end, dot included; empty when there is no dot before the
// last separator.
std::string_view extensionOf(std::string_view name);

bool excludedDir(std::string_view name);
bool excludedFile(std::string_view name);
// The category index of a file name, by its lowered extension: otherCategory when it is in no list.
int categoryOf(std::string_view name);

// What the metadata says about an entry beyond its type. Link: it stands for another place (a symbolic link,
// junction, mounted folder or WSL link). Cloud: its data is elsewhere (offline, or recalled when opened or
// read). OtherReparse: a reparse point of another kind, neither a link, a synced file or folder, nor a
// deduplicated or compressed file. A synced file or folder whose data is on this disk, and a deduplicated or
// compressed file without a cloud bit, set none of them: they are classified or entered like any other.
struct Special {
    bool Link = false;
    bool Cloud = false;
    bool OtherReparse = false;
    // Whether a scan leaves the entry out (and does not enter it), counting it in Cloud when Cloud is set and
    // in Excluded otherwise.
    bool leftOut() const { return Link || Cloud || OtherReparse; }
};
Special special(const Metadata& meta);

// Clears state and seeds it for a scan of the given number of roots: nine zero counters, Running set. The
// caller holds stateMu.
void seedState(std::int64_t drives);

// Called by the walk for each entry of root; stop is the scan's cancellation context.
WalkAnswer visit(const std::stop_token& stop, std::string_view root, std::string_view path, const WalkEntry* entry,
                 bool error);

// What visit answers for a directory below the root from its name and metadata alone, as the walk's policy.
WalkPolicy scanPolicy();

// Walks the roots one after another, then marks the scan ended. Runs to its end on the calling thread, with
// readAheadWorkers() threads listing ahead of it, readAheadDiskWorkers() once the listings wait for the disk.
// A scan that runs out of memory ends there, cut short, as one that was cancelled: its counts are those of part
// of the roots.
void scan(std::stop_token stop, const std::vector<std::string>& roots);
// The same with a given number of read-ahead workers, 0 for none, and the system the walk calls (the
// platform's own when null): for tests and benchmarks.
void scan(std::stop_token stop, const std::vector<std::string>& roots, unsigned workers,
          const WalkSystem* system = nullptr);

// The end of every scan, however it ends: Running false, Done true, Cancelled when it was cut short or stop has
// been requested by now, in one hold of stateMu. Nothing else clears Running.
void endScan(const std::stop_token& stop, bool cutShort = false);
