// The connection loop, after Boost.Beast's awaitable server, over any transport: read a request's header block
// under its deadline, let serveRequest decide, read at most bodyLimit bytes of body only for a start command that
// has passed its header tests, answer under the write deadline, and repeat while the connection is kept alive.
// server.cpp runs it on sockets; nothing in it knows of one.
//
// A Transport is an asynchronous stream (get_executor, async_read_some, async_write_some) that also offers:
//   expiresAfter(duration), expiresNever()  the deadline of the reads and writes that follow;
//   gaveBack()         told when the connection has just freed a buffer larger than an idle connection's, so
//                      that the server may hand freed memory back to the system;
//   shutdownSending()  ends the sending side; false when that cannot be done, the stream having been closed;
//   close()            closes it; may be called more than once.
// The server may close the stream at any time to make room for another connection: the operation under way
// then ends with an error, and the loop ends as for a client gone.
#pragma once

#include "ascii.hpp"
#include "http.hpp"

#include <utility>  // before Asio's awaitable headers, which need it with Boost 1.74

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

// How long a connection may take over each step of a request. The program always serves with these values;
// only tests pass others, so that a case that waits for a deadline ends within a second.
struct Deadlines {
    // The request line and header block, from the connection's accept for its first request and from the
    // first byte of each later one; a slower client is disconnected without an answer.
    std::chrono::milliseconds Header{5000};
    // Each answer, from its first byte to its last; a client that does not take it in time is disconnected.
    std::chrono::milliseconds Write{10000};
};

namespace session_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The largest header block, request line included, and so the most the read buffer ever holds.
inline constexpr std::size_t headerLimit = 64 * 1024;

// The most header fields a request may have: a browser sends about twenty. The parser is never handed more,
// so that a header of thousands of tiny fields is refused for the price of a small one.
inline constexpr std::size_t fieldLimit = 100;

// The most one read of a header takes in, so that what follows a header in the buffer (a body, the next
// request) is never more than this.
inline constexpr std::size_t headerRead = 4 * 1024;

// While a body is read, each chunk-size line with its extensions, and the trailer block after the last chunk,
// must fit in this much beside what the header's read brought along; the parser needs each of them whole, and
// keeps every trailer field it reads.
inline constexpr std::size_t framingLimit = 4 * 1024;

// Between requests, and while an answer is written, the buffer is given back when a large request left it
// bigger than this, and the wait for the next request reads into this much: an idle connection holds a few KiB
// at most.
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

// What reading one request came to: an answer to write, or none when the client has gone.
struct Outcome {
    bool Answered = false;
    bool Close = false;  // the connection ends after the answer
    http::response<http::string_body> Answer;
};

// The answer to a request refused before the router saw it; the connection then closes.
inline Outcome refusal(http::status status, std::string_view text) {
    Outcome out;
    out.Answered = true;
    out.Close = true;
    out.Answer = {status, 11};
    out.Answer.set(http::field::content_type, "text/plain; charset=utf-8");
    out.Answer.set(http::field::connection, "close");
    // Its body is text, which a browser must not take for anything else.
    out.Answer.set("X-Content-Type-Options", "nosniff");
    out.Answer.body() = std::string(text);
    out.Answer.prepare_payload();
    return out;
}

// Whether the request's transfer codings, over every Transfer-Encoding header, are chunked alone. Any other,
// even one before a final chunked, is a coding this server does not implement: its body cannot be read.
inline bool chunkedAlone(const http::fields& fields) {
    std::size_t codings = 0;
    bool chunked = true;
    const auto [from, to] = fields.equal_range(http::field::transfer_encoding);
    for (auto it = from; it != to; ++it) {
        forEachListElement(std::string_view(it->value().data(), it->value().size()), [&](std::string_view element) {
            if (!element.empty()) {  // empty elements name nothing
                ++codings;
                chunked = chunked && beast::iequals(beast::string_view(element.data(), element.size()), "chunked");
            }
            return true;
        });
    }
    return codings == 1 && chunked;
}

template <class Transport>
asio::awaitable<void> closeOrderly(Transport& stream) {
    if (stream.shutdownSending()) {
        stream.expiresAfter(drainTime);
        char scratch[16 * 1024];
        beast::error_code ec;
        for (std::size_t drained = 0; drained < drainLimit;) {
            drained += co_await stream.async_read_some(asio::buffer(scratch),
                                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                break;  // the client's end of stream, its reset, the time is up, or the server closed it
        }
    }
    stream.close();
}

// Gives the buffer back down to what it holds when a large request left it bigger than an idle connection's.
template <class Transport>
void shrink(Transport& stream, beast::flat_buffer& buffer) {
    if (buffer.capacity() <= idleBufferLimit)
        return;
    buffer.shrink_to_fit();
    stream.gaveBack();
}

// Waits for the first byte of the next request when nothing of it is buffered. Between requests the buffer is
// given back first, so that a connection that sent one large request and then sits idle holds almost nothing.
template <class Transport>
asio::awaitable<void> awaitRequest(Transport& stream, beast::flat_buffer& buffer, beast::error_code& ec) {
    if (buffer.size() != 0)
        co_return;
    shrink(stream, buffer);
    const std::size_t n =
        co_await stream.async_read_some(buffer.prepare(idleRead), asio::redirect_error(asio::use_awaitable, ec));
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

// Reads the request line and header block into parser, handing it no more than fieldLimit fields and
// headerLimit bytes in all: a header past either limit ends in header_limit before the parser has seen what
// lies beyond, so that a refused header costs what a small one does. Each byte is looked at for a line end
// once, whatever the number of reads the header comes in.
template <class Transport>
asio::awaitable<void> readHeader(Transport& stream, beast::flat_buffer& buffer,
                                 http::request_parser<http::buffer_body>& parser, beast::error_code& ec) {
    constexpr std::size_t lineLimit = fieldLimit + 2;  // the request line, the fields and the empty line
    std::size_t taken = 0;    // bytes of the header the parser has consumed, and so left the buffer
    std::size_t scanned = 0;  // bytes at the buffer's start looked at for line ends
    std::size_t lines = 0;    // line ends among the bytes taken and scanned
    for (;;) {
        const char* data = static_cast<const char*>(buffer.data().data());
        const std::size_t allowed = std::min(buffer.size(), headerLimit - taken);
        while (lines < lineLimit && scanned < allowed) {
            const void* end = std::memchr(data + scanned, '\n', allowed - scanned);
            scanned = end == nullptr ? allowed : static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1;
            lines += end != nullptr;
        }
        const std::size_t used = parser.put(asio::buffer(data, scanned), ec);
        buffer.consume(used);
        taken += used;
        scanned -= used;
        if (ec != http::error::need_more)
            co_return;  // the whole header, or a malformed one
        if (lines == lineLimit || taken + buffer.size() >= headerLimit) {
            ec = http::error::header_limit;
            co_return;
        }
        ec = {};
        const std::size_t room = std::min(headerRead, headerLimit - taken - buffer.size());
        const std::size_t n =
            co_await stream.async_read_some(buffer.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
        buffer.commit(n);
        if (ec)
            co_return;
    }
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

// Reads one request and decides its answer, into out; every copy of the request (the parser's fields, the
// handler's form) is gone once it returns, so that a connection writing its answer holds the answer alone.
template <class Transport>
asio::awaitable<void> readRequest(Transport& stream, beast::flat_buffer& buffer, const Service& service,
                                  const Deadlines& deadlines, Outcome& out) {
    beast::error_code ec;
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(headerLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // a body is read up to bodyLimit, never beyond
    co_await readHeader(stream, buffer, parser, ec);
    if (ec == http::error::header_limit) {
        out = refusal(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
        co_return;
    }
    if (clientGone(ec))
        co_return;
    if (ec) {
        out = refusal(http::status::bad_request, "400 Bad Request");
        co_return;
    }
    const auto& message = parser.get();
    // A body under any coding but a final chunked has a length no one can tell (RFC 9112 section 6.3); the parser
    // would read it as no body at all and take its bytes for the next request.
    if (message.count(http::field::transfer_encoding) != 0 && !parser.chunked()) {
        out = refusal(http::status::bad_request, "400 Bad Request");
        co_return;
    }
    // Chunked after another coding: the chunks could be read, but not what they carry.
    if (parser.chunked() && !chunkedAlone(message)) {
        out = refusal(http::status::not_implemented, "501 Not Implemented");
        co_return;
    }
    stream.expiresNever();  // no deadline for a body

    Request req;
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
            stream.expiresAfter(deadlines.Write);
            co_await http::async_write(stream, interim, asio::redirect_error(asio::use_awaitable, ec));
            stream.expiresNever();
            if (ec)
                co_return;
        }
        std::string body;
        bool truncated = false;
        co_await readStartBody(stream, buffer, parser, body, truncated, ec);
        if (ec) {
            // A malformed or oversized chunk is answered like a malformed header; a client gone gets nothing.
            if (!clientGone(ec))
                out = refusal(http::status::bad_request, "400 Bad Request");
            co_return;
        }
        startCommand(service, res, body);
        close = close || truncated;
    } else if (!parser.is_done() || expectsContinue(req)) {
        // The body is left unread, so its bytes must never be taken for a next request; and a client that
        // waits for leave to send it learns from this answer that it need not.
        close = true;
    }
    out.Close = close || res.Close;
    out.Answer = toBeast(res, message.version(), req.Method == "HEAD");
    out.Answer.keep_alive(!out.Close);
    out.Answered = true;
}

}  // namespace session_detail

// The deadlines are taken by value: a coroutine keeps its parameters, and a reference to a default argument would
// outlive it.
template <class Transport>
boost::asio::awaitable<void> session(Transport& stream, const Service& service, Deadlines deadlines = {}) {
    using namespace session_detail;
    beast::flat_buffer buffer(headerLimit);
    beast::error_code ec;
    stream.expiresAfter(deadlines.Header);
    for (bool first = true;; first = false) {
        if (!first)
            stream.expiresNever();  // idle between requests: no limit
        co_await awaitRequest(stream, buffer, ec);
        if (ec)
            break;
        if (!first)
            stream.expiresAfter(deadlines.Header);
        co_await skipEmptyLine(stream, buffer, ec);
        if (ec)
            break;

        Outcome out;
        bool failed = false;
        try {
            co_await readRequest(stream, buffer, service, deadlines, out);
        } catch (...) {
            failed = true;  // memory short, say: the request still gets an answer, and the connection ends
        }
        if (failed)
            out = refusal(http::status::internal_server_error, "500 Internal Server Error");
        if (!out.Answered)
            break;
        // While the answer is written the connection holds it and, if it is kept alive, what came after the
        // request (a few KiB at most, read along with its end), nothing more.
        if (out.Close)
            buffer.clear();
        shrink(stream, buffer);
        stream.expiresAfter(deadlines.Write);
        co_await http::async_write(stream, out.Answer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || out.Close)
            break;
    }
    buffer.clear();
    shrink(stream, buffer);
    co_await closeOrderly(stream);
}
