// The syscall floor of a walk: what any walk in the same order must at least ask of the system, on one thread.
// openat each directory, getdents64 until the end, sort the names bytewise, fstatat every entry without
// following links, enter the directories on the same device, close. Nothing else: no visitor, no name rule.
//
// With --threads N, the same calls from N threads that share the directories in whatever order suits them
// (one stack, the most recently found first), with no order to keep, no sorting and no window: the least that
// any parallel walk asks of the system, and so the time below which no walk of the tree can go on this machine.
//
//   walk-floor ROOT                 prints the files and directories met and the bytes of the regular files
//   walk-floor --threads N ROOT     the same, from N threads
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Totals {
    long long Files = 0, Dirs = 0, Others = 0, Failed = 0;
    long long Bytes = 0;
};

// One listing buffer per depth, reused, as a walk that is careful with memory would do.
struct Level {
    std::vector<char> Names;
    struct Name {
        std::uint32_t Offset, Length;
    };
    std::vector<Name> Index;
};

char buffer[64 * 1024];

void walkDirectory(int fd, dev_t device, std::deque<Level>& levels, std::size_t depth, Totals& t) {
    if (levels.size() == depth)
        levels.emplace_back();
    Level& level = levels[depth];
    level.Names.clear();
    level.Index.clear();
    for (;;) {
        const long n = ::getdents64(fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0)
                ++t.Failed;
            break;
        }
        for (long at = 0; at < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(buffer + at);
            at += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            const std::size_t length = std::strlen(name);
            level.Index.push_back({static_cast<std::uint32_t>(level.Names.size()), static_cast<std::uint32_t>(length)});
            level.Names.insert(level.Names.end(), name, name + length + 1);
        }
    }
    const char* base = level.Names.data();
    std::sort(level.Index.begin(), level.Index.end(), [base](Level::Name a, Level::Name b) {
        return std::string_view(base + a.Offset, a.Length) < std::string_view(base + b.Offset, b.Length);
    });
    for (std::size_t i = 0; i < level.Index.size(); ++i) {
        const char* name = level.Names.data() + level.Index[i].Offset;
        struct stat st;
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ++t.Failed;
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            ++t.Files;
            t.Bytes += st.st_size;
        } else if (S_ISDIR(st.st_mode) && st.st_dev == device) {
            ++t.Dirs;
            const int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                ++t.Failed;
                continue;
            }
            walkDirectory(child, device, levels, depth + 1, t);
            ::close(child);
        } else {
            ++t.Others;
        }
    }
}

// The parallel floor. A directory found waits as its name and its parent, whose descriptor stays open until
// the last of its subdirectories is opened, so that descriptors stay few whatever the tree's width.
struct OpenDir {
    int Fd;
    explicit OpenDir(int fd) : Fd(fd) {}
    ~OpenDir() { ::close(Fd); }
};

struct Pending {
    std::shared_ptr<OpenDir> Parent;  // null for the root, already open
    std::string Name;
    int Fd = -1;
};

struct Shared {
    std::mutex Lock;
    std::condition_variable Wake;
    std::vector<Pending> Stack;
    int Busy = 0;
    bool Done = false;
    dev_t Device = 0;
};

void walkShared(Shared& s, Totals& t) {
    std::vector<char> local(64 * 1024);
    std::vector<std::string> found;
    for (;;) {
        Pending p;
        {
            std::unique_lock l(s.Lock);
            s.Wake.wait(l, [&] { return !s.Stack.empty() || s.Done; });
            if (s.Stack.empty())
                return;
            p = std::move(s.Stack.back());
            s.Stack.pop_back();
            ++s.Busy;
        }
        int fd = p.Fd;
        if (fd < 0) {
            fd = ::openat(p.Parent->Fd, p.Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                ++t.Failed;
        }
        p.Parent.reset();
        found.clear();
        if (fd >= 0) {
            for (;;) {
                const long n = ::getdents64(fd, local.data(), local.size());
                if (n <= 0) {
                    if (n < 0)
                        ++t.Failed;
                    break;
                }
                for (long at = 0; at < n;) {
                    const auto* d = reinterpret_cast<const dirent64*>(local.data() + at);
                    at += d->d_reclen;
                    const char* name = d->d_name;
                    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                        continue;
                    struct stat st;
                    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                        ++t.Failed;
                    } else if (S_ISREG(st.st_mode)) {
                        ++t.Files;
                        t.Bytes += st.st_size;
                    } else if (S_ISDIR(st.st_mode) && st.st_dev == s.Device) {
                        ++t.Dirs;
                        found.emplace_back(name);
                    } else {
                        ++t.Others;
                    }
                }
            }
        }
        std::shared_ptr<OpenDir> self;
        if (fd >= 0 && !found.empty())
            self = std::make_shared<OpenDir>(fd);
        else if (fd >= 0)
            ::close(fd);
        {
            std::lock_guard l(s.Lock);
            for (auto& name : found)
                s.Stack.push_back({self, std::move(name), -1});
            --s.Busy;
            if (s.Stack.empty() && s.Busy == 0)
                s.Done = true;
        }
        if (found.size() > 1 || s.Done)
            s.Wake.notify_all();
        else if (!found.empty())
            s.Wake.notify_one();
    }
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 0;  // 0: the walk in order, on this thread
    if (argc == 4 && std::strcmp(argv[1], "--threads") == 0) {
        threads = std::atoi(argv[2]);
        if (threads < 1)
            argc = 0;
        argv += 2;
        argc -= 2;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: walk-floor [--threads N] ROOT\n");
        return 2;
    }
    const int fd = ::openat(AT_FDCWD, argv[1], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    Totals t;
    if (threads > 0) {
        Shared s;
        s.Device = st.st_dev;
        s.Stack.push_back({nullptr, {}, fd});
        std::vector<Totals> each(threads);
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i)
            pool.emplace_back(walkShared, std::ref(s), std::ref(each[i]));
        for (auto& thread : pool)
            thread.join();
        for (const Totals& e : each) {
            t.Files += e.Files;
            t.Dirs += e.Dirs;
            t.Others += e.Others;
            t.Failed += e.Failed;
            t.Bytes += e.Bytes;
        }
    } else {
        std::deque<Level> levels;  // a deque, so a deeper level never moves this one
        walkDirectory(fd, st.st_dev, levels, 0, t);
        ::close(fd);
    }
    std::printf("files %lld, directories %lld, others %lld, failed %lld, bytes %lld\n", t.Files, t.Dirs, t.Others,
                t.Failed, t.Bytes);
    return 0;
}
