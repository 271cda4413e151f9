// The connection loop, after Boost.Beast's awaitable server: read the header block under its deadline, let
// serveRequest decide, read at most bodyLimit bytes of body only for a start command that has passed its
// header tests, answer, and repeat while the connection is kept alive.
#include "server.hpp"

#include "platform.hpp"

#include <utility>  // before Asio's awaitable headers, which need it with Boost 1.74

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <limits>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;

struct Listener {
    asio::io_context Context{1};
    tcp::acceptor Acceptor{Context};
    std::string Address;
};

namespace {

// The request line and header block must be complete this long after the connection was accepted (first
// request) or after the first byte of a later request arrived; a slower client gets no answer. A kept-alive
// connection may stay idle between requests for as long as its client likes: the page may sit unused for
// hours between two analyses.
constexpr auto headerDeadline = std::chrono::seconds(5);
constexpr std::size_t headerLimit = 64 * 1024;

// Closing a socket whose receive queue holds unread bytes makes the system send a reset, and on Windows a
// reset destroys whatever the client had received but not yet read, the answer included. So the server
// shuts its sending side first, then reads and drops what still comes, for this long or this much at most.
constexpr auto drainTime = std::chrono::seconds(1);
constexpr std::size_t drainLimit = 256 * 1024;

void deleteListener(Listener* l) { delete l; }

http::response<http::string_body> toBeast(Response& res, unsigned version, bool head) {
    http::response<http::string_body> out;
    out.version(version);
    out.result(static_cast<unsigned>(res.Status));
    for (const Header& h : res.Headers)
        out.insert(h.Name, h.Value);
    if (!res.Body.empty() && res.find("Content-Type") == nullptr)
        out.set(http::field::content_type, "text/plain; charset=utf-8");
    out.body() = std::move(res.Body);
    out.prepare_payload();
    if (head)
        out.body().clear();  // the length stays that of the answer a GET would have had
    return out;
}

// The ends of a read that leave no one to answer: the client closed, reset or fell silent, or the server stops.
bool clientGone(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
           ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
}

// Answers a request the parser refused, then the connection closes.
awaitable<void> refuse(beast::tcp_stream& stream, http::status status, std::string_view text) {
    http::response<http::string_body> out{status, 11};
    out.set(http::field::content_type, "text/plain; charset=utf-8");
    out.set(http::field::connection, "close");
    out.body() = std::string(text);
    out.prepare_payload();
    beast::error_code ec;
    co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
}

awaitable<void> closeOrderly(beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        stream.expires_after(drainTime);
        char scratch[16 * 1024];
        for (std::size_t drained = 0; drained < drainLimit;) {
            drained += co_await stream.async_read_some(asio::buffer(scratch),
                                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                break;  // the client's end of stream, its reset, or the time is up
        }
    }
    stream.socket().close(ec);
}

// Reads the body that follows the header into body, at most bodyLimit bytes; truncated when more followed.
// An error other than need_buffer is left in ec.
awaitable<void> readStartBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                              http::request_parser<http::buffer_body>& parser, std::string& body, bool& truncated,
                              beast::error_code& ec) {
    char data[bodyLimit];
    std::size_t size = 0;
    auto& message = parser.get();
    while (!parser.is_done()) {
        message.body().data = data + size;
        message.body().size = bodyLimit - size;
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        size = bodyLimit - message.body().size;
        if (ec == http::error::need_buffer) {
            ec = {};
            if (size == bodyLimit && !parser.is_done()) {
                truncated = true;
                break;
            }
            continue;
        }
        if (ec)
            break;
    }
    body.assign(data, size);
}

awaitable<void> session(beast::tcp_stream& stream, const Service& service) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    stream.expires_after(headerDeadline);
    for (bool first = true;; first = false) {
        if (!first) {
            if (buffer.size() == 0) {
                stream.expires_never();  // idle between requests: no limit
                const std::size_t n = co_await stream.async_read_some(buffer.prepare(headerLimit),
                                                                      asio::redirect_error(asio::use_awaitable, ec));
                if (ec)
                    break;
                buffer.commit(n);
            }
            stream.expires_after(headerDeadline);
        }

        http::request_parser<http::buffer_body> parser;
        parser.header_limit(headerLimit);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // a body is read up to bodyLimit, never beyond
        co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::header_limit) {
            co_await refuse(stream, http::status::request_header_fields_too_large,
                            "431 Request Header Fields Too Large");
            break;
        }
        if (clientGone(ec))
            break;
        if (ec) {
            co_await refuse(stream, http::status::bad_request, "400 Bad Request");
            break;
        }
        // A body under any coding but a final chunked has a length no one can tell; the parser would read it
        // as no body at all and take its bytes for the next request.
        if (parser.get().count(http::field::transfer_encoding) != 0 && !parser.chunked()) {
            co_await refuse(stream, http::status::bad_request, "400 Bad Request");
            break;
        }
        stream.expires_never();  // no deadline for a body or an answer

        Request req;
        const auto& message = parser.get();
        req.Method = std::string(message.method_string());
        req.Target = std::string(message.target());
        req.Version = message.version();
        for (const auto& field : message)
            req.Headers.push_back({std::string(field.name_string()), std::string(field.value())});

        Response res;
        bool close = !message.keep_alive();
        if (serveRequest(service, req, res) == Next::ReadStartBody) {
            if (!parser.is_done() && expectsContinue(req)) {
                http::response<http::empty_body> interim{http::status::continue_, 11};
                co_await http::async_write(stream, interim, asio::redirect_error(asio::use_awaitable, ec));
                if (ec)
                    break;
            }
            std::string body;
            bool truncated = false;
            co_await readStartBody(stream, buffer, parser, body, truncated, ec);
            if (ec) {
                // A malformed chunk is answered like a malformed header; a client gone gets nothing.
                if (!clientGone(ec))
                    co_await refuse(stream, http::status::bad_request, "400 Bad Request");
                break;
            }
            startCommand(service, res, body);
            close = close || truncated;
        } else if (!parser.is_done() || expectsContinue(req)) {
            // The body is left unread, so its bytes must never be taken for a next request; and a client that
            // waits for leave to send it learns from this answer that it need not.
            close = true;
        }
        close = close || res.Close;
        auto answer = toBeast(res, message.version(), req.Method == "HEAD");
        answer.keep_alive(!close);
        co_await http::async_write(stream, answer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || close)
            break;
    }
    co_await closeOrderly(stream);
}

awaitable<void> socketSession(tcp::socket socket, const Service& service) {
    beast::tcp_stream stream(std::move(socket));
    co_await session(stream, service);
}

// Accept failures that pass: descriptors, buffers or memory short for the moment, or a connection that its
// client reset or gave up before it was accepted. Any other failure means the listener serves no more.
bool passes(const beast::error_code& ec) {
    namespace errc = boost::system::errc;
    return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
           ec == errc::no_buffer_space || ec == errc::not_enough_memory || ec == errc::connection_aborted ||
           ec == errc::connection_reset || ec == errc::protocol_error || ec == errc::interrupted ||
           ec == errc::resource_unavailable_try_again || ec == errc::operation_would_block;
}

awaitable<void> acceptLoop(Listener& listener, const Service& service) {
    auto executor = co_await asio::this_coro::executor;
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
        beast::error_code ec;
        tcp::socket socket = co_await listener.Acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (!passes(ec))
                co_return;
            asio::steady_timer timer(executor, backoff);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
            continue;
        }
        backoff = std::chrono::milliseconds(5);
        asio::co_spawn(executor, socketSession(std::move(socket), service), [](std::exception_ptr) {});
    }
}

}  // namespace

std::string addressText(const Listener& listener) { return listener.Address; }

std::unique_ptr<Listener, void (*)(Listener*)> openListener() {
    std::unique_ptr<Listener, void (*)(Listener*)> listener(new Listener, deleteListener);
    beast::error_code ec;
    auto& acceptor = listener->Acceptor;
    // No SO_REUSEADDR: on some systems it would let another program bind the same port.
    acceptor.open(tcp::v4(), ec);
    if (!ec && !claimAddress(static_cast<std::uintptr_t>(acceptor.native_handle())))
        ec = asio::error::access_denied;
    if (!ec)
        acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return {nullptr, deleteListener};
    const auto endpoint = acceptor.local_endpoint(ec);
    if (ec)
        return {nullptr, deleteListener};
    listener->Address = "127.0.0.1:" + std::to_string(endpoint.port());
    return listener;
}

void serve(Listener& listener, const Service& service) {
    // When accepting ends, so does serving, whatever connections are still open.
    asio::co_spawn(listener.Context, acceptLoop(listener, service),
                   [&listener](std::exception_ptr) { listener.Context.stop(); });
    beast::error_code ec;
    listener.Context.run(ec);
}

void stopServing(Listener& listener) { listener.Context.stop(); }
