// The HTTP interface without a socket in sight: the router in front of handleRequest, the routes, the access
// checks and the JSON forms. The connection loop in session.hpp parses request headers into this form and
// reads a body only when the answer says so.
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

// The longest Location a redirect may carry: a request that would be sent to a longer one is refused with 414,
// so that no answer grows with its request's target (a redirect's body holds its Location once more).
inline constexpr std::size_t locationLimit = 8 * 1024;

// A request as far as its header block: every answer but that of an accepted start is decided from it.
struct Request {
    std::string Method;
    std::string Target;  // as sent on the request line
    unsigned Version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::vector<Header> Headers;
};

// What the connection does once the header block has been handled: send the answer as it stands, or read the
// body through bodyLimit and hand it to startCommand first.
enum class Next { Answer, ReadStartBody };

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

// What handleRequest is bound to at registration, never changed afterwards.
struct Service {
    const Listener* Bound = nullptr;
    std::string Token;
    std::vector<std::string> Drives;
    // What the exit and start commands set going beyond their answer, supplied by whoever runs the service:
    // the program passes delayedExit and startScanThread (lifecycle.hpp); tests pass a recorder, or hold a
    // scan back to look at the service while it is Running. Both must be set.
    void (*Exit)() = nullptr;
    void (*StartScan)(std::stop_token stop, std::vector<std::string> roots) = nullptr;
};

// The parts of a request that the handler reads.
struct HandlerRequest {
    std::string_view Method;
    std::string_view Path;  // percent-decoded, query removed
    std::string_view Host;
    const std::vector<Header>* Headers;
};

// Answers from the header alone, or, for a start command that has passed its Host, path, method and Origin
// tests, sets the security headers and gives ReadStartBody: the body is then read and startCommand answers.
Next handleRequest(const Service& service, Response& res, const HandlerRequest& req);

// The rest of a start command, once at most bodyLimit bytes of its body have been read: a list not complete
// within them is refused.
void startCommand(const Service& service, Response& res, std::string_view body);

// The router: 417 for an expectation other than 100-continue, 404 outside the token's prefix, 301 to the
// clean form of a path and to the prefix with its slash, everything under the prefix to handleRequest.
// Malformed targets get 400, and a redirect whose Location would pass locationLimit 414. Its own answers, and
// the handler's refusal of a wrong Host, close the connection.
Next serveRequest(const Service& service, const Request& req, Response& res);

// Whether the request's Expect header asks for an interim "100 Continue" before its body is sent. Ignored
// for HTTP/1.0, whose clients wait for no such answer.
bool expectsContinue(const Request& req);

// Go-style path cleaning: "." and ".." resolved, repeated slashes folded, a final slash kept.
std::string cleanPath(std::string_view path);

std::string encodeState(const State& s);
std::string encodeDrives(const std::vector<std::string>& drives);

// Decodes the first JSON value of body as a list of strings, null elements counting as "". Whatever follows
// that value is ignored. False when there is no such value or the list is empty or null.
bool decodeRoots(std::string_view body, std::vector<std::string>& roots);
