// Generic POSIX code only (Linux first): directory descriptors, getdents64, fstatat, mountinfo, posix_spawnp.
#include "platform.hpp"
#include "platform_posix.hpp"
#include "thread_scratch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

extern char** environ;

const char pathSeparator = '/';

namespace {

FileType typeOf(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG: return FileType::Regular;
    case S_IFDIR: return FileType::Directory;
    case S_IFLNK: return FileType::Symlink;
    case S_IFBLK: return FileType::Device;
    case S_IFCHR: return FileType::CharDevice;
    case S_IFIFO: return FileType::NamedPipe;
    case S_IFSOCK: return FileType::Socket;
    default: return FileType::Irregular;
    }
}

void fill(const struct stat& st, Metadata& meta) {
    meta.Size = static_cast<std::int64_t>(st.st_size);
    meta.Type = typeOf(st.st_mode);
    meta.HasAttributes = false;
    meta.Attributes = 0;
    meta.Device = static_cast<std::uint64_t>(st.st_dev);
}

}  // namespace

bool rootMetadata(const std::string& root, Metadata& meta, bool& isDir) {
    struct stat st;
    if (::fstatat(AT_FDCWD, root.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    fill(st, meta);
    isDir = S_ISDIR(st.st_mode);
    return true;
}

bool openDirectory(NativeDir parent, const char* name, const std::string& fullPath, NativeDir& dir) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd;
    do
        fd = parent == noDir ? ::open(fullPath.c_str(), flags) : ::openat(static_cast<int>(parent), name, flags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    dir = fd;
    return true;
}

bool directoryId(NativeDir dir, DirectoryId& id) {
    struct stat st;
    if (::fstat(static_cast<int>(dir), &st) != 0)
        return false;
    id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return true;
}

bool openParentDirectory(NativeDir dir, const DirectoryId& id, NativeDir& parent) {
    NativeDir up = noDir;
    if (!openDirectory(dir, "..", std::string(), up))
        return false;
    DirectoryId now;
    if (!directoryId(up, now) || now.Device != id.Device || now.File != id.File) {
        closeDirectory(up);  // moved since: the walk opens it again from the root instead
        return false;
    }
    parent = up;
    return true;
}

void closeDirectory(NativeDir dir) {
    if (dir != noDir)
        ::close(static_cast<int>(dir));  // not retried on EINTR: Linux releases the descriptor regardless
}

void listDirectory(NativeDir dir, const std::string&, Listing& out) {
    // One buffer per thread, of 32 KiB: some 800 entries of a usual length per system call.
    std::vector<char>& buffer = threadScratch<std::vector<char>, struct ListingBuffer>();
    if (buffer.empty())
        buffer.resize(32 * 1024);
    const int fd = static_cast<int>(dir);
    for (;;) {
        const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
        if (n == 0)
            return;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            out.Failed = true;
            return;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
            at += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            ListedEntry e;
            e.NameOffset = static_cast<std::uint32_t>(out.Names.size());
            e.NameLength = static_cast<std::uint32_t>(std::strlen(name));
            out.Names.append(name, e.NameLength + 1);
            if (d->d_type == DT_UNKNOWN) {
                // File systems that do not give the type in the listing need a stat to tell a directory. Its
                // result is not kept as the entry's metadata: that is asked for on its own, where the walk
                // checks it for a mount point, and never for a directory excluded by name.
                struct stat st;
                e.IsDir = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            } else {
                e.IsDir = d->d_type == DT_DIR;
            }
            out.Entries.push_back(e);
        }
    }
}

bool fetchMetadata(NativeDir dir, const char* name, Metadata& meta) {
    struct stat st;
    if (::fstatat(static_cast<int>(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    fill(st, meta);
    return true;
}

namespace {

// mountinfo writes space, tab, newline and backslash in paths as three-digit octal escapes.
std::string unescapeMountField(std::string_view field) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// Whether text is well-formed UTF-8: no stray or missing continuation byte, no overlong form, no surrogate,
// nothing past U+10FFFF. The drive list and the start body travel as JSON, which carries only such text; a
// path that is not would come back as another one, which start refuses.
bool validUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length;
        unsigned low = 0x80, high = 0xBF;  // the range of the byte after the lead byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            low = c == 0xE0 ? 0xA0 : 0x80;   // overlong below U+0800
            high = c == 0xED ? 0x9F : 0xBF;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            low = c == 0xF0 ? 0x90 : 0x80;   // overlong below U+10000
            high = c == 0xF4 ? 0x8F : 0xBF;  // past U+10FFFF
        } else {
            return false;
        }
        if (text.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF))
                return false;
        }
        i += length;
    }
    return true;
}

bool diskFileSystem(std::string_view type) {
    static constexpr std::string_view types[] = {
        "ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "vfat", "msdos", "exfat", "ntfs", "ntfs3", "fuseblk",
        "jfs", "reiserfs", "hfs", "hfsplus", "apfs", "nilfs2", "bcachefs",
    };
    return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

}  // namespace

std::vector<std::string> drivesFromMountInfo(std::istream& in, bool (*isDirectory)(const std::string& path)) {
    struct Mount {
        std::string Path;
        std::string Device;
    };
    std::vector<Mount> mounts;
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        while (!rest.empty()) {
            const auto space = rest.find(' ');
            fields.push_back(rest.substr(0, space));
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 3 || !diskFileSystem(dash[1]))
            continue;
        std::string path = unescapeMountField(fields[4]);
        if (!validUtf8(path))
            continue;
        // A file bind-mounted over another (as containers do for /etc/hosts) is no drive.
        if (!isDirectory(path))
            continue;
        // One device number mounted in several places (bind mounts) is offered once, at the path that sorts
        // first. Subvolumes have device numbers of their own, and the walk never crosses from one to another,
        // so each stays a drive of its own.
        mounts.push_back({std::move(path), std::string(fields[2])});
    }
    std::sort(mounts.begin(), mounts.end(), [](const Mount& a, const Mount& b) { return a.Path < b.Path; });
    std::set<std::string> seen;
    std::vector<std::string> drives;
    for (Mount& m : mounts)
        if (seen.insert(m.Device).second)
            drives.push_back(std::move(m.Path));
    return drives;
}

std::vector<std::string> listDrives() {
    std::ifstream in("/proc/self/mountinfo");
    return drivesFromMountInfo(in, [](const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    });
}

void openBrowser(const std::string& address) {
#ifdef __APPLE__
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return;
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Every descriptor of the program is close-on-exec, but a connection accepted at this very moment is made
    // without it and marked an instant later: the opener gets none of them, whatever their flags.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    std::string arg = address;
    char* argv[] = {const_cast<char*>(opener), arg.data(), nullptr};
    pid_t pid;
    const int failed = posix_spawnp(&pid, opener, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return;
    // Reaped from a thread of its own so that start-up never waits for the opener.
    std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

std::size_t raiseDescriptorLimit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(1) << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

void growDescriptorTable(std::size_t descriptors) {
    // A descriptor numbered past the table's end grows it at once; any open descriptor serves to make one,
    // and a pipe's are the only ones to be had here without opening a file.
    if (descriptors <= 1)
        return;
    int ends[2];
    if (::pipe(ends) != 0)
        return;
    const int past = ::fcntl(ends[0], F_DUPFD_CLOEXEC, static_cast<int>(std::min<std::size_t>(descriptors - 1, INT_MAX)));
    if (past >= 0)
        ::close(past);
    ::close(ends[0]);
    ::close(ends[1]);
}

void boundFreeMemory() {
#ifdef __GLIBC__
    // No padding when an arena grows: by default each of the read-ahead workers' arenas grew by 128 KiB more
    // than it needed each time, and kept it (three analyses of this machine's root file system in a row peaked
    // at 29 to 32 MiB, and at 18 MiB without the padding, as fast on the bench tree). A fixed threshold for
    // mapped blocks kept the peak as low but made warm scans a quarter slower: every arena then gave memory
    // back and took it again.
    ::mallopt(M_TOP_PAD, 0);
#endif
}

void releaseFreeMemory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

void startDetachedThread(std::function<void()> run) { std::thread(std::move(run)).detach(); }

unsigned processorCount() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

bool secureRandom(void* buffer, std::size_t size) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::getrandom(at, size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// No placeholders to disguise here.
void exposePlaceholders() {}

void endProcessNow() { std::_Exit(0); }

// A terminal's title belongs to the shell that runs the program: it is left alone.
void setConsoleTitle(std::string_view) {}

void writeBanner(std::string_view text) {
    // A write to a pipe whose reader has gone raises SIGPIPE, which would end the program. It is blocked on this
    // thread for the write, and the one the write raised is taken before it is unblocked: the disposition stays
    // the default, for this process and for the browser it starts.
    sigset_t pipe, before;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (::pthread_sigmask(SIG_BLOCK, &pipe, &before) != 0)
        return;
    sigset_t pending;
    sigemptyset(&pending);
    const bool alreadyPending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    bool broken = false;
    while (!text.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        broken = n < 0 && errno == EPIPE;
        if (n <= 0)
            break;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (broken && !alreadyPending) {
        const timespec now{0, 0};
        while (::sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void keepFromChildren(std::uintptr_t socket) {
    const int fd = static_cast<int>(socket);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::size_t descriptorsOpen() {
    // Linux lists them; elsewhere each number up to the limit is asked about, as far as a table's usual size.
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        std::size_t count = 0;
        while (const dirent* d = ::readdir(dir))
            count += d->d_name[0] != '.';
        ::closedir(dir);
        return count > 0 ? count - 1 : 0;  // the listing's own descriptor aside
    }
    std::size_t count = 0;
    for (int fd = 0; fd < 4096; ++fd)
        count += ::fcntl(fd, F_GETFD) >= 0;
    return count;
}

// Without SO_REUSEPORT, which the listener never sets, no other socket can bind its address.
bool claimAddress(std::uintptr_t) { return true; }
