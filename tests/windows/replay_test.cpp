// The Windows platform layer against a replayed system: every file-system call that it makes goes to a machine
// held in memory, which answers as Windows does in cases that no disk under Wine can show (listings cut short
// by a failure, cloud-file statuses, a directory replaced by a junction after it was listed, drives that are not
// ready, locked, substituted or defined twice, volumes of every file system a local drive may hold) and records
// every call to check it. Scans run through the real listing, opening and drive code, and the counters they end
// with are checked.
#include "../full_dir_writer.hpp"
#include "http.hpp"
#include "platform.hpp"
#include "platform_windows.hpp"
#include "scan.hpp"

#include <gtest/gtest.h>

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

enum Category { Documents, Tableurs, Photos, Videos, Musique };

constexpr NTSTATUS statusSuccess = 0;
constexpr NTSTATUS statusBufferOverflow = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS statusNoMoreFiles = static_cast<NTSTATUS>(0x80000006);
constexpr NTSTATUS statusInvalidHandle = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS statusNoSuchFile = static_cast<NTSTATUS>(0xC000000F);
constexpr NTSTATUS statusAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS statusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS statusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
constexpr NTSTATUS statusNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS statusInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS statusObjectNameInvalid = static_cast<NTSTATUS>(0xC0000033);
constexpr NTSTATUS statusFileCorruptError = static_cast<NTSTATUS>(0xC0000102);
constexpr NTSTATUS statusCloudFileProviderNotRunning = static_cast<NTSTATUS>(0xC000CF01);
constexpr DWORD cloudBits = FILE_ATTRIBUTE_OFFLINE | 0x40000 | 0x400000;  // offline, recall on open or on access
constexpr DWORD fveLockedVolume = 0x80310000;  // what a drive that BitLocker keeps locked answers

std::string narrow(std::wstring_view w) {
    std::string s;
    appendUtf8(w, s);
    return s;
}

// What each kind of file system answers to the calls the layer makes, as Microsoft documents it:
//  - Information classes: MS-FSCC 2.4 "File Information Classes" (a file system that does not implement a class
//    fails the query with STATUS_INVALID_PARAMETER) and 2.4.6 "FileAttributeTagInformation"; MS-FSA 2.1.5.12
//    "Server Requests a Query of File Information". The FAT driver sample (Windows-driver-samples,
//    filesys/fastfat/fileinfo.c, FatCommonQueryInformation) answers the All, Basic, Standard, Internal, Ea,
//    Position, Name, NormalizedName, AlternateName and NetworkOpen classes, and STATUS_INVALID_PARAMETER to any
//    other, the attribute-and-tag class among them. exFAT has no sample; the "File System Functionality
//    Comparison" (Win32 docs, FileIO/filesystem-functionality-comparison.md, Functionality) gives it, as FAT32 and
//    UDF, neither soft links nor mount points, and it is answered as FAT. For UDF no document at hand says that
//    its driver answers the attribute-and-tag class: it is answered without it, the case the layer must survive.
//  - Listings: MS-FSA 2.1.5.6 "Server Requests Querying a Directory" and the FAT sample's FatQueryDirectory
//    (filesys/fastfat/dirctrl.c): the full directory class is answered by all; a first query that finds no entry
//    answers STATUS_NO_SUCH_FILE, a later one STATUS_NO_MORE_FILES. FAT's root directory holds no "." or ".."
//    entry (Microsoft's FAT32 on-disk format document, "FAT Directory Structure": only a subdirectory begins
//    with them), and exFAT's directories hold none at all (Microsoft's exFAT on-disk format, 6 "Directory
//    Structure"); FatQueryDirectory lists the entries as they are on the disk. FAT gives no reparse point bit
//    (the attributes of a FAT directory entry are the six DOS bits), and fills the EaSize field with the size of
//    the entry's extended attributes, which FAT12 and FAT16 keep and FAT32 does not (create.c, FatCommonCreate).
//  - Openings: where FatCommonCreate decodes the options, it reads the directory, non-directory, buffering,
//    EA-knowledge, delete-on-close and oplock ones (an open by file id fails with STATUS_NOT_IMPLEMENTED) and none
//    about reparse points or recall, which a volume without reparse points has no use for; a name component
//    longer than 255 units fails with STATUS_OBJECT_NAME_INVALID, and names are matched upcased. NTFS and ReFS
//    follow a reparse point unless FILE_OPEN_REPARSE_POINT is given (MS-FSA 2.1.5.1 "Server Requests an Open of a
//    File").
//  - Limits: the Functionality Comparison's "Limits" and "Security" tables: names of 255 units, and on UDF of 127
//    Unicode or 254 ASCII characters; files up to 2^64 - 1 bytes, and on FAT32 up to 4 GiB (the size field of a
//    FAT directory entry has 32 bits, fastfat/fat.h DIRENT, so 4 GiB - 1 on FAT12 and FAT16 too); access control
//    lists on NTFS alone; UDF case-sensitive, NTFS only in a folder set so; the case of names kept as stored by
//    all. ReFS, which that table leaves out, is answered as NTFS but for extended attributes, which it does not
//    keep ("Resilient File System (ReFS) overview", feature comparison with NTFS).
struct FileSystem {
    const char* Name;
    bool AttributeTagClass = true;  // answers FileAttributeTagInformation
    bool ReparsePoints = true;
    bool DotsInRoot = true;         // the root's listing begins with "." and ".."
    bool DotsBelow = true;          // so do the other directories'
    bool ExtendedAttributes = true;
    bool AccessControl = true;      // a folder can refuse to be opened; elsewhere one that cannot be read is damaged
    bool CaseSensitive = false;
    std::size_t LongestName = 255;  // in UTF-16 units, of a name of ASCII characters
    std::int64_t LargestFile = INT64_MAX;
    DWORD RootAttributes = FILE_ATTRIBUTE_DIRECTORY;
    UINT DriveType = DRIVE_FIXED;
};

constexpr std::int64_t gib = std::int64_t{1} << 30;
const DWORD ntfsRoot = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

const FileSystem ntfs{"NTFS", true, true, true, true, true, true, false, 255, INT64_MAX, ntfsRoot, DRIVE_FIXED};
const FileSystem refs{"ReFS", true, true, true, true, false, true, false, 255, INT64_MAX, ntfsRoot, DRIVE_FIXED};
const FileSystem fat12{"FAT12", false, false, false, true, true, false, false, 255, 4 * gib - 1,
                       FILE_ATTRIBUTE_DIRECTORY, DRIVE_REMOVABLE};
const FileSystem fat16{"FAT16", false, false, false, true, true, false, false, 255, 4 * gib - 1,
                       FILE_ATTRIBUTE_DIRECTORY, DRIVE_REMOVABLE};
const FileSystem fat32{"FAT32", false, false, false, true, false, false, false, 255, 4 * gib - 1,
                       FILE_ATTRIBUTE_DIRECTORY, DRIVE_REMOVABLE};
const FileSystem exfat{"exFAT", false, false, false, false, false, false, false, 255, INT64_MAX,
                       FILE_ATTRIBUTE_DIRECTORY, DRIVE_REMOVABLE};
const FileSystem udf{"UDF", false, false, true, true, true, false, true, 254, INT64_MAX, FILE_ATTRIBUTE_DIRECTORY,
                     DRIVE_REMOVABLE};

namespace machine {

// One answer to a listing call: its status, and the entries written into the buffer. Cut takes bytes off the
// end of what is written; Claimed, when set, is what the call says it wrote instead of the true length.
struct Batch {
    NTSTATUS Status = statusSuccess;
    std::vector<listing::Written> Entries = {};
    std::size_t Cut = 0;
    ULONG_PTR Claimed = 0;
};

struct Node {
    DWORD Attributes = FILE_ATTRIBUTE_DIRECTORY;
    DWORD Tag = 0;
    std::int64_t Size = 0;
    std::vector<Batch> Listing = {};  // the answers of a listing, in order; STATUS_NO_MORE_FILES after the last
    NTSTATUS OpenStatus = statusSuccess;  // what every opening of it answers
    DWORD RootError = 0;                  // for a drive root: the error that reaching it gives
    std::wstring Target = {};             // for a junction: where an opening that follows it lands
    bool StopsTheScan = false;            // its listing cancels the scan (see stopping)
};

struct Opening {
    std::wstring Path;
    bool ByPath = false;  // the root, opened by its path; else through its parent's handle
    ACCESS_MASK Access = 0;
    ULONG Disposition = 0;
    ULONG Options = 0;  // the native call's options, or the flags of the opening by path
};

struct Handle {
    std::wstring Path;
    std::size_t NextBatch = 0;
    bool Listed = false;  // a listing has been asked of it
};

// The calls that concern one entry, by its path.
struct Calls {
    int Openings = 0;
    int Queries = 0;
    int Listings = 0;
    int Closes = 0;
    bool operator==(const Calls&) const = default;
};

void PrintTo(const Calls& c, std::ostream* os) {
    *os << "{" << c.Openings << " openings, " << c.Queries << " queries, " << c.Listings << " listings, "
        << c.Closes << " closings}";
}

std::mutex mu;  // read-ahead workers call the system from several threads
std::map<std::wstring, Node> nodes;  // by path: L"C:" for the root of C:, L"C:\\d" for a folder in it
std::vector<Opening> openings;
std::map<std::uintptr_t, Handle> handles;  // open ones
std::uintptr_t nextHandle = 0x7A000000;     // far above any handle value the process holds
std::map<std::wstring, DWORD> listedWords;  // each entry's attribute word as its parent's listing gave it
std::vector<std::string> faults;            // calls that a correct platform layer never makes
std::stop_source* stopping = nullptr;
std::map<wchar_t, const FileSystem*> volumes;  // by drive letter; NTFS where none is given
std::map<std::wstring, Calls> calls;           // every opening, query, listing and closing, by path

const FileSystem& fileSystemOf(const std::wstring& path) {
    const auto found = path.empty() ? volumes.end() : volumes.find(path[0]);
    return found == volumes.end() ? ntfs : *found->second;
}

// A node by the path an opening names: the names as they are stored, or matched without regard to case where the
// file system does so.
std::map<std::wstring, Node>::iterator lookUp(const std::wstring& path) {
    const auto exact = nodes.find(path);
    if (exact != nodes.end() || fileSystemOf(path).CaseSensitive)
        return exact;
    return std::find_if(nodes.begin(), nodes.end(), [&](const auto& node) {
        return CompareStringOrdinal(node.first.data(), static_cast<int>(node.first.size()), path.data(),
                                    static_cast<int>(path.size()), TRUE) == CSTR_EQUAL;
    });
}

Handle* live(HANDLE h) {
    const auto found = handles.find(reinterpret_cast<std::uintptr_t>(h));
    return found == handles.end() ? nullptr : &found->second;
}

HANDLE add(const std::wstring& path) {
    nextHandle += 8;
    handles[nextHandle] = Handle{path, 0, false};
    return reinterpret_cast<HANDLE>(nextHandle);
}

// A path as the platform hands it to the system: \\?\C:\ for a drive root, \\?\C:\d for anything below.
std::wstring key(std::wstring path) {
    if (path.rfind(L"\\\\?\\", 0) == 0)
        path.erase(0, 4);
    if (path.size() == 3 && path[2] == L'\\')
        path.pop_back();
    return path;
}

BOOL WINAPI getAttributes(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID data) {
    std::lock_guard lock(mu);
    const auto found = nodes.find(key(path));
    if (level != GetFileExInfoStandard)
        faults.push_back("attributes asked at another level");
    if (found == nodes.end() || found->second.RootError != 0) {
        SetLastError(found == nodes.end() ? ERROR_PATH_NOT_FOUND : found->second.RootError);
        return FALSE;
    }
    auto* out = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(data);
    *out = {};
    out->dwFileAttributes = found->second.Attributes;
    out->nFileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(found->second.Size) >> 32);
    out->nFileSizeLow = static_cast<DWORD>(found->second.Size);
    return TRUE;
}

HANDLE WINAPI findFirst(LPCWSTR path, FINDEX_INFO_LEVELS, LPVOID, FINDEX_SEARCH_OPS, LPVOID, DWORD) {
    std::lock_guard lock(mu);
    faults.push_back("a search for " + narrow(path) + ", which no drive root needs");
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI endFind(HANDLE) { return TRUE; }

HANDLE WINAPI openByPath(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
                         HANDLE) {
    std::lock_guard lock(mu);
    const std::wstring at = key(path);
    openings.push_back({at, true, access, disposition, flags});
    ++calls[at].Openings;
    const auto found = lookUp(at);
    if (found == nodes.end() || found->second.RootError != 0) {
        SetLastError(found == nodes.end() ? ERROR_PATH_NOT_FOUND : found->second.RootError);
        return INVALID_HANDLE_VALUE;
    }
    return add(at);
}

NTSTATUS NTAPI openRelative(PHANDLE out, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io,
                            PLARGE_INTEGER, ULONG, ULONG, ULONG disposition, ULONG options, PVOID, ULONG) {
    std::lock_guard lock(mu);
    const Handle* parent = live(attributes->RootDirectory);
    if (parent == nullptr) {
        faults.push_back("an opening through a handle that is not open");
        return statusInvalidHandle;
    }
    const std::wstring name(attributes->ObjectName->Buffer, attributes->ObjectName->Length / sizeof(wchar_t));
    std::wstring path = parent->Path + L"\\" + name;
    openings.push_back({path, false, access, disposition, options});
    ++calls[path].Openings;
    const FileSystem& fs = fileSystemOf(path);
    if (name.size() > fs.LongestName)
        return statusObjectNameInvalid;
    auto found = lookUp(path);
    if (found == nodes.end())
        return statusObjectNameNotFound;
    path = found->first;
    // What the system does with a junction opened without FILE_OPEN_REPARSE_POINT: it follows it.
    if (!found->second.Target.empty() && !(options & FILE_OPEN_REPARSE_POINT)) {
        path = found->second.Target;
        found = nodes.find(path);
        if (found == nodes.end())
            return statusObjectNameNotFound;
    }
    if (found->second.OpenStatus != statusSuccess)
        return found->second.OpenStatus;
    if ((options & FILE_DIRECTORY_FILE) && !(found->second.Attributes & FILE_ATTRIBUTE_DIRECTORY))
        return statusNotADirectory;
    *out = add(path);
    io->Status = statusSuccess;
    io->Information = 1;  // FILE_OPENED
    return statusSuccess;
}

NTSTATUS NTAPI queryInformation(HANDLE h, PIO_STATUS_BLOCK io, PVOID information, ULONG length,
                                FILE_INFORMATION_CLASS informationClass) {
    std::lock_guard lock(mu);
    const Handle* handle = live(h);
    if (handle == nullptr) {
        faults.push_back("a query on a handle that is not open");
        return statusInvalidHandle;
    }
    ++calls[handle->Path].Queries;
    const Node& node = nodes.at(handle->Path);
    const FileSystem& fs = fileSystemOf(handle->Path);
    const auto fits = [length](std::size_t size) { return length >= size; };
    if (informationClass == FileAttributeTagInformation && !fs.AttributeTagClass) {
        return statusInvalidParameter;
    } else if (informationClass == FileAttributeTagInformation && fits(sizeof(FILE_ATTRIBUTE_TAG_INFORMATION))) {
        auto* info = static_cast<FILE_ATTRIBUTE_TAG_INFORMATION*>(information);
        info->FileAttributes = node.Attributes;
        info->ReparseTag = (node.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? node.Tag : 0;
        io->Information = sizeof *info;
    } else if (informationClass == FileBasicInformation && fits(sizeof(FILE_BASIC_INFORMATION))) {
        auto* info = static_cast<FILE_BASIC_INFORMATION*>(information);
        *info = {};
        info->FileAttributes = node.Attributes;
        io->Information = sizeof *info;
    } else if (informationClass == FileStandardInformation && fits(sizeof(FILE_STANDARD_INFORMATION))) {
        auto* info = static_cast<FILE_STANDARD_INFORMATION*>(information);
        *info = {};
        info->EndOfFile.QuadPart = node.Size;
        info->Directory = (node.Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        io->Information = sizeof *info;
    } else if (informationClass == FileNetworkOpenInformation && fits(sizeof(FILE_NETWORK_OPEN_INFORMATION))) {
        auto* info = static_cast<FILE_NETWORK_OPEN_INFORMATION*>(information);
        *info = {};
        info->EndOfFile.QuadPart = node.Size;
        info->FileAttributes = node.Attributes;
        io->Information = sizeof *info;
    } else {
        faults.push_back("a query of a class or a length that the machine does not answer");
        return statusInvalidInfoClass;
    }
    io->Status = statusSuccess;
    return statusSuccess;
}

NTSTATUS NTAPI queryDirectory(HANDLE h, HANDLE event, PIO_APC_ROUTINE apc, PVOID, PIO_STATUS_BLOCK io, PVOID buffer,
                              ULONG length, FILE_INFORMATION_CLASS informationClass, BOOLEAN singleEntry,
                              PUNICODE_STRING fileName, BOOLEAN restartScan) {
    std::lock_guard lock(mu);
    Handle* handle = live(h);
    if (handle == nullptr) {
        faults.push_back("a listing of a handle that is not open");
        return statusInvalidHandle;
    }
    if (event != nullptr || apc != nullptr || informationClass != FileFullDirectoryInformation || singleEntry ||
        fileName != nullptr)
        faults.push_back("a listing asked in another form");
    ++calls[handle->Path].Listings;
    if (restartScan)
        handle->NextBatch = 0;
    const bool firstQuery = !handle->Listed;
    handle->Listed = true;
    const Node& node = nodes.at(handle->Path);
    if (node.StopsTheScan && stopping != nullptr)
        stopping->request_stop();
    if (handle->NextBatch >= node.Listing.size()) {
        const NTSTATUS status = firstQuery ? statusNoSuchFile : statusNoMoreFiles;
        io->Status = status;
        io->Information = 0;
        return status;
    }
    const Batch& batch = node.Listing[handle->NextBatch++];
    const std::vector<unsigned char> bytes = listing::bytes(batch.Entries);
    const std::size_t written = bytes.size() - std::min(batch.Cut, bytes.size());
    if (written > length) {
        faults.push_back("a listing buffer too small for the batch");
        return statusInvalidInfoClass;
    }
    std::memcpy(buffer, bytes.data(), written);
    for (const listing::Written& w : batch.Entries)
        listedWords[handle->Path + L"\\" + std::wstring(w.Name.begin(), w.Name.end())] = w.Attributes;
    io->Status = batch.Status;
    io->Information = batch.Claimed != 0 ? batch.Claimed : written;
    return batch.Status;
}

BOOL WINAPI close(HANDLE h) {
    std::lock_guard lock(mu);
    if (const Handle* handle = live(h))
        ++calls[handle->Path].Closes;
    if (handles.erase(reinterpret_cast<std::uintptr_t>(h)) == 0) {
        faults.push_back("a handle closed that is not open");
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// What a scan on this machine opened that it must not have: each opening checked against the rules of the
// platform layer, every handle closed, no call a correct layer never makes.
std::vector<std::string> misdeeds() {
    std::lock_guard lock(mu);
    std::vector<std::string> found = faults;
    for (const Opening& o : openings) {
        const std::string what = narrow(o.Path) + ": ";
        if (o.ByPath) {
            if (!(o.Options & FILE_FLAG_OPEN_REPARSE_POINT))
                found.push_back(what + "opened by path without FILE_FLAG_OPEN_REPARSE_POINT");
            if (!(o.Options & FILE_FLAG_OPEN_NO_RECALL))
                found.push_back(what + "opened by path without FILE_FLAG_OPEN_NO_RECALL");
            if (o.Disposition != OPEN_EXISTING)
                found.push_back(what + "opened by path with a disposition that may create");
            if (o.Access & ~static_cast<ACCESS_MASK>(FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE))
                found.push_back(what + "opened by path with a right beyond listing and attributes");
        } else {
            if (!(o.Options & FILE_OPEN_REPARSE_POINT))
                found.push_back(what + "opened without FILE_OPEN_REPARSE_POINT");
            if (!(o.Options & FILE_OPEN_NO_RECALL))
                found.push_back(what + "opened without FILE_OPEN_NO_RECALL");
            if (o.Disposition != FILE_OPEN)
                found.push_back(what + "opened with a disposition that may create");
            // Listing a directory is the one right beyond its attributes, and only an opening that fails on
            // anything but a directory may ask for it: on a file the same bit reads its data.
            const ACCESS_MASK allowed = FILE_READ_ATTRIBUTES | SYNCHRONIZE |
                                        ((o.Options & FILE_DIRECTORY_FILE) ? FILE_LIST_DIRECTORY : 0);
            if (o.Access & ~allowed)
                found.push_back(what + "opened with a data access right");
        }
        const auto listed = listedWords.find(o.Path);
        if (listed != listedWords.end() && (listed->second & cloudBits))
            found.push_back(what + "opened although listed with a cloud bit");
    }
    for (const auto& [value, handle] : handles)
        found.push_back(narrow(handle.Path) + ": handle left open");
    return found;
}

bool opened(const std::wstring& path) {
    std::lock_guard lock(mu);
    return std::any_of(openings.begin(), openings.end(), [&](const Opening& o) { return o.Path == path; });
}

// Clears what the calls so far have recorded, so that the next scan's are counted alone.
void forget() {
    std::lock_guard lock(mu);
    openings.clear();
    listedWords.clear();
    calls.clear();
}

std::map<std::wstring, Calls> callsByPath() {
    std::lock_guard lock(mu);
    return calls;
}

// Puts the machine in the place of the system for the life of the object. At the end, read-ahead workers that
// are still finishing a call of the last scan are given time to close what they hold.
class Replay {
public:
    explicit Replay(std::map<std::wstring, Node> tree, std::map<wchar_t, const FileSystem*> kinds = {})
        : saved_(fileSystemCalls) {
        std::lock_guard lock(mu);
        nodes = std::move(tree);
        volumes = std::move(kinds);
        openings.clear();
        handles.clear();
        listedWords.clear();
        faults.clear();
        calls.clear();
        stopping = nullptr;
        for (const auto& [path, node] : nodes)
            if (!fileSystemOf(path).ReparsePoints && (node.Attributes & FILE_ATTRIBUTE_REPARSE_POINT))
                faults.push_back(narrow(path) + ": a reparse point on a file system that has none");
        fileSystemCalls = {getAttributes, findFirst,      endFind,        openByPath,
                           openRelative,  queryInformation, queryDirectory, close};
    }
    ~Replay() {
        settle();
        fileSystemCalls = saved_;
    }
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;

    static void settle() {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard lock(mu);
                if (handles.empty())
                    return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    FileSystemCalls saved_;
};

}  // namespace machine

using machine::Batch;
using machine::Node;

listing::Written file(std::u16string name, std::int64_t size, DWORD attributes = FILE_ATTRIBUTE_ARCHIVE) {
    return {std::move(name), attributes, 0, size};
}
listing::Written folder(std::u16string name, DWORD attributes = FILE_ATTRIBUTE_DIRECTORY, DWORD tag = 0) {
    return {std::move(name), attributes, tag, 0};
}

State scanned(const std::vector<std::string>& roots, unsigned workers, std::stop_source source = {}) {
    static const bool indexed = (fillExtIndex(), true);
    (void)indexed;
    {
        std::lock_guard lock(stateMu);
        seedState(static_cast<std::int64_t>(roots.size()));
    }
    {
        std::lock_guard lock(machine::mu);
        machine::stopping = &source;
    }
    scan(source.get_token(), roots, workers);
    machine::Replay::settle();
    {
        std::lock_guard lock(machine::mu);
        machine::stopping = nullptr;
    }
    std::lock_guard lock(stateMu);
    return state;
}

// What the listing of a folder d answers, one call after another, in a drive C: that also holds a.doc of 3
// bytes: d holds b.doc of 4 bytes, and c.doc of 5 where its listing gets that far.
struct ListingCase {
    const char* Name;
    std::vector<Batch> Answers;
    std::int64_t Files;  // a.doc included
    std::int64_t Bytes;
    std::int64_t Skipped;
};

const ListingCase listingCases[] = {
    {"success then no more files", {{statusSuccess, {file(u"b.doc", 4)}}}, 2, 7, 0},
    {"two batches then no more files", {{statusSuccess, {file(u"b.doc", 4)}}, {statusSuccess, {file(u"c.doc", 5)}}},
     3, 12, 0},
    {"no such file first", {{statusNoSuchFile, {}}}, 1, 3, 0},
    {"no such file after entries", {{statusSuccess, {file(u"b.doc", 4)}}, {statusNoSuchFile, {}}}, 2, 7, 1},
    {"access denied first", {{statusAccessDenied, {}}}, 1, 3, 1},
    {"access denied after entries", {{statusSuccess, {file(u"b.doc", 4)}}, {statusAccessDenied, {}}}, 2, 7, 1},
    {"cloud provider not running", {{statusCloudFileProviderNotRunning, {}}}, 1, 3, 1},
    {"buffer overflow", {{statusBufferOverflow, {file(u"b.doc", 4)}}}, 1, 3, 1},
    {"success with nothing written", {{statusSuccess, {}}}, 1, 3, 1},
    {"success with a batch cut short", {{statusSuccess, {file(u"b.doc", 4), file(u"c.doc", 5)}, 2}}, 2, 7, 1},
    {"success claiming more than the buffer", {{statusSuccess, {file(u"b.doc", 4)}, 0, 64 * 1024 + 8}}, 1, 3, 1},
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.Name; }

class ReplayedListings : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ReplayedListings, CountWhatWasListedAndAFailureOnce) {
    const ListingCase& c = GetParam();
    for (const unsigned workers : {0u, 2u}) {
        SCOPED_TRACE(workers);
        const machine::Replay replay({
            {L"C:", Node{FILE_ATTRIBUTE_DIRECTORY, 0, 0, {{statusSuccess, {file(u"a.doc", 3), folder(u"d")}}}}},
            {L"C:\\d", Node{FILE_ATTRIBUTE_DIRECTORY, 0, 0, c.Answers}},
        });
        const State s = scanned({"C:\\"}, workers);
        EXPECT_EQ(s.Files, c.Files);
        EXPECT_EQ(s.Items[Documents].Bytes, c.Bytes);
        EXPECT_EQ(s.Skipped, c.Skipped);
        EXPECT_EQ(s.Excluded + s.Cloud, 0);
        EXPECT_EQ(machine::misdeeds(), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(AsWindowsAnswers, ReplayedListings, ::testing::ValuesIn(listingCases),
                         [](const ::testing::TestParamInfo<ListingCase>& info) {
                             std::string name;
                             for (const char* at = info.param.Name; *at; ++at)
                                 name.push_back(std::isalnum(static_cast<unsigned char>(*at)) ? *at : '_');
                             return name;
                         });

// Folders of every kind as they are listed, and as they are when opened: only plain and synced folders are
// entered, placeholders and links are never opened, and one that became a junction or a placeholder after it
// was listed, or that refuses to be opened, is opened as itself and counted as what it is.
std::map<std::wstring, Node> folderKinds() {
    const DWORD dir = FILE_ATTRIBUTE_DIRECTORY;
    const DWORD reparseDir = dir | FILE_ATTRIBUTE_REPARSE_POINT;
    return {
        {L"C:", Node{dir, 0, 0, {{statusSuccess, {
            folder(u"plain"),
            folder(u"synced", reparseDir, 0x9000001A),
            folder(u"placeholder", reparseDir | 0x100000 | 0x40000, 0x9000001A),
            folder(u"offline", dir | FILE_ATTRIBUTE_OFFLINE),
            folder(u"junction", reparseDir, IO_REPARSE_TAG_MOUNT_POINT),
            folder(u"now a junction"),
            folder(u"now a placeholder"),
            folder(u"refusing"),
            file(u"nuage.doc", 9, 0x501620),
        }}}}},
        {L"C:\\plain", Node{dir, 0, 0, {{statusSuccess, {file(u"p.doc", 1)}}}}},
        {L"C:\\synced", Node{reparseDir, 0x9000001A, 0, {{statusSuccess, {file(u"s.doc", 2)}}}}},
        {L"C:\\placeholder", Node{reparseDir | 0x100000 | 0x40000, 0x9000001A, 0, {{statusSuccess, {file(u"x.doc", 64)}}}}},
        {L"C:\\offline", Node{dir | FILE_ATTRIBUTE_OFFLINE, 0, 0, {{statusSuccess, {file(u"x.doc", 64)}}}}},
        {L"C:\\junction", Node{reparseDir, IO_REPARSE_TAG_MOUNT_POINT, 0, {}, statusSuccess, 0, L"C:\\elsewhere"}},
        {L"C:\\now a junction",
         Node{reparseDir, IO_REPARSE_TAG_MOUNT_POINT, 0, {}, statusSuccess, 0, L"C:\\elsewhere"}},
        {L"C:\\now a placeholder",
         Node{reparseDir | 0x400000, 0x9000001A, 0, {{statusSuccess, {file(u"x.doc", 64)}}}}},
        {L"C:\\refusing", Node{dir, 0, 0, {}, statusAccessDenied}},
        {L"C:\\elsewhere", Node{dir, 0, 0, {{statusSuccess, {file(u"x.doc", 64)}}}}},
    };
}

TEST(ReplayedOpenings, OnlyWhatTheScanEntersIsOpenedAndNothingIsFollowed) {
    for (const unsigned workers : {0u, 2u}) {
        SCOPED_TRACE(workers);
        const machine::Replay replay(folderKinds());
        const State s = scanned({"C:\\"}, workers);
        EXPECT_EQ(s.Files, 2);  // p.doc and s.doc
        EXPECT_EQ(s.Items[Documents].Bytes, 3);
        EXPECT_EQ(s.Cloud, 4);     // placeholder, offline, nuage.doc, and the folder that has become one
        EXPECT_EQ(s.Excluded, 2);  // junction, and the folder that has become one
        EXPECT_EQ(s.Skipped, 1);   // refusing
        EXPECT_EQ(machine::misdeeds(), std::vector<std::string>{});
        for (const wchar_t* never : {L"C:\\placeholder", L"C:\\offline", L"C:\\junction", L"C:\\nuage.doc",
                                     L"C:\\elsewhere"})
            EXPECT_FALSE(machine::opened(never)) << narrow(never);
        EXPECT_TRUE(machine::opened(L"C:\\now a junction"));
        EXPECT_TRUE(machine::opened(L"C:\\now a placeholder"));
    }
}

// A cancellation that comes while a folder is being listed: the scan ends there, and every handle it opened is
// closed, those of the read-ahead included.
TEST(ReplayedOpenings, ACancelledScanClosesEveryHandle) {
    for (const unsigned workers : {0u, 2u}) {
        SCOPED_TRACE(workers);
        std::map<std::wstring, Node> tree = {
            {L"C:", Node{FILE_ATTRIBUTE_DIRECTORY, 0, 0, {{statusSuccess, {folder(u"a"), folder(u"b"), folder(u"c")}}}}},
            {L"C:\\a", Node{FILE_ATTRIBUTE_DIRECTORY, 0, 0, {{statusSuccess, {folder(u"deep"), file(u"f.doc", 1)}}}}},
            {L"C:\\a\\deep", Node{FILE_ATTRIBUTE_DIRECTORY, 0, 0, {{statusSuccess, {file(u"g.doc", 1)}}}}},
            {L"C:\\b", Node{FILE_ATTRIBUTE_DIRECTORY, 0, 0, {{statusSuccess, {file(u"h.doc", 1)}}}}},
            {L"C:\\c", Node{FILE_ATTRIBUTE_DIRECTORY, 0, 0, {{statusSuccess, {file(u"i.doc", 1)}}}}},
        };
        tree[L"C:\\a\\deep"].StopsTheScan = true;
        const machine::Replay replay(tree);
        const State s = scanned({"C:\\"}, workers);
        EXPECT_TRUE(s.Cancelled);
        EXPECT_EQ(s.Files, 0);  // the cancellation comes before the first file is visited
        EXPECT_EQ(machine::misdeeds(), std::vector<std::string>{});
    }
}

// A machine's drive letters: the type GetDriveTypeW gives each, and the first string QueryDosDeviceW gives it.
struct Letter {
    wchar_t Name;
    UINT Type;
    std::wstring Device;
};

const std::vector<Letter>* machineLetters = nullptr;

const Letter* letterOf(wchar_t name) {
    if (machineLetters == nullptr)
        return nullptr;
    const auto found = std::find_if(machineLetters->begin(), machineLetters->end(),
                                    [name](const Letter& l) { return l.Name == name; });
    return found == machineLetters->end() ? nullptr : &*found;
}

UINT WINAPI machineDriveType(LPCWSTR root) {
    const Letter* letter = letterOf(root[0]);
    return letter == nullptr ? DRIVE_NO_ROOT_DIR : letter->Type;
}

DWORD WINAPI machineDosDevice(LPCWSTR device, LPWSTR target, DWORD capacity) {
    const Letter* letter = letterOf(device[0]);
    if (letter == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    // The list's strings, each ended by a NUL, and the list's own NUL.
    const std::wstring answer = letter->Device + std::wstring(2, L'\0');
    if (capacity < answer.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(answer.begin(), answer.end(), target);
    return static_cast<DWORD>(answer.size());
}

// Puts a table of letters in place of the machine's for the life of the object.
class Letters {
public:
    explicit Letters(const std::vector<Letter>& letters) { machineLetters = &letters; }
    ~Letters() { machineLetters = nullptr; }
    Letters(const Letters&) = delete;
    Letters& operator=(const Letters&) = delete;
};

// A machine with a drive of every kind: which letters are offered, and what a scan of each counts. A letter that
// DefineDosDevice made with DDD_RAW_TARGET_PATH stands for whatever object name it was given, and takes the type
// of the volume that name leads into.
const std::vector<Letter> everyKindOfDrive = {
    {L'B', DRIVE_FIXED, L"\\Device\\HarddiskVolume5"},  // a raw target, onto the volume K: stands for
    {L'C', DRIVE_FIXED, L"\\Device\\HarddiskVolume3"},
    {L'D', DRIVE_CDROM, L"\\Device\\CdRom0"},
    {L'E', DRIVE_REMOVABLE, L"\\Device\\HarddiskVolume7"},
    {L'F', DRIVE_REMOVABLE, L"\\Device\\HarddiskVolume8"},  // no medium in it
    {L'G', DRIVE_FIXED, L"\\Device\\HarddiskVolume4"},      // locked by BitLocker
    {L'K', DRIVE_FIXED, L"\\Device\\HarddiskVolume5"},      // the volume's own letter, after B:
    {L'R', DRIVE_FIXED, L"\\Device\\HarddiskVolume3"},      // a raw target onto C:'s volume
    {L'S', DRIVE_FIXED, L"\\??\\C:\\d"},                     // subst S: C:\d, which takes the type of C:
    {L'T', DRIVE_REMOVABLE, L"\\??\\E:"},                    // the whole of E: under another letter
    {L'U', DRIVE_FIXED, L"\\Device\\HarddiskVolume3\\d"},    // a raw target onto a folder of C:'s volume
    {L'V', DRIVE_FIXED, L"\\Device\\HarddiskVolume30"},     // another volume, whose name begins as C:'s does
    {L'Z', DRIVE_REMOTE, L"\\Device\\LanmanRedirector\\;Z:000000000001a2b3\\serveur\\partage"},
};

std::map<std::wstring, Node> machineDrives() {
    const DWORD dir = FILE_ATTRIBUTE_DIRECTORY;
    return {
        {L"B:", Node{dir, 0, 0, {{statusSuccess, {file(u"k.xls", 8)}}}}},
        {L"C:", Node{dir | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, 0, 0,
                     {{statusSuccess, {file(u"a.doc", 3), folder(u"d")}}}}},
        {L"C:\\d", Node{dir, 0, 0, {{statusSuccess, {file(u"b.mp3", 4)}}}}},
        {L"E:", Node{dir, 0, 0, {{statusSuccess, {file(u"c.jpg", 5)}}}}},
        {L"F:", Node{dir, 0, 0, {}, statusSuccess, ERROR_NOT_READY}},
        {L"G:", Node{dir, 0, 0, {}, statusSuccess, fveLockedVolume}},
        {L"K:", Node{dir, 0, 0, {{statusSuccess, {file(u"k.xls", 8)}}}}},
        {L"R:", Node{dir, 0, 0, {{statusSuccess, {file(u"a.doc", 3), folder(u"d")}}}}},
        {L"R:\\d", Node{dir, 0, 0, {{statusSuccess, {file(u"b.mp3", 4)}}}}},
        {L"S:", Node{dir, 0, 0, {{statusSuccess, {file(u"b.mp3", 4)}}}}},
        {L"T:", Node{dir, 0, 0, {{statusSuccess, {file(u"c.jpg", 5)}}}}},
        {L"U:", Node{dir, 0, 0, {{statusSuccess, {file(u"b.mp3", 4)}}}}},
        {L"V:", Node{dir, 0, 0, {{statusSuccess, {file(u"v.png", 9)}}}}},
        {L"Z:", Node{dir, 0, 0, {{statusSuccess, {file(u"z.doc", 6)}}}}},
        {L"D:", Node{dir | FILE_ATTRIBUTE_READONLY, 0, 0, {{statusSuccess, {file(u"film.mkv", 700)}}}}},
    };
}

TEST(ReplayedDrives, EachVolumeIsOfferedOnceAndOnlyLocalDrives) {
    const Letters letters(everyKindOfDrive);
    const std::vector<std::string> drives = localDrives(machineDriveType, machineDosDevice);
    EXPECT_EQ(drives, (std::vector<std::string>{"B:\\", "C:\\", "E:\\", "F:\\", "G:\\", "V:\\"}));
    EXPECT_EQ(encodeDrives(drives), "[\"B:\\\\\",\"C:\\\\\",\"E:\\\\\",\"F:\\\\\",\"G:\\\\\",\"V:\\\\\"]\n");
}

TEST(ReplayedDrives, AScanOfEachOfferedDriveCountsWhatIsOnIt) {
    struct Expected {
        std::int64_t Files;
        std::int64_t Bytes;
        std::int64_t Skipped;
    };
    const std::map<std::string, Expected> expected = {
        {"B:\\", {1, 8, 0}},
        {"C:\\", {2, 7, 0}},
        {"E:\\", {1, 5, 0}},
        {"F:\\", {0, 0, 1}},  // not ready: unreadable, and the scan goes on
        {"G:\\", {0, 0, 1}},  // locked
        {"V:\\", {1, 9, 0}},
    };
    const Letters letters(everyKindOfDrive);
    const machine::Replay replay(machineDrives());
    const std::vector<std::string> drives = localDrives(machineDriveType, machineDosDevice);
    for (const std::string& drive : drives) {
        SCOPED_TRACE(drive);
        ASSERT_EQ(expected.count(drive), 1u);
        const State s = scanned({drive}, 2);
        std::int64_t bytes = 0;
        for (const Item& item : s.Items)
            bytes += item.Bytes;
        EXPECT_EQ(s.Files, expected.at(drive).Files);
        EXPECT_EQ(bytes, expected.at(drive).Bytes);
        EXPECT_EQ(s.Skipped, expected.at(drive).Skipped);
        EXPECT_EQ(s.Excluded + s.Cloud, 0);
    }
    // Every offered drive ticked at once: the folder behind S: and U:, and the volume behind R:, are counted
    // once, as part of C:, and the volume of B: and K: once.
    const State all = scanned(drives, 2);
    EXPECT_EQ(all.Files, 5);
    EXPECT_EQ(all.Items[Musique].Count, 1);
    EXPECT_EQ(all.Items[Tableurs].Count, 1);
    EXPECT_EQ(all.Skipped, 2);
    EXPECT_EQ(machine::misdeeds(), std::vector<std::string>{});
    for (const wchar_t* never : {L"K:", L"R:", L"S:", L"T:", L"U:", L"Z:", L"D:"})
        EXPECT_FALSE(machine::opened(never)) << narrow(never);
}

// One small tree, the same on a volume of every kind: a file of each category, names as they are stored
// (extensions in capitals, letters outside ASCII, and in folders, which are opened by their names, a lone
// surrogate, which no conversion may lose on the way, and the longest name the file system takes), the largest
// file it holds, a folder the scan excludes by its name and one it cannot read.
struct Planted {
    std::u16string Path;  // below the root, folders parted by backslashes
    bool Folder = false;
    std::int64_t Size = 0;
    bool WithExtendedAttributes = false;  // where the file system keeps them, the listing gives their size
};

const std::u16string unreadable = u"Privé";

std::vector<Planted> plantedTree(const FileSystem& fs) {
    const std::u16string longest(fs.LongestName, u'n');
    return {
        {u"Rapport annuel.docx", false, 1000, true},
        {u"Budget 2026.XLSX", false, 2000},
        {u"Été à Nice.jpg", false, 3000},
        {u"Vacances", true},
        {u"Vacances\\Plongée.MP4", false, std::min(fs.LargestFile, 6 * gib)},
        {u"Vacances\\chanson.mp3", false, 4000},
        {u"Vacances\\\xD800 brouillons", true},
        {u"Vacances\\\xD800 brouillons\\courrier.eml", false, 5000},
        {u"Compta", true},
        {u"Compta\\compta.mdb", false, 6000},
        {u"Compta\\sauvegarde.zip", false, 7000},
        {u"Compta\\notes.xyz", false, 8000},
        {u"Compta\\" + longest, true},
        {u"Compta\\" + longest + u"\\bilan.pdf", false, 9000},
        {u"System Volume Information", true},
        {u"System Volume Information\\IndexerVolumeGuid", false, 76},
        {unreadable, true},
        {unreadable + u"\\secret.doc", false, 10},
    };
}

std::wstring units(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

// The nodes of a volume that holds the planted entries, listed as its file system lists them; the unreadable
// folder refuses to be opened where the file system has access control, and is damaged elsewhere.
std::map<std::wstring, Node> plantedVolume(wchar_t letter, const FileSystem& fs, const std::vector<Planted>& tree) {
    const std::wstring root{letter, L':'};
    std::map<std::wstring, Node> nodes = {{root, Node{fs.RootAttributes}}};
    std::map<std::wstring, std::vector<listing::Written>> children = {{root, {}}};
    for (const Planted& p : tree) {
        const std::wstring path = root + L"\\" + units(p.Path);
        const DWORD attributes = p.Folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
        const DWORD eaSize = p.WithExtendedAttributes && fs.ExtendedAttributes ? 0x2C : 0;
        nodes[path] = Node{attributes, 0, p.Size};
        children[path.substr(0, path.rfind(L'\\'))].push_back(
            {p.Path.substr(p.Path.rfind(u'\\') + 1), attributes, eaSize, p.Size});
        if (p.Folder)
            children[path];
    }
    for (auto& [path, entries] : children) {
        std::vector<listing::Written> listed;
        if (path == root ? fs.DotsInRoot : fs.DotsBelow)
            listed = {folder(u"."), folder(u"..")};
        listed.insert(listed.end(), entries.begin(), entries.end());
        if (!listed.empty())
            nodes[path].Listing = {{statusSuccess, listed}};
    }
    if (const auto closed = nodes.find(root + L"\\" + units(unreadable)); closed != nodes.end()) {
        if (fs.AccessControl)
            closed->second.OpenStatus = statusAccessDenied;
        else
            closed->second.Listing = {{statusFileCorruptError, {}}};
    }
    return nodes;
}

const std::pair<wchar_t, const FileSystem*> volumeOfEachKind[] = {
    {L'K', &ntfs}, {L'L', &refs}, {L'M', &fat12}, {L'N', &fat16}, {L'O', &fat32}, {L'P', &exfat}, {L'Q', &udf},
};

std::vector<Letter> lettersOfEachKind() {
    std::vector<Letter> letters;
    for (const auto& [letter, fs] : volumeOfEachKind)
        letters.push_back({letter, fs->DriveType, L"\\Device\\HarddiskVolume" + std::to_wstring(10 + letter - L'K')});
    return letters;
}

std::map<wchar_t, const FileSystem*> kindsByLetter() {
    return {std::begin(volumeOfEachKind), std::end(volumeOfEachKind)};
}

// The same tree on a drive of each kind gives the same counts, through the drive, opening and listing code; and
// the calls it takes depend on the directories alone: one opening, the attribute query (two where the file
// system lacks the class that gives the tag), the listing to its end and one closing each, and none at all for
// a file.
TEST(ReplayedFileSystems, TheSameTreeGivesTheSameCountsOnEveryKindOfVolume) {
    const std::vector<Letter> letters = lettersOfEachKind();
    const Letters inPlace(letters);
    std::map<std::wstring, Node> nodes;
    for (const auto& [letter, fs] : volumeOfEachKind)
        nodes.merge(plantedVolume(letter, *fs, plantedTree(*fs)));
    const machine::Replay replay(nodes, kindsByLetter());
    const std::vector<std::string> drives = localDrives(machineDriveType, machineDosDevice);
    ASSERT_EQ(drives.size(), std::size(volumeOfEachKind));
    for (std::size_t i = 0; i < drives.size(); ++i) {
        const auto [letter, fs] = volumeOfEachKind[i];
        SCOPED_TRACE(fs->Name);
        ASSERT_EQ(drives[i], std::string(1, static_cast<char>(letter)) + ":\\");
        for (const unsigned workers : {0u, 2u}) {
            SCOPED_TRACE(workers);
            machine::forget();
            const State s = scanned({drives[i]}, workers);
            EXPECT_EQ(s.Files, 10);
            const std::pair<std::int64_t, std::int64_t> items[] = {
                {2, 10000}, {1, 2000}, {1, 3000}, {1, std::min(fs->LargestFile, 6 * gib)}, {1, 4000},
                {1, 5000},  {1, 6000}, {1, 7000}, {1, 8000},
            };
            for (std::size_t c = 0; c < s.Items.size(); ++c) {
                SCOPED_TRACE(s.Items[c].Name);
                EXPECT_EQ(s.Items[c].Count, items[c].first);
                EXPECT_EQ(s.Items[c].Bytes, items[c].second);
            }
            EXPECT_EQ(s.Excluded, 1);  // System Volume Information
            EXPECT_EQ(s.Skipped, 1);   // the unreadable folder
            EXPECT_EQ(s.Cloud, 0);
            EXPECT_EQ(machine::misdeeds(), std::vector<std::string>{});

            const std::wstring root{letter, L':'};
            const int queries = fs->AttributeTagClass ? 1 : 2;
            const machine::Calls read{1, queries, 2, 1};
            // Refused when opened, both for listing and for its attributes; or opened, its listing failing, then
            // opened again for what it has become, which asks the standard class too.
            const machine::Calls closed =
                fs->AccessControl ? machine::Calls{2, 0, 0, 0} : machine::Calls{2, 2 * queries + 1, 1, 2};
            const std::map<std::wstring, machine::Calls> expected = {
                {root, read},
                {root + L"\\Compta", read},
                {root + L"\\Compta\\" + std::wstring(fs->LongestName, L'n'), read},
                {root + L"\\" + units(unreadable), closed},
                {root + L"\\Vacances", read},
                {root + L"\\Vacances\\" + units(u"\xD800 brouillons"), read},
            };
            EXPECT_EQ(machine::callsByPath(), expected);
        }
    }
}

// A volume that holds nothing: NTFS and the others that list "." and ".." in the root end the listing with
// STATUS_NO_MORE_FILES, FAT and exFAT answer the first query with STATUS_NO_SUCH_FILE. Either is an empty
// volume, walked whole.
TEST(ReplayedFileSystems, AnEmptyVolumeOfEveryKindIsWalkedWhole) {
    const std::vector<Letter> letters = lettersOfEachKind();
    const Letters inPlace(letters);
    std::map<std::wstring, Node> nodes;
    for (const auto& [letter, fs] : volumeOfEachKind)
        nodes.merge(plantedVolume(letter, *fs, {}));
    const machine::Replay replay(nodes, kindsByLetter());
    for (const auto& [letter, fs] : volumeOfEachKind) {
        SCOPED_TRACE(fs->Name);
        machine::forget();
        const State s = scanned({std::string(1, static_cast<char>(letter)) + ":\\"}, 2);
        EXPECT_EQ(s.Files + s.Skipped + s.Excluded + s.Cloud, 0);
        EXPECT_TRUE(s.Done);
        EXPECT_EQ(machine::misdeeds(), std::vector<std::string>{});
        const int queries = fs->AttributeTagClass ? 1 : 2;
        const std::map<std::wstring, machine::Calls> expected = {
            {std::wstring{letter, L':'}, {1, queries, fs->DotsInRoot ? 2 : 1, 1}},
        };
        EXPECT_EQ(machine::callsByPath(), expected);
    }
}

}  // namespace
