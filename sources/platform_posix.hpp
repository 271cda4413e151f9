// What platform_posix.cpp offers beyond the common seam, for its own tests.
#pragma once

#include <istream>
#include <string>
#include <vector>

// The drives of a /proc/self/mountinfo text: mount points of disk file systems that are directories and whose
// paths are UTF-8, each device once, in byte order of their paths.
std::vector<std::string> drivesFromMountInfo(std::istream& in, bool (*isDirectory)(const std::string& path));
