// This process's resident memory, now and at its peak, as /proc tells it (Linux). Freed heap pages are handed
// back before a measure begins, so that what a case frees and another reuses counts again.
#pragma once

#include "proc_reading.hpp"

#include <malloc.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace resident {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's allocator keeps freed memory out of use for a while: the process's memory says nothing of ours.
inline constexpr bool tells = false;
#else
inline constexpr bool tells = true;
#endif

inline std::size_t field(const char* name) { return proc::statusField("/proc/self/status", name) * 1024; }

// Bytes resident now, after the heap's free pages have been handed back.
inline std::size_t now() {
    ::malloc_trim(0);
    return field("VmRSS");
}

// Bytes resident now, as the system sees them: what the allocator keeps free counts.
inline std::size_t untrimmed() { return field("VmRSS"); }

// Starts a new peak from what is resident now.
inline void resetPeak() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}
inline std::size_t peak() { return field("VmHWM"); }

}  // namespace resident
