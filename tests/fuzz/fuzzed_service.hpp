// What the two request fuzz targets share: the service they drive, with its two small drives, the input's
// address marker, the wait for a scan to end, and the checks each input's answers must pass.
#pragma once

#include "lifecycle.hpp"
#include "server.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace fuzzed {

namespace fs = std::filesystem;

inline std::atomic<int> exitCalls{0};
inline void recordExit() { ++exitCalls; }

inline fs::path treeTop;
inline void removeTree() {
    std::error_code ec;
    fs::remove_all(treeTop, ec);
}

// Two small trees with something for every rule: classified files, an excluded directory and file, a link
// that stays inside the tree; in a temporary directory named after prefix, removed at exit. Gives the
// directory, which is the working directory while an input runs, so that the drives "d" and "e" are these.
inline fs::path makeTrees(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    const fs::path top = pattern;
    treeTop = top;
    std::atexit(removeTree);
    fs::create_directories(top / "d" / "sub");
    fs::create_directories(top / "d" / "Cache");
    fs::create_directories(top / "e");
    for (const char* name : {"d/rapport.pdf", "d/sub/img.JPG", "d/Cache/x.txt", "d/setup.exe", "d/README",
                             "e/titre.mp3"})
        std::ofstream(top / name) << "x";
    std::error_code ec;
    fs::create_symlink("rapport.pdf", top / "d" / "lien", ec);
    return top;
}

// The service on listener, with the fixed token and the two drives.
inline void setUp(Service& service, Listener* listener) {
    service.Bound = listener;
    service.Token = "0123456789abcdef0123456789abcdef0123456789abcdef";
    service.Drives = {"d", "e"};
    service.Exit = recordExit;
    service.StartScan = startScanThread;
}

inline void replaceAll(std::string& text, std::string_view marker, std::string_view by) {
    for (std::size_t at = 0; (at = text.find(marker, at)) != std::string::npos; at += by.size())
        text.replace(at, marker.size(), by);
}

// A scan started by one input ends before the next input runs, so each run starts from a state at rest.
inline State settled() {
    for (;;) {
        {
            std::lock_guard lock(stateMu);
            if (!state.Running)
                return state;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// What every input's answers and the state after it must show; a fault traps.
inline void check(const std::string& input, const std::string& address, const std::string& written,
                  const State& after) {
    // Every byte written back belongs to an answer.
    if (!written.empty() && written.rfind("HTTP/1.", 0) != 0)
        __builtin_trap();
    // No request makes the loop fail: a 500 stands for an exception caught on its way out of a request.
    if (written.find("HTTP/1.1 500 ") != std::string::npos)
        __builtin_trap();
    // Without the address, no request can pass the Host test: nothing is served, nothing is started.
    if (input.find(address) == std::string::npos &&
        (written.find("HTTP/1.1 200 ") != std::string::npos || written.find("HTTP/1.0 200 ") != std::string::npos))
        __builtin_trap();
    // Whatever the input, the counters add up.
    std::int64_t sum = 0;
    for (const Item& item : after.Items)
        sum += item.Count;
    if (sum != after.Files || (!after.Items.empty() && after.Items.size() != categoryNames.size()))
        __builtin_trap();
}

}  // namespace fuzzed
