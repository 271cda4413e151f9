// A temporary directory tree for tests, removed with its contents when the fixture ends.
#pragma once

#include "scan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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
    std::string rootText() const { return root_.string(); }

    fs::path dir(const fs::path& relative) const {
        fs::create_directories(root_ / relative);
        return root_ / relative;
    }
    // A file of the given size; sizes beyond a few bytes are sparse, so large ones cost nothing.
    fs::path file(const fs::path& relative, std::uintmax_t size = 0) const {
        const fs::path p = root_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).put('x');
        fs::resize_file(p, size);
        return p;
    }

private:
    fs::path root_;
};

// Runs one scan over the roots exactly as the start command does, and returns the state it ends in.
inline State scanned(const std::vector<std::string>& roots, std::stop_source source = {}) {
    static const bool indexed = (fillExtIndex(), true);
    (void)indexed;
    {
        std::lock_guard lock(stateMu);
        seedState(static_cast<std::int64_t>(roots.size()));
    }
    scan(source.get_token(), roots);
    std::lock_guard lock(stateMu);
    return state;
}

inline std::int64_t countOf(const State& s, int category) { return s.Items.at(static_cast<std::size_t>(category)).Count; }
inline std::int64_t bytesOf(const State& s, int category) { return s.Items.at(static_cast<std::size_t>(category)).Bytes; }
