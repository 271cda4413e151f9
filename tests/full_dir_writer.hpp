// Batches of a Windows listing as one call of NtQueryDirectoryFile writes them, made for tests on any system:
// FILE_FULL_DIR_INFORMATION entries one after another, each starting at a multiple of eight bytes, each name in
// UTF-16 after the entry's fixed part. The layout is written out here from the structure's documentation, not
// taken from the reader, so that a reader looking in the wrong place fails.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace listing {

struct Written {
    std::u16string Name;
    std::uint32_t Attributes = 0x20;
    // Holds the reparse tag of an entry with the reparse point bit, else the size of its extended attributes.
    std::uint32_t EaSize = 0;
    std::int64_t Size = 0;
};

struct Batch {
    std::vector<unsigned char> Bytes;  // ends where the last entry's name ends, with no padding after it
    std::vector<std::size_t> Starts;   // where each entry begins
};

template <typename T>
void put(std::vector<unsigned char>& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

inline Batch batch(const std::vector<Written>& entries) {
    Batch b;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Written& w = entries[i];
        const std::size_t start = (b.Bytes.size() + 7) / 8 * 8;
        const std::size_t nameBytes = w.Name.size() * 2;
        if (i > 0)
            put<std::uint32_t>(b.Bytes, b.Starts.back(), static_cast<std::uint32_t>(start - b.Starts.back()));
        b.Starts.push_back(start);
        b.Bytes.resize(start + 68 + nameBytes, 0);
        put<std::uint32_t>(b.Bytes, start + 0, 0);                       // NextEntryOffset, set by the next one
        put<std::uint32_t>(b.Bytes, start + 4, 0x5EED0000u + static_cast<std::uint32_t>(i));  // FileIndex
        for (std::size_t time = 8; time < 40; time += 8)                 // creation, access, write, change
            put<std::int64_t>(b.Bytes, start + time, 0x01DA3F5E00000000LL + static_cast<std::int64_t>(time));
        put<std::int64_t>(b.Bytes, start + 40, w.Size);                 // EndOfFile
        put<std::int64_t>(b.Bytes, start + 48, (w.Size + 4095) / 4096 * 4096 + 4096);  // AllocationSize
        put<std::uint32_t>(b.Bytes, start + 56, w.Attributes);           // FileAttributes
        put<std::uint32_t>(b.Bytes, start + 60, static_cast<std::uint32_t>(nameBytes));  // FileNameLength
        put<std::uint32_t>(b.Bytes, start + 64, w.EaSize);               // EaSize
        std::memcpy(b.Bytes.data() + start + 68, w.Name.data(), nameBytes);  // FileName
    }
    return b;
}

inline std::vector<unsigned char> bytes(const std::vector<Written>& entries) { return batch(entries).Bytes; }

}  // namespace listing
