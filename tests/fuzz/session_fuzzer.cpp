// Raw bytes through the connection loop in memory: the session loop of session.hpp, with the router and
// handleRequest behind it, on a stream that hands it the input as a client that sends it and then ends its
// side would, and keeps what it writes back. No socket and no deadline: an input runs to its end on an
// io_context of its own, which makes this target several times faster than request_fuzzer, which drives the
// same loop through a real loopback connection.
//
// Inputs are those of request_fuzzer, whose seeds and dictionary it shares: the marker {A} stands for the
// listener's address text, the token is fixed, and the two drives "d" and "e" are two small trees in a
// temporary directory that is the working directory while an input runs.
#include "fuzzed_service.hpp"
#include "lifecycle.hpp"
#include "server.hpp"
#include "session.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;

// The client's side of a connection, in memory: reads take the input in order and then see its end; writes
// are kept. Each operation completes through the context, as a socket's would.
class MemoryStream {
public:
    using executor_type = asio::io_context::executor_type;

    MemoryStream(asio::io_context& context, std::string_view input) : context_(context), input_(input) {}

    executor_type get_executor() { return context_.get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& into) {
                beast::error_code ec;
                std::size_t n = 0;
                if (closed_)
                    ec = asio::error::bad_descriptor;
                else if (input_.empty() && asio::buffer_size(into) != 0)
                    ec = asio::error::eof;
                else
                    n = asio::buffer_copy(into, asio::buffer(input_.data(), input_.size()));
                input_.remove_prefix(n);
                asio::post(context_, beast::bind_front_handler(std::move(handler), ec, n));
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& from) {
                beast::error_code ec;
                std::size_t n = 0;
                if (closed_ || sendingShut_) {
                    ec = asio::error::broken_pipe;
                } else {
                    for (auto it = asio::buffer_sequence_begin(from); it != asio::buffer_sequence_end(from); ++it) {
                        const asio::const_buffer b = *it;
                        written_.append(static_cast<const char*>(b.data()), b.size());
                        n += b.size();
                    }
                }
                asio::post(context_, beast::bind_front_handler(std::move(handler), ec, n));
            },
            token, buffers);
    }

    void expiresAfter(std::chrono::steady_clock::duration) {}
    void expiresNever() {}
    void gaveBack() {}
    bool shutdownSending() {
        sendingShut_ = true;
        return !closed_;
    }
    void close() { closed_ = true; }

    const std::string& written() const { return written_; }

private:
    asio::io_context& context_;
    std::string_view input_;
    std::string written_;
    bool sendingShut_ = false;
    bool closed_ = false;
};

// Never destroyed: a scan thread may still be walking when the process ends.
struct Fixture {
    std::unique_ptr<Listener, void (*)(Listener*)> listener;  // only for its address text; never served
    Service service;
    fs::path top;
    std::string address;
    asio::io_context context{1};

    Fixture() : listener(openListener()) {
        if (!listener)
            std::abort();
        fillExtIndex();
        top = fuzzed::makeTrees("session-fuzzer");
        fuzzed::setUp(service, listener.get());
        address = addressText(*listener);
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
    MemoryStream stream(f.context, input);
    bool ended = false;
    asio::co_spawn(f.context, session(stream, f.service), [&ended](std::exception_ptr e) {
        if (e)
            __builtin_trap();  // nothing may escape the loop: an exception would drop the connection unanswered
        ended = true;
    });
    f.context.restart();
    f.context.run();
    if (!ended)
        __builtin_trap();  // the loop waits for nothing but its input
    const State after = fuzzed::settled();
    fs::current_path(previous);

    const std::string& written = stream.written();
    fuzzed::check(input, f.address, written, after);
    return 0;
}
