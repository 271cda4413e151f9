// Generic Windows code only: wide-character calls, directories opened and listed through their handles with
// the native calls of ntdll, rundll32 from the system directory, the system-preferred random generator and the
// console.
#include "platform.hpp"
#include "platform_windows.hpp"
#include "reparse.hpp"
#include "thread_scratch.hpp"
#include "windows_listing.hpp"

#include <winsock2.h>
#include <windows.h>
#include <winternl.h>
#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cwchar>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

// Not declared by the headers of the cross compiler; exported by ntdll.dll since the first Windows NT.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                                               PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                                               FILE_INFORMATION_CLASS informationClass, BOOLEAN singleEntry,
                                               PUNICODE_STRING fileName, BOOLEAN restartScan);

const char pathSeparator = '\\';

FileSystemCalls fileSystemCalls = {GetFileAttributesExW, FindFirstFileExW, FindClose, CreateFileW,
                                   NtCreateFile, NtQueryInformationFile, NtQueryDirectoryFile, CloseHandle};

namespace {

// The reader of listings finds its fields where the system's own declaration puts them.
static_assert(offsetof(FILE_FULL_DIR_INFORMATION, NextEntryOffset) == fullDirField::nextEntryOffset);
static_assert(offsetof(FILE_FULL_DIR_INFORMATION, EndOfFile) == fullDirField::endOfFile);
static_assert(offsetof(FILE_FULL_DIR_INFORMATION, FileAttributes) == fullDirField::fileAttributes);
static_assert(offsetof(FILE_FULL_DIR_INFORMATION, FileNameLength) == fullDirField::fileNameLength);
static_assert(offsetof(FILE_FULL_DIR_INFORMATION, EaSize) == fullDirField::eaSize);
static_assert(offsetof(FILE_FULL_DIR_INFORMATION, FileName) == fullDirField::fileName);

constexpr NTSTATUS statusNoMoreFiles = static_cast<NTSTATUS>(0x80000006);
constexpr NTSTATUS statusNoSuchFile = static_cast<NTSTATUS>(0xC000000F);

// ntdll's own calls that not every Windows has, found when the program starts.
template <typename Function>
Function ntdllFunction(const char* name) {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(ntdll, name))) : nullptr;
}

constexpr char32_t replacement = 0xFFFD;

struct Decoded {
    std::size_t Length = 0;  // bytes taken: the whole sequence, or the ill-formed part to replace
    bool Valid = false;
    char32_t CodePoint = 0;
};

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// One UTF-8 sequence at the start of text, by the table of well-formed byte sequences with the surrogates
// let through (as WTF-8 does): overlong forms and values past U+10FFFF are ill-formed. An ill-formed sequence spans its longest valid prefix
// (at least one byte), so a truncated character costs one replacement and not one per byte.
Decoded decodeUtf8(std::string_view text) {
    const auto at = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = at(0);
    if (b0 < 0x80)
        return {1, true, b0};
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0)
            low = 0xA0;
        // 0xED followed by 0xA0 to 0xBF is a surrogate, ill-formed in UTF-8 but the form a lone surrogate of a
        // file name takes here; appendWide sorts them out.
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0)
            low = 0x90;
        else if (b0 == 0xF4)
            high = 0x8F;
    } else {
        return {1, false, 0};
    }
    char32_t cp = b0 & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= text.size())
            return {i, false, 0};
        const unsigned char b = at(i);
        if (i == 1 ? (b < low || b > high) : !continuation(b))
            return {i, false, 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {length, true, cp};
}

void pushWide(char32_t cp, std::wstring& out) {
    if (cp < 0x10000) {
        out.push_back(static_cast<wchar_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    }
}

std::wstring wide(std::string_view utf8) {
    std::wstring out;
    appendWide(utf8, out);
    return out;
}

bool driveAbsolute(std::wstring_view p) {
    return p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) && p[1] == L':' &&
           p[2] == L'\\';
}

// A path that the \\?\ prefix can be put in front of as it is: absolute, backslashes only, no "." or ".."
// component. The walk's own paths are always of this kind once their root is.
bool canonical(std::wstring_view p) {
    if (!driveAbsolute(p) || p.find(L'/') != std::wstring_view::npos)
        return false;
    for (std::size_t at = 3; at < p.size();) {
        std::size_t end = p.find(L'\\', at);
        if (end == std::wstring_view::npos)
            end = p.size();
        const std::wstring_view part = p.substr(at, end - at);
        if (part.empty() || part == L"." || part == L"..")
            return false;
        at = end + 1;
    }
    return true;
}

// The \\?\ form of a path. It lifts the length limit of the classic form, and takes every name as it is: a
// name that ends in a dot or a space, which the classic form would strip, still reaches its own entry.
bool longForm(const std::string& path, std::wstring& out) {
    std::wstring w = wide(path);
    if (w.find(L'\0') != std::wstring::npos)
        return false;  // the system would see only the part before it, another path
    if (w.rfind(L"\\\\?\\", 0) == 0) {
        out = std::move(w);
        return true;
    }
    if (!canonical(w)) {
        // Relative paths, forward slashes and dot components are resolved the classic way first.
        DWORD size = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
        if (size == 0)
            return false;
        std::wstring full(size, L'\0');
        size = GetFullPathNameW(w.c_str(), size, full.data(), nullptr);
        if (size == 0 || size >= full.size())
            return false;
        full.resize(size);
        w = std::move(full);
        if (w.rfind(L"\\\\?\\", 0) == 0 || w.rfind(L"\\\\.\\", 0) == 0) {
            out = std::move(w);
            return true;
        }
        if (w.rfind(L"\\\\", 0) == 0) {
            out = L"\\\\?\\UNC\\" + w.substr(2);
            return true;
        }
    }
    out = L"\\\\?\\" + w;
    return true;
}

std::int64_t sizeOf(DWORD high, DWORD low) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

// What subst, or DefineDosDevice given a path, makes a drive letter stand for: \??\ and a path on a drive
// (\??\C:\Users\x, or a whole drive as \??\C:), where a letter of its own answers with a device
// (\Device\HarddiskVolume3).
bool pathOnADrive(std::wstring_view target) {
    constexpr std::wstring_view prefix = L"\\??\\";
    if (!target.starts_with(prefix))
        return false;
    const std::wstring_view path = target.substr(prefix.size());
    return path.size() >= 2 && path[1] == L':' && (path.size() == 2 || path[2] == L'\\') &&
           ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
}

// Object names are compared without regard to case, as the object manager looks them up.
bool sameDeviceName(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
               CSTR_EQUAL;
}

// Whether a letter's target lies below another's: a folder of its device (\Device\HarddiskVolume3\Users below
// \Device\HarddiskVolume3), which DefineDosDevice with a raw target makes, and never another device whose name
// merely begins the same way (\Device\HarddiskVolume30).
bool under(std::wstring_view target, std::wstring_view device) {
    return target.size() > device.size() && target[device.size()] == L'\\' &&
           sameDeviceName(target.substr(0, device.size()), device);
}

// Symbolic links, junctions and mounted folders stand for another place in the namespace: the walk must
// neither enter them nor count what lies behind them, so they are links whatever they point to.
bool nameSurrogate(DWORD attributes, DWORD tag) { return reparseKind(attributes, tag) == ReparseKind::Link; }

// Opens the entry name inside the directory parent, never following a reparse point: a link is opened as
// itself, and a placeholder is not handed to its sync provider, nor is anything fetched from offline storage.
// The name is taken exactly as the listing gave it, case included.
bool openRelative(NativeDir parent, const char* name, ACCESS_MASK access, ULONG options, HANDLE& out) {
    if (parent == noDir || name == nullptr)
        return false;
    std::wstring& wideName = threadScratch<std::wstring, struct RelativeNames>();
    wideName.clear();
    appendWide(name, wideName);
    // One component: anything that the system would read as more, or as another entry, is refused.
    if (wideName.empty() || wideName == L"." || wideName == L".." ||
        wideName.find_first_of(std::wstring_view(L"\\/\0", 3)) != std::wstring::npos ||
        wideName.size() * sizeof(wchar_t) > 0xFFF0)
        return false;
    UNICODE_STRING objectName;
    objectName.Buffer = wideName.data();
    objectName.Length = static_cast<USHORT>(wideName.size() * sizeof(wchar_t));
    objectName.MaximumLength = objectName.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &objectName, 0, reinterpret_cast<HANDLE>(parent), nullptr);
    IO_STATUS_BLOCK io;
    HANDLE h = nullptr;
    const NTSTATUS status = fileSystemCalls.OpenRelative(
        &h, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        FILE_OPEN,
        options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT | FILE_OPEN_NO_RECALL |
            FILE_OPEN_FOR_BACKUP_INTENT,
        nullptr, 0);
    if (!NT_SUCCESS(status))
        return false;
    out = h;
    return true;
}

// What a file system answers for an information class that it does not implement: FAT and exFAT, for one,
// know nothing of the attribute-and-tag class and answer that the parameter is invalid.
bool classNotImplemented(NTSTATUS status) {
    constexpr NTSTATUS notImplemented = static_cast<NTSTATUS>(0xC0000002);
    constexpr NTSTATUS invalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
    constexpr NTSTATUS invalidParameter = static_cast<NTSTATUS>(0xC000000D);
    constexpr NTSTATUS notSupported = static_cast<NTSTATUS>(0xC00000BB);
    return status == invalidParameter || status == invalidInfoClass || status == notImplemented ||
           status == notSupported;
}

// The attribute word and reparse tag of an open entry, as it is now: one call where the file system answers
// the class that gives both (NTFS, ReFS), two where it does not. A file system without that class has no
// reparse points either, so the word of the basic class is all there is; should one ever set the reparse
// point bit there, the entry has no tag, which reads as a link and is never entered.
bool attributesAndTag(HANDLE h, DWORD& attributes, DWORD& tag) {
    FILE_ATTRIBUTE_TAG_INFORMATION info;
    IO_STATUS_BLOCK io;
    const NTSTATUS status = fileSystemCalls.QueryInformation(h, &io, &info, sizeof info, FileAttributeTagInformation);
    if (NT_SUCCESS(status)) {
        attributes = info.FileAttributes;
        tag = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? info.ReparseTag : 0;
        return true;
    }
    FILE_BASIC_INFORMATION basic;
    if (!classNotImplemented(status) ||
        !NT_SUCCESS(fileSystemCalls.QueryInformation(h, &io, &basic, sizeof basic, FileBasicInformation)))
        return false;
    attributes = basic.FileAttributes;
    tag = 0;
    return true;
}

// A removable drive without its medium must fail the call that reaches it, not hold the scan on a system
// dialog. The mode belongs to the thread, so each thread that touches the file system sets it once.
void failQuietly() {
    thread_local const bool set = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, nullptr);
    (void)set;
}

}  // namespace

void appendWide(std::string_view utf8, std::wstring& out) {
    const auto highSurrogate = [](char32_t c) { return c >= 0xD800 && c <= 0xDBFF; };
    const auto lowSurrogate = [](char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
    while (!utf8.empty()) {
        const Decoded d = decodeUtf8(utf8);
        utf8.remove_prefix(d.Length);
        if (d.Valid && highSurrogate(d.CodePoint) && !utf8.empty()) {
            // A pair written as two separate surrogates is no form appendUtf8 ever gives (it writes the
            // character the pair stands for): read as a pair, it would name the same entry as that character.
            const Decoded next = decodeUtf8(utf8);
            if (next.Valid && lowSurrogate(next.CodePoint)) {
                out.push_back(static_cast<wchar_t>(replacement));
                out.push_back(static_cast<wchar_t>(replacement));
                utf8.remove_prefix(next.Length);
                continue;
            }
        }
        pushWide(d.Valid ? d.CodePoint : replacement, out);
    }
}

void appendUtf8(std::wstring_view utf16, std::string& out) {
    // The same units under the portable type: wchar_t and char16_t are both UTF-16 code units here.
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    std::u16string& units = threadScratch<std::u16string, struct WideUnits>();
    units.assign(utf16.begin(), utf16.end());
    appendUtf8(std::u16string_view(units), out);
}

bool rootMetadata(const std::string& root, Metadata& meta, bool& isDir) {
    failQuietly();
    std::wstring path;
    if (!longForm(root, path))
        return false;
    // The attribute query describes a link itself and works on a volume root, which has no entry of its own
    // in any listing.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!fileSystemCalls.GetAttributes(path.c_str(), GetFileExInfoStandard, &data))
        return false;
    if (path.size() == 7 && driveAbsolute(std::wstring_view(path).substr(4))) {
        // A drive root is the volume itself and never stands for another place, whatever attributes its file
        // system gives the root directory.
        meta = windowsMetadata(data.dwFileAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT, 0,
                               sizeOf(data.nFileSizeHigh, data.nFileSizeLow));
        meta.Attributes = data.dwFileAttributes;
        meta.ReparseTag = 0;
        isDir = meta.Type == FileType::Directory;
        return true;
    }
    DWORD tag = 0;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // The tag comes only with the root's entry in its parent's listing; without it the root is taken for a
        // link, which is never entered.
        WIN32_FIND_DATAW found;
        const HANDLE h =
            fileSystemCalls.FindFirst(path.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
        if (h != INVALID_HANDLE_VALUE) {
            tag = found.dwReserved0;
            fileSystemCalls.EndFind(h);
        }
    }
    meta = windowsMetadata(data.dwFileAttributes, tag, sizeOf(data.nFileSizeHigh, data.nFileSizeLow));
    isDir = meta.Type == FileType::Directory;
    return true;
}

bool openDirectory(NativeDir parent, const char* name, const std::string& fullPath, NativeDir& dir) {
    failQuietly();
    HANDLE h = INVALID_HANDLE_VALUE;
    bool driveRoot = false;
    if (parent == noDir) {
        std::wstring path;
        if (!longForm(fullPath, path))
            return false;
        driveRoot = path.size() == 7 && driveAbsolute(std::wstring_view(path).substr(4));
        h = fileSystemCalls.OpenByPath(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT |
                                           FILE_FLAG_OPEN_NO_RECALL,
                                       nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
    } else if (!openRelative(parent, name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_DIRECTORY_FILE, h)) {
        return false;
    }
    // The entry as it is now, which may not be what its parent's listing showed: one replaced by a link or a
    // placeholder since is refused, and the walk counts it as what it has become. The root is walked whatever
    // its attributes, so long as it is a directory and no link (a drive root never stands for another place).
    DWORD attributes = 0, tag = 0;
    const bool known = attributesAndTag(h, attributes, tag);
    const bool accepted = known && (parent == noDir ? (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                                          (driveRoot || !nameSurrogate(attributes, tag))
                                                    : enterableDirectory(attributes, tag));
    if (!accepted) {
        fileSystemCalls.Close(h);
        return false;
    }
    dir = reinterpret_cast<NativeDir>(h);
    return true;
}

// Handles carry a file index, but the walk never runs short of them here: it never needs to go back up.
bool directoryId(NativeDir, DirectoryId&) { return false; }
bool openParentDirectory(NativeDir, const DirectoryId&, NativeDir&) { return false; }

void closeDirectory(NativeDir dir) {
    if (dir != noDir)
        fileSystemCalls.Close(reinterpret_cast<HANDLE>(dir));
}

void listDirectory(NativeDir dir, const std::string&, Listing& out) {
    failQuietly();
    // One buffer per thread, as large as the system's own listings fetch at once: a few hundred entries per
    // call, each with name, attributes, size and reparse tag. No entry is opened or queried on its own, which
    // for a cloud placeholder could start its download.
    constexpr ULONG bufferBytes = 64 * 1024;
    std::vector<ULONGLONG>& buffer = threadScratch<std::vector<ULONGLONG>, struct ListingBuffer>();
    if (buffer.empty())
        buffer.resize(bufferBytes / sizeof(ULONGLONG));
    const HANDLE h = reinterpret_cast<HANDLE>(dir);
    for (bool first = true;; first = false) {
        IO_STATUS_BLOCK io;
        io.Information = 0;
        const NTSTATUS status = fileSystemCalls.QueryDirectory(h, nullptr, nullptr, nullptr, &io, buffer.data(),
                                                               bufferBytes, FileFullDirectoryInformation, FALSE,
                                                               nullptr, first);
        if (status == statusNoMoreFiles || (first && status == statusNoSuchFile))
            return;  // the second is what an empty volume root answers, having no "." or ".." either
        // A warning such as a buffer overflow, or a success that wrote nothing or more than the buffer holds, is
        // no batch to read.
        if (!NT_SUCCESS(status) || io.Information == 0 || io.Information > bufferBytes ||
            !readFullDirInformation(reinterpret_cast<const unsigned char*>(buffer.data()), io.Information, out)) {
            out.Failed = true;
            return;
        }
    }
}

bool fetchMetadata(NativeDir dir, const char* name, Metadata& meta) {
    // Listings bring every entry's metadata; this is asked only of a directory that could not be opened, to
    // tell what it has become. Attributes only: a placeholder's data is never touched.
    failQuietly();
    HANDLE h;
    if (!openRelative(dir, name, FILE_READ_ATTRIBUTES, 0, h))
        return false;
    DWORD attributes = 0, tag = 0;
    FILE_STANDARD_INFORMATION standard;
    IO_STATUS_BLOCK io;
    const bool read = attributesAndTag(h, attributes, tag) &&
                      NT_SUCCESS(fileSystemCalls.QueryInformation(h, &io, &standard, sizeof standard,
                                                                  FileStandardInformation));
    fileSystemCalls.Close(h);
    if (!read)
        return false;
    meta = windowsMetadata(attributes, tag, standard.EndOfFile.QuadPart);
    return true;
}

std::vector<std::string> localDrives(DriveTypeQuery driveType, DosDeviceQuery dosDevice) {
    struct Offered {
        char Letter;
        std::wstring Target;  // what the letter stands for, without a trailing backslash; empty when unknown
    };
    std::vector<Offered> offered;
    wchar_t root[] = L"A:\\";
    wchar_t device[] = L"A:";
    // The answer may be a path of any length; one too long for this buffer fails, and its letter is kept.
    std::vector<wchar_t> target(32768);
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        root[0] = device[0] = static_cast<wchar_t>(letter);
        const UINT type = driveType(root);
        if (type != DRIVE_REMOVABLE && type != DRIVE_FIXED)
            continue;
        // The answer is a list of strings, each ended by a NUL: the first is what the letter stands for now.
        const DWORD length = dosDevice(device, target.data(), static_cast<DWORD>(target.size()));
        std::wstring_view mapped(target.data(), std::min<std::size_t>(length, target.size()));
        mapped = mapped.substr(0, mapped.find(L'\0'));
        if (pathOnADrive(mapped))
            continue;
        while (mapped.size() > 1 && mapped.back() == L'\\')
            mapped.remove_suffix(1);
        offered.push_back({letter, std::wstring(mapped)});
    }
    // A letter that stands for the same device as one before it, or for a folder of a device that another
    // letter stands for (DefineDosDevice with a raw target: \Device\HarddiskVolume3\Users), would count that
    // data again.
    std::vector<std::string> drives;
    for (std::size_t i = 0; i < offered.size(); ++i) {
        const std::wstring& mine = offered[i].Target;
        bool again = false;
        for (std::size_t j = 0; j < offered.size() && !again; ++j) {
            const std::wstring& other = offered[j].Target;
            again = j != i && !other.empty() && ((j < i && sameDeviceName(mine, other)) || under(mine, other));
        }
        if (!again)
            drives.push_back({offered[i].Letter, ':', '\\'});
    }
    return drives;
}

std::vector<std::string> listDrives() { return localDrives(GetDriveTypeW, QueryDosDeviceW); }

// Windows 10 1803 and later; older systems have no placeholders to disguise.
PlaceholderModeCall placeholderModeCall =
    ntdllFunction<PlaceholderModeCall>("RtlSetProcessPlaceholderCompatibilityMode");

void exposePlaceholders() {
    constexpr CHAR exposePlaceholdersMode = 2;  // PHCM_EXPOSE_PLACEHOLDERS
    if (const PlaceholderModeCall set = placeholderModeCall)
        set(exposePlaceholdersMode);
}

void endProcessNow() {
    // Not ExitProcess: that stops the other threads wherever they are, then runs the detach code of every DLL,
    // which may wait for a lock one of them held.
    TerminateProcess(GetCurrentProcess(), 0);
    ExitProcess(0);  // not reached
}

void openBrowser(const std::string& address) {
    std::wstring system(MAX_PATH, L'\0');
    UINT n = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
    if (n >= system.size()) {
        system.resize(n);
        n = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
    }
    if (n == 0 || n >= system.size())
        return;
    system.resize(n);
    // Named by its full path, so that no rundll32.exe lying in the current directory or on the search path is
    // ever the one started.
    std::wstring program = system;
    if (program.back() != L'\\')
        program.push_back(L'\\');
    program += L"rundll32.exe";
    std::wstring command = L"\"" + program + L"\" url.dll,FileProtocolHandler " + wide(address);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       system.c_str(), &startup, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

// The C runtime's heap is the process heap, which keeps no arena per thread and gives free pages back by itself.
// Windows keeps no count of a thread's reads from the disk.

void boundFreeMemory() {}
void releaseFreeMemory() {}

// Handles are limited only by memory (about sixteen million a process).
std::size_t raiseDescriptorLimit() { return static_cast<std::size_t>(1) << 24; }

void growDescriptorTable(std::size_t) {}

namespace {

// The threads started by startDetachedThread, each with the flag it sets as its last step. Never destroyed:
// threads may still run when the program's statics go.
struct Unjoined {
    std::mutex Mu;
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> Threads;
};
Unjoined& unjoined() {
    static Unjoined* const threads = new Unjoined;
    return *threads;
}

}  // namespace

void startDetachedThread(std::function<void()> run) {
    Unjoined& u = unjoined();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(u.Mu);
    // Those that have set their flag are at most ending: each join waits for no more than that.
    std::erase_if(u.Threads, [](auto& t) {
        if (!t.second->load(std::memory_order_acquire))
            return false;
        t.first.join();
        return true;
    });
    u.Threads.reserve(u.Threads.size() + 1);  // so that nothing throws once the thread runs
    std::thread thread([run = std::move(run), ended]() mutable {
        run();
        run = nullptr;  // what it holds goes before the flag says the thread is done
        ended->store(true, std::memory_order_release);
    });
    u.Threads.emplace_back(std::move(thread), std::move(ended));
}

unsigned processorCount() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
    return std::max(1u, std::thread::hardware_concurrency());
}

bool secureRandom(void* buffer, std::size_t size) {
    auto* at = static_cast<PUCHAR>(buffer);
    while (size > 0) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, at, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        at += chunk;
        size -= chunk;
    }
    return true;
}

void setConsoleTitle(std::string_view title) {
    // Fails when the process has no console (started detached, or by a parent that gave it none): there is
    // then no window to name.
    SetConsoleTitleW(wide(title).c_str());
}

void writeBanner(std::string_view text) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return;
    constexpr std::size_t chunkLimit = 4096;
    DWORD mode;
    if (GetConsoleMode(out, &mode)) {
        // A console shows UTF-16 as such, whatever its code page; bytes would be read in that code page.
        const std::wstring units = wide(text);
        std::wstring_view left(units);
        while (!left.empty()) {
            std::size_t chunk = std::min(left.size(), chunkLimit);
            if (chunk < left.size() && left[chunk - 1] >= 0xD800 && left[chunk - 1] <= 0xDBFF)
                --chunk;  // a pair is never split between two writes
            DWORD written = 0;
            if (!WriteConsoleW(out, left.data(), static_cast<DWORD>(chunk), &written, nullptr) || written == 0)
                return;
            left.remove_prefix(std::min<std::size_t>(written, left.size()));
        }
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(out, text.data(), static_cast<DWORD>(std::min(text.size(), chunkLimit)), &written, nullptr) ||
            written == 0)
            return;
        text.remove_prefix(std::min<std::size_t>(written, text.size()));
    }
}

// The browser is started without inheritance: nothing of the program's reaches it.
void keepFromChildren(std::uintptr_t) {}

std::size_t descriptorsOpen() { return 0; }

bool claimAddress(std::uintptr_t socket) {
    const BOOL on = TRUE;
    return ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                        reinterpret_cast<const char*>(&on), sizeof on) == 0;
}
