// A temporary directory tree for tests, removed with its contents when the fixture ends.
#pragma once

#include "scan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace fs = std::filesystem;

class TestTree {
public:
    TestTree() {
        static std::atomic<int> serial{0};
        std::random_device rd;
        root_ = fs::temp_directory_path() /
                ("as-test-" + std::to_string(rd()) + "-" + std::to_string(serial++));
        fs::create_directories(root_);
    }
    ~TestTree() {
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }
    TestTree(const TestTree&) = delete;
    TestTree& operator=(const TestTree&) = delete;

    const fs::path& root() const { return root_; }
    // The root as the program sees paths: UTF-8 text.
    std::string rootText() const { return utf8(root_); }

    fs::path dir(std::string_view relative) const {
        fs::create_directories(root_ / fromUtf8(relative));
        return root_ / fromUtf8(relative);
    }
    // A file of the given size; sizes beyond a few bytes are sparse, so large ones cost nothing.
    fs::path file(std::string_view relative, std::uintmax_t size = 0) const {
        const fs::path p = root_ / fromUtf8(relative);
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).put('x');
        fs::resize_file(p, size);
        return p;
    }

    // Names in tests are UTF-8; a plain char path would be read in the ANSI code page on Windows.
    static fs::path fromUtf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }
    static std::string utf8(const fs::path& p) {
        const std::u8string u = p.u8string();
        return std::string(u.begin(), u.end());
    }

private:
    fs::path root_;
};

// Runs one scan over the roots exactly as the start command does, and returns the state it ends in. workers
// sets the read-ahead; without it the scan takes the machine's default.
inline State scanned(const std::vector<std::string>& roots, std::stop_source source = {},
                     std::optional<unsigned> workers = std::nullopt) {
    static const bool indexed = (fillExtIndex(), true);
    (void)indexed;
    {
        std::lock_guard lock(stateMu);
        seedState(static_cast<std::int64_t>(roots.size()));
    }
    if (workers)
        scan(source.get_token(), roots, *workers);
    else
        scan(source.get_token(), roots);
    std::lock_guard lock(stateMu);
    return state;
}

inline std::int64_t countOf(const State& s, int category) { return s.Items.at(static_cast<std::size_t>(category)).Count; }
inline std::int64_t bytesOf(const State& s, int category) { return s.Items.at(static_cast<std::size_t>(category)).Bytes; }
