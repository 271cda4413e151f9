// Entries only POSIX file systems have, for the walk and scan tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

// A socket file at path, bound and closed: the entry stays, as a socket would leave it.
inline void makeSocket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

inline std::size_t threadCount() {
    std::size_t threads = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++threads;
    return threads;
}

// The threads the process runs on when none of its own is running. A thread sanitizer starts a thread of its own
// with the program's first one, so one thread is started and joined before they are counted: counted at start
// alone, the sanitizer's thread would look like a worker that never ends.
inline const std::size_t threadsAtStart = [] {
    std::thread([] {}).join();
    return threadCount();
}();

// Waits until the process runs on the threads it started with again: the read-ahead's workers end just after
// the walk that started them, and a child forked meanwhile would start with a process only part of it has
// (thread sanitizers refuse to run it). False if that never comes.
inline bool singleThreaded() {
    for (int i = 0; i < 10000; ++i) {
        if (threadCount() <= threadsAtStart)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Runs fn in a child process that has given up root (user and group 65534, "nobody"), since root reads every
// entry whatever its permissions, and gives back the bytes fn returned there.
inline std::string asUnprivilegedUser(const std::function<std::string()>& fn) {
    int fds[2];
    EXPECT_TRUE(singleThreaded());
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const std::string out = fn();
        const bool sent = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        ::_exit(sent ? 0 : 3);
    }
    ::close(fds[1]);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return got;
}
