// The built program, started as a user would start it: banner, address, drive list, commands, exit status.
#include "http.hpp"
#include "http_client.hpp"
#include "platform.hpp"
#include "proc_reading.hpp"
#include "test_tree.hpp"
#include "walk.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <map>
#include <regex>

namespace {

using testing_http::Answer;

struct Running {
    pid_t Pid = -1;
    int Out = -1;
    std::vector<std::string> Banner;
    std::string BaseURL, Address, Token;
    unsigned short Port = 0;

    // Starts path with args and an environment, by default only a PATH on which no browser opener can be found.
    // With a descriptor limit, the program runs with that hard limit and only its three standard descriptors.
    Running(const char* path, const std::vector<std::string>& args = {},
            std::vector<std::string> env = {"PATH=/nonexistent"}, rlim_t descriptors = 0) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        std::vector<char*> argv{const_cast<char*>(path)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (descriptors != 0) {
            Pid = ::fork();
            if (Pid == 0) {
                ::dup2(fds[1], STDOUT_FILENO);
                ::close_range(3, ~0u, 0);
                const rlimit few{descriptors, descriptors};
                if (::setrlimit(RLIMIT_NOFILE, &few) == 0)
                    ::execve(path, argv.data(), envp.data());
                ::_exit(99);
            }
        } else {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
            EXPECT_EQ(posix_spawn(&Pid, path, &actions, nullptr, argv.data(), envp.data()), 0);
            posix_spawn_file_actions_destroy(&actions);
        }
        ::close(fds[1]);
        Out = fds[0];
        std::string text;
        while (std::count(text.begin(), text.end(), '\n') < 3) {
            const std::string more = read(std::chrono::seconds(10));
            if (more.empty())
                break;
            text += more;
        }
        std::size_t at = 0;
        for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            Banner.push_back(text.substr(at, nl - at));
        EXPECT_EQ(at, text.size()) << "output beyond the banner's lines";
        std::smatch m;
        if (Banner.size() == 3 &&
            std::regex_match(Banner[1], m, std::regex("Ouvrez si nécessaire : (http://(127\\.0\\.0\\.1:([0-9]+))/([0-9a-f]{48}))/"))) {
            BaseURL = m[1];
            Address = m[2];
            Port = static_cast<unsigned short>(std::stoi(m[3]));
            Token = m[4];
        }
    }
    ~Running() {
        if (Pid > 0 && ::waitpid(Pid, nullptr, WNOHANG) == 0) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, nullptr, 0);
        }
        if (Out >= 0)
            ::close(Out);
    }

    // Whatever the program writes within the time; empty on end of output or time-out.
    std::string read(std::chrono::milliseconds within) const {
        pollfd p{Out, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) <= 0)
            return {};
        char buf[4096];
        const ssize_t n = ::read(Out, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

    Answer get(const std::string& remainder) const {
        return testing_http::exchange(Port, "GET /" + Token + "/" + remainder + " HTTP/1.1\r\nHost: " + Address +
                                                "\r\nConnection: close\r\n\r\n");
    }
    Answer post(const std::string& remainder, const std::string& body = {}) const {
        return testing_http::exchange(Port, "POST /" + Token + "/" + remainder + " HTTP/1.1\r\nHost: " + Address +
                                                "\r\nOrigin: http://" + Address + "\r\nContent-Length: " +
                                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }

    // Waits for the process to end; the exit status, or -1 when it did not end in time.
    int waitForEnd(std::chrono::seconds within) { return waitForEnd(std::chrono::steady_clock::now() + within); }
    int waitForEnd(std::chrono::steady_clock::time_point deadline) {
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(Pid, &status, WNOHANG) == Pid) {
                Pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return -1;
    }
};

// A duplicate, in this process, of the program's listening socket on its port; -1 when the system offers no
// way to take one (pidfd_getfd needs Linux 5.6 and the right to trace the program).
int listenerOf(const Running& p) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, p.Pid, 0));
    if (pidfd < 0)
        return -1;
    int found = -1;
    for (int fd = 0; fd < 256 && found < 0; ++fd) {
        const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
        if (copy < 0)
            continue;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockname(copy, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == p.Port &&
            ::getsockopt(copy, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
            found = copy;
        else
            ::close(copy);
    }
    ::close(pidfd);
    return found;
}

TEST(Program, PrintsItsBannerServesItsDrivesAndEndsOnExit) {
    Running p(PROGRAM_PATH);
    ASSERT_EQ(p.Banner.size(), 3u);
    EXPECT_EQ(p.Banner[0], "SORBELUNE - Analyse de sauvegarde");
    EXPECT_EQ(p.Banner[2], "Fermez cette fenêtre pour arrêter le logiciel.");
    ASSERT_EQ(p.Token.size(), 48u) << p.Banner[1];
    EXPECT_EQ(p.BaseURL.back(), p.Token.back());

    const Answer drives = p.get("drives");
    EXPECT_EQ(drives.Status, 200);
    EXPECT_EQ(drives.Body, encodeDrives(listDrives()));
    const Answer st = p.get("state");
    EXPECT_EQ(st.Body, encodeState(State{}));
    EXPECT_EQ(p.get("").Status, 200);

    // Only the IPv4 loopback address listens.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket six(io);
    boost::system::error_code ec;
    six.connect({boost::asio::ip::address_v6::loopback(), p.Port}, ec);
    EXPECT_TRUE(ec);

    const Answer exit = p.post("exit");
    EXPECT_EQ(exit.Body, "OK");
    EXPECT_EQ(p.waitForEnd(std::chrono::seconds(10)), 0);
    EXPECT_EQ(p.read(std::chrono::milliseconds(100)), "");  // nothing printed after the banner
}

// The table of descriptors has room for a scan's from the start: grown later, while the program's threads
// share it, each growth would stop every open of the scan's workers for a grace period of the kernel.
TEST(Program, HasRoomForAScansDescriptorsFromTheStart) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    Running p(PROGRAM_PATH);
    ASSERT_EQ(p.Banner.size(), 3u);
    const std::size_t size = proc::statusField("/proc/" + std::to_string(p.Pid) + "/status", "FDSize");
    if (size == 0)
        GTEST_SKIP() << "this system does not show the size of a process's table of descriptors";
    EXPECT_GE(size, std::min<std::size_t>(limit.rlim_max, descriptorsAtOnce));
    EXPECT_EQ(p.post("exit").Body, "OK");
    EXPECT_EQ(p.waitForEnd(std::chrono::seconds(10)), 0);
}

TEST(Program, TwoCopiesHaveTheirOwnPortAndToken) {
    Running a(PROGRAM_PATH), b(PROGRAM_PATH);
    ASSERT_FALSE(a.Token.empty());
    ASSERT_FALSE(b.Token.empty());
    EXPECT_NE(a.Token, b.Token);
    EXPECT_NE(a.Port, b.Port);
    // Each answers only under its own token.
    EXPECT_EQ(testing_http::exchange(a.Port, "GET /" + b.Token + "/drives HTTP/1.1\r\nHost: " + a.Address +
                                                 "\r\nConnection: close\r\n\r\n").Status, 404);
}

TEST(Program, ExitEndsTheProcessWhileAScanRuns) {
    TestTree t;
    for (int d = 0; d < 50; ++d)
        for (int i = 0; i < 200; ++i)
            t.file("d" + std::to_string(d) + "/f" + std::to_string(i) + ".jpg", 1000);
    Running p(FIXTURE_PATH, {t.rootText()});
    ASSERT_EQ(p.Banner.size(), 3u);
    EXPECT_EQ(p.get("drives").Body, "[" + nlohmann::json(t.rootText()).dump() + "]\n");
    EXPECT_EQ(p.post("start", "[" + nlohmann::json(t.rootText()).dump() + "]").Body, "OK");
    const auto state = nlohmann::json::parse(p.get("state").Body);
    EXPECT_EQ(state["Drives"], 1);
    EXPECT_EQ(state["Items"].size(), 9u);
    EXPECT_EQ(p.post("exit").Body, "OK");
    EXPECT_EQ(p.waitForEnd(std::chrono::seconds(10)), 0);
}

TEST(Program, TheFixtureScansItsRootsToTheExactCounts) {
    TestTree t;
    t.file("a/lettre.docx", 1500);
    t.file("a/photo.HEIC", 2'500'000'000);
    t.file("a/node_modules/x.js", 1);
    t.file("b.log", 1);
    Running p(FIXTURE_PATH, {t.rootText()});
    ASSERT_EQ(p.Banner.size(), 3u);
    EXPECT_EQ(p.post("start", "[" + nlohmann::json(t.rootText()).dump() + "]").Body, "OK");
    nlohmann::json s;
    do
        s = nlohmann::json::parse(p.get("state").Body);
    while (s["Running"] == true);
    EXPECT_EQ(s["Files"], 2);
    EXPECT_EQ(s["Excluded"], 2);
    EXPECT_EQ(s["Items"][0]["Bytes"], 1500);
    EXPECT_EQ(s["Items"][2]["Bytes"], 2'500'000'000);
    EXPECT_EQ(s["Done"], true);
    EXPECT_EQ(p.post("exit").Body, "OK");
    EXPECT_EQ(p.waitForEnd(std::chrono::seconds(10)), 0);
}

TEST(Program, ExitLeavesTheServiceServingAQuarterSecondThenEndsItWithinOne) {
    // A machine too busy to send the late request on time cannot tell; the run is then made again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Running p(PROGRAM_PATH);
        ASSERT_EQ(p.Banner.size(), 3u);
        // Accepted before the exit, kept alive: the late request needs no new connection.
        testing_http::Connection kept(p.Port);
        const std::string drives = "GET /" + p.Token + "/drives HTTP/1.1\r\nHost: " + p.Address + "\r\n\r\n";
        kept.send(drives);
        ASSERT_EQ(kept.receive().Status, 200);

        const Answer exit = p.post("exit");
        const auto ok = std::chrono::steady_clock::now();
        ASSERT_EQ(exit.Body, "OK");
        std::this_thread::sleep_until(ok + std::chrono::milliseconds(250));
        const auto sent = std::chrono::steady_clock::now();
        kept.send(drives);
        kept.setTimeout(std::chrono::milliseconds(500));
        const Answer late = kept.receive();
        if (late.Status == 0 && sent - ok > std::chrono::milliseconds(280))
            continue;
        EXPECT_EQ(late.Status, 200) << "no longer serving 250 ms after the OK";
        EXPECT_EQ(p.waitForEnd(ok + std::chrono::seconds(1)), 0) << "not ended with status 0 within 1 s";
        return;
    }
    ADD_FAILURE() << "the late request could not be sent on time in three runs";
}

// Whether any thread of the process has a child, living or dead and not yet reaped.
bool hasChildren(pid_t pid) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        std::string child;
        if (children >> child)
            return true;
    }
    return false;
}

// The opener found on the user's PATH gets the address of the banner as its one argument, with the user's
// environment (its display is there), its output never reaches the console under the banner, and it is reaped
// once it has ended.
TEST(Program, StartsTheOpenerOnItsPathWithTheBannersAddress) {
    TestTree t;
    const fs::path said = t.root() / "dit";
    ASSERT_EQ(::mkfifo(said.c_str(), 0600), 0);
    {
        std::ofstream opener(t.root() / "xdg-open");
        opener << "#!/bin/sh\necho bruit\necho bruit >&2\nprintf '%s|%s|%s\\n' \"$#\" \"$1\" \"$AFFICHAGE\" > '"
               << said.string() << "'\n";
    }
    fs::permissions(t.root() / "xdg-open", fs::perms::owner_all);
    // Open for writing too, so that neither side waits for the other to open it.
    const int reader = ::open(said.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Running p(PROGRAM_PATH, {}, {"PATH=" + t.rootText(), "AFFICHAGE=:7"});
    ASSERT_EQ(p.Banner.size(), 3u);
    std::string line;
    while (line.find('\n') == std::string::npos) {
        pollfd in{reader, POLLIN, 0};
        if (::poll(&in, 1, 10'000) <= 0)
            break;
        char buf[512];
        const ssize_t n = ::read(reader, buf, sizeof buf);
        if (n > 0)
            line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(reader);
    EXPECT_EQ(line, "1|" + p.BaseURL + "/|:7\n") << "the opener was not started as it should be";
    // The opener wrote to its output before it answered: anything of it would be in the pipe by now.
    EXPECT_EQ(p.read(std::chrono::milliseconds(100)), "");
    // Once it has ended, the opener is reaped: no dead child stays behind for the life of the program.
    if (!fs::exists("/proc/" + std::to_string(p.Pid) + "/task/" + std::to_string(p.Pid) + "/children"))
        GTEST_SKIP() << "this system does not list a process's children";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hasChildren(p.Pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(hasChildren(p.Pid)) << "the opener was left unreaped";
}

// The status and the whole output (standard output and error) of the program run with a hard limit of open
// descriptors; -1 when it prints three lines, as it then serves (it is then stopped).
std::pair<int, std::string> runWithDescriptors(rlim_t limit) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close_range(3, ~0u, 0);  // only the three standard descriptors count against the limit
        const rlimit few{limit, limit};
        char path[] = PROGRAM_PATH;
        char* argv[] = {path, nullptr};
        char env0[] = "PATH=/nonexistent";
        char* envp[] = {env0, nullptr};
        if (::setrlimit(RLIMIT_NOFILE, &few) == 0)
            ::execve(path, argv, envp);
        ::_exit(99);
    }
    ::close(fds[1]);
    std::string out;
    while (std::count(out.begin(), out.end(), '\n') < 3) {
        pollfd in{fds[0], POLLIN, 0};
        if (::poll(&in, 1, 10'000) <= 0)
            break;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (std::count(out.begin(), out.end(), '\n') >= 3) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return {-1, out};
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

// With too few descriptors to open its listener, the program prints nothing and ends with status 0, whatever
// step of start-up runs out of them first; with enough it serves. Every limit below the first that serves is
// tried.
TEST(Program, WithoutDescriptorsForItsListenerItEndsSilentlyWithStatusZero) {
    int silent = 0;
    for (rlim_t limit = 4; limit < 64; ++limit) {
        SCOPED_TRACE(limit);
        const auto [status, out] = runWithDescriptors(limit);
        if (status == 127 && out.find("error while loading shared libraries") != std::string::npos)
            continue;  // too few for the system to load the program at all
        if (status == -1) {
            EXPECT_TRUE(out.starts_with("SORBELUNE - Analyse de sauvegarde\n")) << out;
            break;
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, "");
        ++silent;
    }
    EXPECT_GT(silent, 0) << "no limit was low enough to keep the listener from opening";
}

TEST(Program, EndsWithStatusZeroWhenAcceptingFailsForGood) {
    Running p(PROGRAM_PATH);
    ASSERT_EQ(p.Banner.size(), 3u);
    const int listener = listenerOf(p);
    if (listener < 0)
        GTEST_SKIP() << "the program's listening socket cannot be reached from here";
    // A listening socket shut down refuses every later accept with EINVAL, a failure that does not pass.
    EXPECT_EQ(::shutdown(listener, SHUT_RDWR), 0);
    ::close(listener);
    EXPECT_EQ(p.waitForEnd(std::chrono::seconds(10)), 0);
    EXPECT_EQ(p.read(std::chrono::milliseconds(100)), "");
}


// What each descriptor of a process refers to, by number, as /proc shows it.
std::map<int, std::string> descriptorsOf(pid_t pid) {
    std::map<int, std::string> held;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        const fs::path target = fs::read_symlink(fd.path(), linkError);
        if (!linkError)
            held[std::stoi(fd.path().filename().string())] = target.string();
    }
    return held;
}

// Whether something listens on the loopback port: a connection is either taken or refused at once.
bool refuses(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

// The program that the browser's opener starts holds nothing of the program's: its standard streams are the null
// device and it has no other descriptor, the listener least of all, so that once the program has ended its port
// refuses connections however long the browser lives.
TEST(Program, TheBrowserItStartsHoldsNoneOfItsDescriptors) {
    TestTree t;
    const fs::path said = t.root() / "dit";
    ASSERT_EQ(::mkfifo(said.c_str(), 0600), 0);
    {
        // The opener tells its number and goes on living as the program it becomes, with what it holds.
        std::ofstream opener(t.root() / "xdg-open");
        opener << "#!/bin/sh\necho $$ > '" << said.string() << "'\nexec sleep 60\n";
    }
    fs::permissions(t.root() / "xdg-open", fs::perms::owner_all);
    const int reader = ::open(said.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Running p(PROGRAM_PATH, {}, {"PATH=" + t.rootText() + ":/usr/bin:/bin"});
    ASSERT_EQ(p.Banner.size(), 3u);
    std::string line;
    while (line.find('\n') == std::string::npos) {
        pollfd in{reader, POLLIN, 0};
        if (::poll(&in, 1, 10'000) <= 0)
            break;
        char buf[64];
        const ssize_t n = ::read(reader, buf, sizeof buf);
        if (n > 0)
            line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(reader);
    ASSERT_NE(line.find('\n'), std::string::npos) << "the opener was not started";
    const pid_t browser = std::stoi(line);
    struct Reaped {
        pid_t Pid;
        ~Reaped() { ::kill(Pid, SIGKILL); }
    } reaped{browser};
    // Once it has become sleep, that is what the browser would hold.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string command;
    while (command != "sleep\n" && std::chrono::steady_clock::now() < deadline) {
        std::ifstream comm("/proc/" + std::to_string(browser) + "/comm");
        std::getline(comm, command);
        command += '\n';
        if (command != "sleep\n")
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(command, "sleep\n");
    const auto held = descriptorsOf(browser);
    EXPECT_EQ(held.size(), 3u);
    for (const auto& [fd, target] : held) {
        SCOPED_TRACE(fd);
        EXPECT_LE(fd, 2);
        EXPECT_EQ(target, "/dev/null");
    }

    // Whoever else the program might start would not get them either: its sockets, the listener and an
    // accepted connection, are close-on-exec.
    testing_http::Connection kept(p.Port);
    kept.send("GET /" + p.Token + "/state HTTP/1.1\r\nHost: " + p.Address + "\r\n\r\n");
    ASSERT_EQ(kept.receive().Status, 200);
    std::size_t sockets = 0;
    for (const auto& [fd, target] : descriptorsOf(p.Pid)) {
        if (!target.starts_with("socket:"))
            continue;
        ++sockets;
        std::ifstream info("/proc/" + std::to_string(p.Pid) + "/fdinfo/" + std::to_string(fd));
        std::string field, flags;
        while (info >> field && field != "flags:") {
        }
        info >> flags;
        SCOPED_TRACE("socket " + std::to_string(fd) + ", flags " + flags);
        EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u);
    }
    EXPECT_EQ(sockets, 2u);

    EXPECT_EQ(p.post("exit").Body, "OK");
    EXPECT_EQ(p.waitForEnd(std::chrono::seconds(10)), 0);
    ASSERT_EQ(::kill(browser, 0), 0) << "the browser ended before it could be seen to hold the port";
    EXPECT_TRUE(refuses(p.Port)) << "the port still listens in the browser";
}

// Started with its standard output a pipe whose reader has gone, the program writes its banner in vain and serves
// all the same: the broken pipe ends nothing.
TEST(Program, ABannerWrittenToAClosedPipeEndsNothing) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    char path[] = PROGRAM_PATH;
    char* argv[] = {path, nullptr};
    char env0[] = "PATH=/nonexistent";
    char* envp[] = {env0, nullptr};
    struct Stopped {
        pid_t Pid = -1;
        ~Stopped() {
            if (Pid > 0) {
                ::kill(Pid, SIGKILL);
                ::waitpid(Pid, nullptr, 0);
            }
        }
    } p;
    ASSERT_EQ(posix_spawn(&p.Pid, path, &actions, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);

    // The banner is written once the listener is open: then it has been, and a request follows.
    int listener = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, p.Pid, 0));
    if (pidfd < 0)
        GTEST_SKIP() << "the program's descriptors cannot be reached from here";
    int status = 0;
    while (listener < 0 && std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(p.Pid, &status, WNOHANG) == p.Pid) {
            p.Pid = -1;
            FAIL() << "the program ended before it served, with status "
                   << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        for (int fd = 3; fd < 64 && listener < 0; ++fd) {
            const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
            if (copy < 0)
                continue;
            int listening = 0;
            socklen_t size = sizeof listening;
            if (::getsockopt(copy, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
                listener = copy;
            else
                ::close(copy);
        }
        if (listener < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(pidfd);
    if (listener < 0 && errno == EPERM)
        GTEST_SKIP() << "the program's descriptors cannot be reached from here";
    ASSERT_GE(listener, 0) << "no listener";
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(listener);
    const unsigned short port = ntohs(address.sin_port);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the banner's write is over by then
    // Without the token: the router's refusal is an answer all the same.
    const Answer answer = testing_http::exchange(
        port, "GET /drives HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.Status, 404);
    EXPECT_EQ(::waitpid(p.Pid, &status, WNOHANG), 0) << "ended with status " << status;
}


// Under every hard limit of descriptors from the smallest the program serves at to 64, with the connection cap
// held full by idle kept-alive connections: each new client is answered at once (the oldest connection makes
// room), and a scan never counts a directory as unreadable for want of a descriptor: it walks the whole tree, or
// ends as a partial analysis. The tree takes every share of the walk: directories wide enough for the read-ahead's
// workers to open their whole share, and a comb deeper than the read-ahead whose every level keeps its descriptor
// for a subdirectory still to come.
TEST(Program, UnderAnyLimitItServesAtOnceAndScansWithoutMissingADirectory) {
    TestTree t;
    std::int64_t files = 0;
    for (int d = 0; d < 120; ++d, ++files)
        t.file("large/d" + std::to_string(d) + "/f.doc", 1);
    std::string comb = "comb";
    for (int level = 0; level < 40; ++level, comb += "/a") {
        t.file(comb + "/b/f.doc", 1);
        ++files;
    }
    const std::string body = "[" + nlohmann::json(t.rootText()).dump() + "]";

    // Below the smallest limit the program ends silently with status 0, as without room for its listener.
    rlim_t smallest = 0;
    for (rlim_t limit = 4; limit <= 64 && smallest == 0; ++limit) {
        const auto [status, out] = runWithDescriptors(limit);
        if (status == -1)
            smallest = limit;
    }
    ASSERT_NE(smallest, 0u) << "the program serves under no limit up to 64";
    // What the program holds at rest: the standard streams, the listener and its event loop's three.
    EXPECT_EQ(smallest, smallestDescriptorLimit(7));

    // Each limit on its own: a failure under one leaves the others to run.
    const auto underLimit = [&](rlim_t limit) {
        Running p(FIXTURE_PATH, {t.rootText()}, {"PATH=/nonexistent"}, limit);
        ASSERT_EQ(p.Banner.size(), 3u);
        const std::string state = "GET /" + p.Token + "/state HTTP/1.1\r\nHost: " + p.Address + "\r\n\r\n";
        // Kept alive after an answer each; more than the cap, which the server keeps to by closing the oldest.
        std::deque<testing_http::Connection> idle;
        const auto newcomer = [&] {
            idle.emplace_back(p.Port);
            idle.back().setTimeout(std::chrono::seconds(3));
            idle.back().send(state);
            const Answer a = idle.back().receive();
            if (idle.size() > limit)
                idle.pop_front();
            return a.Status;
        };
        bool answered = true;
        for (rlim_t i = 0; i < limit && answered; ++i)
            answered = newcomer() == 200;
        EXPECT_TRUE(answered) << "a new client was not answered with the cap full";

        ASSERT_EQ(p.post("start", body).Body, "OK");
        nlohmann::json s;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            ASSERT_EQ(newcomer(), 200) << "a new client was not answered while the scan ran";
            s = nlohmann::json::parse(p.get("state").Body);
        } while (s["Running"] == true && std::chrono::steady_clock::now() < deadline);
        ASSERT_EQ(s["Running"], false);
        if (s["Cancelled"] == false) {  // else a partial analysis: what it counted is all it says
            EXPECT_EQ(s["Skipped"], 0) << "directories counted as unreadable";
            EXPECT_EQ(s["Files"], files);
        }
        EXPECT_EQ(p.post("exit").Body, "OK");
        EXPECT_EQ(p.waitForEnd(std::chrono::seconds(10)), 0);
    };
    for (rlim_t limit = smallest; limit <= 64; ++limit) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        underLimit(limit);
    }
}

}  // namespace
