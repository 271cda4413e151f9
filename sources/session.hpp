// The connection loop, after Boost.Beast's awaitable server, over any transport: read a request's header block
// under its deadline, let serveRequest decide, read at most bodyLimit bytes of body only for a start command that
// has passed its header tests, answer, and repeat while the connection is kept alive. server.cpp runs it on
// sockets; nothing in it knows of one.
//
// A Transport is an asynchronous stream (get_executor, async_read_some, async_write_some) that also offers:
//   expiresAfter(duration), expiresNever()  the deadline of the reads and writes that follow;
//   evictable(bool)    told true while the connection holds no request in progress (it waits for the first byte
//                      of one with nothing buffered, or drains after its last answer), so that the server may
//                      close it to make room for another; false again before a request is read;
//   shutdownSending()  ends the sending side; false when that cannot be done, the stream having been closed;
//   close()            closes it; may be called more than once.
#pragma once

#include "http.hpp"

#include <utility>  // before Asio's awaitable headers, which need it with Boost 1.74

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace session_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The request line and header block must be complete this long after the connection was accepted (first
// request) or after the first byte of a later request arrived; a slower client gets no answer. A kept-alive
// connection may stay idle between requests for as long as its client likes: the page may sit unused for
// hours between two analyses.
inline constexpr auto headerDeadline = std::chrono::seconds(5);

// The largest header block, and so the most the read buffer ever holds.
inline constexpr std::size_t headerLimit = 64 * 1024;

// While a body is read, each chunk-size line with its extensions, and the trailer block after the last chunk,
// must fit in this much beside what the header's read brought along; the parser needs each of them whole, and
// keeps every trailer field it reads.
inline constexpr std::size_t framingLimit = 4 * 1024;

// Between requests the buffer is given back when a large request left it bigger than this, and the wait for
// the next request reads into this much: an idle connection holds a few KiB at most.
inline constexpr std::size_t idleBufferLimit = 4 * 1024;
inline constexpr std::size_t idleRead = 1024;

// Closing a socket whose receive queue holds unread bytes makes the system send a reset, and on Windows a
// reset destroys whatever the client had received but not yet read, the answer included. So the server
// shuts its sending side first, then reads and drops what still comes, for this long or this much at most.
inline constexpr auto drainTime = std::chrono::seconds(1);
inline constexpr std::size_t drainLimit = 256 * 1024;

inline http::response<http::string_body> toBeast(Response& res, unsigned version, bool head) {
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

// The ends of a read that leave no one to answer: the client closed, reset or fell silent, or the server
// closed the connection or stops.
inline bool clientGone(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
           ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == asio::error::bad_descriptor;
}

// Answers a request the parser refused, then the connection closes.
template <class Transport>
asio::awaitable<void> refuse(Transport& stream, http::status status, std::string_view text) {
    http::response<http::string_body> out{status, 11};
    out.set(http::field::content_type, "text/plain; charset=utf-8");
    out.set(http::field::connection, "close");
    out.body() = std::string(text);
    out.prepare_payload();
    beast::error_code ec;
    co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
}

template <class Transport>
asio::awaitable<void> closeOrderly(Transport& stream) {
    if (stream.shutdownSending()) {
        stream.expiresAfter(drainTime);
        stream.evictable(true);  // the answer is out: making room matters more than sparing the client a reset
        char scratch[16 * 1024];
        beast::error_code ec;
        for (std::size_t drained = 0; drained < drainLimit;) {
            drained += co_await stream.async_read_some(asio::buffer(scratch),
                                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                break;  // the client's end of stream, its reset, the time is up, or the server closed it
        }
        stream.evictable(false);
    }
    stream.close();
}

// Waits for the first byte of the next request when nothing of it is buffered. Between requests the buffer is
// given back first, so that a connection that sent one large request and then sits idle holds almost nothing.
template <class Transport>
asio::awaitable<void> awaitRequest(Transport& stream, beast::flat_buffer& buffer, beast::error_code& ec) {
    if (buffer.size() != 0)
        co_return;
    if (buffer.capacity() > idleBufferLimit)
        buffer.shrink_to_fit();
    stream.evictable(true);
    const std::size_t n =
        co_await stream.async_read_some(buffer.prepare(idleRead), asio::redirect_error(asio::use_awaitable, ec));
    stream.evictable(false);
    buffer.commit(n);
}

// Drops one empty line (CRLF or a bare LF) before a request line, as RFC 9112 section 2.2 asks of a server;
// some clients send one after a body. Only one: a stream of empty lines is no request.
template <class Transport>
asio::awaitable<void> skipEmptyLine(Transport& stream, beast::flat_buffer& buffer, beast::error_code& ec) {
    const auto first = [&] { return static_cast<const char*>(buffer.data().data()); };
    while (buffer.size() == 1 && first()[0] == '\r') {
        const std::size_t n =
            co_await stream.async_read_some(buffer.prepare(idleRead), asio::redirect_error(asio::use_awaitable, ec));
        buffer.commit(n);
        if (ec)
            co_return;
    }
    if (buffer.size() >= 1 && first()[0] == '\n')
        buffer.consume(1);
    else if (buffer.size() >= 2 && first()[0] == '\r' && first()[1] == '\n')
        buffer.consume(2);
}

// Reads the body that follows the header into body, at most bodyLimit bytes; truncated when more followed.
// An error other than need_buffer is left in ec.
template <class Transport>
asio::awaitable<void> readStartBody(Transport& stream, beast::flat_buffer& buffer,
                                    http::request_parser<http::buffer_body>& parser, std::string& body,
                                    bool& truncated, beast::error_code& ec) {
    char data[bodyLimit];
    std::size_t size = 0;
    auto& message = parser.get();
    // What the header's read brought along stays; beyond it, a chunk-size line or the trailers may take only
    // framingLimit, and one that does not fit is refused as malformed.
    buffer.max_size(std::max(buffer.size(), framingLimit));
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
    buffer.max_size(headerLimit);
    body.assign(data, size);
}

}  // namespace session_detail

template <class Transport>
boost::asio::awaitable<void> session(Transport& stream, const Service& service) {
    using namespace session_detail;
    beast::flat_buffer buffer(headerLimit);
    beast::error_code ec;
    stream.expiresAfter(headerDeadline);
    for (bool first = true;; first = false) {
        if (!first)
            stream.expiresNever();  // idle between requests: no limit
        co_await awaitRequest(stream, buffer, ec);
        if (ec)
            break;
        if (!first)
            stream.expiresAfter(headerDeadline);
        co_await skipEmptyLine(stream, buffer, ec);
        if (ec)
            break;

        http::request_parser<http::buffer_body> parser;
        parser.header_limit(headerLimit);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // a body is read up to bodyLimit, never beyond
        co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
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
        stream.expiresNever();  // no deadline for a body or an answer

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
                // A malformed or oversized chunk is answered like a malformed header; a client gone gets nothing.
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
