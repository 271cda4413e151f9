// The HTTP interface over real loopback sockets: router, access checks, routes, commands and deadlines.
#include "page.hpp"
#include "served.hpp"
#include "walk.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <sstream>
#include <thread>

namespace {

using namespace served;

// Checks a plain-text error reply as a whole: status, body, content type and the nosniff header.
// The line feed is added here, so callers pass the bare message: "Interdit" is compared with
// "Interdit" plus a line feed. Some bodies in these tests carry no line feed, such as the 400 for
// a malformed chunk, and those are compared by hand instead.
void expectError(const Answer& a, int status, const std::string& message) {
    EXPECT_EQ(a.Status, status);
    EXPECT_EQ(a.Body, message + "\n");
    // An ASSERT failure returns from this helper alone, so the calling test goes on. It is needed
    // before the dereference below, because header() gives a null pointer for a field the answer
    // lacks.
    ASSERT_NE(a.header("Content-Type"), nullptr);
    EXPECT_EQ(*a.header("Content-Type"), "text/plain; charset=utf-8");
    ASSERT_NE(a.header("X-Content-Type-Options"), nullptr);
    EXPECT_EQ(*a.header("X-Content-Type-Options"), "nosniff");
}

TEST(Http, HostMustMatchByteForByte) {
    TestTree t;
    Served s({t.rootText()});
    // The address is an IPv4 one followed by a colon and the port, so the first colon is the
    // separator and the rest is the port as text.
    const std::string port = s.address.substr(s.address.find(':') + 1);
    const std::string page = "/" + token + "/";
    // A neighbouring port that stays in range: 50000 gives 50001, while 65535 has no successor and
    // gives 1.
    const std::string otherPort = std::to_string(s.port == 65535 ? 1 : s.port + 1);
    // Names and spellings that lead to the same listener, or nearly so, and must still be refused,
    // because the test compares text and resolves nothing. The zero before the port is the same
    // number but other bytes. In the entry with a leading blank it is the trailing x that makes
    // the value wrong, since HTTP drops blanks before a field value.
    const std::string hosts[] = {
        "localhost:" + port, "127.0.0.1", "127.0.0.1:" + otherPort, "127.0.0.1.:" + port, "0.0.0.0:" + port,
        "[::1]:" + port, "127.0.0.1:0" + port, " 127.0.0.1:" + port + "x", "",
    };
    for (const std::string& host : hosts) {
        const Answer a = testing_http::exchange(s.port, "GET " + page + " HTTP/1.1\r\nHost: " + host +
                                                            "\r\nConnection: close\r\n\r\n");
        expectError(a, 403, "Interdit");
        EXPECT_TRUE(hasNoSecurityHeaders(a)) << host;
    }
    // Requests where the Host is absent, doubled or overruled. Two Host fields are refused
    // although both are right. With an absolute target the authority in the request line counts,
    // so localhost there is refused in spite of a correct Host field. The last one is an exit
    // command with a valid Origin, so that the Host test alone stands between it and its effect.
    const std::string refused[] = {
        "GET " + page + " HTTP/1.1\r\nConnection: close\r\n\r\n",                        // no Host at all
        "GET " + page + " HTTP/1.0\r\n\r\n",                                             // HTTP/1.0 without one
        "GET " + page + " HTTP/1.1\r\nHost: " + s.address + "\r\nHost: " + s.address + "\r\nConnection: close\r\n\r\n",
        "GET http://localhost:" + port + page + " HTTP/1.1\r\nHost: " + s.address + "\r\nConnection: close\r\n\r\n",
        "POST " + page + "exit HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + s.origin() +
            "Content-Length: 0\r\nConnection: close\r\n\r\n",
    };
    for (const std::string& raw : refused) {
        const Answer a = testing_http::exchange(s.port, raw);
        expectError(a, 403, "Interdit");
        EXPECT_TRUE(hasNoSecurityHeaders(a)) << raw;
    }
    // The refused exit must have had no effect. The count is compared with zero and not with a
    // value read beforehand, so this line needs a counter that stands at zero when the test
    // begins.
    EXPECT_EQ(exitCalls, 0);

    // The reverse of the absolute target above: its authority is the right address, so the request
    // is served although the Host field names something else.
    const Answer ok = testing_http::exchange(s.port, "GET http://" + s.address + page +
                                                         " HTTP/1.1\r\nHost: elsewhere\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ok.Status, 200);
    EXPECT_EQ(s.get("").Status, 200);
}

TEST(Http, RoutesAnswerAsTheTableSays) {
    TestTree t;
    Served s({t.rootText()});
    const std::string prefix = "/" + token + "/";
    struct Case {
        std::string Method;
        std::string Remainder;
        bool WithOrigin;
        int Status;
        std::string Body;  // a message of an error reply, or the exact body
        std::string ContentType;
    };
    // The rows show the order of the checks. The method comes first: HEAD, PUT and the lower-case
    // get are refused with 403 whatever the route. A POST then needs its Origin, so one without it
    // gets 403 even where no route exists, and with it the same path gets 404. A query plays no
    // part in the choice of route, while letter case and a trailing slash do. The expected state
    // is encoded while the table is built, so nothing in the table may change it.
    const Case cases[] = {
        {"GET", "", false, 200, std::string(pageDocument), "text/html; charset=utf-8"},
        {"GET", "?lang=fr", false, 200, std::string(pageDocument), "text/html; charset=utf-8"},
        {"GET", "state", false, 200, encodeState(snapshot()), "application/json"},
        {"GET", "state?x=1", false, 200, encodeState(snapshot()), "application/json"},
        {"GET", "drives", false, 200, "[" + nlohmann::json(t.rootText()).dump() + "]\n", "application/json"},
        {"GET", "State", false, 404, "404 page not found\n", "text/plain; charset=utf-8"},
        {"GET", "state/", false, 404, "404 page not found\n", "text/plain; charset=utf-8"},
        {"GET", "start", true, 404, "404 page not found\n", "text/plain; charset=utf-8"},
        {"POST", "", false, 403, "Interdit\n", "text/plain; charset=utf-8"},
        {"POST", "", true, 404, "404 page not found\n", "text/plain; charset=utf-8"},
        {"POST", "state", true, 404, "404 page not found\n", "text/plain; charset=utf-8"},
        {"POST", "Cancel", true, 404, "404 page not found\n", "text/plain; charset=utf-8"},
        {"POST", "cancel", false, 403, "Interdit\n", "text/plain; charset=utf-8"},
        {"POST", "cancel", true, 200, "OK", "text/plain; charset=utf-8"},
        {"HEAD", "", false, 403, "", "text/plain; charset=utf-8"},
        {"PUT", "start", true, 403, "Interdit\n", "text/plain; charset=utf-8"},
        {"OPTIONS", "", true, 403, "Interdit\n", "text/plain; charset=utf-8"},
        {"DELETE", "state", true, 403, "Interdit\n", "text/plain; charset=utf-8"},
        {"get", "", false, 403, "Interdit\n", "text/plain; charset=utf-8"},
        {"post", "cancel", true, 403, "Interdit\n", "text/plain; charset=utf-8"},
    };
    for (const Case& c : cases) {
        const Answer a = testing_http::exchange(
            s.port, s.request(c.Method, prefix + c.Remainder, c.WithOrigin ? s.origin() : std::string()));
        SCOPED_TRACE(c.Method + " " + c.Remainder);
        EXPECT_EQ(a.Status, c.Status);
        // The whole body is compared, so the table shows which answers end in a line feed: the
        // error texts and the JSON do, the OK of a command does not. The HEAD row is empty because
        // such an answer has no body.
        EXPECT_EQ(a.Body, c.Body);
        ASSERT_NE(a.header("Content-Type"), nullptr);
        EXPECT_EQ(*a.header("Content-Type"), c.ContentType);
        // Refusals carry these headers too, as long as the request has passed the router and the
        // Host test. Answers given before that point are checked with hasNoSecurityHeaders in the
        // other tests.
        EXPECT_TRUE(hasSecurityHeaders(a));
    }
    // GET and PUT on start were among the rows, and neither may have set a scan going.
    EXPECT_FALSE(snapshot().Running);
}

TEST(Http, RouterRedirectsToCleanPathsAndRefusesOutsideThePrefix) {
    Served s({});
    const std::string p = "/" + token;
    struct Case {
        std::string Target;
        int Status;
        std::string Location;
    };
    // The path is decoded, then cleaned, and a changed path is answered with 301 while the query
    // is carried over as sent. Encoded dots therefore count as dots: /%2e%2e/ before the token
    // climbs to the root and vanishes. A final slash survives, so /a// becomes /a/, but a final
    // dot goes together with its slash, so /state/. becomes /state. A token one character too
    // long, or cut to its first 47, is simply another path and gets 404.
    const Case cases[] = {
        {p, 301, p + "/"},
        {p + "?a=1&b", 301, p + "/?a=1&b"},
        {p + "//state", 301, p + "/state"},
        {p + "/./state", 301, p + "/state"},
        {p + "/x/../drives?q=%20", 301, p + "/drives?q=%20"},
        {"/x/.." + p + "/", 301, p + "/"},
        {p + "/state/.", 301, p + "/state"},
        {p + "/a//", 301, p + "/a/"},
        {"//", 301, "/"},
        {"/%2e%2e/" + token + "/", 301, p + "/"},
        {"/", 404, ""},
        {"/favicon.ico", 404, ""},
        {"/" + token.substr(0, 47) + "/", 404, ""},
        {"/" + token + "x/", 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Target);
        const Answer a = testing_http::exchange(s.port, s.request("GET", c.Target));
        EXPECT_EQ(a.Status, c.Status);
        // The router answers before the page's own handler is reached, so neither its redirects
        // nor its 404 carry the security headers.
        EXPECT_TRUE(hasNoSecurityHeaders(a));
        if (c.Status == 301) {
            ASSERT_NE(a.header("Location"), nullptr);
            EXPECT_EQ(*a.header("Location"), c.Location);
            EXPECT_EQ(*a.header("Content-Type"), "text/html; charset=utf-8");
            // The link in the body is HTML, where an ampersand is written as an entity, so the
            // comparison stops before the first one. For a query of a=1&b it looks for the link up
            // to a=1. Without an ampersand find gives npos and substr takes the whole Location.
            EXPECT_NE(a.Body.find("<a href=\"" + c.Location.substr(0, c.Location.find('&')) ), std::string::npos);
        } else {
            expectError(a, 404, "404 page not found");
        }
    }
    // A percent-encoded token is the token: the path is compared once decoded.
    std::string encoded = "/";
    // Writes each character as a percent sign and two hex digits, high half first: the letter a,
    // 0x61, becomes %61. The shifts index the digit string directly, so the token must be plain
    // ASCII; a negative char would index outside it.
    for (char ch : token)
        encoded += "%" + std::string(1, "0123456789ABCDEF"[ch >> 4]) + "0123456789ABCDEF"[ch & 15];
    EXPECT_EQ(testing_http::exchange(s.port, s.request("GET", encoded + "/drives")).Body, "[]\n");
    // An escape that is not two hex digits cannot be decoded, so the request is refused as
    // malformed and not looked up as a path.
    EXPECT_EQ(testing_http::exchange(s.port, s.request("GET", p + "/%zz")).Status, 400);
}

// The router's redirect carries the HTML content type for GET and HEAD and its link body for GET alone; the
// link is the Location written as HTML, so that a kept query reads in the page as it was sent.
TEST(Http, ARedirectIsHtmlForGetAndHeadAndHasItsLinkForGetAlone) {
    Served s({});
    // The query holds text that already looks like an HTML entity. It must stand unchanged in the
    // header, and in the body its ampersand must be escaped once more.
    const std::string location = "/" + token + "/?a=1&lt;b";
    struct Case {
        std::string Method;
        bool Html, Link;
    };
    const Case cases[] = {{"GET", true, true}, {"HEAD", true, false}, {"POST", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Method);
        Connection conn(s.port);
        conn.send(s.request(c.Method, "/" + token + "?a=1&lt;b", c.Method == "POST" ? s.origin() : std::string()));
        // The reader has to be told that this answers a HEAD, since such an answer may announce a
        // length and yet send no body; otherwise it would wait for bytes that do not come.
        const Answer a = conn.receive(c.Method == "HEAD");
        EXPECT_EQ(a.Status, 301);
        ASSERT_NE(a.header("Location"), nullptr);
        EXPECT_EQ(*a.header("Location"), location);
        if (c.Html) {
            ASSERT_NE(a.header("Content-Type"), nullptr);
            EXPECT_EQ(*a.header("Content-Type"), "text/html; charset=utf-8");
        }
        if (c.Link) {
            // Only the ampersands change: &lt;b is written as &amp;lt;b, which a browser reads
            // back as &lt;b, the text that was sent. Written without the escape, the page would
            // show a less-than sign in its place.
            EXPECT_NE(a.Body.find("<a href=\"/" + token + "/?a=1&amp;lt;b\">"), std::string::npos) << a.Body;
        } else {
            EXPECT_EQ(a.Body, "");
        }
    }
}

TEST(Http, OriginIsTheFirstOneAndMustMatchExactly) {
    Served s({});
    const std::string target = "/" + token + "/cancel";
    const std::string right = "http://" + s.address;
    const std::string port = s.address.substr(s.address.find(':') + 1);
    // Near misses of the one accepted value: another scheme, a name for the address, no port, a
    // longer host that begins with the right text, a trailing slash, the scheme in capitals and an
    // empty value. A comparison by prefix or without regard to case would let some of them
    // through.
    const std::string wrong[] = {"null", "https://" + s.address, "http://localhost:" + port, "http://127.0.0.1",
                                 right + ".evil.example", right + "/", "HTTP://" + s.address, ""};
    for (const std::string& origin : wrong) {
        SCOPED_TRACE(origin);
        const Answer a = testing_http::exchange(s.port, s.request("POST", target, "Origin: " + origin + "\r\n"));
        expectError(a, 403, "Interdit");
        // Unlike a Host refusal, this one comes after the Host test has passed, so the security
        // headers are there.
        EXPECT_TRUE(hasSecurityHeaders(a));
    }
    // The same two fields in both orders: null before the right value is refused, and the right
    // value before null is accepted. That pins the rule to the first field, as neither "any field
    // matches" nor "the last one counts" would give both results.
    const Answer second = testing_http::exchange(
        s.port, s.request("POST", target, "Origin: null\r\nOrigin: " + right + "\r\n"));
    expectError(second, 403, "Interdit");
    const Answer first = testing_http::exchange(
        s.port, s.request("POST", target, "Origin: " + right + "\r\nOrigin: null\r\n"));
    EXPECT_EQ(first.Status, 200);
    EXPECT_EQ(first.Body, "OK");
}

TEST(Http, JsonAnswersEscapeMarkupAndListNoDriveAsAnEmptyArray) {
    // A state that has seen no scan has null for its Items, whereas an empty drive list is an
    // empty array. A reader of the state has to accept both null and an array there.
    EXPECT_EQ(encodeState(State{}),
              "{\"Items\":null,\"Files\":0,\"Skipped\":0,\"Cloud\":0,\"Excluded\":0,\"Running\":false,"
              "\"Cancelled\":false,\"Done\":false,\"Drives\":0}\n");
    EXPECT_EQ(encodeDrives({}), "[]\n");
    EXPECT_EQ(encodeDrives({"C:\\", "<a>&\"é"}), "[\"C:\\\\\",\"\\u003ca\\u003e\\u0026\\\"é\"]\n");
    EXPECT_EQ(encodeDrives({"\xff"}), "[\"\xef\xbf\xbd\"]\n");  // invalid UTF-8 is replaced, never thrown
    State st;
    st.Items = {{"A<B>", 1, 2}};
    st.Files = 2;
    st.Skipped = 3;
    st.Cloud = 4;
    st.Excluded = 5;
    st.Running = true;
    // Far above what 32 bits hold (about 4.29 thousand million), so the field must be 64 bits
    // wide, and it must be printed as plain digits without an exponent.
    st.Drives = 9'000'000'000'000;
    EXPECT_EQ(encodeState(st), "{\"Items\":[{\"Name\":\"A\\u003cB\\u003e\",\"Bytes\":1,\"Count\":2}],\"Files\":2,"
                               "\"Skipped\":3,\"Cloud\":4,\"Excluded\":5,\"Running\":true,\"Cancelled\":false,"
                               "\"Done\":false,\"Drives\":9000000000000}\n");
    Served s({});
    EXPECT_EQ(s.get("drives").Body, "[]\n");
}

TEST(Http, StartBodiesAreDecodedAndCheckedAgainstTheDrives) {
    TestTree a, b;
    a.file("x.doc", 10);
    b.file("y.mp3", 20);
    Served s({a.rootText(), b.rootText()});
    // dump() gives the path as a quoted JSON string with its backslashes doubled, so A and B can
    // be pasted into a body on a system with either kind of path separator.
    const std::string A = nlohmann::json(a.rootText()).dump();
    const std::string B = nlohmann::json(b.rootText()).dump();
    // The same root in capitals, to show that a drive is matched by its exact text. The cast to
    // unsigned char is required because toupper is undefined for negative values, which the bytes
    // of a non-ASCII path may be.
    std::string upper = a.rootText();
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string Body;
        int Status;
        std::string Message;
    };
    // Two messages for two stages. A body that does not decode as a non-empty list of strings
    // gives "Sélection invalide". A list that decodes but names an unknown drive, or the same
    // drive twice, gives "Disque invalide". A null element belongs to the second stage, as an
    // empty string does, while a number or a boolean fails in the first. The row of 10000 opening
    // brackets must be refused like the others and not exhaust the parser.
    const Case cases[] = {
        {"", 400, "Sélection invalide"},
        {"   ", 400, "Sélection invalide"},
        {"[]", 400, "Sélection invalide"},
        {"null", 400, "Sélection invalide"},
        {"{}", 400, "Sélection invalide"},
        {"{\"roots\":[" + A + "]}", 400, "Sélection invalide"},
        {"[1]", 400, "Sélection invalide"},
        {"[" + A + ",true]", 400, "Sélection invalide"},
        {"[[" + A + "]]", 400, "Sélection invalide"},
        {"\"" + a.rootText() + "\"", 400, "Sélection invalide"},
        {"[" + A, 400, "Sélection invalide"},
        {"[" + A + ",]", 400, "Sélection invalide"},
        {std::string(10000, '[') , 400, "Sélection invalide"},
        {"[null]", 400, "Disque invalide"},
        {"[\"\"]", 400, "Disque invalide"},
        {"[" + A + "," + A + "]", 400, "Disque invalide"},
        {"[" + nlohmann::json(upper).dump() + "]", 400, "Disque invalide"},
        {"[" + nlohmann::json(a.rootText() + "/").dump() + "]", 400, "Disque invalide"},
        {"[\"C:\\\\\"]", 400, "Disque invalide"},
    };
    const State before = snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Body.substr(0, 80));
        const Answer r = s.post("start", c.Body);
        expectError(r, c.Status, c.Message);
        EXPECT_TRUE(hasSecurityHeaders(r));
        // A refused start must leave the previous state whole: it may not clear the counters or
        // set Drives before the body has been checked.
        EXPECT_TRUE(sameState(snapshot(), before));
    }

    // Accepted bodies: what follows the first complete value is never looked at.
    const std::string accepted[] = {"[" + B + "," + A + "]", " [" + A + "]garbage{", "[" + A + "]" + std::string(9000, 'x')};
    // The third body is over 9000 bytes and still accepted, because its list ends well before the
    // limit on what is read; the length alone refuses nothing.
    for (const std::string& body : accepted) {
        SCOPED_TRACE(body.substr(0, 80));
        const Answer r = s.post("start", body);
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.Body, "OK");
        // The next start would get 409 while this scan runs, so each round waits for its end.
        const State end = waitForEnd();
        EXPECT_TRUE(end.Done);
        // Each tree holds one file, so the count of files follows the count of drives. The first
        // body names both roots and gives 2, the other two name a alone and give 1.
        EXPECT_EQ(end.Files, end.Drives == 2 ? 2 : 1);
        // The first item collects x.doc, 10 bytes, which lies in the root that all three bodies
        // name. The 20 bytes of y.mp3 must not be added to it in the round that scans both.
        EXPECT_EQ(end.Items[0].Bytes, 10);
    }
    // state is shared with the scan and the handlers, so it is read under its mutex here;
    // snapshot() is the way to get a copy without holding the lock. The last accepted body named
    // one root, hence 1.
    std::lock_guard lock(stateMu);
    EXPECT_EQ(state.Drives, 1);
}

TEST(Http, ABodyWhoseListRunsPast4096BytesIsRefusedAndTheConnectionClosed) {
    TestTree a;
    Served s({a.rootText()});
    const std::string A = nlohmann::json(a.rootText()).dump();
    // Blanks between the bracket and the first string are valid JSON, so the list itself is right.
    // It is refused because 4100 of them push its end past the 4096 bytes that are read.
    const std::string longBody = "[" + std::string(4100, ' ') + A + "]";
    Connection c(s.port);
    std::string req = "POST /" + token + "/start HTTP/1.1\r\nHost: " + s.address + "\r\n" + s.origin() +
                      "Content-Length: " + std::to_string(longBody.size()) + "\r\n\r\n" + longBody;
    c.send(req);
    expectError(c.receive(), 400, "Sélection invalide");
    // Part of the body is left unread, so the place where a next request would begin is not
    // reached and the connection cannot be kept.
    EXPECT_TRUE(c.closedByPeer());

    // The same list within the limit, sent in chunks, is accepted.
    const std::string chunked = "POST /" + token + "/start HTTP/1.1\r\nHost: " + s.address + "\r\n" + s.origin() +
                                "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n1\r\n[\r\n" +
                                [&] { std::ostringstream o; o << std::hex << A.size() + 1; return o.str(); }() +
                                "\r\n" + A + "]\r\n0\r\n\r\n";
    // The list is cut across two chunks: the first holds the opening bracket alone, the second the
    // path and the closing bracket, hence a size of A plus one, in hex. A path text of 20 bytes
    // would give 15, which is 21.
    const Answer ok = testing_http::exchange(s.port, chunked);
    EXPECT_EQ(ok.Body, "OK");
    // The OK comes before the scan is over. Waiting keeps it from running on while the tree it
    // walks is being taken down at the end of the test.
    waitForEnd();
}

TEST(Http, ManySimultaneousStartsAcceptExactlyOne) {
    TestTree t;
    t.file("a.doc", 1);
    t.file("b/c.mp3", 2);
    // The accepted scan is held back, so it is still Running whenever the other starts are handled.
    Served s({t.rootText()}, Scans::Held);
    const std::string body = "[" + nlohmann::json(t.rootText()).dump() + "]";
    // 24 identical and valid requests sent at once, so whichever is handled first wins. The check
    // for a running scan and the setting of Running must be one step under the lock, or two
    // requests could both find nothing running.
    const std::vector<Answer> answers =
        simultaneously(s, std::vector<std::string>(24, s.request("POST", prefix + "start", s.origin(), body)));
    int ok = 0;
    for (const Answer& a : answers) {
        if (a.Status == 200) {
            ++ok;
            EXPECT_EQ(a.Body, "OK");
        } else {
            expectError(a, 409, "Analyse en cours");
        }
    }
    EXPECT_EQ(ok, 1);
    // The accepted start sets the state before the scan has done anything: Running, the number of
    // drives and all nine items are there although no file has been walked yet.
    const State during = snapshot();
    EXPECT_TRUE(during.Running);
    EXPECT_EQ(during.Drives, 1);
    EXPECT_EQ(during.Items.size(), 9u);
    // The count returned is that of the scans that were held. One means that none of the 23
    // refused starts left a scan behind. The scan has finished when this returns, so a plain
    // snapshot is enough below.
    EXPECT_EQ(runHeldScans(), 1u);
    const State end = snapshot();
    EXPECT_TRUE(end.Done);
    EXPECT_FALSE(end.Running);
    EXPECT_EQ(end.Files, 2);
}

TEST(Http, CancelStopsTheRunningScanAndIsHarmlessOtherwise) {
    TestTree t;
    // 40 folders of 250 files make 10000, enough to give the cancel below a chance of arriving
    // while the scan is still under way.
    for (int d = 0; d < 40; ++d)
        for (int i = 0; i < 250; ++i)
            t.file("d" + std::to_string(d) + "/" + std::to_string(i) + ".doc", 1);
    Served s({t.rootText()});
    const State before = snapshot();
    // A cancel with nothing to stop is answered OK all the same and leaves every field as it was;
    // in particular it must not mark the state as Cancelled.
    EXPECT_EQ(s.post("cancel").Body, "OK");
    EXPECT_TRUE(sameState(snapshot(), before));
    // A start while one runs is refused and changes nothing.
    const std::string body = "[" + nlohmann::json(t.rootText()).dump() + "]";
    EXPECT_EQ(s.post("start", body).Body, "OK");
    // The answer is kept and judged later, because 409 and OK are both right here, depending on
    // whether the first scan is still running. If this start is accepted, the cancel and the final
    // state refer to the second scan.
    const Answer refused = s.post("start", body);
    const Answer cancelled = s.post("cancel");
    EXPECT_EQ(cancelled.Body, "OK");
    const State end = waitForEnd();
    EXPECT_TRUE(end.Done);
    // The first scan may still run at the second start, or have ended already; and the cancel may come before
    // the scan's end or after it (a warm scan of these files takes a few milliseconds): a scan that was not
    // cancelled counted every file. CancelStopsAScanThatIsCertainlyRunning holds one until it is cancelled.
    EXPECT_TRUE(refused.Status == 409 || refused.Body == "OK") << refused.Status;
    // Cancelled may be set when the last file has just been counted, so the full 10000 is allowed
    // here. Without Cancelled the count must be exact.
    if (end.Cancelled)
        EXPECT_LE(end.Files, 40 * 250);
    else
        EXPECT_EQ(end.Files, 40 * 250);
    // Files is the sum of the items' counts. This must hold for a scan broken off halfway too, so
    // a file is counted in both places or in neither.
    std::int64_t sum = 0;
    for (const Item& item : end.Items)
        sum += item.Count;
    EXPECT_EQ(end.Files, sum);

    // A cancel after the end must not touch the finished result: neither the count nor the
    // Cancelled mark may change.
    EXPECT_EQ(s.post("cancel").Body, "OK");
    std::lock_guard lock(stateMu);
    EXPECT_EQ(state.Files, end.Files);
    EXPECT_EQ(state.Cancelled, end.Cancelled);
}

TEST(Http, ExitAnswersOkAfterStartingTheDelayedEnd) {
    Served s({});
    const int before = exitCalls;
    // The body of an exit is not looked at, so any text in it does no harm.
    const Answer a = s.post("exit", "ignored");
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, "OK");
    // The end has been asked for by the time the client reads its OK. It has to be a delayed one:
    // ending the process at once could take the connection away before the answer was sent.
    EXPECT_EQ(exitCalls, before + 1);
}

TEST(Http, KeptAliveConnectionsServeRequestsInTurn) {
    Served s({});
    Connection c(s.port);
    const std::string get = "GET /" + token + "/drives HTTP/1.1\r\nHost: " + s.address + "\r\n\r\n";
    // Both requests go out in one piece, so the second is already in the server's buffer while the
    // first is answered. Bytes read beyond a request must be kept for the next, and the answers
    // must come in the order of the requests.
    c.send(get + get);  // pipelined
    EXPECT_EQ(c.receive().Body, "[]\n");
    EXPECT_EQ(c.receive().Body, "[]\n");
    c.send(get);
    EXPECT_EQ(c.receive().Body, "[]\n");
}

// A HEAD answer gives the length of the body a GET would get and sends none: on a kept-alive connection the
// next answer begins right after its header block.
TEST(Http, AHeadAnswerSendsNoBodyAndTheNextAnswerFollowsIt) {
    Served s({});
    Connection c(s.port);
    c.setTimeout(std::chrono::seconds(2));
    // The HEAD is refused, but its Host was right, so the connection stays open and the GET sent
    // along with it is answered as well.
    c.send("HEAD " + prefix + " HTTP/1.1\r\nHost: " + s.address + "\r\n\r\n" + "GET " + prefix +
           "drives HTTP/1.1\r\nHost: " + s.address + "\r\n\r\n");
    const Answer head = c.receive(true);
    EXPECT_EQ(head.Status, 403);
    ASSERT_NE(head.header("Content-Length"), nullptr);
    EXPECT_EQ(*head.header("Content-Length"), "9");  // "Interdit" and its line feed
    // Had the nine bytes of the refusal been sent after all, they would stand where this answer's
    // status line is expected, and the reading would go wrong here.
    const Answer next = c.receive();
    EXPECT_EQ(next.Status, 200);
    EXPECT_EQ(next.Body, "[]\n");
}

// The connection ends after the answer when the client asks for it: by "Connection: close", or in HTTP/1.0 by
// not asking to keep it.
TEST(Http, TheConnectionEndsAfterTheAnswerWhenTheClientAsksForIt) {
    Served s({});
    const std::string host = "Host: " + s.address + "\r\n";
    struct Case {
        std::string What, Raw;
        bool Closes;
    };
    // The default differs by version: HTTP/1.1 keeps the connection unless told to close it,
    // HTTP/1.0 closes it unless asked to keep it. The rows cover a GET and a POST, as the POST has
    // read its Origin and length before the connection ends.
    const Case cases[] = {
        {"a poll with Connection: close", "GET " + prefix + "state HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
         true},
        {"a command with Connection: close",
         "POST " + prefix + "cancel HTTP/1.1\r\n" + host + s.origin() + "Content-Length: 0\r\nConnection: close\r\n\r\n",
         true},
        {"an HTTP/1.0 poll", "GET " + prefix + "state HTTP/1.0\r\n" + host + "\r\n", true},
        {"an HTTP/1.0 poll that asks to keep the connection",
         "GET " + prefix + "state HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Connection conn(s.port);
        conn.setTimeout(std::chrono::seconds(2));
        conn.send(c.Raw);
        const Answer a = conn.receive();
        EXPECT_EQ(a.Status, 200);
        if (c.Closes) {
            EXPECT_EQ(conn.end(), Connection::End::Orderly);
        } else {
            // Reading an answer to a second request proves that the connection was really kept. It
            // must ask for keep-alive again, since in HTTP/1.0 the wish holds for one request.
            conn.send("GET " + prefix + "drives HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n");
            EXPECT_EQ(conn.receive().Body, "[]\n");
        }
    }
}

TEST(Http, AHeaderBlockTooLargeIsRefused) {
    Served s({});
    // One field of 70000 bytes: few fields, but too many bytes. The limit on the number of fields
    // has a test of its own further down.
    const Answer a = testing_http::exchange(
        s.port, "GET /" + token + "/ HTTP/1.1\r\nHost: " + s.address + "\r\nX: " + std::string(70000, 'a') + "\r\n\r\n");
    EXPECT_EQ(a.Status, 431);
}

TEST(Http, ASlowHeaderIsDisconnectedWithoutAnAnswer) {
    TestTree t;
    Served s({t.rootText()});
    const State before = snapshot();
    Connection c(s.port);
    const std::string body = "[" + nlohmann::json(t.rootText()).dump() + "]";
    const std::string req = s.request("POST", "/" + token + "/start", s.origin(), body);
    const auto begin = std::chrono::steady_clock::now();
    bool cut = false;
    // Sends one byte every 100 ms. At that pace about 50 bytes are out when the 5 s header
    // deadline passes, which is still within the request line with its long token. That a byte
    // keeps arriving must not prolong the deadline.
    for (std::size_t i = 0; i < req.size() && !cut; ++i) {
        // send gives false once the connection is gone, which may show a byte or two after the
        // cut. The limit of 8 s below ends the loop if the cut does not come, and closedByPeer
        // then fails the test.
        cut = !c.send(req.substr(i, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(8))
            break;
    }
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_TRUE(sameState(snapshot(), before));  // the start never reached the handler
}

TEST(Http, ReplayedBytesGoThroughTheWholeConnectionLoop) {
    Served s({});
    const std::string get = "GET /" + token + "/drives HTTP/1.1\r\nHost: " + s.address + "\r\n\r\n";
    // The input is two whole requests and a third that breaks off within its Host field, all
    // passed through the real connection code.
    const std::string out = testing_http::replay(s.port, get + get + "GET /" + token + "/drives HTTP/1.1\r\nHo");
    std::size_t answers = 0;
    // Counts the status lines in the output. The step past each match is needed, or find would
    // return the same position without end.
    for (std::size_t at = 0; (at = out.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at)
        ++answers;
    EXPECT_EQ(answers, 2u);  // the cut-off third request gets no answer
    // Bytes that form no request line do get an answer, unlike a request that merely breaks off.
    EXPECT_NE(testing_http::replay(s.port, "\x01\x02 garbage\r\n\r\n").find("400 Bad Request"), std::string::npos);
}

TEST(Http, TheHeaderDeadlineOfALaterRequestStartsAtItsFirstByte) {
    Served s({});
    Connection c(s.port);
    const std::string get = "GET /" + token + "/drives HTTP/1.1\r\nHost: " + s.address + "\r\n\r\n";
    c.send(get);
    EXPECT_EQ(c.receive().Body, "[]\n");
    // If the deadline ran from the opening of the connection or from the last answer, it would
    // have passed by now and the second request would be cut instead of served.
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));  // idle, longer than the header deadline
    c.send(get);
    EXPECT_EQ(c.receive().Body, "[]\n");
}

// The header deadline ends with the header block: a start body may come, and its answer be read, later than 5 s
// after the request's first byte.
TEST(Http, AStartBodyMayComeAfterTheHeaderDeadline) {
    TestTree t;
    t.file("a.doc", 1);
    Served s({t.rootText()});
    const std::string body = "[" + nlohmann::json(t.rootText()).dump() + "]";
    Connection c(s.port);
    c.setTimeout(std::chrono::seconds(10));
    // The header goes out whole, with its empty line, and the body follows 5.5 s later. If the
    // header deadline were not lifted at the end of the header block, the connection would be gone
    // before the body came.
    c.send("POST " + prefix + "start HTTP/1.1\r\nHost: " + s.address + "\r\n" + s.origin() +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    c.send(body);
    EXPECT_EQ(c.receive().Body, "OK");
    EXPECT_EQ(waitForEnd().Files, 1);
}

// A request that declares a body and never sends it, as a client does that waits before sending.
std::string withUnsentBody(std::string_view method, std::string_view target, std::string_view host,
                           std::string_view extra, std::string_view framing) {
    // The last line end closes the header block, and nothing follows it. extra and framing are
    // pasted in as they are, so each must be empty or end in its own line end, or the fields would
    // run together.
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" +
           std::string(extra) + std::string(framing) + "\r\n";
}

// True for the exact lower-case value only. An answer without the field counts as one that keeps
// the connection.
bool saysClose(const Answer& a) { return a.header("Connection") != nullptr && *a.header("Connection") == "close"; }

TEST(Http, EveryAnswerButAnAcceptedStartComesFromTheHeaderWithoutWaitingForTheBody) {
    TestTree t;
    Served s({t.rootText()});
    const State before = snapshot();
    const std::string o = s.origin();
    struct Case {
        std::string Method, Target, Host, Extra;
        int Status;
        std::string Body;  // empty: not compared (the page)
        int Exits = 0;
    };
    const std::string right = s.address;
    // The right start without an Expect is absent on purpose: it is the one request whose answer
    // depends on its body, so it would wait. The redirect has an empty Body here like the page,
    // and its text is not compared either.
    const Case cases[] = {
        {"GET", prefix, right, "", 200, ""},
        {"GET", prefix + "state", right, "", 200, encodeState(snapshot())},
        {"GET", prefix + "drives", right, "", 200, "[" + nlohmann::json(t.rootText()).dump() + "]\n"},
        {"GET", prefix + "nowhere", right, "", 404, "404 page not found\n"},
        {"POST", prefix + "exit", "evil", o, 403, "Interdit\n"},
        {"POST", prefix + "start", "evil", o, 403, "Interdit\n"},
        {"POST", prefix + "start", right, "", 403, "Interdit\n"},
        {"POST", prefix + "start", right, "Origin: null\r\n", 403, "Interdit\n"},
        {"POST", prefix + "cancel", right, "", 403, "Interdit\n"},
        {"POST", prefix + "cancel", right, o, 200, "OK"},
        {"POST", prefix + "nowhere", right, "", 403, "Interdit\n"},
        {"POST", prefix + "nowhere", right, o, 404, "404 page not found\n"},
        {"PUT", prefix + "start", right, o, 403, "Interdit\n"},
        {"POST", "/elsewhere", right, o, 404, "404 page not found\n"},
        {"POST", "/" + token, right, o, 301, ""},
        {"POST", prefix + "start", right, o + "Expect: later\r\n", 417, "417 Expectation Failed\n"},
        {"POST", prefix + "exit", right, o, 200, "OK", 1},
    };
    // Each row runs once with ten announced bytes and once with a chunked body of unknown length,
    // neither of which is ever sent.
    for (const std::string framing : {"Content-Length: 10\r\n", "Transfer-Encoding: chunked\r\n"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Method + " " + c.Target + " " + c.Host + " " + c.Extra + framing);
            const int exitsBefore = exitCalls;
            Connection conn(s.port);
            // One second is what turns waiting into a failure: a server that tried to read the
            // body first would still be waiting when the receive gives up.
            conn.setTimeout(std::chrono::seconds(1));
            conn.send(withUnsentBody(c.Method, c.Target, c.Host, c.Extra, framing));
            const Answer a = conn.receive();
            EXPECT_EQ(a.Status, c.Status);
            if (!c.Body.empty()) {
                EXPECT_EQ(a.Body, c.Body);
            }
            // The announced body was not read, so the server cannot tell where a next request
            // would begin. It has to say close and then do so, even after a 200.
            EXPECT_TRUE(saysClose(a));
            EXPECT_EQ(conn.end(), Connection::End::Orderly);
            EXPECT_EQ(exitCalls, exitsBefore + c.Exits);
        }
    }
    EXPECT_TRUE(sameState(snapshot(), before));  // no start got through
}

TEST(Http, AnExpectationOtherThanContinueIsRefusedWith417) {
    TestTree t;
    Served s({t.rootText()});
    const std::string body = "[" + nlohmann::json(t.rootText()).dump() + "]";
    const State before = snapshot();
    const int exitsBefore = exitCalls;
    // One element that cannot be met spoils the whole list, as in the second value. The others
    // show that the name is compared whole: neither a longer name nor one with a parameter passes
    // as 100-continue.
    for (const std::string value : {"later", "100-continue, later", "100-continuex", "200-ok", "100-continue;x=1"}) {
        SCOPED_TRACE(value);
        const Answer a = s.send(s.request("POST", prefix + "start", s.origin() + "Expect: " + value + "\r\n", body));
        expectError(a, 417, "417 Expectation Failed");
        EXPECT_TRUE(hasNoSecurityHeaders(a));
        // The expectation is judged before the command is carried out, so a refused exit must not
        // be counted below.
        const Answer exit = s.send(s.request("POST", prefix + "exit", s.origin() + "Expect: " + value + "\r\n"));
        EXPECT_EQ(exit.Status, 417);
    }
    EXPECT_EQ(exitCalls, exitsBefore);
    EXPECT_TRUE(sameState(snapshot(), before));
    // Empty list elements ask for nothing, and the name of the expectation has no case.
    const Answer empty = s.send(s.request("GET", prefix + "drives", "Expect: ,\r\n"));
    EXPECT_EQ(empty.Status, 200);
    // Blanks around a list element are no part of it.
    for (const std::string value : {"100-Continue", ", 100-continue", "100-continue\t,"}) {
        SCOPED_TRACE(value);
        Connection conn(s.port);
        // The body goes out along with the header here, and the interim 100 still comes first. Two
        // answers must therefore be read: the first has status 100, the second is the answer to
        // the start.
        conn.send(s.request("POST", prefix + "start", s.origin() + "Expect: " + value + "\r\n", body));
        EXPECT_EQ(conn.receive().Status, 100);
        EXPECT_EQ(conn.receive().Body, "OK");
        waitForEnd();
    }
}

TEST(Http, AnAcceptedStartThatExpectsContinueGetsItBeforeItsBody) {
    TestTree t;
    t.file("a.doc", 3);
    Served s({t.rootText()});
    const std::string body = "[" + nlohmann::json(t.rootText()).dump() + "]";
    const std::string head = "POST " + prefix + "start HTTP/1.1\r\nHost: " + s.address + "\r\n" + s.origin() +
                             "Expect: 100-continue\r\n";
    struct Case {
        std::string What, Header, Body;
    };
    // Header and body are kept apart so that the test can stop between them, as a client does that
    // waits for the 100. In the chunked case the size line is the length of the body in hex, and
    // the chunk of size zero ends it.
    const Case cases[] = {
        {"by length", head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n", body},
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n",
         [&] { std::ostringstream o; o << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n"; return o.str(); }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Connection conn(s.port);
        // Short while the 100 is awaited, since it depends on the header alone; raised to 20 s
        // before the body is sent.
        conn.setTimeout(std::chrono::seconds(1));
        conn.send(c.Header);
        const Answer interim = conn.receive();
        EXPECT_EQ(interim.Status, 100);
        EXPECT_TRUE(interim.Body.empty());
        EXPECT_EQ(snapshot().Running, false);  // nothing is started before the body has come
        conn.setTimeout(std::chrono::seconds(20));
        conn.send(c.Body);
        const Answer done = conn.receive();
        EXPECT_EQ(done.Status, 200);
        EXPECT_EQ(done.Body, "OK");
        EXPECT_FALSE(saysClose(done));
        EXPECT_EQ(waitForEnd().Files, 1);
        // The body was read whole, so the connection serves on.
        conn.send("GET " + prefix + "drives HTTP/1.1\r\nHost: " + s.address + "\r\n\r\n");
        EXPECT_EQ(conn.receive().Status, 200);
    }
    // HTTP/1.0 clients wait for no interim answer, and get none.
    Connection old(s.port);
    // The first answer read must be the final 200 itself. An interim 100 would appear here
    // instead, and an HTTP/1.0 client would take it for the answer.
    old.send("POST " + prefix + "start HTTP/1.0\r\nHost: " + s.address + "\r\n" + s.origin() +
             "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(old.receive().Status, 200);
    waitForEnd();
}

TEST(Http, ARequestRefusedFromItsHeaderGetsNoContinueButItsAnswerAndAClose) {
    TestTree t;
    Served s({t.rootText()});
    const std::string body = "[" + nlohmann::json(t.rootText()).dump() + "]";
    // The empty line that ends the header is left out here and added when the request is sent, so
    // that the cases can append these fields last.
    const std::string expect = "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    const State before = snapshot();
    const std::pair<std::string, int> cases[] = {
        {"POST " + prefix + "start HTTP/1.1\r\nHost: " + s.address + "\r\nOrigin: null\r\n" + expect, 403},
        {"POST " + prefix + "start HTTP/1.1\r\nHost: localhost:" + s.portText + "\r\n" + s.origin() + expect, 403},
        {"POST " + prefix + "nowhere HTTP/1.1\r\nHost: " + s.address + "\r\n" + s.origin() + expect, 404},
        {"POST " + prefix + "cancel HTTP/1.1\r\nHost: " + s.address + "\r\n" + s.origin() + expect, 200},
        {"GET " + prefix + "state HTTP/1.1\r\nHost: " + s.address + "\r\n" + expect, 200},
        {"POST /" + token + "//start HTTP/1.1\r\nHost: " + s.address + "\r\n" + s.origin() + expect, 301},
        // Even with no body to wait for, the client learns that its expectation was not taken up.
        {"POST " + prefix + "start HTTP/1.1\r\nHost: " + s.address + "\r\nOrigin: null\r\n"
                                                                      "Expect: 100-continue\r\nContent-Length: 0\r\n",
         403},
    };
    for (const auto& [raw, status] : cases) {
        SCOPED_TRACE(raw);
        Connection conn(s.port);
        conn.setTimeout(std::chrono::seconds(1));
        conn.send(raw + "\r\n");
        // The first answer read must be the final one. A 100 here would invite the client to send
        // a body that nobody is going to read. The cancel is among the cases because it is carried
        // out without its body.
        const Answer a = conn.receive();
        EXPECT_EQ(a.Status, status);
        EXPECT_TRUE(saysClose(a));
        EXPECT_EQ(conn.end(), Connection::End::Orderly);
    }
    EXPECT_TRUE(sameState(snapshot(), before));
}

TEST(Http, ABodyTheServerDoesNotReadEndsInAnOrderlyCloseNeverAReset) {
    TestTree t;
    Served s({t.rootText()});
    // 200000 blanks, so much that a good part is still unread or on its way when the answer goes
    // out. Being blanks, they are valid before or after a JSON list.
    const std::string large(200 * 1000, ' ');
    const std::string list = "[" + nlohmann::json(t.rootText()).dump() + "]";
    struct Case {
        std::string What, Raw;
        int Status;
        std::string Body;
    };
    const auto post = [&](std::string_view remainder, std::string_view extra, const std::string& body) {
        return "POST " + prefix + std::string(remainder) + " HTTP/1.1\r\nHost: " + s.address + "\r\n" +
               std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // The first two rows hold the same bytes in a different order: with the blanks first the list
    // ends past the limit and is refused, with the list first it is complete early and accepted.
    // In the last one zz is no hex size, so the fault shows while the body is being read, and that
    // answer has no line feed.
    const Case cases[] = {
        {"a start body past the limit", post("start", s.origin(), large + list), 400, "Sélection invalide\n"},
        {"a start body past the limit, a list first", post("start", s.origin(), list + large), 200, "OK"},
        {"a cancel with a body", post("cancel", s.origin(), large), 200, "OK"},
        {"a refused start", post("start", "Origin: null\r\n", large), 403, "Interdit\n"},
        {"a malformed chunk", "POST " + prefix + "start HTTP/1.1\r\nHost: " + s.address + "\r\n" + s.origin() +
                                  "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + large,
         400, "400 Bad Request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Connection conn(s.port);
        conn.send(c.Raw);  // in one go: most of it is still on its way when the answer is written
        const Answer a = conn.receive();
        EXPECT_EQ(a.Status, c.Status);
        EXPECT_EQ(a.Body, c.Body);
        // Closing a socket that still holds received bytes makes TCP send a reset, which can wipe
        // out the answer before the client has read it. The server therefore has to take in and
        // discard what arrives before it lets the connection go.
        EXPECT_EQ(conn.end(), Connection::End::Orderly);
        waitForEnd();
    }
}

TEST(Http, ARequestInsideAnUnreadBodyIsNeverCarriedOut) {
    TestTree t;
    Served s({t.rootText()});
    // A complete exit command with the right Host and Origin. Taken for a request of its own it
    // would be obeyed, so exitCalls shows whether the body of another request was mistaken for
    // one.
    const std::string exit = "POST " + prefix + "exit HTTP/1.1\r\nHost: " + s.address + "\r\n" + s.origin() +
                             "Content-Length: 0\r\n\r\n";
    const std::string length = "Content-Length: " + std::to_string(exit.size()) + "\r\n\r\n";
    const std::string host = "Host: " + s.address + "\r\n";
    const int exitsBefore = exitCalls;
    // The outer request is in turn accepted, a GET, refused for its Origin, outside the prefix,
    // and chunked. In the fifth row the exit stands where a chunk size belongs. In the last one it
    // follows the end of the body and would be a proper request, had the body been read.
    const std::string cases[] = {
        "POST " + prefix + "cancel HTTP/1.1\r\n" + host + s.origin() + length + exit,
        "GET " + prefix + "state HTTP/1.1\r\n" + host + length + exit,
        "POST " + prefix + "cancel HTTP/1.1\r\n" + host + "Origin: null\r\n" + length + exit,
        "GET /elsewhere HTTP/1.1\r\n" + host + length + exit,
        "POST " + prefix + "cancel HTTP/1.1\r\n" + host + s.origin() + "Transfer-Encoding: chunked\r\n\r\n" + exit,
        "POST " + prefix + "cancel HTTP/1.1\r\n" + host + s.origin() + "Transfer-Encoding: chunked\r\n\r\n" +
            "0\r\n\r\n" + exit,  // the chunked body is whole here, but was never read
    };
    for (const std::string& raw : cases) {
        SCOPED_TRACE(raw);
        const std::string out = testing_http::replay(s.port, raw);
        // The output must begin with an answer, and the search from position 1 must find no second
        // one.
        EXPECT_EQ(out.find("HTTP/1.1 "), 0u);
        EXPECT_EQ(out.find("HTTP/1.1 ", 1), std::string::npos) << out;  // one answer only
        EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
    }
    EXPECT_EQ(exitCalls, exitsBefore);
}

TEST(Http, CancelStopsAScanThatIsCertainlyRunning) {
    // The first root holds documents and the second a single music file, so the items tell which
    // of the two was walked.
    TestTree first, second;
    for (int i = 0; i < 20; ++i)
        first.file("d/" + std::to_string(i) + ".doc", 1);
    second.file("titre.mp3", 7);
    // The start hook holds the accepted scan back, so it is Running whatever happens, until it is let go.
    Served s({first.rootText(), second.rootText()}, Scans::Held);
    const std::string body =
        "[" + nlohmann::json(first.rootText()).dump() + "," + nlohmann::json(second.rootText()).dump() + "]";
    // An ASSERT, because without an accepted scan there is nothing to cancel and the checks below
    // would mean nothing.
    ASSERT_EQ(s.post("start", body).Body, "OK");
    const State during = snapshot();
    EXPECT_TRUE(during.Running);
    expectError(s.post("start", body), 409, "Analyse en cours");
    EXPECT_TRUE(sameState(snapshot(), during));
    EXPECT_EQ(s.post("cancel").Body, "OK");
    EXPECT_TRUE(sameState(snapshot(), during));  // the command itself changes no field
    // The scan is let go after the cancel, so the request to stop is already there when it begins.
    // It must not be cleared by the scan as it starts.
    EXPECT_EQ(runHeldScans(), 1u);
    const State end = snapshot();
    EXPECT_TRUE(end.Cancelled);
    EXPECT_FALSE(end.Running);
    EXPECT_TRUE(end.Done);
    EXPECT_EQ(end.Items.at(4).Count, 0);  // the second root, music only, was never walked
    // Fewer than the 20 files of the first root: the scan stopped within the first root and did
    // not merely skip the second.
    EXPECT_LT(end.Files, 20);
    // Drives is the number of roots asked for, set at the start, and so stays 2 although the
    // second was not reached.
    EXPECT_EQ(end.Drives, 2);
}

// The read-header deadline, from both sides: a header block completed 4 s after its first byte is served, one
// still incomplete 5.5 s after it is cut without an answer; the first byte is the connection's opening for
// the first request and the first byte of each later one on a kept-alive connection, however long it idled.
TEST(Http, TheHeaderDeadlineIsFiveSecondsFromTheFirstByteOfEachRequest) {
    Served s({});
    const std::string get = "GET /" + token + "/drives HTTP/1.1\r\nHost: " + s.address + "\r\n\r\n";
    // The cut after 20 characters falls within the request line, so the first part starts the
    // request without completing a single line of it.
    const std::string part = get.substr(0, 20), rest = get.substr(20);
    struct Case {
        std::string What;
        bool Later;  // the request follows an answered one on a kept-alive connection
        std::chrono::milliseconds Completed;
        bool Answered;
    };
    const Case cases[] = {
        {"first request, complete at 4 s", false, std::chrono::milliseconds(4000), true},
        {"first request, incomplete at 5.5 s", false, std::chrono::milliseconds(5500), false},
        {"later request, complete 4 s after its first byte", true, std::chrono::milliseconds(4000), true},
        {"later request, incomplete 5.5 s after its first byte", true, std::chrono::milliseconds(5500), false},
    };
    // One slot for each case, and each thread writes its own slot alone, so no lock is needed. The
    // slots are read after the joins, and an empty text means success.
    std::vector<std::string> results(std::size(cases));
    // The cases wait for 4, 5.5, 6 and 7.5 s. Run side by side they take about as long as the
    // longest, not the 23 s of the sum.
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        threads.emplace_back([&, i] {
            const Case& c = cases[i];
            Connection conn(s.port);
            if (c.Later) {
                conn.send(get);
                if (conn.receive().Body != "[]\n")
                    results[i] = "the first request was not answered";
                // With this pause the later request that is complete at 4 s ends 6 s after the
                // previous answer. It is served only if the idle time is left out of the deadline.
                std::this_thread::sleep_for(std::chrono::seconds(2));  // idle, not counted
            }
            const auto firstByte = std::chrono::steady_clock::now();
            conn.send(part);
            std::this_thread::sleep_until(firstByte + c.Completed);
            if (c.Answered) {
                conn.send(rest);
                if (conn.receive().Body != "[]\n")
                    results[i] = "not answered";
            } else {
                // By now 5.5 s have passed, so the cut has already been made if the server keeps
                // its deadline, and a short wait is enough to see it.
                conn.setTimeout(std::chrono::milliseconds(200));
                if (conn.end() != Connection::End::Orderly)
                    results[i] = "still open, or reset";
            }
        });
    for (auto& th : threads)
        th.join();
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(results[i], "") << cases[i].What;
}

// Only a client that has passed the Host test keeps its connection: a refusal before it, by the router or by
// the Host test itself, is the last answer on the connection even when the client asked to keep it.
TEST(Http, AnAnswerBeforeTheHostTestPassedClosesTheConnection) {
    Served s({});
    const auto keptAlive = [&](std::string_view target, std::string_view host) {
        return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
    };
    struct Case {
        std::string What, Raw;
        int Status;
        bool Closes;
    };
    // The rows fall into two groups. A request stopped by the router, the Host test or an Expect
    // that cannot be met loses its connection, the last of these even with a correct Host. A 404
    // for an unknown route or a 403 for a missing Origin comes later and keeps it.
    const Case cases[] = {
        {"a wrong Host", keptAlive(prefix, "x"), 403, true},
        {"the address as localhost", keptAlive(prefix + "state", "localhost:" + s.portText), 403, true},
        {"no Host", "GET " + prefix + " HTTP/1.1\r\n\r\n", 403, true},
        {"outside the prefix", keptAlive("/x", s.address), 404, true},
        {"an unclean path", keptAlive(prefix + "./state", s.address), 301, true},
        {"a malformed escape", keptAlive(prefix + "%zz", s.address), 400, true},
        {"an expectation the server cannot meet",
         "GET " + prefix + "state HTTP/1.1\r\nHost: " + s.address + "\r\nExpect: later\r\n\r\n", 417, true},
        {"a route that does not exist", keptAlive(prefix + "nowhere", s.address), 404, false},
        {"a command without Origin",
         "POST " + prefix + "cancel HTTP/1.1\r\nHost: " + s.address + "\r\nContent-Length: 0\r\n\r\n", 403, false},
        {"a poll", keptAlive(prefix + "state", s.address), 200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Connection conn(s.port);
        conn.setTimeout(std::chrono::seconds(2));
        conn.send(c.Raw);
        const Answer a = conn.receive();
        EXPECT_EQ(a.Status, c.Status);
        // What the header announces and what the connection then does are both checked, since a
        // client acts on the announcement.
        EXPECT_EQ(saysClose(a), c.Closes);
        if (c.Closes) {
            EXPECT_EQ(conn.end(), Connection::End::Orderly);
        } else {
            conn.send(keptAlive(prefix + "drives", s.address));
            EXPECT_EQ(conn.receive().Body, "[]\n");
        }
    }
}

// RFC 9112 section 2.2: a server should ignore at least one empty line received before a request line.
TEST(Http, OneEmptyLineBeforeARequestLineIsIgnored) {
    Served s({});
    const std::string get = "GET " + prefix + "drives HTTP/1.1\r\nHost: " + s.address + "\r\n\r\n";
    const std::string post = "POST " + prefix + "cancel HTTP/1.1\r\nHost: " + s.address + "\r\n" + s.origin() +
                             "Content-Length: 0\r\n\r\n";
    struct Case {
        std::string What;
        std::vector<std::string> Sent;  // each piece sent after the answers to the one before have been read
        std::vector<int> Statuses;      // the answers expected to the whole
    };
    // The line may come before the first request, between two requests, alone, or split between
    // two pieces, and a bare LF counts like CRLF. The first row of two empty lines marks the
    // limit: one is skipped, and the second is taken for a malformed request line.
    const Case cases[] = {
        {"CRLF before the first request", {"\r\n" + get}, {200}},
        {"LF before the first request", {"\n" + get}, {200}},
        {"CRLF after a body, pipelined", {post + "\r\n" + get}, {200, 200}},
        {"LF after a body, pipelined", {post + "\n" + get}, {200, 200}},
        {"CRLF on its own after an answer", {get, "\r\n", get}, {200, 200}},
        {"CR and LF in two pieces", {"\r", "\n" + get}, {200}},
        {"two empty lines are no request", {"\r\n\r\n" + get}, {400}},
        {"a space line is no empty line", {" \r\n" + get}, {400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Connection conn(s.port);
        conn.setTimeout(std::chrono::seconds(2));
        std::vector<int> statuses;
        for (const std::string& piece : c.Sent) {
            conn.send(piece);
            // A piece without a request gets no answer, so none is read. The pause lets it arrive
            // on its own and not joined to the next piece, which is what the row with CR and LF
            // apart is about.
            if (piece.find("HTTP/1.1") == std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            // Reads as many answers as the piece holds requests, found by their version text: a
            // cancel and a GET in one piece give two. A request answered with 400 counts as well.
            for (std::size_t at = 0; (at = piece.find("HTTP/1.1", at)) != std::string::npos; ++at)
                statuses.push_back(conn.receive().Status);
        }
        EXPECT_EQ(statuses, c.Statuses);
    }
}

// StartScan throws when the system gives no thread: the start is refused with 503 and leaves nothing Running,
// or every later start would get 409 for a scan that never ran.
TEST(Http, AStartWhoseScanThreadCannotBeMadeAnswers503AndTheNextIsAccepted) {
    TestTree t;
    t.file("rapport.pdf", 10);
    // The first attempt to make a scan thread fails and later ones succeed, so one server shows
    // both the refusal and the recovery.
    Served s({t.rootText()}, Scans::FirstThreadRefused);
    const std::string body = "[" + nlohmann::json(t.rootText()).dump() + "]";
    const Answer refused = s.post("start", body);
    expectError(refused, 503, "Analyse impossible");
    EXPECT_TRUE(hasSecurityHeaders(refused));
    const auto after = parseState(s.get("state").Body);
    // The state is read through its route, as the page would get it. parseState may give nothing,
    // so this must hold before after is used.
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->Running);

    ASSERT_EQ(s.post("start", body).Body, "OK");  // not "Analyse en cours"
    const State end = waitForEnd();
    EXPECT_EQ(end.Files, 1);
    EXPECT_EQ(end.Drives, 1);
}

// A browser reads a backslash in a Location as a slash, and "//host" or "/\\host" as another site: however the
// target is written, a redirect stays on this service.
TEST(Http, ARedirectLocationNeverHoldsABackslashNorStartsWithTwoSlashes) {
    Served s({});
    // Three ways to such a Location are tried: an encoded backslash that appears once the path is
    // decoded, slashes left side by side when a segment is cleaned away, and a raw backslash in
    // the query. In /x/..//%5Cevil.example the first two segments cancel out and leave slashes
    // followed by a backslash. An absolute target without a path is redirected as well.
    const std::string targets[] = {
        "/.//%5Cevil.example",
        "/x/..//%5Cevil.example",
        "/%5C/../evil.example/.",
        "//%5C%5Cevil.example/./",
        "/./\\evil.example",
        "/.?\\evil.example",
        "/x/..?next=\\\\evil.example",
        "/" + token + "?\\evil.example",
        "/" + token + "?a=%5C&b=\"\\<>`^{|}",
        "//evil.example/..",
        "///evil.example/.",
        "/%2F/evil.example/.",
        "http://" + s.address + "//evil.example/.",
        "http://" + s.address,
        "http://" + s.address + "?\\evil.example",
    };
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        const Answer a = testing_http::exchange(s.port, s.request("GET", target));
        EXPECT_EQ(a.Status, 301);
        ASSERT_NE(a.header("Location"), nullptr);
        const std::string& location = *a.header("Location");
        // The exact Location is left open, and only what a browser could misread is ruled out: a
        // backslash anywhere, two slashes at the start, or a start without a slash, which would
        // make it relative or give it a scheme.
        EXPECT_EQ(location.find('\\'), std::string::npos) << location;
        EXPECT_FALSE(location.starts_with("//")) << location;
        EXPECT_TRUE(location.starts_with("/")) << location;
        EXPECT_TRUE(opensNothing(a));
    }
}

// A redirect carries its Location once in a header and once more in its body: past locationLimit, however the
// target makes it long (a long query, escapes that triple it, a path to clean), the request is refused with
// 414 and the connection closed, so that every answer stays small and every request gets one.
TEST(Http, ARedirectWhoseLocationWouldPassItsLimitIsRefusedWith414) {
    Served s({});
    const std::string bare = "/" + token;
    // The Location is the prefix, a question mark and the query, so the query may have the limit
    // less the prefix less one. With a limit of 8000 and a prefix of 50 that would be 7949.
    const std::size_t fits = locationLimit - prefix.size() - 1;  // the query that makes the Location exactly fit
    struct Case {
        std::string What;
        std::string Target;
        std::size_t Location;  // its length when redirected, 0 when refused
    };
    // The length is measured on the finished Location, not on the target. A quote grows to three
    // bytes, so fits / 3 + 1 of them are just too many: for 7949 that is 2650 quotes and 7950
    // bytes. In the last row 20000 slashes vanish in the cleaning; the word state takes five
    // bytes, the query gives up five, and the result fits exactly.
    const std::vector<Case> cases = {
        {"a Location of exactly the limit", bare + "?" + std::string(fits, 'q'), locationLimit},
        {"a Location one byte longer", bare + "?" + std::string(fits + 1, 'q'), 0},
        {"escapes that make it longer", bare + "?" + std::string(fits / 3 + 1, '"'), 0},
        {"a path to clean with a query past the limit", prefix + "./state?" + std::string(fits, 'q'), 0},
        {"a Location past what a header field holds", bare + "?" + std::string(30000, '\\'), 0},
        {"a Location near the limit once cleaned", prefix + std::string(20000, '/') + "state?" +
                                                    std::string(fits - 5, 'q'), locationLimit},
    };
    for (const Case& c : cases) {
        for (const std::string method : {"GET", "HEAD", "POST"}) {
            SCOPED_TRACE(c.What + ", " + method);
            Connection conn(s.port);
            conn.send(method + " " + c.Target + " HTTP/1.1\r\nHost: " + s.address + "\r\n" +
                      (method == "POST" ? s.origin() + "Content-Length: 0\r\n" : std::string()) + "\r\n");
            const Answer a = conn.receive(method == "HEAD");
            if (c.Location != 0) {
                EXPECT_EQ(a.Status, 301);
                ASSERT_NE(a.header("Location"), nullptr);
                EXPECT_EQ(a.header("Location")->size(), c.Location);
            } else {
                EXPECT_EQ(a.Status, 414);
                EXPECT_EQ(a.header("Location"), nullptr);
                // An answer to HEAD has no body, so the full check of the error text is left to
                // the other two methods.
                if (method != "HEAD") {
                    expectError(a, 414, "414 URI Too Long");
                }
                EXPECT_TRUE(hasNoSecurityHeaders(a));
                ASSERT_NE(a.header("Connection"), nullptr);
                EXPECT_EQ(*a.header("Connection"), "close");
                EXPECT_TRUE(conn.closedByPeer());
            }
        }
    }
}

// At most 100 header fields: a browser sends about twenty. The count is of this request's fields alone, however
// the header comes in pieces and whatever follows it.
TEST(Http, AHeaderOfMoreThanAHundredFieldsIsRefusedWith431) {
    Served s({});
    // Builds a request with n fields in all. The loop starts at 1 because Host has been counted:
    // for 100 it adds X-1 to X-99.
    const auto withFields = [&](std::size_t n) {  // Host is the first of them
        std::string r = "GET " + prefix + "drives HTTP/1.1\r\nHost: " + s.address + "\r\n";
        for (std::size_t i = 1; i < n; ++i)
            r += "X-" + std::to_string(i) + ": v\r\n";
        return r + "\r\n";
    };
    // Sends the bytes in slices, the last one possibly shorter, with a brief pause so that the
    // server tends to see them in several reads. The result of send is ignored, because the server
    // may already have refused and closed while slices are still going out.
    const auto inPieces = [](Connection& c, const std::string& bytes, std::size_t piece) {
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            c.send(std::string_view(bytes).substr(at, piece));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    // The first size is larger than any request here and sends it in one go. Seven bytes cut
    // through names, values and line ends, and 1000 lets several fields arrive together with part
    // of the next.
    for (const std::size_t piece : {std::size_t(100000), std::size_t(7), std::size_t(1000)}) {
        SCOPED_TRACE("sent in pieces of " + std::to_string(piece));
        {
            Connection c(s.port);
            // Two full requests back to back, 200 fields together. The second would be refused if
            // the count ran on from the first, or if fields already received for the second were
            // counted with it.
            inPieces(c, withFields(100) + withFields(100), piece);
            EXPECT_EQ(c.receive().Body, "[]\n");
            EXPECT_EQ(c.receive().Body, "[]\n");
        }
        for (const std::size_t fields : {std::size_t(101), std::size_t(6000)}) {
            SCOPED_TRACE(std::to_string(fields) + " fields");
            Connection c(s.port);
            inPieces(c, withFields(fields), piece);
            const Answer a = c.receive();
            EXPECT_EQ(a.Status, 431);
            // This text has no line feed at its end, so it is compared directly and not through
            // expectError, which would add one.
            EXPECT_EQ(a.Body, "431 Request Header Fields Too Large");
            EXPECT_TRUE(c.closedByPeer());
        }
    }
    {
        SCOPED_TRACE("100 fields, the empty line after a pause");
        Connection c(s.port);
        const std::string fields = withFields(100);
        // Leaves off the final empty line: all 100 fields are there, but the header is not
        // finished. The server must neither refuse at this point nor count the fields again when
        // the last two bytes arrive.
        c.send(fields.substr(0, fields.size() - 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.send("\r\n");
        EXPECT_EQ(c.receive().Body, "[]\n");
    }
    EXPECT_EQ(s.get("drives").Body, "[]\n");
}

TEST(Http, NoOtherSocketCanBindTheListenersAddress) {
    Served s({});
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor other(io);
    other.open(asio::ip::tcp::v4());
    // The option that, on Windows, would let a second socket share a port bound without exclusivity.
    other.set_option(asio::socket_base::reuse_address(true));
    boost::system::error_code ec;
    other.bind({asio::ip::address_v4::loopback(), s.port}, ec);
    EXPECT_TRUE(ec) << "bound the listener's address";
    // Reached only when the bind has wrongly succeeded. The test goes on to see whether the second
    // socket could listen too, which tells apart two degrees of the failure.
    if (!ec) {
        other.listen(asio::socket_base::max_listen_connections, ec);
        EXPECT_TRUE(ec) << "listening on the listener's address";
    }
    // The attempt must not have disturbed the listener: it still answers at its address.
    EXPECT_EQ(s.get("drives").Status, 200);
}

// The listener is bound to 127.0.0.1 alone: the same port on another address of the machine, here another
// loopback address, has nothing listening.
TEST(Http, NothingListensOnTheListenersPortAtAnotherAddress) {
    Served s({});
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket other(io);
    boost::system::error_code ec;
    other.connect({asio::ip::make_address_v4("127.0.0.2"), s.port}, ec);
    EXPECT_TRUE(ec) << "connected through another address";
    EXPECT_EQ(s.get("drives").Status, 200);
}

// One budget: what the process holds at rest, the connections with the one being accepted, and the walk at its
// peak add up to no more than the limit; the connections take half of what the rest leaves, within their
// bounds, and the walk its least shares first. Below the smallest limit there is no budget at all.
TEST(Http, TheConnectionsTheWalkAndWhatTheProcessHoldsShareTheLimit) {
    struct Case {
        std::size_t Limit, Held, Cap;
    };
    // Each row is a limit, the descriptors already held and the connections expected. With 7 held,
    // 17 is one too few and gives none, while 18 gives one. At the other end the connections stop
    // at 4096, reached at 8202 and not exceeded at a limit of 1048576.
    const Case cases[] = {
        {0, 0, 0}, {10, 0, 0}, {11, 0, 1}, {17, 7, 0}, {18, 7, 1}, {19, 7, 2}, {24, 7, 6}, {64, 7, 27},
        {512, 7, 251}, {1024, 7, 507}, {8192, 7, 4091}, {8202, 7, 4096}, {1u << 20, 7, 4096}, {1u << 20, 500, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Limit) + " with " + std::to_string(c.Held) + " held");
        const DescriptorBudget budget = descriptorBudget(c.Limit, c.Held);
        EXPECT_EQ(budget.Connections, c.Cap);
        if (budget.Connections == 0)
            continue;
        const WalkShares& w = budget.Walk;
        // The sum of all that may be open at once: what is held, the connections, one more being
        // accepted, the three shares of the walk and two further ones. For 64 with 7 held and 27
        // connections, 7 + 27 + 1 + 2 is 37, so the walk's shares may come to 27 at most.
        EXPECT_LE(c.Held + budget.Connections + 1 + w.Ahead + w.Depth + w.Levels + 2, c.Limit);
        EXPECT_GE(w.Ahead, 1u);
        EXPECT_GE(w.Depth, 2u);
        EXPECT_GE(w.Levels, 4u);
    }
    // The smallest limit is what is held plus 11: one connection, the one being accepted, the
    // least shares of 1, 2 and 4, and the two further descriptors. Hence 18 for 7 held, the same
    // border that the rows for 17 and 18 show.
    EXPECT_EQ(smallestDescriptorLimit(7), 18u);
    EXPECT_EQ(smallestDescriptorLimit(0), 11u);
}

}  // namespace
