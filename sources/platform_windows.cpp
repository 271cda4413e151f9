// Generic Windows code only: wide-character calls, listings by FindFirstFileExW, rundll32 from the system
// directory, the system-preferred random generator and the console.
#include "platform.hpp"
#include "platform_windows.hpp"

#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <bit>
#include <cwchar>
#include <limits>
#include <thread>

const char pathSeparator = '\\';

namespace {

constexpr char32_t replacement = 0xFFFD;

struct Decoded {
    std::size_t Length = 0;  // bytes taken: the whole sequence, or the ill-formed part to replace
    bool Valid = false;
    char32_t CodePoint = 0;
};

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// One UTF-8 sequence at the start of text, by the table of well-formed byte sequences: overlong forms,
// surrogates and values past U+10FFFF are ill-formed. An ill-formed sequence spans its longest valid prefix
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
        else if (b0 == 0xED)
            high = 0x9F;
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

void pushUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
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

// Symbolic links, junctions and mounted folders carry a name-surrogate tag: they stand for another place in
// the namespace, and the walk must neither enter them nor count what lies behind them. A reparse point listed
// without its tag (0 is reserved and names no kind; some implementations leave it so) is taken for one too,
// since entering a link by mistake would count another tree.
bool nameSurrogate(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (tag == 0 || IsReparseTagNameSurrogate(tag));
}

void fill(DWORD attributes, DWORD tag, DWORD sizeHigh, DWORD sizeLow, Metadata& meta) {
    meta.Size = sizeOf(sizeHigh, sizeLow);
    meta.HasAttributes = true;
    meta.Attributes = attributes;
    meta.Device = 0;
    if (nameSurrogate(attributes, tag))
        meta.Type = FileType::Symlink;
    else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        meta.Type = FileType::Directory;
    else
        meta.Type = FileType::Regular;
}

// A removable drive without its medium must fail the call that reaches it, not hold the scan on a system
// dialog. The mode belongs to the thread, so each thread that touches the file system sets it once.
void failQuietly() {
    thread_local const bool set = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, nullptr);
    (void)set;
}

}  // namespace

void appendWide(std::string_view utf8, std::wstring& out) {
    while (!utf8.empty()) {
        const Decoded d = decodeUtf8(utf8);
        pushWide(d.Valid ? d.CodePoint : replacement, out);
        utf8.remove_prefix(d.Length);
    }
}

void appendUtf8(std::wstring_view utf16, std::string& out) {
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char32_t unit = static_cast<char16_t>(utf16[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            pushUtf8(0x10000 + ((unit - 0xD800) << 10) + (static_cast<char16_t>(utf16[i + 1]) - 0xDC00), out);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            pushUtf8(replacement, out);
        } else {
            pushUtf8(unit, out);
        }
    }
}

bool rootMetadata(const std::string& root, Metadata& meta, bool& isDir) {
    failQuietly();
    std::wstring path;
    if (!longForm(root, path))
        return false;
    // The attribute query describes a link itself and works on a volume root, which has no entry of its own
    // in any listing.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return false;
    if (path.size() == 7 && driveAbsolute(std::wstring_view(path).substr(4))) {
        // A drive root is the volume itself and never stands for another place, whatever attributes its file
        // system gives the root directory.
        fill(data.dwFileAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT, 0, data.nFileSizeHigh, data.nFileSizeLow, meta);
        meta.Attributes = data.dwFileAttributes;
        isDir = meta.Type == FileType::Directory;
        return true;
    }
    DWORD tag = 0;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // The tag comes only with the root's entry in its parent's listing; without it the root is taken for a
        // link, which is never entered.
        WIN32_FIND_DATAW found;
        const HANDLE h = FindFirstFileExW(path.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
        if (h != INVALID_HANDLE_VALUE) {
            tag = found.dwReserved0;
            FindClose(h);
        }
    }
    fill(data.dwFileAttributes, tag, data.nFileSizeHigh, data.nFileSizeLow, meta);
    isDir = meta.Type == FileType::Directory;
    return true;
}

bool openDirectory(NativeDir, const char*, const std::string&, NativeDir& dir) {
    // Listings go by path: listDirectory does the opening, and reports a directory it cannot open as failed.
    dir = 0;
    return true;
}

void closeDirectory(NativeDir) {}

void listDirectory(NativeDir, const std::string& fullPath, Listing& out) {
    failQuietly();
    std::wstring pattern;
    if (!longForm(fullPath, pattern)) {
        out.Failed = true;
        return;
    }
    const std::size_t directoryLength = pattern.size();
    if (pattern.back() != L'\\')
        pattern.push_back(L'\\');
    pattern.push_back(L'*');

    // The basic information level and large fetches give name, attributes, size and reparse tag for a whole
    // buffer of entries per call; no entry is opened or queried on its own, which for a cloud placeholder
    // could start its download.
    WIN32_FIND_DATAW found;
    const HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                      FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) {
            // What an empty volume root answers, having no "." or ".." either; and what a directory that has
            // gone away answers too.
            pattern.resize(directoryLength);
            const DWORD attributes = GetFileAttributesW(pattern.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
                out.Failed = true;
        } else {
            out.Failed = true;
        }
        return;
    }
    for (;;) {
        const wchar_t* name = found.cFileName;
        if (!(name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0)))) {
            ListedEntry e;
            e.NameOffset = static_cast<std::uint32_t>(out.Names.size());
            appendUtf8(std::wstring_view(name, wcsnlen(name, MAX_PATH)), out.Names);
            e.NameLength = static_cast<std::uint32_t>(out.Names.size() - e.NameOffset);
            out.Names.push_back('\0');
            const DWORD attributes = found.dwFileAttributes;
            fill(attributes, found.dwReserved0, found.nFileSizeHigh, found.nFileSizeLow, e.Meta);
            e.State = MetaState::Ready;
            e.IsDir = (attributes & FILE_ATTRIBUTE_DIRECTORY) && !nameSurrogate(attributes, found.dwReserved0);
            out.Entries.push_back(e);
        }
        if (!FindNextFileW(h, &found)) {
            if (GetLastError() != ERROR_NO_MORE_FILES)
                out.Failed = true;
            break;
        }
    }
    FindClose(h);
}

bool fetchMetadata(NativeDir, const char*, Metadata&) {
    // Every listed entry comes with its metadata; there is nothing left to ask for.
    return false;
}

std::vector<std::string> listDrives() {
    std::vector<std::string> drives;
    wchar_t root[] = L"A:\\";
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        root[0] = static_cast<wchar_t>(letter);
        const UINT type = GetDriveTypeW(root);
        if (type == DRIVE_REMOVABLE || type == DRIVE_FIXED)
            drives.push_back({letter, ':', '\\'});
    }
    return drives;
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

// The C runtime's heap is the process heap, which gives free pages back by itself.
void releaseFreeMemory() {}

// Handles are limited only by memory (about sixteen million a process).
std::size_t raiseDescriptorLimit() { return static_cast<std::size_t>(1) << 24; }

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

bool claimAddress(std::uintptr_t socket) {
    const BOOL on = TRUE;
    return ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                        reinterpret_cast<const char*>(&on), sizeof on) == 0;
}
