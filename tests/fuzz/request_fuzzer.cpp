// Raw bytes through the whole request path: the connection loop's parsing and body reading, the router and
// handleRequest, as one loopback connection to the running server that sends the input and then closes its
// sending side.
//
// The port of the listener changes from run to run, so an input names the listener's address text by the
// marker {A}, replaced before the input is sent. The token is fixed. The two drives are "d" and "e", two small
// trees in a temporary directory that is the working directory while an input runs: a start can walk nothing
// else, and an input names them at their true length, so its Content-Length stays right.
#include "../http_client.hpp"
#include "lifecycle.hpp"
#include "platform.hpp"
#include "server.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::atomic<int> exitCalls{0};
void recordExit() { ++exitCalls; }

fs::path treeTop;
void removeTree() {
    std::error_code ec;
    fs::remove_all(treeTop, ec);
}

// Never destroyed: its server thread serves until the process ends.
struct Fixture {
    std::unique_ptr<Listener, void (*)(Listener*)> listener;
    Service service;
    fs::path top;
    std::string address;
    unsigned short port = 0;
    std::thread server;

    Fixture() : listener(openListener()) {
        if (!listener)
            std::abort();
        fillExtIndex();
        std::string pattern = (fs::temp_directory_path() / "request-fuzzer-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        top = pattern;
        treeTop = top;
        std::atexit(removeTree);
        // Two small trees with something for every rule: classified files, an excluded directory and file,
        // a link that stays inside the tree.
        fs::create_directories(top / "d" / "sub");
        fs::create_directories(top / "d" / "Cache");
        fs::create_directories(top / "e");
        for (const char* name : {"d/rapport.pdf", "d/sub/img.JPG", "d/Cache/x.txt", "d/setup.exe", "d/README",
                                 "e/titre.mp3"})
            std::ofstream(top / name) << "x";
        std::error_code ec;
        fs::create_symlink("rapport.pdf", top / "d" / "lien", ec);

        service.Bound = listener.get();
        service.Token = "0123456789abcdef0123456789abcdef0123456789abcdef";
        service.Drives = {"d", "e"};
        service.Exit = recordExit;
        service.StartScan = startScanThread;
        address = addressText(*listener);
        port = static_cast<unsigned short>(std::stoi(address.substr(address.find(':') + 1)));
        server = std::thread([this] { serve(*listener, service, connectionCap(raiseDescriptorLimit())); });
    }
};

Fixture& fixture() {
    static Fixture* f = new Fixture;
    return *f;
}

void replaceAll(std::string& text, std::string_view marker, std::string_view by) {
    for (std::size_t at = 0; (at = text.find(marker, at)) != std::string::npos; at += by.size())
        text.replace(at, marker.size(), by);
}

// A scan started by one input ends before the next input runs, so each run starts from a state at rest.
State settled() {
    for (;;) {
        {
            std::lock_guard lock(stateMu);
            if (!state.Running)
                return state;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = fixture();
    std::string input(reinterpret_cast<const char*>(data), size);
    replaceAll(input, "{A}", f.address);

    const fs::path previous = fs::current_path();
    fs::current_path(f.top);
    const std::string written = testing_http::replay(f.port, input);
    const State after = settled();
    fs::current_path(previous);

    // Every byte written back belongs to an answer.
    if (!written.empty() && written.rfind("HTTP/1.", 0) != 0)
        __builtin_trap();
    // Without the address, no request can pass the Host test: nothing is served, nothing is started.
    if (input.find(f.address) == std::string::npos &&
        (written.find("HTTP/1.1 200 ") != std::string::npos || written.find("HTTP/1.0 200 ") != std::string::npos))
        __builtin_trap();
    // Whatever the input, the counters add up.
    std::int64_t sum = 0;
    for (const Item& item : after.Items)
        sum += item.Count;
    if (sum != after.Files || (!after.Items.empty() && after.Items.size() != categoryNames.size()))
        __builtin_trap();
    return 0;
}
