// The HTTP interface without a socket in sight: the router in front of handleRequest, the routes, the access
// checks and the JSON forms. The connection loop in server.cpp parses requests into this form.
#pragma once

#include "scan.hpp"

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

struct Header {
    std::string Name;
    std::string Value;
};

// The largest start body read; a list that is not complete within it is refused.
inline constexpr std::size_t bodyLimit = 4096;

struct Request {
    std::string Method;
    std::string Target;  // as sent on the request line
    std::vector<Header> Headers;
    std::string Body;            // at most bodyLimit bytes
    bool BodyTruncated = false;  // more body followed what was read
};

struct Response {
    int Status = 200;
    std::vector<Header> Headers;  // written in this order
    std::string Body;
    bool Close = false;  // close the connection after this answer

    // Replaces the value of a header in place, keeping its position, or appends it.
    void set(std::string_view name, std::string_view value);
    void erase(std::string_view name);
    const std::string* find(std::string_view name) const;
};

struct Listener;
std::string addressText(const Listener& listener);

// Sleeps 300 ms on a thread of its own, then ends the process with status 0.
void delayedExit();

// Runs an accepted scan on a thread of its own and returns at once; throws when no thread can be made.
void startScanThread(std::stop_token stop, std::vector<std::string> roots);

// What handleRequest is bound to at registration, never changed afterwards.
struct Service {
    const Listener* Bound = nullptr;
    std::string Token;
    std::vector<std::string> Drives;
    // Ends the process: delayedExit in the program, a recorder in tests.
    void (*Exit)() = delayedExit;
    // Starts an accepted scan: startScanThread in the program; tests may hold a scan back to look at the
    // service while it is Running.
    void (*StartScan)(std::stop_token stop, std::vector<std::string> roots) = startScanThread;
};

// The parts of a request that the handler reads.
struct HandlerRequest {
    std::string_view Method;
    std::string_view Path;  // percent-decoded, query removed
    std::string_view Host;
    const std::vector<Header>* Headers;
    std::string_view Body;
    bool BodyTruncated;
};

void handleRequest(const Service& service, Response& res, const HandlerRequest& req);

// The router: 404 outside the token's prefix, 301 to the clean form of a path and to the prefix with its
// slash, everything under the prefix to handleRequest. Malformed targets get 400.
void serveRequest(const Service& service, const Request& req, Response& res);

// Go-style path cleaning: "." and ".." resolved, repeated slashes folded, a final slash kept.
std::string cleanPath(std::string_view path);

std::string encodeState(const State& s);
std::string encodeDrives(const std::vector<std::string>& drives);

// Decodes the first JSON value of body as a list of strings, null elements counting as "". Whatever follows
// that value is ignored. False when there is no such value or the list is empty or null.
bool decodeRoots(std::string_view body, std::vector<std::string>& roots);
