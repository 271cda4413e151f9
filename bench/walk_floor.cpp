// The syscall floor of a walk: what any walk in the same order must at least ask of the system, on one thread.
// openat each directory, getdents64 until the end, sort the names bytewise, fstatat every entry without
// following links, enter the directories on the same device, close. Nothing else: no visitor, no name rule.
//
//   walk-floor ROOT     prints the files and directories met and the bytes of the regular files
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string_view>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: walk-floor ROOT\n");
        return 2;
    }
    const int fd = ::openat(AT_FDCWD, argv[1], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    Totals t;
    std::deque<Level> levels;  // a deque, so a deeper level never moves this one
    walkDirectory(fd, st.st_dev, levels, 0, t);
    ::close(fd);
    std::printf("files %lld, directories %lld, others %lld, failed %lld, bytes %lld\n", t.Files, t.Dirs, t.Others,
                t.Failed, t.Bytes);
    return 0;
}
