// Runs one analysis through the program as a user gets it: starts the program (with no browser opener on its
// PATH), reads the address from its banner, posts the start command for the roots given, polls `state` every
// 5 ms until Running is false, then sends the exit command and reaps the program.
//
//   drive-scan REPORT PROGRAM ROOT...   appends "wall user sys rss_kib exit" to REPORT, where wall is the time
//                                       from sending the start command to the answer that shows Running false,
//                                       and the rest are the program's whole-life figures from wait4; prints the
//                                       last state answer on standard output
//
// Environment: SCANS (default 1) analyses in a row in the one program, wall being the last one's; POLLERS
// (default 0) extra clients that poll `state` every 5 ms for the whole time, as open pages would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int port = 0;
std::string token;

int connectService() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One request on a kept-alive connection; gives the body. Answers are small and carry Content-Length.
std::string request(int fd, const std::string& method, const std::string& route, const std::string& body = {}) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    std::string text = method + " /" + token + "/" + route + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (method == "POST")
        text += "Origin: http://" + host + "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            std::perror("send");
            std::exit(1);
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string in;
    char buffer[16384];
    for (;;) {
        const auto head = in.find("\r\n\r\n");
        if (head != std::string::npos) {
            const auto length = in.find("Content-Length: ");
            if (length != std::string::npos && length < head) {
                const std::size_t size = std::strtoul(in.c_str() + length + 16, nullptr, 10);
                if (in.size() >= head + 4 + size)
                    return in.substr(head + 4, size);
            }
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            std::fprintf(stderr, "%s %s: connection closed\n", method.c_str(), route.c_str());
            std::exit(1);
        }
        in.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: drive-scan REPORT PROGRAM ROOT...\n");
        return 2;
    }
    const int scans = std::max(1, std::atoi(std::getenv("SCANS") ? std::getenv("SCANS") : "1"));
    const int pollers = std::max(0, std::atoi(std::getenv("POLLERS") ? std::getenv("POLLERS") : "0"));
    std::string roots = "[";
    for (int i = 3; i < argc; ++i)
        roots += (i > 3 ? "," : "") + jsonString(argv[i]);
    roots += "]";

    int out[2];
    if (::pipe(out) != 0)
        return 1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        char path[] = "PATH=/nonexistent";
        char* env[] = {path, nullptr};
        char* args[] = {argv[2], nullptr};
        ::execve(argv[2], args, env);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string banner;
    char c;
    while (banner.find("/\n", banner.find("http://") == std::string::npos ? banner.size() : banner.find("http://")) ==
               std::string::npos &&
           ::read(out[0], &c, 1) == 1)
        banner.push_back(c);
    const auto at = banner.find("http://127.0.0.1:");
    if (at == std::string::npos) {
        std::fprintf(stderr, "no address in the banner\n");
        return 1;
    }
    port = std::atoi(banner.c_str() + at + 17);
    const auto slash = banner.find('/', at + 17);
    token = banner.substr(slash + 1, 48);

    std::atomic<bool> polling{true};
    std::vector<std::thread> pollThreads;
    for (int i = 0; i < pollers; ++i)
        pollThreads.emplace_back([&polling] {
            const int fd = connectService();
            while (polling.load()) {
                request(fd, "GET", "state");
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ::close(fd);
        });

    const int fd = connectService();
    double wall = 0;
    std::string last;
    for (int scan = 0; scan < scans; ++scan) {
        const auto began = std::chrono::steady_clock::now();
        if (request(fd, "POST", "start", roots) != "OK") {
            std::fprintf(stderr, "start refused\n");
            return 1;
        }
        for (;;) {
            last = request(fd, "GET", "state");
            if (last.find("\"Running\":false") != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    polling.store(false);
    for (std::thread& t : pollThreads)
        t.join();
    request(fd, "POST", "exit");
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
    }
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    std::FILE* report = std::fopen(argv[1], "a");
    if (report == nullptr)
        return 1;
    std::fprintf(report, "%.6f %.6f %.6f %ld %d\n", wall, seconds(usage.ru_utime), seconds(usage.ru_stime),
                 usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    std::fclose(report);
    std::printf("%s", last.c_str());
    return 0;
}
