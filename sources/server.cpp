// The connection loop, after Boost.Beast's awaitable server: read the header under its deadline, read at most
// bodyLimit bytes of body, answer through serveRequest, repeat while the connection is kept alive.
#include "server.hpp"

#include <utility>  // before Asio's awaitable headers, which need it with Boost 1.74

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <limits>
#include <type_traits>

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
// request) or after the first byte of a later request arrived; a slower client gets no answer.
constexpr auto headerDeadline = std::chrono::seconds(5);
// A kept-alive connection that sends nothing for this long is closed.
constexpr auto idleTimeout = std::chrono::minutes(2);
constexpr std::size_t headerLimit = 64 * 1024;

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

// Deadlines apply to sockets; the in-memory stream that replays recorded bytes has none.
template <class Stream, class Duration>
void setDeadline(Stream& stream, Duration d) {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>)
        stream.expires_after(d);
}

template <class Stream>
void clearDeadline(Stream& stream) {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>)
        stream.expires_never();
}

template <class Stream>
void closeSending(Stream& stream) {
    beast::error_code ec;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>)
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    else
        stream.close();
}

// The ends of a read that leave no one to answer: the client closed, reset or fell silent, or the server stops.
bool clientGone(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
           ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
}

// Answers a request the parser refused, then the connection closes.
template <class Stream>
awaitable<void> refuse(Stream& stream, http::status status, std::string_view text) {
    http::response<http::string_body> out{status, 11};
    out.set(http::field::content_type, "text/plain; charset=utf-8");
    out.set(http::field::connection, "close");
    out.body() = std::string(text);
    out.prepare_payload();
    beast::error_code ec;
    co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
}

template <class Stream>
awaitable<void> session(Stream& stream, const Service& service) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    setDeadline(stream, headerDeadline);
    for (bool first = true;; first = false) {
        if (!first) {
            if (buffer.size() == 0) {
                setDeadline(stream, idleTimeout);
                const std::size_t n = co_await stream.async_read_some(buffer.prepare(headerLimit),
                                                                      asio::redirect_error(asio::use_awaitable, ec));
                if (ec)
                    break;
                buffer.commit(n);
            }
            setDeadline(stream, headerDeadline);
        }

        http::request_parser<http::buffer_body> parser;
        parser.header_limit(headerLimit);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the body is read up to bodyLimit below, never beyond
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
        clearDeadline(stream);

        Request req;
        auto& message = parser.get();
        req.Method = std::string(message.method_string());
        req.Target = std::string(message.target());
        for (const auto& field : message)
            req.Headers.push_back({std::string(field.name_string()), std::string(field.value())});

        char body[bodyLimit];
        std::size_t bodySize = 0;
        while (!parser.is_done()) {
            message.body().data = body + bodySize;
            message.body().size = bodyLimit - bodySize;
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            bodySize = bodyLimit - message.body().size;
            if (ec == http::error::need_buffer) {
                ec = {};
                if (bodySize == bodyLimit && !parser.is_done()) {
                    req.BodyTruncated = true;
                    break;
                }
                continue;
            }
            if (ec)
                break;
        }
        if (ec) {
            // A malformed chunk is answered like a malformed header; a client gone gets nothing.
            if (!clientGone(ec))
                co_await refuse(stream, http::status::bad_request, "400 Bad Request");
            break;
        }
        req.Body.assign(body, bodySize);

        Response res;
        serveRequest(service, req, res);
        const bool keepAlive = message.keep_alive() && !res.Close && !req.BodyTruncated;
        auto answer = toBeast(res, message.version(), req.Method == "HEAD");
        answer.keep_alive(keepAlive);
        co_await http::async_write(stream, answer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !keepAlive)
            break;
    }
    closeSending(stream);
}

awaitable<void> socketSession(tcp::socket socket, const Service& service) {
    beast::tcp_stream stream(std::move(socket));
    co_await session(stream, service);
}

awaitable<void> acceptLoop(Listener& listener, const Service& service) {
    auto executor = co_await asio::this_coro::executor;
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
        beast::error_code ec;
        tcp::socket socket = co_await listener.Acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // Running out of descriptors or memory passes; wait a little and accept again.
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
    asio::co_spawn(listener.Context, acceptLoop(listener, service), [](std::exception_ptr) {});
    beast::error_code ec;
    listener.Context.run(ec);
}

void stopServing(Listener& listener) { listener.Context.stop(); }

std::string replayConnection(const Service& service, std::string_view received) {
    asio::io_context context(1);
    beast::test::stream local(context), remote(context);
    local.connect(remote);
    local.append(beast::string_view(received.data(), received.size()));
    local.close_remote();  // the client has sent everything it will send
    asio::co_spawn(context, session(local, service), [](std::exception_ptr) {});
    context.run();
    return std::string(remote.str());
}
