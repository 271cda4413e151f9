// The Windows platform layer against a replayed system: every file-system call that it makes goes to a machine
// held in memory, which answers as Windows does in cases that no disk under Wine can show (listings cut short
// by a failure, cloud-file statuses, a directory replaced by a junction after it was listed, drives that are not
// ready, locked or substituted) and records every opening to check it. Scans run through the real listing,
// opening and drive code, and the counters they end with are checked.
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
constexpr NTSTATUS statusCloudFileProviderNotRunning = static_cast<NTSTATUS>(0xC000CF01);
constexpr DWORD cloudBits = FILE_ATTRIBUTE_OFFLINE | 0x40000 | 0x400000;  // offline, recall on open or on access
constexpr DWORD fveLockedVolume = 0x80310000;  // what a drive that BitLocker keeps locked answers

std::string narrow(std::wstring_view w) {
    std::string s;
    appendUtf8(w, s);
    return s;
}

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
};

std::mutex mu;  // read-ahead workers call the system from several threads
std::map<std::wstring, Node> nodes;  // by path: L"C:" for the root of C:, L"C:\\d" for a folder in it
std::vector<Opening> openings;
std::map<std::uintptr_t, Handle> handles;  // open ones
std::uintptr_t nextHandle = 0x7A000000;     // far above any handle value the process holds
std::map<std::wstring, DWORD> listedWords;  // each entry's attribute word as its parent's listing gave it
std::vector<std::string> faults;            // calls that a correct platform layer never makes
std::stop_source* stopping = nullptr;

Handle* live(HANDLE h) {
    const auto found = handles.find(reinterpret_cast<std::uintptr_t>(h));
    return found == handles.end() ? nullptr : &found->second;
}

HANDLE add(const std::wstring& path) {
    nextHandle += 8;
    handles[nextHandle] = Handle{path, 0};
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
    const auto found = nodes.find(at);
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
    auto found = nodes.find(path);
    if (found == nodes.end())
        return statusObjectNameNotFound;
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
    const Node& node = nodes.at(handle->Path);
    if (informationClass == FileAttributeTagInformation && length >= sizeof(FILE_ATTRIBUTE_TAG_INFORMATION)) {
        auto* info = static_cast<FILE_ATTRIBUTE_TAG_INFORMATION*>(information);
        info->FileAttributes = node.Attributes;
        info->ReparseTag = node.Tag;
        io->Information = sizeof *info;
    } else if (informationClass == FileStandardInformation && length >= sizeof(FILE_STANDARD_INFORMATION)) {
        auto* info = static_cast<FILE_STANDARD_INFORMATION*>(information);
        *info = {};
        info->EndOfFile.QuadPart = node.Size;
        info->Directory = (node.Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        io->Information = sizeof *info;
    } else {
        faults.push_back("a query of another kind");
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
    if (restartScan)
        handle->NextBatch = 0;
    const Node& node = nodes.at(handle->Path);
    if (node.StopsTheScan && stopping != nullptr)
        stopping->request_stop();
    if (handle->NextBatch >= node.Listing.size()) {
        io->Status = statusNoMoreFiles;
        io->Information = 0;
        return statusNoMoreFiles;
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

// Puts the machine in the place of the system for the life of the object. At the end, read-ahead workers that
// are still finishing a call of the last scan are given time to close what they hold.
class Replay {
public:
    explicit Replay(std::map<std::wstring, Node> tree) : saved_(fileSystemCalls) {
        std::lock_guard lock(mu);
        nodes = std::move(tree);
        openings.clear();
        handles.clear();
        listedWords.clear();
        faults.clear();
        stopping = nullptr;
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

}  // namespace
