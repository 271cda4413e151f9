// The HTTP server: the loopback listener and one coroutine per connection, which reads a request's header
// block under its deadline, hands it to serveRequest, reads a start body when told to and writes the answer.
// Boost.Beast stays inside server.cpp.
#pragma once

#include "http.hpp"

#include <memory>

struct Listener;

// Opens an IPv4 TCP listener on 127.0.0.1 on a port the system picks, which no other socket may bind while
// it is open; null when that fails.
std::unique_ptr<Listener, void (*)(Listener*)> openListener();

// Serves connections on the listener until accepting fails for a reason that does not pass, or stopServing
// is called. The service must outlive it.
void serve(Listener& listener, const Service& service);
void stopServing(Listener& listener);
