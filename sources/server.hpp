// The HTTP server: the loopback listener and one coroutine per connection, which reads a request under its
// deadline, hands it to serveRequest and writes the answer. Boost.Beast stays inside server.cpp.
#pragma once

#include "http.hpp"

#include <memory>

struct Listener;

// Opens an IPv4 TCP listener on 127.0.0.1 on a port the system picks; null when that fails.
std::unique_ptr<Listener, void (*)(Listener*)> openListener();

// Serves connections on the listener until it fails. The service must outlive the call.
void serve(Listener& listener, const Service& service);
