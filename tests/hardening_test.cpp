// Hostile input over real loopback sockets: every form of Host, Origin, method, path, header block and start
// body that a web page or a local program can send. Each row is checked for its status, body and headers, and
// for the state it leaves: a refusal changes nothing, and the exit hook is never called.
#include "resident.hpp"
#include "served.hpp"

#include <sstream>

namespace {

using namespace served;

enum class Guarded { Yes, No };  // whether the answer carries the four security headers

struct Expect {
    int Status;
    std::string Body;
    std::string ContentType;  // empty: no Content-Type at all
    Guarded Headers;
};

const Expect forbidden{403, "Interdit\n", "text/plain; charset=utf-8", Guarded::Yes};
const Expect forbiddenByHost{403, "Interdit\n", "text/plain; charset=utf-8", Guarded::No};
const Expect notFound{404, "404 page not found\n", "text/plain; charset=utf-8", Guarded::Yes};
const Expect notFoundByRouter{404, "404 page not found\n", "text/plain; charset=utf-8", Guarded::No};
const Expect badTarget{400, "400 Bad Request\n", "text/plain; charset=utf-8", Guarded::No};
const Expect badMessage{400, "400 Bad Request", "text/plain; charset=utf-8", Guarded::No};
const Expect headerTooLarge{431, "431 Request Header Fields Too Large", "text/plain; charset=utf-8", Guarded::No};
const Expect codingNotImplemented{501, "501 Not Implemented", "text/plain; charset=utf-8", Guarded::No};
const Expect invalidSelection{400, "Sélection invalide\n", "text/plain; charset=utf-8", Guarded::Yes};
const Expect invalidDrive{400, "Disque invalide\n", "text/plain; charset=utf-8", Guarded::Yes};
const Expect accepted{200, "OK", "text/plain; charset=utf-8", Guarded::Yes};

struct Row {
    std::string What;
    std::string Raw;
    Expect Answer;
    bool Closes = false;  // the server closes the connection after its answer, whatever the client asked
};

std::string hexSize(std::size_t n) {
    std::ostringstream o;
    o << std::hex << n;
    return o.str();
}

std::string chunk(std::string_view data) { return hexSize(data.size()) + "\r\n" + std::string(data) + "\r\n"; }

// Two drives, each a small tree, and a finished scan of both as the state that every refusal must leave as it is.
// A start that got through by mistake would show: the valid bodies below name the first drive only.
class Hardening : public ::testing::Test {
protected:
    Hardening() : s({a.rootText(), b.rootText()}) {
        a.file("rapport.pdf", 100);
        a.file("photos/img.jpg", 200);
        b.file("musique/titre.mp3", 300);
        EXPECT_EQ(s.post("start", "[" + jsonString(a.rootText()) + "," + jsonString(b.rootText()) + "]").Body, "OK");
        baseline = waitForEnd();
        EXPECT_EQ(baseline.Files, 3);
        EXPECT_EQ(baseline.Drives, 2);
        exitsBefore = exitCalls;
    }

    // The one body that the start command accepts, if the request carrying it gets that far.
    std::string validBody() const { return "[" + jsonString(a.rootText()) + "]"; }

    // A request in the given words: start line, header lines (each ended by CRLF), then the body as is.
    static std::string message(std::string_view startLine, std::string_view headers, std::string_view body = {}) {
        return std::string(startLine) + "\r\n" + std::string(headers) + "\r\n" + std::string(body);
    }
    std::string host() const { return "Host: " + s.address + "\r\n"; }
    std::string length(std::string_view body) const { return "Content-Length: " + std::to_string(body.size()) + "\r\n"; }
    // A start with the right Host and, unless others are given, the right Origin, framed by Content-Length.
    std::string start(std::string_view body, std::string_view extra = {}) const {
        return startWithOrigin(s.origin(), body, extra);
    }
    std::string startWithOrigin(std::string_view origin, std::string_view body, std::string_view extra = {}) const {
        return message("POST " + prefix + "start HTTP/1.1",
                       host() + std::string(origin) + std::string(extra) + length(body) + "Connection: close\r\n",
                       body);
    }

    void check(const Row& row) {
        SCOPED_TRACE(row.What);
        Connection c(s.port);
        c.send(row.Raw);
        const bool head = row.Raw.rfind("HEAD ", 0) == 0;
        const Answer got = c.receive(head);
        EXPECT_EQ(got.Status, row.Answer.Status);
        EXPECT_EQ(got.Body, head ? std::string() : row.Answer.Body);
        const std::string* type = got.header("Content-Type");
        if (row.Answer.ContentType.empty()) {
            EXPECT_EQ(type, nullptr) << *type;
        } else if (type == nullptr) {
            ADD_FAILURE() << "no Content-Type";
        } else {
            EXPECT_EQ(*type, row.Answer.ContentType);
        }
        if (!row.Answer.Body.empty()) {  // text, which a browser must not sniff for anything else, whoever refused
            EXPECT_TRUE(got.header("X-Content-Type-Options") != nullptr &&
                        *got.header("X-Content-Type-Options") == "nosniff");
        }
        EXPECT_TRUE(row.Answer.Headers == Guarded::Yes ? hasSecurityHeaders(got) : hasNoSecurityHeaders(got));
        EXPECT_TRUE(opensNothing(got));
        if (head) {
            // A HEAD answer announces the length of the body a GET would have had, and sends none.
            ASSERT_NE(got.header("Content-Length"), nullptr);
            EXPECT_EQ(*got.header("Content-Length"), std::to_string(row.Answer.Body.size()));
        }
        if (row.Closes) {
            // An HTTP/1.1 client learns it from the answer; for HTTP/1.0 the close is the default.
            if (row.Raw.substr(0, row.Raw.find('\n')).find("HTTP/1.0") == std::string::npos) {
                EXPECT_TRUE(got.header("Connection") != nullptr && *got.header("Connection") == "close");
            }
            EXPECT_TRUE(c.closedByPeer());
        }
        const State now = snapshot();
        EXPECT_TRUE(sameState(now, baseline)) << encodeState(now);
        EXPECT_EQ(exitCalls, exitsBefore);
    }

    void checkAll(const std::vector<Row>& rows) {
        for (const Row& row : rows)
            check(row);
    }

    // A request that gets through: it is answered as expected and leaves the state that accepted() says.
    void checkAccepted(const std::string& what, const std::string& raw, const Expect& answer, std::int64_t drives) {
        SCOPED_TRACE(what);
        const Answer got = s.send(raw);
        EXPECT_EQ(got.Status, answer.Status);
        EXPECT_EQ(got.Body, answer.Body);
        EXPECT_TRUE(hasSecurityHeaders(got));
        const State end = waitForEnd();
        EXPECT_TRUE(consistent(end));
        EXPECT_EQ(end.Drives, drives);
        EXPECT_EQ(end.Files, drives == 1 ? 2 : 3);
        baseline = end;
    }

    TestTree a, b;
    Served s;
    State baseline;
    int exitsBefore = 0;
};

TEST_F(Hardening, EveryOtherFormOfHostIsRefusedOnEveryRoute) {
    const std::string p = s.portText;
    const std::string other = std::to_string(s.port == 65535 ? 1 : s.port + 1);
    // Header lines standing for the Host of a request: other names, other ports, other spellings of the
    // address, lists, and two headers where one is right.
    const std::vector<std::pair<std::string, std::string>> hosts = {
        {"localhost", "Host: localhost\r\n"},
        {"localhost with the port", "Host: localhost:" + p + "\r\n"},
        {"localhost in capitals", "Host: LOCALHOST:" + p + "\r\n"},
        {"no port", "Host: 127.0.0.1\r\n"},
        {"empty port", "Host: 127.0.0.1:\r\n"},
        {"another port", "Host: 127.0.0.1:" + other + "\r\n"},
        {"port with a leading zero", "Host: 127.0.0.1:0" + p + "\r\n"},
        {"port with a sign", "Host: 127.0.0.1:+" + p + "\r\n"},
        {"port followed by more digits", "Host: 127.0.0.1:" + p + "0\r\n"},
        {"port twice", "Host: 127.0.0.1:" + p + ":" + p + "\r\n"},
        {"trailing dot", "Host: 127.0.0.1.:" + p + "\r\n"},
        {"trailing dot after the port", "Host: " + s.address + ".\r\n"},
        {"0.0.0.0", "Host: 0.0.0.0:" + p + "\r\n"},
        {"[::1]", "Host: [::1]:" + p + "\r\n"},
        {"IPv4-mapped IPv6", "Host: [::ffff:127.0.0.1]:" + p + "\r\n"},
        {"short form 127.1", "Host: 127.1:" + p + "\r\n"},
        {"decimal form", "Host: 2130706433:" + p + "\r\n"},
        {"other loopback address", "Host: 127.0.0.2:" + p + "\r\n"},
        {"rebinding name", "Host: 127.0.0.1.nip.example:" + p + "\r\n"},
        {"address as a suffix", "Host: evil.example." + s.address + "\r\n"},
        {"user information", "Host: user@" + s.address + "\r\n"},
        {"path after the address", "Host: " + s.address + "/\r\n"},
        {"list of two", "Host: " + s.address + ", " + s.address + "\r\n"},
        {"list with another", "Host: evil.example, " + s.address + "\r\n"},
        {"empty", "Host: \r\n"},
        {"missing", ""},
        {"duplicated, both right", host() + host()},
        {"duplicated, wrong first", "Host: evil.example\r\n" + host()},
        {"duplicated, right first", host() + "Host: evil.example\r\n"},
        {"duplicated, second empty", host() + "Host:\r\n"},
    };
    std::vector<Row> rows;
    for (const auto& [label, lines] : hosts) {
        rows.push_back({label + ": page", message("GET " + prefix + " HTTP/1.1", lines + "Connection: close\r\n"),
                        forbiddenByHost});
        rows.push_back({label + ": state", message("GET " + prefix + "state HTTP/1.1", lines + "Connection: close\r\n"),
                        forbiddenByHost});
        rows.push_back({label + ": start",
                        message("POST " + prefix + "start HTTP/1.1",
                                lines + s.origin() + length(validBody()) + "Connection: close\r\n", validBody()),
                        forbiddenByHost});
        rows.push_back({label + ": exit",
                        message("POST " + prefix + "exit HTTP/1.1",
                                lines + s.origin() + "Content-Length: 0\r\nConnection: close\r\n"),
                        forbiddenByHost});
        // The Host test comes first: a wrong remainder is refused as a wrong Host, not as an unknown route.
        rows.push_back({label + ": unknown route",
                        message("GET " + prefix + "nowhere HTTP/1.1", lines + "Connection: close\r\n"),
                        forbiddenByHost});
    }
    // HTTP/1.0 allows a request without Host; it is no exception to the test.
    rows.push_back({"HTTP/1.0 page without Host", message("GET " + prefix + " HTTP/1.0", ""), forbiddenByHost, true});
    rows.push_back({"HTTP/1.0 start without Host",
                    message("POST " + prefix + "start HTTP/1.0", s.origin() + length(validBody()), validBody()),
                    forbiddenByHost, true});
    rows.push_back({"HTTP/1.0 exit without Host",
                    message("POST " + prefix + "exit HTTP/1.0", s.origin() + "Content-Length: 0\r\n"),
                    forbiddenByHost, true});
    // An absolute-form target brings its own authority, which then stands for Host and is tested the same.
    const std::vector<std::pair<std::string, std::string>> authorities = {
        {"localhost", "http://localhost:" + p},
        {"suffix", "http://" + s.address + ".evil.example"},
        {"user information", "http://user@" + s.address},
        {"another port", "http://127.0.0.1:" + other},
        {"no port", "http://127.0.0.1"},
        {"[::1]", "http://[::1]:" + p},
        {"empty", "http://"},
    };
    for (const auto& [label, authority] : authorities) {
        rows.push_back({"absolute form, " + label + ": state",
                        message("GET " + authority + prefix + "state HTTP/1.1", host() + "Connection: close\r\n"),
                        forbiddenByHost});
        rows.push_back({"absolute form, " + label + ": start",
                        message("POST " + authority + prefix + "start HTTP/1.1",
                                host() + s.origin() + length(validBody()) + "Connection: close\r\n", validBody()),
                        forbiddenByHost});
        rows.push_back({"absolute form, " + label + ": exit",
                        message("POST " + authority + prefix + "exit HTTP/1.1",
                                host() + s.origin() + "Content-Length: 0\r\nConnection: close\r\n"),
                        forbiddenByHost});
    }
    // Targets that are neither a path nor an http address are not served at all.
    for (const std::string& target : {"ftp://" + s.address + prefix + "state", "http:" + s.address + prefix + "state",
                                      s.address + prefix + "state", std::string("*")})
        rows.push_back({"target " + target, message("GET " + target + " HTTP/1.1", host() + "Connection: close\r\n"),
                        badTarget, true});
    checkAll(rows);
}

TEST_F(Hardening, HostFormsThatAreTheAddressOnceParsedAreServed) {
    // Optional whitespace around a header value and the case of its name are not part of it.
    const std::vector<std::pair<std::string, std::string>> forms = {
        {"no space", "GET " + prefix + "state HTTP/1.1\r\nHost:" + s.address + "\r\n"},
        {"spaces and a tab around", "GET " + prefix + "state HTTP/1.1\r\nHost: \t " + s.address + " \t\r\n"},
        {"lower-case name", "GET " + prefix + "state HTTP/1.1\r\nhost: " + s.address + "\r\n"},
        {"upper-case name", "GET " + prefix + "state HTTP/1.1\r\nHOST: " + s.address + "\r\n"},
        {"HTTP/1.0 with Host", "GET " + prefix + "state HTTP/1.0\r\nHost: " + s.address + "\r\n"},
        {"absolute form, any Host", "GET http://" + s.address + prefix + "state HTTP/1.1\r\nHost: evil.example\r\n"},
        {"absolute form, no Host", "GET http://" + s.address + prefix + "state HTTP/1.1\r\n"},
        {"absolute form, scheme in capitals", "GET HTTP://" + s.address + prefix + "state HTTP/1.1\r\nHost: x\r\n"},
    };
    for (const auto& [label, raw] : forms) {
        SCOPED_TRACE(label);
        const Answer got = s.send(raw + "Connection: close\r\n\r\n");
        EXPECT_EQ(got.Status, 200);
        EXPECT_EQ(got.Body, encodeState(baseline));
        EXPECT_TRUE(hasSecurityHeaders(got));
        EXPECT_TRUE(opensNothing(got));
    }
}

TEST_F(Hardening, EveryOtherFormOfOriginIsRefusedOnEveryCommand) {
    const std::string p = s.portText;
    const std::string other = std::to_string(s.port == 65535 ? 1 : s.port + 1);
    const std::string right = "http://" + s.address;
    const std::vector<std::pair<std::string, std::string>> origins = {
        {"null", "Origin: null\r\n"},
        {"https", "Origin: https://" + s.address + "\r\n"},
        {"another port", "Origin: http://127.0.0.1:" + other + "\r\n"},
        {"port with more digits", "Origin: " + right + "0\r\n"},
        {"port with a leading zero", "Origin: http://127.0.0.1:0" + p + "\r\n"},
        {"default port", "Origin: http://127.0.0.1:80\r\n"},
        {"localhost", "Origin: http://localhost:" + p + "\r\n"},
        {"[::1]", "Origin: http://[::1]:" + p + "\r\n"},
        {"0.0.0.0", "Origin: http://0.0.0.0:" + p + "\r\n"},
        {"suffix trick", "Origin: " + right + ".evil.example\r\n"},
        {"user information trick", "Origin: " + right + "@evil.example\r\n"},
        {"user information before", "Origin: http://evil.example@" + s.address + "\r\n"},
        {"path after", "Origin: " + right + "/" + token + "/\r\n"},
        {"scheme in capitals", "Origin: HTTP://" + s.address + "\r\n"},
        {"no scheme", "Origin: " + s.address + "\r\n"},
        {"list of two", "Origin: " + right + " " + right + "\r\n"},
        {"comma list", "Origin: " + right + ", " + right + "\r\n"},
        {"file", "Origin: file://\r\n"},
        {"empty", "Origin:\r\n"},
        {"missing", ""},
        {"duplicated, wrong first", "Origin: http://evil.example\r\n" + s.origin()},
        {"duplicated, empty first", "Origin:\r\n" + s.origin()},
        {"Referer instead", "Referer: " + right + prefix + "\r\n"},
        {"Sec-Fetch-Site instead", "Sec-Fetch-Site: same-origin\r\n"},
    };
    std::vector<Row> rows;
    for (const auto& [label, lines] : origins) {
        const auto post = [&](std::string_view remainder, std::string_view body) {
            return message("POST " + prefix + std::string(remainder) + " HTTP/1.1",
                           host() + lines + length(body) + "Connection: close\r\n", body);
        };
        rows.push_back({label + ": start", post("start", validBody()), forbidden});
        rows.push_back({label + ": exit", post("exit", ""), forbidden});
        rows.push_back({label + ": cancel", post("cancel", ""), forbidden});
        rows.push_back({label + ": unknown command", post("nowhere", ""), forbidden});
    }
    checkAll(rows);

    // The page and its reads take no Origin into account, and nothing in their answers lets another origin in.
    for (const auto& [label, lines] : origins) {
        SCOPED_TRACE(label);
        const Answer got = s.send(s.request("GET", prefix + "state", lines));
        EXPECT_EQ(got.Body, encodeState(baseline));
        EXPECT_TRUE(opensNothing(got));
    }
}

TEST_F(Hardening, OriginWithOptionalWhitespaceOrAnotherNameCaseIsTheOrigin) {
    for (const std::string& lines : {"Origin:http://" + s.address + "\r\n", "Origin:  http://" + s.address + " \r\n",
                                     "origin: http://" + s.address + "\r\n", "ORIGIN: http://" + s.address + "\r\n"}) {
        checkAccepted(lines, startWithOrigin(lines, validBody()), accepted, 1);
    }
}

TEST_F(Hardening, MethodsOtherThanGetAndPostAreRefusedWithTheRightOrigin) {
    std::vector<Row> rows;
    const auto with = [&](std::string method, std::string remainder, std::string extra = {}) {
        return message(method + " " + prefix + remainder + " HTTP/1.1",
                       host() + s.origin() + extra + length(validBody()) + "Connection: close\r\n", validBody());
    };
    for (const std::string method : {"HEAD", "OPTIONS", "PUT", "PATCH", "DELETE", "TRACE", "PROPFIND", "BREW",
                                     "post", "Post", "get", "POSTX"}) {
        for (const std::string remainder : {"", "state", "start", "exit", "cancel"})
            rows.push_back({method + " " + remainder, with(method, remainder), forbidden});
    }
    // A preflight gets no permission either.
    rows.push_back({"preflight of start",
                    message("OPTIONS " + prefix + "start HTTP/1.1",
                            host() + "Origin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n"
                                     "Access-Control-Request-Headers: content-type\r\nConnection: close\r\n"),
                    forbidden});
    // A method override header is only a header.
    rows.push_back({"GET of exit with an override",
                    message("GET " + prefix + "exit HTTP/1.1",
                            host() + s.origin() + "X-HTTP-Method-Override: POST\r\nConnection: close\r\n"),
                    notFound});
    rows.push_back({"GET of start with a body", with("GET", "start"), notFound});
    // Neither a path nor an address: the router does not serve it.
    rows.push_back({"CONNECT", message("CONNECT " + s.address + " HTTP/1.1", host() + "Connection: close\r\n"),
                    badTarget, true});
    rows.push_back({"OPTIONS *", message("OPTIONS * HTTP/1.1", host() + "Connection: close\r\n"), badTarget, true});
    // Not a method token at all: the parser refuses the request.
    rows.push_back({"method with a control character", with("PO\x01ST", "start"), badMessage, true});
    rows.push_back({"method with a slash", with("PO/ST", "start"), badMessage, true});
    rows.push_back({"no method", message(" " + prefix + "start HTTP/1.1", host()), badMessage, true});
    checkAll(rows);
}

TEST_F(Hardening, PathFormsReachACommandOnlyInTheirCleanDecodedForm) {
    const std::string bare = "/" + token;
    std::string otherToken = token;
    otherToken.back() = otherToken.back() == '0' ? '1' : '0';
    std::string upperToken = token;
    for (char& c : upperToken)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto post = [&](const std::string& target, const std::string& body = {}) {
        return message("POST " + target + " HTTP/1.1", host() + s.origin() + length(body) + "Connection: close\r\n",
                       body);
    };
    struct Redirect {
        std::string Target;
        std::string Location;
    };
    // Unclean paths are sent to their clean form and never carried out: the browser would have to post again.
    const Redirect redirects[] = {
        {prefix + "/start", prefix + "start"},
        {bare + "//start", prefix + "start"},
        {prefix + "./start", prefix + "start"},
        {prefix + "x/../start", prefix + "start"},
        {prefix + "%2e/exit", prefix + "exit"},
        {prefix + "%2E%2E" + prefix + "exit", prefix + "exit"},
        {"/x/.." + prefix + "exit", prefix + "exit"},
        {prefix + "exit/.", prefix + "exit"},
        {prefix + "exit/..", prefix},
        {prefix + "%2fexit", prefix + "exit"},
        {bare, prefix},
        {"//" + token + "/start", prefix + "start"},
        {"/%2F" + token + "/exit", prefix + "exit"},
        {"//evil.example/..", "/"},
        {"/%2F%2Fevil.example", "/evil.example"},
        {prefix + std::string(3000, '/') + "exit", prefix + "exit"},
        {[&] {
             std::string t = prefix;
             for (int i = 0; i < 3000; ++i)
                 t += "../";
             return t + token + "/start";
         }(),
         prefix + "start"},
    };
    for (const Redirect& r : redirects) {
        SCOPED_TRACE(r.Target.substr(0, 120));
        const Answer got = s.send(post(r.Target, validBody()));
        EXPECT_EQ(got.Status, 301);
        ASSERT_NE(got.header("Location"), nullptr);
        EXPECT_EQ(*got.header("Location"), r.Location);
        EXPECT_TRUE(hasNoSecurityHeaders(got));
        EXPECT_TRUE(opensNothing(got));
        EXPECT_TRUE(sameState(snapshot(), baseline));
        EXPECT_EQ(exitCalls, exitsBefore);
    }

    const std::vector<Row> rows = {
        {"remainder with a final slash", post(prefix + "exit/"), notFound},
        {"remainder in capitals", post(prefix + "EXIT"), notFound},
        {"encoded NUL after the remainder", post(prefix + "exit%00"), notFound},
        {"encoded space after the remainder", post(prefix + "exit%20"), notFound},
        {"encoded question mark", post(prefix + "exit%3F"), notFound},
        {"semicolon parameter", post(prefix + "exit;x=1"), notFound},
        {"backslash for the slash", post(bare + "\\exit"), notFoundByRouter},
        {"encoded backslash", post(bare + "%5Cexit"), notFoundByRouter},
        {"wrong last digit of the token", post("/" + otherToken + "/exit"), notFoundByRouter},
        {"token in capitals", post("/" + upperToken + "/exit"), notFoundByRouter},
        {"token cut short", post("/" + token.substr(0, 47) + "/exit"), notFoundByRouter},
        {"token and one more character", post("/" + token + "0/exit"), notFoundByRouter},
        {"token in a deeper path", post("/x" + prefix + "exit"), notFoundByRouter},
        {"no token", post("/exit"), notFoundByRouter},
        {"percent at the end", post(prefix + "exit%"), badTarget, true},
        {"one digit after a percent", post(prefix + "exit%2"), badTarget, true},
        {"non-hex after a percent", post(prefix + "%g0exit"), badTarget, true},
        {"overlong remainder", post(prefix + std::string(8000, 'a')), notFound},
        {"overlong remainder near the header limit", post(prefix + std::string(60000, 'a')), notFound},
        {"overlong path outside the prefix", post("/" + std::string(60000, 'a')), notFoundByRouter},
        {"path over the header limit", post(prefix + std::string(70000, 'a')), headerTooLarge, true},
    };
    checkAll(rows);

    // Decoding comes before every comparison, so an encoded route or token is the route or token.
    const Answer state = s.send(s.request("GET", prefix + "%73%74%61%74%65"));
    EXPECT_EQ(state.Body, encodeState(baseline));
    const Answer exit = s.send(post(prefix + "%65xit"));
    EXPECT_EQ(exit.Body, "OK");
    EXPECT_EQ(exitCalls, exitsBefore + 1);
    const Answer query = s.send(post(prefix + "exit?next=../../x"));
    EXPECT_EQ(query.Body, "OK");
    EXPECT_EQ(exitCalls, exitsBefore + 2);
    exitsBefore = exitCalls;
}

TEST_F(Hardening, HeaderBlocksBeyondTheLimitAndBrokenFramingAreRefusedBeforeTheHandler) {
    std::string manyHeaders;
    for (int i = 0; manyHeaders.size() < 70000; ++i)
        manyHeaders += "X-" + std::to_string(i) + ": " + std::string(20, 'v') + "\r\n";
    const auto fields = [](std::size_t n) {
        std::string lines;
        for (std::size_t i = 0; i < n; ++i)
            lines += "a: b\r\n";
        return lines;
    };
    const std::string bigValue = "X-Big: " + std::string(70000, 'v') + "\r\n";
    const std::string bigName = std::string(70000, 'X') + ": v\r\n";
    const std::string body = validBody();
    const auto startWith = [&](const std::string& framing, const std::string& sent) {
        return message("POST " + prefix + "start HTTP/1.1", host() + s.origin() + framing + "Connection: close\r\n",
                       sent);
    };
    const std::vector<Row> rows = {
        {"many small headers", start(body, manyHeaders), headerTooLarge, true},
        {"one large value", start(body, bigValue), headerTooLarge, true},
        {"one large name", start(body, bigName), headerTooLarge, true},
        {"large headers before Host", message("POST " + prefix + "start HTTP/1.1",
                                               manyHeaders + host() + s.origin() + length(body), body),
         headerTooLarge, true},
        // start() sends four fields of its own.
        {"101 fields", start(body, fields(97)), headerTooLarge, true},
        {"6,000 tiny fields, far within the size limit", start(body, fields(6000)), headerTooLarge, true},
        {"101 fields, Host and Origin last", message("POST " + prefix + "start HTTP/1.1",
                                                      fields(98) + length(body) + host() + s.origin(), body),
         headerTooLarge, true},
        {"a line without a colon", start(body, "Not a header\r\n"), badMessage, true},
        {"a space before the colon", start(body, "Origin : http://evil.example\r\n"), badMessage, true},
        {"a NUL in a value", start(body, std::string("X: a\0b\r\n", 8)), badMessage, true},
        {"a line feed alone ends the line", start(body, "X: a\nY: b\r\n"), badMessage, true},
        {"Content-Length out of range", startWith("Content-Length: 18446744073709551616\r\n", body), badMessage, true},
        {"negative Content-Length", startWith("Content-Length: -1\r\n", body), badMessage, true},
        {"hexadecimal Content-Length", startWith("Content-Length: 0x10\r\n", body), badMessage, true},
        {"two different Content-Length", startWith(length(body) + "Content-Length: 1\r\n", body), badMessage, true},
        {"Transfer-Encoding without chunked", startWith("Transfer-Encoding: gzip\r\n", body), badMessage, true},
        {"chunked not last", startWith("Transfer-Encoding: chunked, gzip\r\n", chunk(body) + "0\r\n\r\n"), badMessage,
         true},
        {"chunk size not hexadecimal", startWith("Transfer-Encoding: chunked\r\n", "zz\r\n" + body + "\r\n0\r\n\r\n"),
         badMessage, true},
        {"chunk size out of range",
         startWith("Transfer-Encoding: chunked\r\n", "10000000000000000\r\n" + body + "\r\n0\r\n\r\n"), badMessage,
         true},
        {"chunk longer than its size",
         startWith("Transfer-Encoding: chunked\r\n", "2\r\n" + body + "\r\n0\r\n\r\n"), badMessage, true},
        {"Content-Length and chunked", startWith(length(body) + "Transfer-Encoding: chunked\r\n", chunk(body) + "0\r\n\r\n"),
         badMessage, true},
        {"chunked and Content-Length", startWith("Transfer-Encoding: chunked\r\n" + length(body), chunk(body) + "0\r\n\r\n"),
         badMessage, true},
        {"chunked twice", startWith("Transfer-Encoding: chunked, chunked\r\n", chunk(body) + "0\r\n\r\n"), badMessage,
         true},
        // Chunks that could be read, but not what they carry.
        {"gzip before chunked", startWith("Transfer-Encoding: gzip, chunked\r\n", chunk(body) + "0\r\n\r\n"),
         codingNotImplemented, true},
        {"identity before chunked",
         startWith("Transfer-Encoding: identity, chunked\r\n", chunk(body) + "0\r\n\r\n"), codingNotImplemented, true},
        {"gzip and chunked in two headers",
         startWith("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunk(body) + "0\r\n\r\n"),
         codingNotImplemented, true},
        {"chunked with a parameter", startWith("Transfer-Encoding: chunked;x=1\r\n", chunk(body) + "0\r\n\r\n"),
         codingNotImplemented, true},
        {"an unknown HTTP version", message("GET " + prefix + "state HTTP/2.0", host()), badMessage, true},
        {"an HTTP/0.9 request line", "GET " + prefix + "state\r\n\r\n", badMessage, true},
    };
    checkAll(rows);

    // A block just within the limit is served, and so are 100 fields, the most there may be.
    const Answer near = s.send(s.request("GET", prefix + "state", "X-Big: " + std::string(60000, 'v') + "\r\n"));
    EXPECT_EQ(near.Body, encodeState(baseline));
    checkAccepted("100 fields", start(body, fields(96)), accepted, 1);
    // Chunked alone, however the list spells it, is read.
    checkAccepted("chunked in capitals, an empty element before it",
                  startWith("Transfer-Encoding: , CHUNKED\r\n", chunk(body) + "0\r\n\r\n"), accepted, 1);
}

TEST_F(Hardening, StartBodiesThatAreNoListOfDrivesChangeNothing) {
    const std::string A = jsonString(a.rootText());
    std::string escapedA = "\"";  // the first drive with a NUL appended: not the drive, however C reads it
    escapedA += a.rootText() + "\\u0000\"";
    std::string nested;
    for (int i = 0; i < 2000; ++i)
        nested += "[";
    std::string objects;
    for (int i = 0; i < 1000; ++i)
        objects += "{\"a\":";
    const std::vector<std::pair<std::string, std::string>> invalid = {
        // Nesting, at the top and inside the list.
        {"deep arrays alone", nested},
        {"deep arrays, closed", nested + std::string(2000, ']')},
        {"deep arrays inside the list", "[" + A + "," + nested + std::string(2000, ']') + "]"},
        {"deep objects", objects},
        {"mixed nesting", [] {
             std::string t;
             for (int i = 0; i < 700; ++i)
                 t += "[{\"k\":";
             return t;
         }()},
        // Strings too long for the limit, however they are written.
        {"a string past the limit", "[\"" + std::string(5000, 'a') + "\"]"},
        {"escapes past the limit", [] {
             std::string t = "[\"";
             for (int i = 0; i < 1000; ++i)
                 t += "\\u0041";
             return t + "\"]";
         }()},
        {"a drive after a long string", "[\"" + std::string(4090, 'a') + "\"," + A + "]"},
        // Text that is not UTF-8, or escapes that name no character.
        {"byte 0xFF", "[\"\xff\"]"},
        {"overlong slash", "[\"\xc0\xaf\"]"},
        {"encoded surrogate", "[\"\xed\xa0\x80\"]"},
        {"beyond U+10FFFF", "[\"\xf4\x90\x80\x80\"]"},
        {"cut multibyte sequence", "[\"\xe2\x82\"]"},
        {"lone continuation byte", "[\"\x80\"]"},
        {"lone high surrogate escape", "[\"\\ud800\"]"},
        {"lone low surrogate escape", "[\"\\udc00\"]"},
        {"surrogates in the wrong order", "[\"\\udc00\\ud800\"]"},
        {"bad escape", "[\"\\x41\"]"},
        {"raw control character", "[\"a\x01\"]"},
        {"raw line feed", "[\"a\nb\"]"},
        {"invalid UTF-8 before the list", "\xff[" + A + "]"},
        // Numbers, wherever they stand.
        {"a number alone", "1"},
        {"negative zero", "-0"},
        {"a huge exponent", "[1e999]"},
        {"a huge integer", "[123456789012345678901234567890]"},
        {"a fraction", "[0.5]"},
        {"a negative number", "[-1]"},
        {"a drive then a number", "[" + A + ",1]"},
        {"hexadecimal", "[0x10]"},
        {"leading zero", "[01]"},
        {"NaN", "[NaN]"},
        {"Infinity", "[Infinity]"},
        // Objects and other values.
        {"an object in the list", "[{}]"},
        {"a drive then an object", "[" + A + ",{}]"},
        {"a drive as a key", "{" + A + ":true}"},
        {"a drive inside an object", "[{\"root\":" + A + "}]"},
        {"true", "true"},
        {"false in the list", "[false]"},
        {"a misspelt null", "[nul]"},
        // Malformed lists.
        {"no comma", "[" + A + " " + A + "]"},
        {"leading comma", "[," + A + "]"},
        {"single quotes", "['" + a.rootText() + "']"},
        {"a comment", "[/* */" + A + "]"},
        {"garbage first", "x[" + A + "]"},
        {"unterminated string", "[\"" + a.rootText()},
    };
    const std::vector<std::pair<std::string, std::string>> notDrives = {
        {"a drive with an escaped NUL after it", "[" + escapedA + "]"},
        {"a long string within the limit", "[\"" + std::string(4000, 'a') + "\"]"},
        {"escaped accents within the limit", [] {
             std::string t = "[\"";
             for (int i = 0; i < 600; ++i)
                 t += "\\u00e9";
             return t + "\"]";
         }()},
        {"a drive then null", "[" + A + ",null]"},
        {"null then a drive", "[null," + A + "]"},
        {"three roots for two drives", "[" + A + "," + jsonString(b.rootText()) + "," + A + "]"},
        {"the drive with a slash added", "[" + jsonString(a.rootText() + "/") + "]"},
        {"the drive with its dot segment", "[" + jsonString(a.rootText() + "/.") + "]"},
        {"a parent of the drive", "[" + jsonString(a.root().parent_path().string()) + "]"},
        {"the whole disk", "[\"/\"]"},
    };
    std::vector<Row> rows;
    for (const auto& [label, body] : invalid)
        rows.push_back({label, start(body), invalidSelection, body.size() > bodyLimit});
    for (const auto& [label, body] : notDrives)
        rows.push_back({label, start(body), invalidDrive});
    checkAll(rows);
}

TEST_F(Hardening, TheFirstCompleteListWithinTheLimitIsTheSelectionWhateverFollowsAndHoweverItIsFramed) {
    const std::string A = jsonString(a.rootText());
    const std::string B = jsonString(b.rootText());
    std::string everyCharEscaped = "[\"";
    for (unsigned char c : a.rootText())
        everyCharEscaped += "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    everyCharEscaped += "\"]";
    const std::vector<std::tuple<std::string, std::string, std::int64_t>> bodies = {
        {"a second list after the first", "[" + A + "] [" + B + "]", 1},
        {"closing brackets after the list", "[" + A + "]]]]", 1},
        {"invalid UTF-8 after the list", "[" + A + "]\xff\xfe", 1},
        {"a NUL after the list", std::string("[") + A + "]" + std::string(1, '\0'), 1},
        {"an unfinished list after the list", "[" + A + "][", 1},
        {"every character escaped", everyCharEscaped, 1},
        {"whitespace of every kind", "\t\r\n [ \n" + A + "\t,\r" + B + " ]\n", 2},
    };
    for (const auto& [label, body, drives] : bodies)
        checkAccepted(label, start(body), accepted, drives);

    // The limit counts bytes of body, however they are framed: a list ending on the 4,096th byte is read,
    // one ending on the 4,097th is not, and the connection is closed after that refusal.
    const auto padded = [&](std::size_t size) {
        std::string body = "[" + A + "]";
        body.insert(1, size - body.size(), ' ');
        return body;
    };
    const std::string fits = padded(bodyLimit), over = padded(bodyLimit + 1);
    const auto chunked = [&](const std::string& chunks) {
        return message("POST " + prefix + "start HTTP/1.1",
                       host() + s.origin() + "Transfer-Encoding: chunked\r\nConnection: close\r\n", chunks);
    };
    std::string byteChunks;
    for (char c : fits)
        byteChunks += chunk(std::string(1, c));
    checkAccepted("4096 bytes, by length", start(fits), accepted, 1);
    checkAccepted("4096 bytes, one chunk", chunked(chunk(fits) + "0\r\n\r\n"), accepted, 1);
    checkAccepted("4096 bytes, one chunk per byte", chunked(byteChunks + "0\r\n\r\n"), accepted, 1);
    checkAccepted("chunk extensions and a trailer",
                  chunked(hexSize(fits.size()) + ";name=value\r\n" + fits + "\r\n0\r\nX-Trailer: t\r\n\r\n"),
                  accepted, 1);
    checkAccepted("a long list by length, a valid list first", start(fits + std::string(20000, ' ')), accepted, 1);

    std::string overChunks;
    for (std::size_t at = 0; at < over.size(); at += 1000)
        overChunks += chunk(over.substr(at, 1000));
    std::string empty = "0\r\n\r\n";
    const std::vector<Row> rows = {
        {"4097 bytes, by length", start(over), invalidSelection, true},
        {"4097 bytes, one chunk", chunked(chunk(over) + "0\r\n\r\n"), invalidSelection, true},
        {"4097 bytes, several chunks", chunked(overChunks + "0\r\n\r\n"), invalidSelection, true},
        {"a declared length far beyond what is sent",
         message("POST " + prefix + "start HTTP/1.1",
                 host() + s.origin() + "Content-Length: 1000000000\r\nConnection: close\r\n", over),
         invalidSelection, true},
        {"no chunk at all", chunked(empty), invalidSelection},
        {"an unfinished list, chunked", chunked(chunk("[" + A) + "0\r\n\r\n"), invalidSelection},
        {"a list cut by its length",
         message("POST " + prefix + "start HTTP/1.1",
                 host() + s.origin() + "Content-Length: " + std::to_string(A.size() + 1) + "\r\nConnection: close\r\n",
                 "[" + A + "]"),
         invalidSelection},
    };
    checkAll(rows);
}

// The parser needs a chunk-size line with its extensions, and the trailer block, whole before it can go on:
// a client that sends one without end must be refused once it passes a small cap, not buffered.
TEST_F(Hardening, ChunkLinesAndTrailersPastTheirCapAreRefusedAndClosedWithoutTheMemoryGrowing) {
    const std::string body = validBody();
    const std::size_t mb = 1 << 20;
    std::string trailers;
    while (trailers.size() < mb)
        trailers += "X: y\r\n";
    // Kept alive as far as the client is concerned: the close is the server's decision.
    const auto chunked = [&](const std::string& chunks) {
        return message("POST " + prefix + "start HTTP/1.1", host() + s.origin() + "Transfer-Encoding: chunked\r\n",
                       chunks);
    };
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"a 1 MB chunk extension",
         chunked(hexSize(body.size()) + ";x=" + std::string(mb, 'a') + "\r\n" + body + "\r\n0\r\n\r\n")},
        {"1 MB of chunk extensions, each short",
         chunked([&] {
             std::string line = hexSize(body.size());
             while (line.size() < mb)
                 line += ";e=v";
             return line + "\r\n" + body + "\r\n0\r\n\r\n";
         }())},
        {"1 MB of leading zeros in a chunk size", chunked(std::string(mb, '0') + hexSize(body.size()) + "\r\n" + body +
                                                          "\r\n0\r\n\r\n")},
        {"1 MB of trailers", chunked(chunk(body) + "0\r\n" + trailers + "\r\n")},
        {"a 1 MB trailer value", chunked(chunk(body) + "0\r\nX: " + std::string(mb, 'v') + "\r\n\r\n")},
        {"a 16 KiB chunk extension, within the header limit but past the cap",
         chunked(hexSize(body.size()) + ";x=" + std::string(16 * 1024, 'a') + "\r\n" + body + "\r\n0\r\n\r\n")},
        {"16 KiB of trailers", chunked(chunk(body) + "0\r\n" + trailers.substr(0, 16 * 1024) + "\r\n")},
        {"an unterminated chunk-size line", chunked("1" + std::string(mb, '0'))},
        {"an unterminated chunk extension", chunked("1;" + std::string(mb, 'x'))},
    };
    for (const auto& [what, raw] : refused) {
        SCOPED_TRACE(what);
        resident::resetPeak();
        const std::size_t before = resident::peak();
        Connection c(s.port);
        c.setTimeout(std::chrono::seconds(5));
        c.send(raw);  // the server stops reading early: this may end in a reset, which leaves the answer
        const Answer got = c.receive();
        EXPECT_EQ(got.Status, 400);
        EXPECT_EQ(got.Body, "400 Bad Request");
        EXPECT_TRUE(c.closedByPeer());
        if (resident::tells) {
            // The read buffer is bounded by the header limit; everything else a connection holds is smaller.
            EXPECT_LT(resident::peak() - before, 512u * 1024) << "peak grew from " << before;
        }
        EXPECT_TRUE(sameState(snapshot(), baseline));
    }

    // Extensions and trailers of a usual size are read past, and the start is served.
    checkAccepted("a 1 KiB chunk extension",
                  chunked(hexSize(body.size()) + ";x=" + std::string(1024, 'a') + "\r\n" + body + "\r\n0\r\n\r\n"),
                  accepted, 1);
    checkAccepted("1 KiB of trailers", chunked(chunk(body) + "0\r\n" + trailers.substr(0, 1020) + "\r\n"), accepted,
                  1);
}

TEST_F(Hardening, ARefusedCommandNeverReachesARunningScan) {
    // A scan long enough to be running while the refused cancels and starts arrive; it must end uncancelled,
    // with the counts of its own root.
    TestTree big;
    for (int d = 0; d < 60; ++d)
        for (int i = 0; i < 250; ++i)
            big.file("d" + std::to_string(d) + "/" + std::to_string(i) + ".txt");
    Served t({big.rootText(), a.rootText()});
    const std::string body = "[" + jsonString(big.rootText()) + "]";
    ASSERT_EQ(t.post("start", body).Body, "OK");
    const std::string host = "Host: " + t.address + "\r\n";
    const std::string again = "[" + jsonString(a.rootText()) + "]";
    const std::pair<std::string, int> refused[] = {
        {"POST " + prefix + "cancel HTTP/1.1\r\n" + host + "Origin: null\r\nContent-Length: 0\r\n\r\n", 403},
        {"POST " + prefix + "cancel HTTP/1.1\r\nHost: localhost:" + t.portText + "\r\n" + t.origin() +
             "Content-Length: 0\r\n\r\n",
         403},
        {"POST " + prefix + "cancel HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 403},
        {"PUT " + prefix + "cancel HTTP/1.1\r\n" + host + t.origin() + "Content-Length: 0\r\n\r\n", 403},
        {"POST " + prefix + "./cancel HTTP/1.1\r\n" + host + t.origin() + "Content-Length: 0\r\n\r\n", 301},
        {"POST /" + token.substr(1) + "0/cancel HTTP/1.1\r\n" + host + t.origin() + "Content-Length: 0\r\n\r\n", 404},
        {"POST " + prefix + "start HTTP/1.1\r\n" + host + "Origin: null\r\nContent-Length: " +
             std::to_string(again.size()) + "\r\n\r\n" + again,
         403},
        {"POST " + prefix + "start HTTP/1.1\r\n" + host + t.origin() + "Content-Length: " +
             std::to_string(again.size()) + "\r\n\r\n" + again,
         409},
    };
    auto c = std::make_unique<Connection>(t.port);
    for (int round = 0; round < 20; ++round) {
        for (const auto& [raw, status] : refused) {
            c->send(raw);
            const Answer answer = c->receive();
            const int got = answer.Status;
            // A body left unread closes the connection after the answer; the next request takes a new one.
            if (answer.header("Connection") != nullptr && *answer.header("Connection") == "close")
                c = std::make_unique<Connection>(t.port);
            if (status == 409) {  // or accepted, once the long scan has ended: then the short one replaces it
                EXPECT_TRUE(got == 409 || got == 200) << got;
            } else {
                EXPECT_EQ(got, status) << raw;
            }
        }
    }
    const State end = waitForEnd();
    EXPECT_FALSE(end.Cancelled);
    EXPECT_TRUE(end.Files == 60 * 250 || end.Files == 2) << encodeState(end);
    EXPECT_TRUE(consistent(end));
}

}  // namespace
