// Raw bytes through the whole request path: the connection loop's parsing and body reading, the router and
// handleRequest, as one loopback connection to the running server that sends the input and then closes its
// sending side.
//
// The port of the listener changes from run to run, so an input names the listener's address text by the
// marker {A}, replaced before the input is sent. The token is fixed. The two drives are "d" and "e", two small
// trees in a temporary directory that is the working directory while an input runs: a start can walk nothing
// else, and an input names them at their true length, so its Content-Length stays right.
#include "../http_client.hpp"
#include "fuzzed_service.hpp"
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
        top = fuzzed::makeTrees("request-fuzzer");
        fuzzed::setUp(service, listener.get());
        address = addressText(*listener);
        port = static_cast<unsigned short>(std::stoi(address.substr(address.find(':') + 1)));
        server = std::thread([this] { serve(*listener, service, connectionCap(raiseDescriptorLimit())); });
    }
};

Fixture& fixture() {
    static Fixture* f = new Fixture;
    return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = fixture();
    std::string input(reinterpret_cast<const char*>(data), size);
    fuzzed::replaceAll(input, "{A}", f.address);

    const fs::path previous = fs::current_path();
    fs::current_path(f.top);
    const std::string written = testing_http::replay(f.port, input);
    const State after = fuzzed::settled();
    fs::current_path(previous);

    fuzzed::check(input, f.address, written, after);
    return 0;
}
