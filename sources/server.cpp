// The loopback listener and the accept loop: each connection runs the session loop of session.hpp on its socket,
// and the open connections are kept under a cap by closing the one that has waited longest without a request.
#include "server.hpp"

#include "platform.hpp"
#include "session.hpp"

#include <utility>  // before Asio's awaitable headers, which need it with Boost 1.74

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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
}

// The open connections of one server, all on its one thread.
struct Connections {
    std::size_t Cap = 0;
    std::size_t Open = 0;
    std::list<SocketTransport*> Evictable;  // the one evictable longest first
};

struct Listener {
    Connections Open;  // first, so that it outlives the sessions that the context destroys with it
    asio::io_context Context{1};
    tcp::acceptor Acceptor{Context};
    std::string Address;
};

namespace {

void deleteListener(Listener* l) { delete l; }

// A connection's socket as the session loop needs it, counted among the open connections from its accept to
// its close.
class SocketTransport {
public:
    using executor_type = beast::tcp_stream::executor_type;

    SocketTransport(tcp::socket socket, Connections& connections)
        : stream_(std::move(socket)), connections_(connections) {
        ++connections_.Open;
    }
    ~SocketTransport() { close(); }
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    executor_type get_executor() { return stream_.get_executor(); }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return stream_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return stream_.async_write_some(buffers, std::forward<Token>(token));
    }

    void expiresAfter(std::chrono::steady_clock::duration d) { stream_.expires_after(d); }
    void expiresNever() { stream_.expires_never(); }

    void evictable(bool yes) {
        if (yes == evictable_ || (yes && !open_))
            return;
        if (yes)
            at_ = connections_.Evictable.insert(connections_.Evictable.end(), this);
        else
            connections_.Evictable.erase(at_);
        evictable_ = yes;
    }

    bool shutdownSending() {
        beast::error_code ec;
        if (open_)
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        return open_ && !ec;
    }

    // Frees the descriptor at once; an operation under way ends with operation_aborted.
    void close() {
        evictable(false);
        if (!open_)
            return;
        open_ = false;
        --connections_.Open;
        stream_.close();
    }

private:
    beast::tcp_stream stream_;
    Connections& connections_;
    bool open_ = true;
    bool evictable_ = false;
    std::list<SocketTransport*>::iterator at_;
};

awaitable<void> socketSession(tcp::socket socket, const Service& service, Connections& connections) {
    SocketTransport stream(std::move(socket), connections);
    co_await session(stream, service);
}

// Makes room for one more connection: below the cap there is room; at it, the connection that has held no
// request for the longest is closed. None such means every open connection is in the middle of a request,
// each one under the header deadline or past the Host test, and the newcomer is turned away.
bool makeRoom(Connections& connections) {
    if (connections.Open < connections.Cap)
        return true;
    if (connections.Evictable.empty())
        return false;
    connections.Evictable.front()->close();
    return true;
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
    return std::clamp<std::size_t>(descriptorLimit / 2, 1, 4096);
}

void serve(Listener& listener, const Service& service, std::size_t connectionCap) {
    listener.Open.Cap = connectionCap;
    // When accepting ends, so does serving, whatever connections are still open.
    asio::co_spawn(listener.Context, acceptLoop(listener, service),
                   [&listener](std::exception_ptr) { listener.Context.stop(); });
    beast::error_code ec;
    listener.Context.run(ec);
}

void stopServing(Listener& listener) { listener.Context.stop(); }
