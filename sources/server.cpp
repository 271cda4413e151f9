// The loopback listener and the accept loop: each connection runs the session loop of session.hpp on its socket,
// and the open connections are kept under a cap by closing the one that has gone longest without progress.
#include "server.hpp"

#include "platform.hpp"
#include "session.hpp"
#include "walk.hpp"

#include <utility>  // before Asio's awaitable headers, which need it with Boost 1.74

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>

#include <algorithm>
#include <chrono>
#include <list>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;

namespace {
class SocketTransport;

// Memory that connections have freed is handed back to the system this long after the first of them, at most
// once in that time however many free theirs: a flood of large headers leaves nothing behind once it is over.
constexpr auto releaseDelay = std::chrono::milliseconds(500);
}  // namespace

// The open connections of one server, all on its one thread.
struct Connections {
    std::size_t Cap = 0;
    std::size_t Open = 0;
    std::list<SocketTransport*> ByProgress;  // every open connection, the one longest without progress first
    Deadlines Limits;
    asio::steady_timer* Release = nullptr;  // the listener's, set while it serves
    bool ReleasePending = false;
};

struct Listener {
    Connections Open;  // first, so that it outlives the sessions that the context destroys with it
    asio::io_context Context{1};
    tcp::acceptor Acceptor{Context};
    asio::steady_timer Release{Context};
    std::string Address;
};

namespace {

void deleteListener(Listener* l) { delete l; }

void scheduleRelease(Connections& connections) {
    if (connections.ReleasePending || connections.Release == nullptr)
        return;
    connections.ReleasePending = true;
    connections.Release->expires_after(releaseDelay);
    connections.Release->async_wait([&connections](const beast::error_code& ec) {
        connections.ReleasePending = false;
        if (!ec)
            releaseFreeMemory();
    });
}

// A connection's socket as the session loop needs it, counted among the open connections from its accept to
// its close, and kept in their order of progress: each read or write that moves a byte puts it last.
class SocketTransport {
public:
    using executor_type = beast::tcp_stream::executor_type;

    SocketTransport(tcp::socket socket, Connections& connections)
        : stream_(std::move(socket)), connections_(connections) {
        ++connections_.Open;
        at_ = connections_.ByProgress.insert(connections_.ByProgress.end(), this);
    }
    ~SocketTransport() { close(); }
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    executor_type get_executor() { return stream_.get_executor(); }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& into) {
                reading_ = true;
                stream_.async_read_some(into, noted(std::move(handler)));
            },
            token, buffers);
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& from) { stream_.async_write_some(from, noted(std::move(handler))); },
            token, buffers);
    }

    void expiresAfter(std::chrono::steady_clock::duration d) { stream_.expires_after(d); }
    void expiresNever() { stream_.expires_never(); }
    void gaveBack() { scheduleRelease(connections_); }

    // Moved last among the open connections.
    void progressed() {
        if (open_)
            connections_.ByProgress.splice(connections_.ByProgress.end(), connections_.ByProgress, at_);
    }
    // Whether bytes wait to be read that the read under way will take: the connection is about to progress.
    bool progressing() {
        beast::error_code ec;
        return reading_ && open_ && stream_.socket().available(ec) > 0 && !ec;
    }

    bool shutdownSending() {
        beast::error_code ec;
        if (open_)
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        return open_ && !ec;
    }

    // Frees the descriptor at once; an operation under way ends with operation_aborted.
    void close() {
        if (!open_)
            return;
        open_ = false;
        --connections_.Open;
        connections_.ByProgress.erase(at_);
        stream_.close();
    }

private:
    // The completion handler of one read or write, which notes its progress first.
    template <class Handler>
    auto noted(Handler handler) {
        auto executor = asio::get_associated_executor(handler, stream_.get_executor());
        return asio::bind_executor(
            executor, [this, h = std::move(handler)](beast::error_code ec, std::size_t n) mutable {
                reading_ = false;
                if (n != 0)
                    progressed();
                std::move(h)(ec, n);
            });
    }

    beast::tcp_stream stream_;
    Connections& connections_;
    bool open_ = true;
    bool reading_ = false;
    std::list<SocketTransport*>::iterator at_;
};

awaitable<void> socketSession(tcp::socket socket, const Service& service, Connections& connections) {
    SocketTransport stream(std::move(socket), connections);
    co_await session(stream, service, connections.Limits);
}

// Closes the connection that has gone longest without a byte moving either way, whatever it is doing. One whose
// next bytes have already arrived is passed over, as if they had been read, unless every one is in that case.
// False when none is open.
bool closeOldest(Connections& connections) {
    const std::size_t open = connections.ByProgress.size();
    for (std::size_t looked = 0; looked < open; ++looked) {
        SocketTransport* oldest = connections.ByProgress.front();
        if (looked + 1 < open && oldest->progressing()) {
            oldest->progressed();
            continue;
        }
        oldest->close();
        return true;
    }
    return false;
}

// Makes room for one more connection: below the cap there is room; at it, the oldest makes room.
bool makeRoom(Connections& connections) {
    return connections.Open < connections.Cap || closeOldest(connections);  // false only with a cap of 0
}

bool outOfDescriptors(const beast::error_code& ec) {
    namespace errc = boost::system::errc;
    return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system;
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
    bool clientWaits = false;  // the last accept failed for want of a descriptor with a connection waiting
    for (;;) {
        beast::error_code ec;
        tcp::socket socket = co_await listener.Acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (!passes(ec))
                co_return;
            if (outOfDescriptors(ec)) {
                // No descriptor for a newcomer although the budget keeps one for it: something outside the
                // budget holds it. The system takes the descriptor before it looks for a connection, so the
                // failure alone does not tell that one waits: once one does, and still finds none, the oldest
                // connection makes room at once, as at the cap. With none open, the loop waits for the system.
                if (!clientWaits) {
                    co_await listener.Acceptor.async_wait(tcp::acceptor::wait_read,
                                                          asio::redirect_error(asio::use_awaitable, ec));
                    clientWaits = !ec;
                    if (clientWaits)
                        continue;
                }
                clientWaits = false;
                if (closeOldest(listener.Open))
                    continue;
            }
            asio::steady_timer timer(executor, backoff);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
            continue;
        }
        backoff = std::chrono::milliseconds(5);
        clientWaits = false;
        // Accepted without close-on-exec, which the accept call cannot ask for here; the browser's start closes
        // every descriptor it might inherit in the meantime.
        keepFromChildren(static_cast<std::uintptr_t>(socket.native_handle()));
        // At the cap, the reads and writes that have completed by now are noted first: a connection whose
        // request has just come in is no longer the one longest without progress.
        if (listener.Open.Open >= listener.Open.Cap)
            co_await asio::post(executor, asio::redirect_error(asio::use_awaitable, ec));
        if (!makeRoom(listener.Open)) {
            socket.close(ec);
            continue;
        }
        asio::co_spawn(executor, socketSession(std::move(socket), service, listener.Open), [](std::exception_ptr) {});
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
    // Before the browser is started, while the program has no other thread: no program ever gets it.
    if (!ec)
        keepFromChildren(static_cast<std::uintptr_t>(acceptor.native_handle()));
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

std::size_t connectionCap(std::size_t descriptorLimit) {
    return std::max<std::size_t>(descriptorBudget(descriptorLimit, descriptorsAtRest()).Connections, 1);
}

void serve(Listener& listener, const Service& service, std::size_t connectionCap) {
    serve(listener, service, connectionCap, Deadlines{});
}

void serve(Listener& listener, const Service& service, std::size_t connectionCap, const Deadlines& testDeadlines) {
    listener.Open.Cap = connectionCap;
    listener.Open.Limits = testDeadlines;
    listener.Open.Release = &listener.Release;
    // When accepting ends, so does serving, whatever connections are still open.
    asio::co_spawn(listener.Context, acceptLoop(listener, service),
                   [&listener](std::exception_ptr) { listener.Context.stop(); });
    beast::error_code ec;
    listener.Context.run(ec);
}

void stopServing(Listener& listener) { listener.Context.stop(); }
