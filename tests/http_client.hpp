// A small HTTP client over a real loopback socket, sending raw bytes so that tests control every header.
#pragma once

#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <poll.h>
#endif

namespace testing_http {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct Answer {
    int Status = 0;  // 0 when no answer came
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;

    const std::string* header(std::string_view name) const {
        for (const auto& [n, v] : Headers)
            if (boost::beast::iequals(n, boost::beast::string_view(name.data(), name.size())))
                return &v;
        return nullptr;
    }
};

class Connection {
public:
    // A signal handled by the process (a fuzzer's timer, say) may interrupt any blocking call here: the client
    // then finishes the call instead of taking the interruption for a failure of the server.
    // receiveBuffer, when given, is the socket's receive buffer, set before it connects: a client that reads
    // nothing then leaves the server blocked in its write after a few KiB.
    explicit Connection(unsigned short port, int receiveBuffer = 0) : socket_(context_) {
        boost::system::error_code ec;
        socket_.open(tcp::v4(), ec);
        if (!ec && receiveBuffer > 0)
            socket_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
        if (!ec)
            socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        if (ec == asio::error::interrupted) {
            // The kernel goes on connecting: wait until the socket is writable, then take its outcome.
            if (!ready(POLLOUT))
                ec = asio::error::timed_out;
            else {
                asio::detail::socket_option::integer<SOL_SOCKET, SO_ERROR> error;
                socket_.get_option(error, ec);
                if (!ec && error.value() != 0)
                    ec.assign(error.value(), boost::system::system_category());
            }
        }
        if (ec)
            throw boost::system::system_error(ec, "connect");
    }

    // How long each read waits for data. Asio's blocking reads wait again when a socket's own receive time-out
    // expires, so the wait is made here, before each read.
    void setTimeout(std::chrono::milliseconds t) { timeout_ = t; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            boost::system::error_code ec;
            const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
            bytes.remove_prefix(n);
            if (ec && ec != asio::error::interrupted)
                return false;
        }
        return true;
    }

    // head: the answer is to a HEAD request, so it has no body whatever its length header says.
    Answer receive(bool head = false) {
        Answer a;
        http::response_parser<http::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        parser.header_limit(1024 * 1024);
        parser.skip(head);
        boost::system::error_code ec;
        Timed timed{*this};
        http::read(timed, buffer_, parser, ec);
        if (ec)
            return a;
        const auto& res = parser.get();
        a.Status = static_cast<int>(res.result_int());
        for (const auto& f : res)
            a.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        a.Body = res.body();
        return a;
    }

    // How the server's side ends after what has been received: an orderly close, a reset, or neither (more
    // bytes, or nothing within the time-out).
    enum class End { Orderly, Reset, Open };
    End end() {
        if (buffer_.size() != 0)
            return End::Open;
        char c;
        boost::system::error_code ec;
        const std::size_t n = readSome(asio::buffer(&c, 1), ec);
        if (n == 0 && ec == asio::error::eof) {
            // On Linux a reset that follows the server's end of stream leaves the read at end of file, and
            // shows only as the socket's pending error.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            asio::detail::socket_option::integer<SOL_SOCKET, SO_ERROR> error;
            socket_.get_option(error, ec);
            return error.value() == 0 ? End::Orderly : End::Reset;
        }
        if (ec == asio::error::connection_reset)
            return End::Reset;
        return End::Open;
    }

    // Ends the client's sending side: the server reads the end of the stream.
    void shutdownSend() {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
    }

    // Every byte the server sends until it closes, after what has been parsed already.
    std::string readAll() {
        std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        buffer_.consume(buffer_.size());
        char chunk[4096];
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = readSome(asio::buffer(chunk), ec);
            out.append(chunk, n);
            if (ec)
                return out;
        }
    }

    // Reads and drops whatever the server sends; true when it then closes its side or resets the connection,
    // false when a read waits past the time-out.
    bool closesAfterAll() {
        buffer_.consume(buffer_.size());
        char chunk[16 * 1024];
        for (;;) {
            boost::system::error_code ec;
            readSome(asio::buffer(chunk), ec);
            if (ec)
                return ec == asio::error::eof || ec == asio::error::connection_reset;
        }
    }

    // True when the server has closed its side: a read ends without data.
    bool closedByPeer() {
        if (buffer_.size() != 0)
            return false;
        char c;
        boost::system::error_code ec;
        const std::size_t n = readSome(asio::buffer(&c, 1), ec);
        return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
    }

private:
    // True when the socket is ready for the events (or has an error or hang-up to report) within the time-out.
    bool ready(short events) {
        const auto deadline = std::chrono::steady_clock::now() + timeout_;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0)
                return false;
#ifdef _WIN32
            WSAPOLLFD p{socket_.native_handle(), static_cast<SHORT>(events == POLLIN ? POLLRDNORM : POLLWRNORM), 0};
            const int n = ::WSAPoll(&p, 1, static_cast<INT>(left.count()));
            if (n < 0 && ::WSAGetLastError() == WSAEINTR)
                continue;
#else
            pollfd p{socket_.native_handle(), events, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR)
                continue;
#endif
            return n > 0;
        }
    }

    // Waits for the socket to be readable within the time-out, then reads.
    template <class Buffers>
    std::size_t readSome(const Buffers& buffers, boost::system::error_code& ec) {
        for (;;) {
            if (!ready(POLLIN)) {
                ec = asio::error::timed_out;
                return 0;
            }
            const std::size_t n = socket_.read_some(buffers, ec);
            if (ec != asio::error::interrupted)
                return n;
        }
    }

    // The socket as Beast's reads see it: every read waits within the time-out.
    struct Timed {
        Connection& C;
        template <class Buffers>
        std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
            return C.readSome(buffers, ec);
        }
        template <class Buffers>
        std::size_t read_some(const Buffers& buffers) {
            boost::system::error_code ec;
            const std::size_t n = C.readSome(buffers, ec);
            if (ec)
                throw boost::system::system_error(ec);
            return n;
        }
    };

    std::chrono::milliseconds timeout_{20000};
    asio::io_context context_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// Sends bytes on a connection of its own, ends the sending side, and gives every byte the server wrote back
// before it closed: the whole connection loop, driven from outside.
inline std::string replay(unsigned short port, std::string_view raw) {
    Connection c(port);
    c.send(raw);
    c.shutdownSend();
    return c.readAll();
}

inline Answer exchange(unsigned short port, std::string_view raw) {
    Connection c(port);
    c.send(raw);
    return c.receive(raw.substr(0, 5) == "HEAD ");
}

}  // namespace testing_http
