// The scan engine. The walk calls visit on the scan thread, one entry at a time; stateMu is taken only around
// counter updates and the end step, never across a file-system call.
#include "scan.hpp"

#include <algorithm>
#include <cstring>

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

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view text) {
    return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

// The extensions of the excluded file names: a name whose extension is none of these is none of the names.
constexpr auto excludedNameExtensions = [] {
    std::array<std::string_view, std::size(excludedFileNames)> exts{};
    for (std::size_t i = 0; i < exts.size(); ++i)
        exts[i] = excludedFileNames[i].substr(excludedFileNames[i].rfind('.'));
    return exts;
}();
// The longest extension either list can match, so that a longer one is ruled out at once.
constexpr std::size_t longestExcludedExtension = 5;
static_assert(std::all_of(std::begin(excludedExtensions), std::end(excludedExtensions),
                          [](std::string_view ext) { return ext.size() <= longestExcludedExtension; }));
static_assert(std::all_of(excludedNameExtensions.begin(), excludedNameExtensions.end(),
                          [](std::string_view ext) { return ext.size() <= longestExcludedExtension; }));

bool ascii(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ULL)
            return false;
    }
    for (; i < text.size(); ++i)
        if (text[i] & 0x80)
            return false;
    return true;
}

// A text of at most seven bytes as one integer, length included, so that short lists compare without memcmp.
constexpr std::uint64_t packed(std::string_view text) {
    std::uint64_t value = text.size();
    for (char c : text)
        value = value << 8 | static_cast<unsigned char>(c);
    return value;
}

template <std::size_t N>
constexpr std::array<std::uint64_t, N> packedAll(const std::string_view (&list)[N]) {
    std::array<std::uint64_t, N> values{};
    for (std::size_t i = 0; i < N; ++i)
        values[i] = packed(list[i]);
    return values;
}

constexpr auto excludedExtensionKeys = packedAll(excludedExtensions);
constexpr auto excludedNameExtensionKeys = [] {
    std::array<std::uint64_t, excludedNameExtensions.size()> values{};
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = packed(excludedNameExtensions[i]);
    return values;
}();

template <std::size_t N>
bool listedKey(const std::array<std::uint64_t, N>& keys, std::uint64_t key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// One buffer per thread for lowered names: the walk lowers names by the million, and a reused buffer keeps
// that free of allocations.
std::string& loweredBuffer() {
    thread_local std::string buffer;
    buffer.clear();
    return buffer;
}

// excludedFile, given the name's extension as extensionOf finds it. Lower-casing maps no character to or from
// a dot or a separator, so the lowered extension is the extension of the lowered name: a few bytes, which
// settle nearly every name without lowering the whole of it.
bool excludedFileName(std::string_view name, std::string_view ext) {
    std::uint64_t key;
    if (ascii(ext)) {
        if (ext.size() > longestExcludedExtension)
            return false;
        key = ext.size();
        for (char c : ext)
            key = key << 8 | static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else {
        std::string& lowered = loweredBuffer();
        lowerCase(ext, lowered);
        if (lowered.size() > longestExcludedExtension)
            return false;
        key = packed(lowered);
    }
    if (listedKey(excludedExtensionKeys, key))
        return true;
    if (!listedKey(excludedNameExtensionKeys, key))
        return false;
    std::string& lowered = loweredBuffer();
    lowerCase(name, lowered);
    return listed(excludedFileNames, lowered);
}

void add(std::int64_t State::*counter) {
    std::lock_guard lock(stateMu);
    ++(state.*counter);
}

}  // namespace

void fillExtIndex() {
    for (std::size_t i = 0; i < categoryExts.size(); ++i)
        for (std::string_view ext : categoryExts[i])
            extIndex.insert_or_assign(std::string(ext), static_cast<int>(i));
}

void lowerCase(std::string_view text, std::string& out) {
    // ASCII is lowered here, in one pass for a text that is nothing else; each run of other bytes goes to the
    // platform as a whole. Every byte of a UTF-8 sequence is 0x80 or above, so cutting at ASCII bytes never
    // splits a character.
    std::size_t i = 0;
    {
        const std::size_t start = out.size();
        out.resize(start + text.size());
        char* to = out.data() + start;
        for (; i < text.size() && !(text[i] & 0x80); ++i)
            to[i] = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (i == text.size())
            return;
        out.resize(start + i);
    }
    while (i < text.size()) {
        std::size_t j = i;
        while (j < text.size() && !(text[j] & 0x80))
            ++j;
        const std::size_t start = out.size();
        out.resize(start + (j - i));
        char* to = out.data() + start;
        for (; i < j; ++i, ++to)
            *to = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        while (j < text.size() && (text[j] & 0x80))
            ++j;
        if (j > i) {
            lowerCaseUnicode(text.substr(i, j - i), out);
            i = j;
        }
    }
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

bool excludedFile(std::string_view name) { return excludedFileName(name, extensionOf(name)); }

Special special(const Metadata& meta) {
    if (meta.HasAttributes)
        return {(meta.Attributes & attributeReparsePoint) != 0, (meta.Attributes & cloudAttributes) != 0};
    return {meta.Type == FileType::Symlink, false};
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
    if (error || entry == nullptr) {
        add(&State::Skipped);
        return WalkAnswer::Continue;
    }
    const bool isRoot = path == root;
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
    if (!isRoot && (flags.Link || flags.Cloud)) {
        add(flags.Cloud ? &State::Cloud : &State::Excluded);
        return entry->IsDir ? WalkAnswer::SkipDir : WalkAnswer::Continue;
    }
    if (entry->IsDir)
        return WalkAnswer::Continue;
    if (meta.Type != FileType::Regular) {
        add(&State::Excluded);
        return WalkAnswer::Continue;
    }
    const std::string_view extension = extensionOf(entry->Name);
    if (excludedFileName(entry->Name, extension)) {
        add(&State::Excluded);
        return WalkAnswer::Continue;
    }

    // Short ASCII extensions, nearly all of them, are lowered on the stack.
    char shortExt[16];
    std::string_view ext;
    if (extension.size() <= sizeof shortExt && ascii(extension)) {
        for (std::size_t i = 0; i < extension.size(); ++i) {
            const char c = extension[i];
            shortExt[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        ext = std::string_view(shortExt, extension.size());
    } else {
        std::string& lowered = loweredBuffer();
        lowerCase(extension, lowered);
        ext = lowered;
    }
    int category = otherCategory;
    if (ext.size() > 1)
        if (const auto found = extIndex.find(ext.substr(1)); found != extIndex.end())
            category = found->second;

    std::lock_guard lock(stateMu);
    Item& item = state.Items[static_cast<std::size_t>(category)];
    ++item.Count;
    item.Bytes += meta.Size;
    ++state.Files;
    return WalkAnswer::Continue;
}

void scan(std::stop_token stop, const std::vector<std::string>& roots) { scan(stop, roots, readAheadWorkers()); }

void scan(std::stop_token stop, const std::vector<std::string>& roots, unsigned workers) {
    // What visit decides for a directory below the root before entering it (steps it takes on the name, then on
    // the metadata), so that the read-ahead lists nothing visit skips and reads no metadata visit does not ask.
    WalkOptions options;
    options.Workers = workers;
    options.Stop = stop;
    options.Policy.SkipsByName = excludedDir;
    options.Policy.SkipsByMetadata = [](const Metadata& meta) {
        const Special flags = special(meta);
        return flags.Link || flags.Cloud;
    };
    for (const std::string& root : roots) {
        if (stop.stop_requested())
            break;
        auto visitor = [&stop, &root](std::string_view path, const WalkEntry* entry, bool error) {
            return visit(stop, root, path, entry, error);
        };
        walk(root, Visitor(visitor), options);
    }
    std::lock_guard lock(stateMu);
    state.Running = false;
    state.Done = true;
    state.Cancelled = stop.stop_requested();
}
