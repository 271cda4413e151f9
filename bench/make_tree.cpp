// Builds the benchmark tree: the same tree for the same arguments, so runs on different days compare.
// Files are sparse (their size is set, no block is written), so a tree of terabytes costs a few megabytes.
//
//   make-tree ROOT [FILES] [SEED]
//   make-tree --shape chain|flat|wide ROOT COUNT
//   make-tree --shape fanout ROOT FILES
//   make-tree --comb ROOT DEPTH LEAVES FILES
//
// The shapes are the degenerate trees a walk must also take in its stride: a chain of COUNT nested
// directories (one file at the bottom), one directory of COUNT files, one directory of COUNT empty
// subdirectories; and the plainest common tree, COUNT files 40 to a directory in directories of 10
// subdirectories each, made breadth first (200,000 files: 5,000 directories). A comb is DEPTH levels, each
// holding a subdirectory first (the next level, "0") and then LEAVES directories of FILES files: everything a
// read-ahead prepares below a shallow level comes after the whole of the deeper ones, which a small window
// cannot hold.
//
// Directories are created breadth first, 4 to 60 files and 1 to 5 subdirectories each, at most 9 levels deep
// (13 for more than 300,000 files).
// Names mix every category's extensions with upper-case variants, excluded names and extensions, unknown
// extensions and names without a dot; a few directories carry excluded names (with files inside that the scan
// must never reach), and some entries are links to files and directories, or named pipes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// splitmix64: tiny, fast and the same on every machine.
struct Random {
    std::uint64_t S;
    std::uint64_t next() {
        std::uint64_t z = (S += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t n) { return next() % n; }
};

const char* const knownExtensions[] = {
    "doc", "docx", "pdf", "txt", "odt", "rtf", "ppt", "pptx", "odp", "md", "wps", "xls", "xlsx", "xlsm", "csv",
    "ods", "jpg", "jpeg", "png", "heic", "heif", "raw", "cr2", "cr3", "nef", "arw", "dng", "tif", "tiff", "bmp",
    "gif", "webp", "mp4", "avi", "mov", "mkv", "wmv", "mts", "m2ts", "mpeg", "mpg", "webm", "mp3", "wav", "flac",
    "aac", "m4a", "ogg", "wma", "pst", "ost", "mbox", "eml", "msg", "dbx", "mdb", "accdb", "sqlite", "sqlite3",
    "db", "dbf", "fdb", "gdb", "bak", "sql", "fic", "ndx", "wdz", "qbw", "qbb", "mae", "ges", "zip", "rar", "7z",
    "tar", "gz", "bz2", "iso",
};
const char* const excludedExtensions[] = {"dll", "exe", "lnk", "log", "msi", "sys", "tmp", "url"};
const char* const otherExtensions[] = {"json", "h", "cpp", "html", "js", "xml", "ini", "dat", "log1", "tar.gz", ""};
const char* const excludedFileNames[] = {
    "Thumbs.db", "desktop.ini", "NTUSER.DAT", "ntuser.dat.LOG1", "ntuser.dat.log2", "UsrClass.dat",
    "pagefile.sys", "hiberfil.sys", "swapfile.sys",
};
const char* const excludedDirNames[] = {
    "tmp", "Temp", ".git", "Cache", "caches", "GPUCache", "INetCache", "Code Cache", "Windows", "windows.old",
    "$Windows.~BT", "$WINDOWS.~WS", "$Recycle.Bin", "ProgramData", "Program Files", "Program Files (x86)",
    "System Volume Information", "node_modules",
};
const char* const words[] = {
    "rapport", "facture", "photo", "vacances", "budget", "contrat", "Scan", "IMG", "export", "notes", "projet",
    "copie", "archive", "courrier", "résumé", "été", "DSC", "brouillon", "final", "v2",
};

template <typename T, std::size_t N>
const T& pick(Random& r, const T (&list)[N]) {
    return list[r.below(N)];
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Sizes spread over many orders of magnitude, as on a real disk: mostly small, a few huge.
std::int64_t sizeOf(Random& r) {
    const int magnitude = static_cast<int>(r.below(33));
    const std::uint64_t top = 1ULL << magnitude;
    return static_cast<std::int64_t>(r.below(top) + (magnitude == 0 ? 0 : top / 2));
}

std::string fileName(Random& r, std::uint64_t serial) {
    const std::uint64_t kind = r.below(100);
    if (kind == 0)
        return pick(r, excludedFileNames);
    std::string name = std::string(pick(r, words)) + "_" + std::to_string(serial);
    std::string ext;
    if (kind < 75)
        ext = pick(r, knownExtensions);
    else if (kind < 83)
        ext = pick(r, excludedExtensions);
    else
        ext = pick(r, otherExtensions);
    if (r.below(8) == 0)
        ext = upper(ext);
    return ext.empty() ? name : name + "." + ext;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "make-tree: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void makeFile(int dir, const std::string& name, std::int64_t size, const std::string& where) {
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST)  // an excluded name drawn twice in one directory
            return;
        fail(where + "/" + name);
    }
    if (size > 0 && ::ftruncate(fd, size) != 0)
        fail(where + "/" + name);
    ::close(fd);
}

struct Pending {
    std::string Path;
    int Depth;
};

int makeFanout(const std::string& root, std::int64_t files) {
    Random r{1};
    std::deque<std::string> queue{root};
    std::int64_t made = 0, dirs = 0;
    std::uint64_t serial = 0;
    while (made < files) {
        const std::string here = std::move(queue.front());
        queue.pop_front();
        if (::mkdir(here.c_str(), 0755) != 0)
            fail(here);
        ++dirs;
        const int dir = ::open(here.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            fail(here);
        const std::int64_t count = std::min<std::int64_t>(files - made, 40);
        for (std::int64_t i = 0; i < count; ++i) {
            const std::string name = std::string(pick(r, words)) + "_" + std::to_string(serial++) + "." +
                                     pick(r, knownExtensions);
            makeFile(dir, name, sizeOf(r), here);
        }
        made += count;
        ::close(dir);
        for (int i = 0; i < 10; ++i)
            queue.push_back(here + "/" + std::string(pick(r, words)) + "-" + std::to_string(serial++));
    }
    std::printf("fanout: files %lld, directories %lld\n", static_cast<long long>(made), static_cast<long long>(dirs));
    return 0;
}

int makeShape(const std::string& shape, const std::string& root, std::int64_t count) {
    if (shape == "fanout")
        return makeFanout(root, count);
    if (::mkdir(root.c_str(), 0755) != 0)
        fail(root);
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        fail(root);
    Random r{1};
    for (std::int64_t i = 0; i < count; ++i) {
        if (shape == "chain") {
            // Relative to the level above, so that no path grows past the system's limit.
            if (::mkdirat(dir, "d", 0755) != 0)
                fail(root);
            const int inner = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (inner < 0)
                fail(root);
            ::close(dir);
            dir = inner;
        } else if (shape == "flat") {
            makeFile(dir, fileName(r, static_cast<std::uint64_t>(i)), sizeOf(r), root);
        } else if (shape == "wide") {
            char name[32];
            std::snprintf(name, sizeof name, "d%lld", static_cast<long long>(i));
            if (::mkdirat(dir, name, 0755) != 0)
                fail(root);
        } else {
            std::fprintf(stderr, "make-tree: unknown shape %s\n", shape.c_str());
            return 2;
        }
    }
    if (shape == "chain")
        makeFile(dir, "fond.txt", 1, root);
    ::close(dir);
    std::printf("%s of %lld\n", shape.c_str(), static_cast<long long>(count));
    return 0;
}

int makeComb(const std::string& root, int depth, int leaves, int files) {
    Random r{1};
    if (::mkdir(root.c_str(), 0755) != 0)
        fail(root);
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        fail(root);
    std::uint64_t serial = 0;
    for (int level = 0; level < depth; ++level) {
        for (int l = 0; l < leaves; ++l) {
            char name[32];
            std::snprintf(name, sizeof name, "l%03d", l);
            if (::mkdirat(dir, name, 0755) != 0)
                fail(root);
            const int leaf = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (leaf < 0)
                fail(root);
            for (int f = 0; f < files; ++f)
                makeFile(leaf, fileName(r, serial++), sizeOf(r), root);
            ::close(leaf);
        }
        // Relative to the level above, so that no path grows past the system's limit.
        if (::mkdirat(dir, "0", 0755) != 0)
            fail(root);
        const int inner = ::openat(dir, "0", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (inner < 0)
            fail(root);
        ::close(dir);
        dir = inner;
    }
    ::close(dir);
    std::printf("comb of %d levels, %d leaves of %d files each\n", depth, leaves, files);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "--comb") == 0)
        return makeComb(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    if (argc == 5 && std::strcmp(argv[1], "--shape") == 0)
        return makeShape(argv[2], argv[3], std::atoll(argv[4]));
    if (argc < 2) {
        std::fprintf(stderr, "usage: make-tree ROOT [FILES] [SEED]\n");
        return 2;
    }
    const std::string root = argv[1];
    const std::int64_t files = argc > 2 ? std::atoll(argv[2]) : 200000;
    Random r{argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1};
    if (::mkdir(root.c_str(), 0755) != 0)
        fail(root);

    // Nine levels hold some 340,000 files; larger trees go deeper, while the default tree stays as it was.
    const int maxDepth = files > 300000 ? 12 : 8;
    std::deque<Pending> queue{{root, 0}};
    std::int64_t made = 0, dirs = 1, excludedDirs = 0, links = 0, pipes = 0;
    std::uint64_t serial = 0;
    while (made < files && !queue.empty()) {
        const Pending here = std::move(queue.front());
        queue.pop_front();
        const int dir = ::open(here.Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            fail(here.Path);

        const std::int64_t count = std::min<std::int64_t>(files - made, 4 + static_cast<std::int64_t>(r.below(57)));
        for (std::int64_t i = 0; i < count; ++i)
            makeFile(dir, fileName(r, serial++), sizeOf(r), here.Path);
        made += count;

        // Links to a file and to a directory of this tree, never to be followed, and the odd named pipe.
        if (r.below(20) == 0) {
            const std::string target = r.below(2) ? "." : "..";
            const std::string name = "lien_" + std::to_string(serial++) + (target == "." ? "" : ".pdf");
            if (::symlinkat(target.c_str(), dir, name.c_str()) != 0)
                fail(here.Path + "/" + name);
            ++links;
        }
        if (r.below(200) == 0) {
            const std::string name = "tube_" + std::to_string(serial++) + ".doc";
            if (::mkfifoat(dir, name.c_str(), 0644) != 0)
                fail(here.Path + "/" + name);
            ++pipes;
        }
        // An excluded directory with a small subtree the scan must cut off whole.
        if (here.Depth > 0 && r.below(60) == 0) {
            const std::string name = pick(r, excludedDirNames);
            if (::mkdirat(dir, name.c_str(), 0755) == 0) {
                ++excludedDirs;
                const int inner = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (inner < 0)
                    fail(here.Path + "/" + name);
                const std::int64_t n = std::min<std::int64_t>(files - made, 1 + static_cast<std::int64_t>(r.below(20)));
                for (std::int64_t i = 0; i < n; ++i)
                    makeFile(inner, fileName(r, serial++), sizeOf(r), here.Path + "/" + name);
                made += n;
                ::close(inner);
            }
        }

        const std::uint64_t subdirs = here.Depth < maxDepth ? 1 + r.below(5) : 0;
        for (std::uint64_t i = 0; i < subdirs; ++i) {
            std::string name = std::string(pick(r, words)) + "-" + std::to_string(serial++);
            if (r.below(4) == 0)
                name = upper(name);
            if (::mkdirat(dir, name.c_str(), 0755) != 0)
                fail(here.Path + "/" + name);
            ++dirs;
            queue.push_back({here.Path + "/" + name, here.Depth + 1});
        }
        ::close(dir);
    }
    std::printf("files %lld, directories %lld (excluded %lld), links %lld, pipes %lld\n",
                static_cast<long long>(made), static_cast<long long>(dirs + excludedDirs),
                static_cast<long long>(excludedDirs), static_cast<long long>(links), static_cast<long long>(pipes));
    return 0;
}
