// The HTTP server: the loopback listener and one coroutine per connection, which reads a request under its
// deadline, hands it to serveRequest and writes the answer. Boost.Beast stays inside server.cpp.
#pragma once

#include "http.hpp"

#include <memory>

struct Listener;

// Opens an IPv4 TCP listener on 127.0.0.1 on a port the system picks; null when that fails.
std::unique_ptr<Listener, void (*)(Listener*)> openListener();

// Serves connections on the listener until it fails or stopServing is called. The service must outlive it.
void serve(Listener& listener, const Service& service);
void stopServing(Listener& listener);

// Runs one connection's loop over bytes already received, without a socket or deadlines, and returns every
// byte the server wrote back. For tests and fuzzing of the whole request path.
std::string replayConnection(const Service& service, std::string_view received);
