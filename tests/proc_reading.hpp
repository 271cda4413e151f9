// What /proc tells of a process (Linux): a field of its status file, and the entries of one of its folders.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace proc {

// The number a status file gives for name ("FDSize", "VmRSS" in kB ...); 0 where the file or the field is not.
inline std::size_t statusField(const std::string& status, const char* name) {
    std::ifstream in(status);
    const std::string prefix = std::string(name) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            return std::stoul(line.substr(prefix.size()));
    return 0;
}

// The entries of a folder such as /proc/self/fd or /proc/self/task.
inline std::size_t entries(const std::string& dir) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir))
        ++count;
    return count;
}

}  // namespace proc
