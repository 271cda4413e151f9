// Runs the program's own scan over the roots named on the command line, exactly as the start command does
// (state seeded under stateMu, then scan on this thread), and prints the final counts.
//
//   scan-bench [--read-ahead N] ROOT...     N worker threads; 0 is the sequential walk; the default is the
//                                           program's own choice for this machine
//   scan-bench --workers                    prints that choice
#include "platform.hpp"
#include "scan.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> roots;
    long workers = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--workers") == 0) {
            std::printf("%u\n", readAheadWorkers());
            return 0;
        }
        if (std::strcmp(argv[i], "--read-ahead") == 0 && i + 1 < argc)
            workers = std::strtol(argv[++i], nullptr, 10);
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
