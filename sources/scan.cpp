// The scan engine. The walk calls visit on the scan thread, one entry at a time; stateMu is taken only around
// counter updates and the end step, never across a file-system call.
#include "scan.hpp"

#include "ascii.hpp"
#include "thread_scratch.hpp"

#include <algorithm>

std::mutex stateMu;
State state;
ExtensionIndex extIndex;

const std::array<std::vector<std::string_view>, 8> categoryExts = {{
    {"doc", "docx", "pdf", "txt", "odt", "rtf", "ppt", "pptx", "odp", "md", "wps"},
    {"xls", "xlsx", "xlsm", "csv", "ods"},
    {"jpg", "jpeg", "png", "heic", "heif", "raw", "cr2", "cr3", "nef", "arw", "dng", "tif", "tiff", "bmp", "gif",
     "webp"},
    {"mp4", "avi", "mov", "mkv", "wmv", "mts", "m2ts", "mpeg", "mpg", "webm"},
    {"mp3", "wav", "flac", "aac", "m4a", "ogg", "wma"},
    {"pst", "ost", "mbox", "eml", "msg", "dbx"},
    {"mdb", "accdb", "sqlite", "sqlite3", "db", "dbf", "fdb", "gdb", "bak", "sql", "fic", "ndx", "wdz", "qbw", "qbb",
     "mae", "ges"},
    {"zip", "rar", "7z", "tar", "gz", "bz2", "iso"},
}};

namespace {

constexpr std::string_view excludedDirNames[] = {
    "tmp", "temp", ".git", "cache", "caches", "gpucache", "inetcache", "code cache", "windows", "windows.old",
    "$windows.~bt", "$windows.~ws", "$recycle.bin", "programdata", "program files", "program files (x86)",
    "system volume information", "node_modules",
};

constexpr std::string_view excludedFileNames[] = {
    "thumbs.db", "desktop.ini", "ntuser.dat", "ntuser.dat.log1", "ntuser.dat.log2", "usrclass.dat",
    "pagefile.sys", "hiberfil.sys", "swapfile.sys",
};

constexpr std::string_view excludedExtensions[] = {
    ".dll", ".exe", ".lnk", ".log", ".msi", ".sys", ".tmp", ".url",
};

// Plain searches of short lists, and each file's name lowered whole, once: names packed into integers, a
// hand-made hash and lowering the extension before the name saved about 150 user instructions per file on the
// bench tree, and no wall time that the bench can tell apart (bench/NOTES.md).
template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view text) {
    return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

// One buffer per thread for lowered names: the walk lowers names by the million, and a reused buffer keeps
// that free of allocations.
std::string& loweredBuffer() {
    std::string& buffer = threadScratch<std::string, struct LoweredNames>();
    buffer.clear();
    return buffer;
}

// excludedFile on a name lowered already. Lowering maps no character to or from a dot or a separator, so the
// extension of the lowered name is the lowered extension of the name.
bool excludedLoweredFile(std::string_view lowered) {
    return listed(excludedFileNames, lowered) || listed(excludedExtensions, extensionOf(lowered));
}

// The category of a file by the extension of its lowered name, without the dot; an empty one is in no list.
int loweredCategory(std::string_view lowered) {
    const std::string_view ext = extensionOf(lowered);
    if (ext.size() > 1)
        if (const auto found = extIndex.find(ext.substr(1)); found != extIndex.end())
            return found->second;
    return otherCategory;
}

// The counter for a directory the walk let through but could not open or list. It may have been replaced since
// its parent was listed (a link now, or a placeholder), which the opening refuses to follow: then it counts as
// what it now is, as if the listing had shown it so. Otherwise it cannot be read.
std::int64_t State::*refusedDirectory(const WalkEntry& entry) {
    Metadata now;
    if (!entry.metadataNow(now))
        return &State::Skipped;
    const Special flags = special(now);
    if (flags.Cloud)
        return &State::Cloud;
    return flags.leftOut() ? &State::Excluded : &State::Skipped;
}

void add(std::int64_t State::*counter) {
    std::lock_guard lock(stateMu);
    ++(state.*counter);
}

}  // namespace

void fillExtIndex() {
    for (std::size_t i = 0; i < categoryExts.size(); ++i)
        for (std::string_view ext : categoryExts[i])
            extIndex.insert_or_assign(ext, static_cast<int>(i));
}

void lowerCase(std::string_view text, std::string& out) {
    // Exact for comparing with the tables: they are ASCII, and in the Unicode data only A-Z, U+0130 and U+212A
    // lower-case to ASCII, so any other character stays non-ASCII once lowered and can never match.
    constexpr std::string_view capitalIWithDot = "\u0130", kelvinSign = "\u212A";
    const std::size_t start = out.size();
    out.resize(start + text.size());
    char* to = out.data() + start;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view rest = text.substr(i);
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            *to++ = asciiLower(text[i]);
        } else if (rest.starts_with(capitalIWithDot)) {
            *to++ = 'i';
            i += capitalIWithDot.size() - 1;
        } else if (rest.starts_with(kelvinSign)) {
            *to++ = 'k';
            i += kelvinSign.size() - 1;
        } else {
            *to++ = text[i];
        }
    }
    out.resize(static_cast<std::size_t>(to - out.data()));
}

std::string_view extensionOf(std::string_view name) {
    for (std::size_t i = name.size(); i-- > 0;) {
        if (name[i] == '.')
            return name.substr(i);
        if (name[i] == '\\' || name[i] == '/')
            break;
    }
    return {};
}

bool excludedDir(std::string_view name) {
    std::string& lowered = loweredBuffer();
    lowerCase(name, lowered);
    return listed(excludedDirNames, lowered);
}

bool excludedFile(std::string_view name) {
    std::string& lowered = loweredBuffer();
    lowerCase(name, lowered);
    return excludedLoweredFile(lowered);
}

int categoryOf(std::string_view name) {
    std::string& lowered = loweredBuffer();
    lowerCase(name, lowered);
    return loweredCategory(lowered);
}

Special special(const Metadata& meta) {
    if (!meta.HasAttributes)
        return {meta.Type == FileType::Symlink, false, false};
    // Every file and folder that a cloud service keeps in sync is a reparse point with a cloud tag, those whose
    // data is on this disk included: only the three cloud bits tell a placeholder from local data. Files kept
    // by deduplication or compression are reparse points too, with their data on this disk.
    const ReparseKind kind = reparseKind(meta.Attributes, meta.ReparseTag);
    return {kind == ReparseKind::Link, (meta.Attributes & cloudAttributes) != 0, kind == ReparseKind::Other};
}

void seedState(std::int64_t drives) {
    state = State{};
    state.Running = true;
    state.Drives = drives;
    for (std::string_view name : categoryNames)
        state.Items.push_back(Item{std::string(name), 0, 0});
}

WalkAnswer visit(const std::stop_token& stop, std::string_view root, std::string_view path, const WalkEntry* entry,
                 bool error) {
    if (stop.stop_requested())
        return WalkAnswer::Stop;
    const bool isRoot = path == root;
    if (error || entry == nullptr) {
        // A directory whose metadata could not be read was counted when it was asked for: that it cannot be
        // listed either is the same failure, and the entry counts once.
        Metadata asked;
        if (error && entry != nullptr && !isRoot && entry->IsDir && !entry->metadata(asked))
            return WalkAnswer::Continue;
        add(error && entry != nullptr && !isRoot && entry->IsDir ? refusedDirectory(*entry) : &State::Skipped);
        return WalkAnswer::Continue;
    }
    if (!isRoot && entry->IsDir && excludedDir(entry->Name)) {
        add(&State::Excluded);
        return WalkAnswer::SkipDir;
    }
    Metadata meta;
    if (!entryMetadata(*entry, meta)) {
        add(&State::Skipped);
        return WalkAnswer::Continue;
    }
    const Special flags = special(meta);
    if (!isRoot && flags.leftOut()) {
        add(flags.Cloud ? &State::Cloud : &State::Excluded);
        return entry->IsDir ? WalkAnswer::SkipDir : WalkAnswer::Continue;
    }
    if (entry->IsDir)
        return WalkAnswer::Continue;
    if (meta.Type != FileType::Regular) {
        add(&State::Excluded);
        return WalkAnswer::Continue;
    }
    std::string& lowered = loweredBuffer();
    lowerCase(entry->Name, lowered);
    if (excludedLoweredFile(lowered)) {
        add(&State::Excluded);
        return WalkAnswer::Continue;
    }
    const int category = loweredCategory(lowered);

    std::lock_guard lock(stateMu);
    Item& item = state.Items[static_cast<std::size_t>(category)];
    ++item.Count;
    item.Bytes += meta.Size;
    ++state.Files;
    return WalkAnswer::Continue;
}

WalkPolicy scanPolicy() {
    // What visit decides for a directory below the root before entering it (steps it takes on the name, then on
    // the metadata), so that the read-ahead lists nothing visit skips and reads no metadata visit does not ask.
    WalkPolicy policy;
    policy.SkipsByName = excludedDir;
    policy.SkipsByMetadata = [](const Metadata& meta) { return special(meta).leftOut(); };
    return policy;
}

namespace {

void scanWith(std::stop_token stop, const std::vector<std::string>& roots, unsigned workers, unsigned diskWorkers,
              const WalkSystem* system) {
    WalkOptions options;
    options.Workers = workers;
    options.DiskWorkers = diskWorkers;
    options.Stop = stop;
    options.System = system;
    options.Policy = scanPolicy();
    bool cutShort = false;
    for (const std::string& root : roots) {
        if (stop.stop_requested())
            break;
        auto visitor = [&stop, &root](std::string_view path, const WalkEntry* entry, bool error) {
            return visit(stop, root, path, entry, error);
        };
        if (walk(root, Visitor(visitor), options) == WalkEnd::CutShort) {
            cutShort = true;
            break;
        }
    }
    // Before the end is seen: a page that starts the next scan at once finds the memory of this one given back.
    releaseFreeMemory();
    endScan(stop, cutShort);
}

}  // namespace

void scan(std::stop_token stop, const std::vector<std::string>& roots) {
    scanWith(stop, roots, readAheadWorkers(), readAheadDiskWorkers(), nullptr);
}

void scan(std::stop_token stop, const std::vector<std::string>& roots, unsigned workers, const WalkSystem* system) {
    scanWith(stop, roots, workers, workers, system);
}

void endScan(const std::stop_token& stop, bool cutShort) {
    std::lock_guard lock(stateMu);
    state.Running = false;
    state.Done = true;
    state.Cancelled = cutShort || stop.stop_requested();
}
