// Load and faults over real loopback sockets: idle connections by the hundred, starts, cancels and polls racing
// a running scan, clients that vanish, a tree that changes while it is walked, and the exit during a scan.
#include "page.hpp"
#include "resident.hpp"
#include "served.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <random>

namespace {

using namespace served;

// The process may hold two descriptors per connection (client and server side); the soft limit is raised as
// far as the hard one allows, and the tests scale down to what is left.
int descriptorsAvailable() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0)
        return 1024;
    if (r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(r.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &r);
        ::getrlimit(RLIMIT_NOFILE, &r);
    }
    return static_cast<int>(std::min<rlim_t>(r.rlim_cur, 1 << 20));
}

// Narrows the send buffer of every connection this process's server holds on the port, as a system with small
// socket buffers has them: an answer that its client does not read then stops the server's write after a few
// KiB, where loopback's own buffers would take megabytes in. Only connections already accepted are narrowed.
void narrowServerSendBuffers(unsigned short port) {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    const int last = static_cast<int>(std::min<rlim_t>(r.rlim_cur, 1 << 16));
    for (int fd = 0; fd < last; ++fd) {
        sockaddr_in local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
            continue;
        const int size = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
}

// A bare socket for clients that misbehave: cut a request short, reset the connection, never read.
class RawClient {
public:
    explicit RawClient(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    int descriptor() const { return fd_; }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Reads up to n bytes, or fewer if the server stops sending.
    std::size_t readSome(std::size_t n) {
        std::string buffer(n, '\0');
        const ssize_t got = ::recv(fd_, buffer.data(), n, 0);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    // Closes with a reset rather than an orderly end, so the server's next read or write fails at once.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// A tree big enough for a scan to outlast the requests sent against it: many small directories of empty files.
// Shared by the tests of this process, and removed when it ends.
const TestTree& bigTree() {
    static const struct Shared {
        TestTree Tree;
        Shared() {
            for (int d = 0; d < 80; ++d) {
                const fs::path dir = Tree.dir("d" + std::to_string(d));
                for (int i = 0; i < 250; ++i)
                    std::ofstream(dir / (std::to_string(i) + (i % 2 ? ".doc" : ".jpg")));
            }
        }
    } shared;
    return shared.Tree;
}
constexpr std::int64_t bigTreeFiles = 80 * 250;

// Four spellings of the one big directory, so that a start names one to four roots and its Drives tells them
// apart, and so that a scan of all four walks the tree four times.
std::vector<std::string> spellings(const TestTree& t) {
    const std::string r = t.rootText();
    return {r, r + "/", r + "/.", r + "//"};
}

std::string rootList(const std::vector<std::string>& roots, std::size_t n) {
    std::string body = "[";
    for (std::size_t i = 0; i < n; ++i)
        body += (i ? "," : "") + jsonString(roots[i]);
    return body + "]";
}

// Every state answer is well formed and consistent; the counted ones tell how many came while a scan ran.
struct PollCheck {
    int Answers = 0;
    int WhileRunning = 0;
    std::string Failure;

    void check(const Answer& a) {
        ++Answers;
        if (!Failure.empty())
            return;
        if (a.Status != 200) {
            Failure = "status " + std::to_string(a.Status);
            return;
        }
        if (a.header("Content-Type") == nullptr || *a.header("Content-Type") != "application/json") {
            Failure = "content type";
            return;
        }
        const auto s = parseState(a.Body);
        if (!s) {
            Failure = "not a state answer: " + a.Body;
            return;
        }
        if (const auto ok = consistent(*s); !ok) {
            Failure = std::string(ok.failure_message()) + " in " + a.Body;
            return;
        }
        WhileRunning += s->Running;
    }
};

std::string poll(const Served& s) { return "GET " + prefix + "state HTTP/1.1\r\nHost: " + s.address + "\r\n\r\n"; }

TEST(Load, HundredsOfIdleConnectionsLeaveThePollsAnswered) {
    const int idle = std::min(600, (descriptorsAvailable() - 100) / 2);
    ASSERT_GE(idle, 300) << "too few file descriptors for this test";
    Served s(spellings(bigTree()));
    ASSERT_EQ(s.post("start", rootList(spellings(bigTree()), 4)).Body, "OK");

    // A third says nothing, a third stops in the middle of a header, a third has been answered once and is kept
    // alive; all of them stay open while the polls come.
    std::vector<std::unique_ptr<Connection>> open;
    for (int i = 0; i < idle; ++i) {
        open.push_back(std::make_unique<Connection>(s.port));
        if (i % 3 == 1)
            open.back()->send("GET " + prefix + "state HTTP/1.1\r\nHost: " + s.address + "\r\nX-Slow: ");
        if (i % 3 == 2)
            open.back()->send(poll(s));
    }
    PollCheck polls;
    for (int i = 2; i < idle; i += 3)
        polls.check(open[static_cast<std::size_t>(i)]->receive());

    // The page's polls, from fresh connections and from the kept-alive ones, while all of that is open.
    std::vector<PollCheck> checks(4);
    std::vector<std::thread> pollers;
    for (int t = 0; t < 4; ++t)
        pollers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                checks[static_cast<std::size_t>(t)].check(s.send(s.request("GET", prefix + "state")));
        });
    for (auto& th : pollers)
        th.join();
    for (int i = 2; i < idle; i += 3) {
        open[static_cast<std::size_t>(i)]->send(poll(s));
        polls.check(open[static_cast<std::size_t>(i)]->receive());
    }
    for (const PollCheck& c : checks) {
        EXPECT_EQ(c.Failure, "");
        EXPECT_EQ(c.Answers, 50);
    }
    EXPECT_EQ(polls.Failure, "");
    EXPECT_EQ(s.get("drives").Status, 200);
    EXPECT_EQ(s.get("").Body, std::string(pageDocument));
    open.clear();
    ASSERT_EQ(s.post("cancel").Body, "OK");
    EXPECT_TRUE(consistent(waitForEnd()));
}

// A connection keeps no more than a few KiB between requests, whatever its last request took: the buffer that
// a header block near the limit needed is given back once it has been answered.
TEST(Load, AnIdleConnectionHoldsAFewKiBWhateverItsLastRequest) {
    if (!resident::tells)
        GTEST_SKIP() << "resident memory says nothing under a sanitizer";
    Served s({});
    constexpr std::size_t connections = 400;
    const std::string large = "GET " + prefix + "state HTTP/1.1\r\nHost: " + s.address + "\r\nX-Big: " +
                              std::string(60 * 1000, 'v') + "\r\n\r\n";
    // Bare sockets on the client's side, so that what grows is the server's.
    const auto answered = [](RawClient& c) {
        char head[12];
        std::size_t got = 0;
        while (got < sizeof head) {
            const ssize_t n = ::recv(c.descriptor(), head + got, sizeof head - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        return std::string_view(head, sizeof head) == "HTTP/1.1 200";
    };
    const auto drop = [](RawClient& c) {  // the rest of an answer, all of which has arrived with its start
        char rest[4096];
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (::recv(c.descriptor(), rest, sizeof rest, MSG_DONTWAIT) > 0) {
        }
    };
    const std::size_t before = resident::now();
    std::vector<std::unique_ptr<RawClient>> open;
    for (std::size_t i = 0; i < connections; ++i) {
        open.push_back(std::make_unique<RawClient>(s.port));
        open.back()->send(poll(s));
        ASSERT_TRUE(answered(*open.back()));
        drop(*open.back());
    }
    const std::size_t small = resident::now();
    EXPECT_LT(small, before + connections * 8 * 1024) << "from " << before << " to " << small << " bytes";
    for (auto& c : open) {
        c->send(large);
        ASSERT_TRUE(answered(*c));
        drop(*c);
    }
    const std::size_t after = resident::now();
    EXPECT_LT(after, small + connections * 2 * 1024) << "from " << small << " to " << after << " bytes";
    for (auto& c : open) {  // still served
        c->send(poll(s));
        EXPECT_TRUE(answered(*c));
        drop(*c);
    }
}

// The memory that many connections part-way through large header blocks take is given back to the system once
// they are gone, without anyone asking for it.
TEST(Load, TheMemoryOfAFloodOfLargeHeadersIsGivenBackOnceItsConnectionsAreGone) {
    if (!resident::tells)
        GTEST_SKIP() << "resident memory says nothing under a sanitizer";
    Served s({});
    ASSERT_EQ(s.get("drives").Status, 200);
    constexpr std::size_t connections = 300;
    const std::string unfinished =
        "GET " + prefix + "state HTTP/1.1\r\nHost: " + s.address + "\r\nX-Big: " + std::string(60 * 1000, 'v');
    const std::size_t before = resident::now();
    {
        std::vector<std::unique_ptr<RawClient>> open;
        for (std::size_t i = 0; i < connections; ++i) {
            open.push_back(std::make_unique<RawClient>(s.port));
            open.back()->send(unfinished);
        }
        // Every header read in, held, and visible as the server's memory.
        std::size_t held = 0;
        for (int i = 0; i < 100 && held < before + connections * 50 * 1000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            held = resident::untrimmed();
        }
        ASSERT_GE(held, before + connections * 50 * 1000) << "the headers were never held";
    }
    EXPECT_EQ(s.get("drives").Status, 200);  // every closed connection has been dealt with before this answer
    std::size_t now = resident::untrimmed();
    for (int i = 0; i < 150 && now > before + 4 * 1024 * 1024; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = resident::untrimmed();
    }
    EXPECT_LT(now, before + 4 * 1024 * 1024) << "from " << before << " to " << now << " bytes";
}

// A client that takes none of its answer is disconnected once the write deadline has passed, and everyone
// else is served meanwhile.
TEST(Load, AnAnswerNotTakenWithinTheWriteDeadlineEndsItsConnection) {
    Deadlines deadlines;
    deadlines.Write = std::chrono::milliseconds(300);
    Served s({}, Scans::Run, connectionCap(raiseDescriptorLimit()), deadlines);
    std::string pages;
    for (int i = 0; i < 40; ++i)
        pages += "GET " + prefix + " HTTP/1.1\r\nHost: " + s.address + "\r\n\r\n";
    Connection stalled(s.port, 4096);  // far less than the answers asked for
    EXPECT_EQ(s.get("drives").Status, 200);
    narrowServerSendBuffers(s.port);
    stalled.send(pages);
    EXPECT_EQ(s.get("drives").Status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    stalled.setTimeout(std::chrono::seconds(2));
    EXPECT_TRUE(stalled.closesAfterAll()) << "still open past the deadline";

    // One that takes its answers as they come is never cut, however many it asks for.
    Connection reader(s.port, 4096);
    EXPECT_EQ(s.get("drives").Status, 200);
    narrowServerSendBuffers(s.port);
    reader.send(pages);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(reader.receive().Body, std::string(pageDocument)) << "answer " << i;
    EXPECT_EQ(s.get("drives").Status, 200);
}

// Thousands of clients that never read their answers: half have asked for page after page, half for a redirect
// to a Location far longer than a redirect may carry. The server holds one answer for each of the first and
// none for the others, stays well under 256 MiB, and the page is still answered.
TEST(Load, ThousandsOfClientsThatNeverReadLeaveTheMemoryBoundedAndThePageAnswered) {
    const int clients = std::min(2000, (descriptorsAvailable() - 200) / 2);
    ASSERT_GE(clients, 1000) << "too few file descriptors for this test";
    // Answers left unwritten for as long as the test runs, however slowly a sanitizer makes it.
    Deadlines deadlines;
    deadlines.Write = std::chrono::minutes(2);
    Served s({}, Scans::Run, connectionCap(raiseDescriptorLimit()), deadlines);
    std::string pages;
    for (int i = 0; i < 20; ++i)
        pages += "GET " + prefix + " HTTP/1.1\r\nHost: " + s.address + "\r\n\r\n";
    // A query of ampersands, which the link in a redirect's body writes out at five bytes each.
    const std::string beyond =
        "GET /" + token + "?" + std::string(60 * 1000, '&') + " HTTP/1.1\r\nHost: " + s.address + "\r\n\r\n";
    resident::resetPeak();
    std::vector<std::unique_ptr<Connection>> open;
    for (int i = 0; i < clients; ++i)
        open.push_back(std::make_unique<Connection>(s.port, 4096));
    EXPECT_EQ(s.get("drives").Status, 200);  // every connection above has been accepted by now
    narrowServerSendBuffers(s.port);
    for (int i = 0; i < clients; ++i)
        open[static_cast<std::size_t>(i)]->send(i % 2 ? beyond : pages);
    EXPECT_EQ(s.get("drives").Status, 200);  // every request above has been read by now
    const Answer page = s.get("");
    EXPECT_EQ(page.Status, 200);
    EXPECT_EQ(page.Body, std::string(pageDocument));
    if (resident::tells) {
        EXPECT_LT(resident::peak(), 256u << 20);
    }
    // They were answered as far as they let the server.
    EXPECT_TRUE(open[0]->receive().Body == pageDocument);
    EXPECT_EQ(open[1]->receive().Status, 414);
}

// Past the connection cap, each new connection closes the one that has gone longest without a byte moving
// either way, whatever it is doing: a request left part-way is cut, one whose client keeps sending is not, and
// the newest connections, fresh or kept alive, still serve.
TEST(Load, PastTheCapTheConnectionLongestWithoutProgressMakesRoom) {
    constexpr std::size_t cap = 50;
    constexpr std::size_t idle = cap + 100;
    Served s({}, Scans::Run, cap);
    const std::string request = poll(s);
    Connection stalled(s.port);
    stalled.send(request.substr(0, 20));
    Connection sending(s.port);
    sending.send(request.substr(0, 20));
    std::size_t sent = 20;

    // Half of them say nothing, half have been answered once and are kept alive.
    std::vector<std::unique_ptr<Connection>> open;
    for (std::size_t i = 0; i < idle; ++i) {
        open.push_back(std::make_unique<Connection>(s.port));
        if (i % 2 == 1) {
            open.back()->send(request);
            EXPECT_EQ(open.back()->receive().Status, 200) << "connection " << i;
        }
        if (i % 10 == 9 && sent + 1 < request.size())  // a byte now and then: a slow client, but one that moves
            sending.send(request.substr(sent++, 1));
    }
    // The page's poll, on a connection of its own.
    const Answer a = s.send(request);
    EXPECT_EQ(a.Status, 200);
    EXPECT_TRUE(parseState(a.Body));

    stalled.setTimeout(std::chrono::milliseconds(500));
    EXPECT_TRUE(stalled.closedByPeer());
    sending.send(request.substr(sent));
    EXPECT_EQ(sending.receive().Status, 200);

    // The oldest were closed to make room, and the newest still serve.
    std::size_t closed = 0;
    for (std::size_t i = 0; i < idle - cap; ++i) {
        open[i]->setTimeout(std::chrono::milliseconds(500));
        closed += open[i]->closedByPeer();
    }
    EXPECT_EQ(closed, idle - cap);
    for (std::size_t i = idle - cap + 10; i < idle; ++i) {
        open[i]->send(request);
        EXPECT_EQ(open[i]->receive().Status, 200) << "connection " << i;
    }
}

// At the cap, whatever the open connections are doing, a newcomer is taken and served, and the one that has
// gone longest without progress is closed for it; the others go on as if nothing had happened.
TEST(Load, AtTheCapInEveryPhaseANewcomerIsServedAndTheOldestMakesRoom) {
    constexpr std::size_t cap = 5;
    struct Phase {
        std::string What;
        std::function<void(Connection&, const Served&)> Enter;   // brings a connection to the phase
        std::function<Answer(Connection&, const Served&)> Leave;  // lets it go on to an answer
    };
    const auto startHead = [](const Served& s) {
        return "POST " + prefix + "start HTTP/1.1\r\nHost: " + s.address + "\r\n" + s.origin() +
               "Content-Length: 2\r\n\r\n";
    };
    const std::vector<Phase> phases = {
        {"silent since its accept", [](Connection&, const Served&) {},
         [](Connection& c, const Served& s) {
             c.send(poll(s));
             return c.receive();
         }},
        {"one byte sent", [](Connection& c, const Served& s) { c.send(poll(s).substr(0, 1)); },
         [](Connection& c, const Served& s) {
             c.send(poll(s).substr(1));
             return c.receive();
         }},
        {"part-way through its header", [](Connection& c, const Served& s) { c.send(poll(s).substr(0, 40)); },
         [](Connection& c, const Served& s) {
             c.send(poll(s).substr(40));
             return c.receive();
         }},
        {"inside a start body", [&](Connection& c, const Served& s) { c.send(startHead(s) + "["); },
         [](Connection& c, const Served&) {
             c.send("]");
             return c.receive();
         }},
        {"kept alive after an answer",
         [](Connection& c, const Served& s) {
             c.send(poll(s));
             c.receive();
         },
         [](Connection& c, const Served& s) {
             c.send(poll(s));
             return c.receive();
         }},
        {"blocked on answers it does not read",
         [](Connection& c, const Served& s) {
             // Answered, so accepted and its send buffer narrowed below; on this connection, since one more would
             // pass the cap before the newcomer comes and close the oldest itself.
             c.send(poll(s));
             EXPECT_EQ(c.receive().Status, 200);
             narrowServerSendBuffers(s.port);
             std::string pages;
             for (int i = 0; i < 20; ++i)
                 pages += "GET " + prefix + " HTTP/1.1\r\nHost: " + s.address + "\r\n\r\n";
             c.send(pages);
         },
         [](Connection& c, const Served&) { return c.receive(); }},
    };
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.What);
        Served s({}, Scans::Run, cap);
        std::vector<std::unique_ptr<Connection>> open;
        for (std::size_t i = 0; i < cap; ++i) {
            open.push_back(std::make_unique<Connection>(s.port, 4096));
            phase.Enter(*open.back(), s);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // each one's progress after the last's
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Connection newcomer(s.port);
        newcomer.setTimeout(std::chrono::seconds(5));
        newcomer.send(poll(s));
        EXPECT_EQ(newcomer.receive().Status, 200);

        open.front()->setTimeout(std::chrono::seconds(2));
        EXPECT_TRUE(open.front()->closesAfterAll());
        for (std::size_t i = 1; i < cap; ++i) {
            const Answer a = phase.Leave(*open[i], s);
            EXPECT_TRUE(a.Status == 200 || (a.Status == 400 && a.Body == "Sélection invalide\n"))
                << "connection " << i << ": " << a.Status;
        }
    }
}

// A request that has come in while the server was busy counts as progress, even if the server has not
// looked at it yet: at the cap, its connection is not the one closed to make room.
TEST(Load, AtTheCapARequestThatHasComeInIsNeverCut) {
    constexpr std::size_t cap = 3;
    Served s({}, Scans::Run, cap);
    Connection older(s.port), newer(s.port), holding(s.port);
    older.send(poll(s));
    EXPECT_EQ(older.receive().Status, 200);
    newer.send(poll(s));
    EXPECT_EQ(newer.receive().Status, 200);
    std::unique_ptr<Connection> newcomer;
    {
        // The server stops in the state route of one request, waiting for the lock, while a newcomer arrives
        // and then the longest idle connection sends its next request.
        std::lock_guard lock(stateMu);
        holding.send(poll(s));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        newcomer = std::make_unique<Connection>(s.port);
        newcomer->send(poll(s));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        older.send(poll(s));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(holding.receive().Status, 200);
    EXPECT_EQ(older.receive().Status, 200);
    EXPECT_EQ(newcomer->receive().Status, 200);
    newer.setTimeout(std::chrono::seconds(2));
    EXPECT_TRUE(newer.closedByPeer());
}

// At the cap, a connection whose next request has arrived but not yet been read is not the one closed, even when
// the read that will take it has not completed by the time room is made: the accept's completion and another
// connection's request come in together, and that request holds the server while the oldest connection's next
// request arrives.
TEST(Load, AtTheCapANextRequestThatHasArrivedUnreadIsAnswered) {
    constexpr std::size_t cap = 4;
    TestTree t;
    t.file("a.doc", 1);
    Served s({t.rootText()}, Scans::Held, cap);
    Connection older(s.port), newer(s.port), holding(s.port), blocker(s.port);
    older.send(poll(s));
    ASSERT_EQ(older.receive().Status, 200);
    newer.send(poll(s));
    ASSERT_EQ(newer.receive().Status, 200);
    holding.send(poll(s));
    ASSERT_EQ(holding.receive().Status, 200);
    std::unique_ptr<Connection> newcomer;
    {
        // The server stops in a start, waiting to hand its scan over once it has set the state, while a newcomer
        // arrives and then a request on a connection already open.
        std::unique_lock held(heldMu);
        const std::string body = "[" + jsonString(t.rootText()) + "]";
        blocker.send("POST " + prefix + "start HTTP/1.1\r\nHost: " + s.address + "\r\n" + s.origin() +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::unique_lock state(stateMu);
        newcomer = std::make_unique<Connection>(s.port);
        newcomer->send(poll(s));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        holding.send(poll(s));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Both come in at once: the newcomer is taken, and the room it needs is made once the request has been
        // served, which waits for the state.
        held.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        older.send(poll(s));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(blocker.receive().Body, "OK");
    EXPECT_EQ(holding.receive().Status, 200);
    EXPECT_EQ(older.receive().Status, 200) << "closed with its request in";
    EXPECT_EQ(newcomer->receive().Status, 200);
    newer.setTimeout(std::chrono::seconds(2));
    EXPECT_TRUE(newer.closedByPeer());
    runHeldScans();
}

// Local processes that keep the cap full of connections that have sent one byte, each replaced as soon as it
// is closed, never keep a whole request waiting: every one is served.
TEST(Load, ARefilledFloodOfOneByteConnectionsLeavesEveryWholeRequestServed) {
    constexpr std::size_t cap = 64;
    Served s({}, Scans::Run, cap);
    std::atomic<bool> flooding{true};
    std::atomic<std::size_t> refills{0};
    std::thread flood([&] {
        std::vector<std::unique_ptr<RawClient>> clients;
        const auto fresh = [&] {
            auto c = std::make_unique<RawClient>(s.port);
            c->send("G");
            return c;
        };
        for (std::size_t i = 0; i < 2 * cap; ++i)
            clients.push_back(fresh());
        std::vector<pollfd> polled(clients.size());
        while (flooding) {
            for (std::size_t i = 0; i < clients.size(); ++i)
                polled[i] = {clients[i]->descriptor(), POLLIN, 0};
            if (::poll(polled.data(), polled.size(), 5) <= 0)
                continue;
            for (std::size_t i = 0; i < clients.size(); ++i)
                if (polled[i].revents != 0) {  // closed by the server: another takes its place at once
                    clients[i] = fresh();
                    ++refills;
                }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int served = 0;
    for (int i = 0; i < 50; ++i) {
        Connection c(s.port);
        c.setTimeout(std::chrono::seconds(5));
        c.send(s.request("GET", prefix + "state"));
        served += c.receive().Status == 200;
    }
    flooding = false;
    flood.join();
    EXPECT_EQ(served, 50);
    EXPECT_GE(refills, 50u) << "the flood never filled the cap";
}

// A closed connection gives its room back: one connection after another, each closed after its answer, many
// times the cap, are all served.
TEST(Load, ConnectionsClosedOneAfterAnotherNeverFillTheCap) {
    constexpr std::size_t cap = 3;
    Served s({}, Scans::Run, cap);
    for (std::size_t i = 0; i < 5 * cap; ++i)
        EXPECT_EQ(s.get("drives").Body, "[]\n") << "connection " << i;
    Connection kept(s.port);
    kept.send(poll(s));
    EXPECT_EQ(kept.receive().Status, 200);
}

// A connection that has had its last answer and only waits for its client to end counts as idle: at the cap, a
// newcomer closes it rather than being turned away.
TEST(Load, AtTheCapAConnectionClosingAfterItsLastAnswerMakesRoom) {
    constexpr std::size_t cap = 2;
    Served s({}, Scans::Run, cap);
    std::vector<std::unique_ptr<Connection>> closing;
    for (std::size_t i = 0; i < cap; ++i) {
        closing.push_back(std::make_unique<Connection>(s.port));
        closing.back()->setTimeout(std::chrono::seconds(2));
        closing.back()->send(s.request("GET", prefix + "drives"));
        EXPECT_EQ(closing.back()->receive().Status, 200);
        // The server has ended its side, and left the connection open for the client's end.
        EXPECT_EQ(closing.back()->end(), Connection::End::Orderly);
    }
    EXPECT_EQ(s.get("drives").Body, "[]\n");
}

TEST(Load, ConcurrentStartsAcceptExactlyOneRoundAfterRound) {
    const std::vector<std::string> roots = spellings(bigTree());
    // Each accepted scan is held back until its round's starts have all been answered.
    Served s(roots, Scans::Held);
    constexpr int clients = 48;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Client i names 1 to 4 roots: the Drives of the scan that runs tells whose start it is.
        std::vector<std::string> requests;
        for (int i = 0; i < clients; ++i)
            requests.push_back(s.request("POST", prefix + "start", s.origin(),
                                         rootList(roots, static_cast<std::size_t>(i % 4 + 1))));
        const std::vector<Answer> answers = simultaneously(s, requests);
        const State during = snapshot();
        int okCount = 0, winner = -1;
        for (int i = 0; i < clients; ++i) {
            const Answer& a = answers[static_cast<std::size_t>(i)];
            if (a.Status == 200 && a.Body == "OK") {
                ++okCount;
                winner = i;
            } else {
                EXPECT_EQ(a.Status, 409);
                EXPECT_EQ(a.Body, "Analyse en cours\n");
                EXPECT_TRUE(hasSecurityHeaders(a));
            }
        }
        EXPECT_EQ(okCount, 1);
        EXPECT_EQ(during.Drives, winner % 4 + 1);
        // Every other round runs to its end, the others are cancelled.
        if (round % 2) {
            EXPECT_EQ(s.post("cancel").Body, "OK");
        }
        EXPECT_EQ(runHeldScans(), 1u);
        const State end = snapshot();
        EXPECT_TRUE(consistent(end));
        EXPECT_EQ(end.Drives, winner % 4 + 1);
        EXPECT_TRUE(end.Done);
        if (!end.Cancelled) {
            EXPECT_EQ(end.Files, bigTreeFiles * end.Drives);
        }
    }
}

TEST(Load, ThousandsOfPollsDuringScansAreEachOneConsistentSnapshot) {
    const std::vector<std::string> roots = spellings(bigTree());
    Served s(roots);
    std::atomic<bool> polling{true};
    std::atomic<int> scans{0};
    // One client keeps a scan going, starting the next as soon as the last has ended.
    std::thread driver([&] {
        Connection c(s.port);
        while (polling) {
            c.send("POST " + prefix + "start HTTP/1.1\r\nHost: " + s.address + "\r\n" + s.origin() +
                   "Content-Length: " + std::to_string(rootList(roots, 2).size()) + "\r\n\r\n" + rootList(roots, 2));
            const Answer a = c.receive();
            if (a.Status == 200)
                ++scans;
            else if (a.Status != 409)
                ADD_FAILURE() << "start answered " << a.Status;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    constexpr int pollers = 8, pollsEach = 500;
    std::vector<PollCheck> checks(pollers);
    std::vector<std::thread> threads;
    for (int t = 0; t < pollers; ++t)
        threads.emplace_back([&, t] {
            Connection c(s.port);  // kept alive, as the browser keeps the page's connection
            for (int i = 0; i < pollsEach; ++i) {
                c.send(poll(s));
                checks[static_cast<std::size_t>(t)].check(c.receive());
            }
        });
    for (auto& th : threads)
        th.join();
    polling = false;
    driver.join();
    int running = 0;
    for (const PollCheck& c : checks) {
        EXPECT_EQ(c.Failure, "");
        EXPECT_EQ(c.Answers, pollsEach);
        running += c.WhileRunning;
    }
    EXPECT_GT(scans, 0);
    EXPECT_GT(running, 0) << "no poll came while a scan was running";
    const State end = waitForEnd();
    EXPECT_TRUE(consistent(end));
    EXPECT_EQ(end.Files, bigTreeFiles * 2);
}

TEST(Load, StartsCancelsAndPollsRacingLeaveAConsistentState) {
    const std::vector<std::string> roots = spellings(bigTree());
    Served s(roots);
    constexpr int clients = 8, requestsEach = 150;
    std::vector<std::string> failures(clients);
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t)
        threads.emplace_back([&, t] {
            std::minstd_rand random(static_cast<unsigned>(t) + 1);
            Connection c(s.port);
            PollCheck polls;
            for (int i = 0; i < requestsEach && failures[static_cast<std::size_t>(t)].empty(); ++i) {
                const int what = static_cast<int>(random() % 4);
                if (what == 0) {
                    const std::string body = rootList(roots, random() % 4 + 1);
                    c.send("POST " + prefix + "start HTTP/1.1\r\nHost: " + s.address + "\r\n" + s.origin() +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
                    const Answer a = c.receive();
                    if (!((a.Status == 200 && a.Body == "OK") || (a.Status == 409 && a.Body == "Analyse en cours\n")))
                        failures[static_cast<std::size_t>(t)] = "start: " + std::to_string(a.Status) + " " + a.Body;
                } else if (what == 1) {
                    c.send("POST " + prefix + "cancel HTTP/1.1\r\nHost: " + s.address + "\r\n" + s.origin() +
                           "Content-Length: 0\r\n\r\n");
                    const Answer a = c.receive();
                    if (a.Status != 200 || a.Body != "OK")
                        failures[static_cast<std::size_t>(t)] = "cancel: " + std::to_string(a.Status) + " " + a.Body;
                } else {
                    c.send(poll(s));
                    polls.check(c.receive());
                    if (!polls.Failure.empty())
                        failures[static_cast<std::size_t>(t)] = "state: " + polls.Failure;
                }
            }
        });
    for (auto& th : threads)
        th.join();
    for (const std::string& f : failures)
        EXPECT_EQ(f, "");
    const State end = waitForEnd();
    EXPECT_TRUE(consistent(end));
    EXPECT_TRUE(end.Done);
}

TEST(Load, ClientsThatVanishMidRequestChangeNothingAndMidAnswerHarmNoOne) {
    TestTree t;
    t.file("a.doc", 5);
    Served s({t.rootText()});
    const std::string body = "[" + jsonString(t.rootText()) + "]";
    const std::string startRequest = "POST " + prefix + "start HTTP/1.1\r\nHost: " + s.address + "\r\n" + s.origin() +
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const State before = snapshot();

    // Cut at every byte of a start but its last, ended in turn by an orderly close and by a reset: no start
    // is carried out.
    for (std::size_t cut = 0; cut < startRequest.size(); ++cut) {
        RawClient c(s.port);
        ASSERT_TRUE(c.connected());
        c.send(std::string_view(startRequest).substr(0, cut));
        if (cut % 2)
            c.reset();
    }
    // The same start in chunks, cut inside the chunked body.
    const std::string chunked = "POST " + prefix + "start HTTP/1.1\r\nHost: " + s.address + "\r\n" + s.origin() +
                                "Transfer-Encoding: chunked\r\n\r\n" + "1\r\n[\r\n";
    for (int i = 0; i < 20; ++i) {
        RawClient c(s.port);
        c.send(chunked);
        if (i % 2)
            c.reset();
    }
    EXPECT_EQ(s.get("drives").Status, 200);  // every cut connection has been dealt with before this answer
    EXPECT_TRUE(sameState(snapshot(), before)) << encodeState(snapshot());

    // Clients that ask for far more than the socket buffers hold and vanish without reading, or after reading
    // a little: the server's writes fail midway, and it goes on serving everyone else.
    const std::string page = "GET " + prefix + " HTTP/1.1\r\nHost: " + s.address + "\r\n\r\n";
    std::string pipelined;
    for (int i = 0; i < 400; ++i)
        pipelined += page;
    std::vector<std::thread> vanishing;
    for (int i = 0; i < 16; ++i)
        vanishing.emplace_back([&, i] {
            RawClient c(s.port);
            c.send(pipelined);
            if (i % 4 == 1)
                c.readSome(1000);
            if (i % 2)
                c.reset();
        });
    PollCheck polls;
    for (int i = 0; i < 100; ++i)
        polls.check(s.send(s.request("GET", prefix + "state")));
    for (auto& th : vanishing)
        th.join();
    EXPECT_EQ(polls.Failure, "");
    EXPECT_EQ(s.get("").Body, std::string(pageDocument));

    // A client that vanishes after sending a whole start has still started the scan.
    const State untouched = snapshot();
    {
        RawClient c(s.port);
        c.send(startRequest);
        c.reset();
    }
    for (int i = 0; i < 2000 && sameState(snapshot(), untouched); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const State end = waitForEnd();
    EXPECT_TRUE(consistent(end));
    EXPECT_EQ(end.Drives, 1);
    EXPECT_EQ(end.Files, 1);
}

TEST(Load, ATreeChangingUnderTheScanIsCountedWithoutACrash) {
    TestTree t;
    constexpr int dirs = 40, files = 100;
    const auto build = [&] {
        for (int d = 0; d < dirs; ++d) {
            const fs::path dir = t.dir("d" + std::to_string(d) + "/sub");
            for (int i = 0; i < files; ++i)
                std::ofstream(dir.parent_path() / (std::to_string(i) + ".pdf")) << 'x';
            for (int i = 0; i < 10; ++i)
                std::ofstream(dir / (std::to_string(i) + ".txt"));
        }
    };
    Served s({t.rootText()});
    const std::string body = "[" + jsonString(t.rootText()) + "]";
    // Every regular file that ever exists in the tree; a walk that followed the symbolic links put in below
    // would count far more.
    std::int64_t everMade = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        build();
        everMade += dirs * (files + 10);
        ASSERT_EQ(s.post("start", body).Body, "OK");
        std::atomic<bool> done{false};
        std::thread mutator([&] {
            std::error_code ec;
            for (int d = 0; d < dirs && !done; ++d) {
                const fs::path dir = t.root() / ("d" + std::to_string(d));
                switch ((d + round) % 5) {
                case 0:  // entries removed one by one
                    for (int i = 0; i < files; i += 2)
                        fs::remove(dir / (std::to_string(i) + ".pdf"), ec);
                    break;
                case 1:  // a whole directory removed
                    fs::remove_all(dir, ec);
                    break;
                case 2:  // a directory replaced by a file of the same name
                    fs::remove_all(dir / "sub", ec);
                    std::ofstream(dir / "sub") << "now a file";
                    ++everMade;
                    break;
                case 3:  // a directory replaced by a link to the top of the disk
                    fs::remove_all(dir / "sub", ec);
                    fs::create_directory_symlink("/", dir / "sub", ec);
                    break;
                case 4:  // a directory renamed, and new entries made
                    fs::rename(dir / "sub", dir / "moved", ec);
                    for (int i = 0; i < 5; ++i)
                        std::ofstream(dir / ("new" + std::to_string(i) + ".doc"));
                    everMade += 5;
                    break;
                }
            }
        });
        PollCheck polls;
        while (snapshot().Running)
            polls.check(s.get("state"));
        done = true;
        mutator.join();
        const State end = waitForEnd();
        EXPECT_EQ(polls.Failure, "");
        EXPECT_TRUE(end.Done);
        EXPECT_FALSE(end.Cancelled);
        EXPECT_TRUE(consistent(end));
        EXPECT_LE(end.Files, everMade);
        EXPECT_LE(end.Files + end.Skipped + end.Excluded + end.Cloud, everMade + 3 * dirs);
        for (const fs::directory_entry& e : fs::directory_iterator(t.root()))
            fs::remove_all(e.path());
    }
}

TEST(Load, ExitDuringAScanAnswersOkAndLeavesTheScanToItself) {
    const std::vector<std::string> roots = spellings(bigTree());
    Served s(roots);
    ASSERT_EQ(s.post("start", rootList(roots, 4)).Body, "OK");
    const int before = exitCalls;
    std::vector<std::thread> threads;
    std::vector<Answer> exits(4);
    PollCheck polls;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { exits[static_cast<std::size_t>(i)] = s.post("exit"); });
    for (int i = 0; i < 50; ++i)
        polls.check(s.get("state"));
    for (auto& th : threads)
        th.join();
    for (const Answer& a : exits) {
        EXPECT_EQ(a.Status, 200);
        EXPECT_EQ(a.Body, "OK");
        EXPECT_TRUE(hasSecurityHeaders(a));
    }
    EXPECT_EQ(exitCalls, before + 4);
    EXPECT_EQ(polls.Failure, "");
    // The exit neither cancels nor waits for the scan: that is the process end's business.
    const State end = waitForEnd();
    EXPECT_FALSE(end.Cancelled);
    EXPECT_EQ(end.Files, bigTreeFiles * 4);
}

TEST(Load, AKeptAliveConnectionIdleForMinutesStillAnswers) {
    Served s({});
    Connection c(s.port);
    c.send(poll(s));
    EXPECT_EQ(c.receive().Status, 200);
    // Longer than any idle limit the server ever had (two minutes): the page may sit unused for hours.
    std::this_thread::sleep_for(std::chrono::seconds(125));
    c.send(poll(s));
    EXPECT_EQ(c.receive().Status, 200);
}

// Every descriptor of this process taken but one, left for a client, under a limit of 512 at most: the server has
// none to accept with until they are released.
struct DescriptorsTaken {
    rlimit Saved{};
    std::vector<int> Fillers;
    bool Lowered = false;
    bool Taken = false;

    DescriptorsTaken() {
        if (::getrlimit(RLIMIT_NOFILE, &Saved) != 0)
            return;
        rlimit low = Saved;
        low.rlim_cur = std::min<rlim_t>(Saved.rlim_cur, 512);
        Lowered = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
        for (int fd; Lowered && (fd = ::dup(0)) >= 0;)
            Fillers.push_back(fd);
        Taken = !Fillers.empty();
        if (Taken) {
            ::close(Fillers.back());  // the client's
            Fillers.pop_back();
        }
    }
    bool ok() const { return Taken; }
    void release() {
        for (int fd : Fillers)
            ::close(fd);
        Fillers.clear();
        if (Lowered)
            ::setrlimit(RLIMIT_NOFILE, &Saved);
        Lowered = false;
    }
    ~DescriptorsTaken() { release(); }
};

// Out of descriptors at an accept, with connections open, the one longest idle is closed for the newcomer at once,
// as at the cap: whatever holds the descriptors, a new client is answered without waiting for them.
TEST(Load, OutOfDescriptorsTheLongestIdleConnectionMakesRoomForANewcomer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "not under a sanitizer";  // as above: their runtimes need descriptors of their own
#endif
    Served s({});
    Connection older(s.port), newer(s.port);
    older.send(poll(s));
    ASSERT_EQ(older.receive().Status, 200);
    newer.send(poll(s));
    ASSERT_EQ(newer.receive().Status, 200);
    DescriptorsTaken taken;
    ASSERT_TRUE(taken.ok());
    RawClient c(s.port);
    ASSERT_TRUE(c.connected());
    c.send(poll(s));
    timeval within{2, 0};
    ::setsockopt(c.descriptor(), SOL_SOCKET, SO_RCVTIMEO, &within, sizeof within);
    std::string answer(12, '\0');
    const ssize_t got = ::recv(c.descriptor(), answer.data(), answer.size(), MSG_WAITALL);
    taken.release();
    EXPECT_EQ(got, 12) << "the newcomer waited for a descriptor";
    EXPECT_EQ(answer, "HTTP/1.1 200");
    older.setTimeout(std::chrono::seconds(2));
    EXPECT_TRUE(older.closedByPeer()) << "not the longest idle one closed";
    newer.send(poll(s));
    EXPECT_EQ(newer.receive().Status, 200);
    EXPECT_FALSE(s.ended);
}

TEST(Load, RunningOutOfDescriptorsOnlyHoldsAConnectionBackUntilSomeAreFree) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer runtimes need descriptors of their own (the check of a dynamic type probes memory through a
    // pipe) and report faults that are not there once every descriptor is taken; the plain build runs this.
    GTEST_SKIP() << "not under a sanitizer";
#endif
    // No connection open before: one, even one only closing, would make room for the client at once.
    Served s({});
    DescriptorsTaken taken;
    ASSERT_TRUE(taken.ok());
    RawClient c(s.port);
    ASSERT_TRUE(c.connected());
    c.send(poll(s));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char byte;
    EXPECT_LT(::recv(c.descriptor(), &byte, 1, MSG_DONTWAIT | MSG_PEEK), 0) << "accepted without a descriptor";
    taken.release();
    timeval within{10, 0};
    ::setsockopt(c.descriptor(), SOL_SOCKET, SO_RCVTIMEO, &within, sizeof within);
    std::string answer(12, '\0');
    EXPECT_EQ(::recv(c.descriptor(), answer.data(), answer.size(), MSG_WAITALL), 12);
    EXPECT_EQ(answer, "HTTP/1.1 200");
    EXPECT_FALSE(s.ended);
}

// The listening socket of this process on the port, among its open descriptors.
int listeningSocket(unsigned short port) {
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
            listening)
            return fd;
    }
    return -1;
}

TEST(Load, AnAcceptFailureThatDoesNotPassEndsServing) {
    Served s({});
    Connection open(s.port);  // a kept-alive connection, under no deadline, does not keep the server serving
    open.send(poll(s));
    ASSERT_EQ(open.receive().Status, 200);
    ASSERT_EQ(s.get("drives").Status, 200);
    const int listener = listeningSocket(s.port);
    ASSERT_GE(listener, 0);
    // A listening socket shut down refuses every later accept with EINVAL.
    ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
    for (int i = 0; i < 1000 && !s.ended; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(s.ended);
}

}  // namespace
