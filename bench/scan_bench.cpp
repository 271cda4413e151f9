// Runs the program's own scan over the roots named on the command line, exactly as the start command does
// (state seeded under stateMu, then scan on this thread), and prints the final counts.
//
//   scan-bench [--read-ahead N] ROOT...     N worker threads; 0 is the sequential walk; the default is the
//                                           program's own choice for this machine
//   scan-bench --workers                    prints that choice
//   scan-bench --listings [--window N] ROOT...
//                                           counts the directories listed, and those listed more than once, in a
//                                           scan with the program's workers and a window of N directories (the
//                                           walk's default when not given), and the read-ahead's nodes in memory
#include "platform.hpp"
#include "scan.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <string>
#include <vector>

namespace {

// Listings by directory, told apart as the system tells them (device and file number).
std::mutex listedMu;
std::map<std::pair<std::uint64_t, std::uint64_t>, long> listed;

void countedList(NativeDir dir, const std::string& fullPath, Listing& out) {
    listDirectory(dir, fullPath, out);
    DirectoryId id;
    if (!directoryId(dir, id))
        return;
    std::lock_guard lock(listedMu);
    ++listed[{id.Device, id.File}];
}

// The scan's walk, as scan() runs it, with the window given and every listing counted.
int countListings(const std::vector<std::string>& roots, std::size_t window) {
    WalkSystem system;
    system.ListDirectory = countedList;
    WalkOptions options;
    options.Workers = readAheadWorkers();
    options.DiskWorkers = readAheadDiskWorkers();
    options.Policy = scanPolicy();
    options.System = &system;
    if (window > 0)
        options.AheadDirectories = window;
    const std::stop_token stop;  // never requested
    std::size_t mostNodes = 0;  // the read-ahead's nodes in memory, at most, as the visitor sees them
    for (const std::string& root : roots) {
        auto visitor = [&stop, &root, &mostNodes](std::string_view path, const WalkEntry* entry, bool error) {
            mostNodes = std::max(mostNodes, ReadAhead::nodes());
            return visit(stop, root, path, entry, error);
        };
        walk(root, Visitor(visitor), options);
    }
    std::lock_guard lock(listedMu);
    long again = 0, extra = 0;
    for (const auto& [id, times] : listed) {
        again += times > 1 ? 1 : 0;
        extra += times - 1;
    }
    std::printf("directories %zu, listed again %ld (%.2f %%), extra listings %ld, window %zu, nodes at most %zu\n",
                listed.size(), again,
                listed.empty() ? 0.0 : 100.0 * static_cast<double>(again) / static_cast<double>(listed.size()), extra,
                options.AheadDirectories, mostNodes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> roots;
    long workers = -1;
    bool listings = false;
    std::size_t window = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--workers") == 0) {
            std::printf("%u\n", readAheadWorkers());
            return 0;
        }
        if (std::strcmp(argv[i], "--read-ahead") == 0 && i + 1 < argc)
            workers = std::strtol(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--listings") == 0)
            listings = true;
        else if (std::strcmp(argv[i], "--window") == 0 && i + 1 < argc)
            window = static_cast<std::size_t>(std::strtoul(argv[++i], nullptr, 10));
        else
            roots.emplace_back(argv[i]);
    }
    if (roots.empty()) {
        std::fprintf(stderr, "usage: scan-bench [--read-ahead N] ROOT...\n");
        return 2;
    }
    boundFreeMemory();  // as the program does at start-up
    growDescriptorTable(std::min(raiseDescriptorLimit(), descriptorsAtOnce));
    fillExtIndex();
    if (listings) {
        std::lock_guard lock(stateMu);
        seedState(static_cast<std::int64_t>(roots.size()));
    }
    if (listings)
        return countListings(roots, window);
    {
        std::lock_guard lock(stateMu);
        seedState(static_cast<std::int64_t>(roots.size()));
    }
    std::stop_source source;
    if (workers < 0)
        scan(source.get_token(), roots);
    else
        scan(source.get_token(), roots, static_cast<unsigned>(workers));

    std::lock_guard lock(stateMu);
    std::printf("files %lld, skipped %lld, cloud %lld, excluded %lld\n", static_cast<long long>(state.Files),
                static_cast<long long>(state.Skipped), static_cast<long long>(state.Cloud),
                static_cast<long long>(state.Excluded));
    for (const Item& item : state.Items)
        std::printf("  %-36s %10lld %20lld\n", item.Name.c_str(), static_cast<long long>(item.Count),
                    static_cast<long long>(item.Bytes));
    return 0;
}
