// The HTTP server: the loopback listener and one coroutine per connection, which runs the session loop of
// session.hpp on its socket. Boost.Beast stays inside server.cpp and session.hpp.
#pragma once

#include "http.hpp"

#include <chrono>
#include <memory>

struct Listener;

// The connection loop's deadlines (session.hpp); only tests pass others to serve.
struct Deadlines;

// Opens an IPv4 TCP listener on 127.0.0.1 on a port the system picks, which no other socket may bind while
// it is open; null when that fails.
std::unique_ptr<Listener, void (*)(Listener*)> openListener();

// The most connections open at once for a process that may hold descriptorLimit descriptors and holds
// descriptorsAtRest() of them: its share of the process's budget (descriptorBudget), at least one.
std::size_t connectionCap(std::size_t descriptorLimit);

// Serves connections on the listener until accepting fails for a reason that does not pass, or stopServing
// is called. The service must outlive it. A new connection is always taken: with connectionCap connections
// open, the one that has gone longest without a byte moving either way is closed to make room, whatever it
// is doing (waiting for a request, part-way through a header or a body, or blocked writing an answer).
void serve(Listener& listener, const Service& service, std::size_t connectionCap);
// The same with other deadlines than the connection loop's own, for tests alone.
void serve(Listener& listener, const Service& service, std::size_t connectionCap, const Deadlines& testDeadlines);
void stopServing(Listener& listener);
