// What a Windows directory listing says, read from its bytes: the FILE_FULL_DIR_INFORMATION chain that
// NtQueryDirectoryFile writes, and the metadata that each entry's words give. Plain portable code, so that the
// tests of every system run crafted buffers through the very reader of the Windows listing.
#pragma once

#include "platform.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Where the fields that the reader takes lie in one entry, in bytes from its start; the name's UTF-16 units
// follow the fixed part. platform_windows.cpp checks them against the system's own declaration.
namespace fullDirField {
inline constexpr std::size_t nextEntryOffset = 0;
inline constexpr std::size_t endOfFile = 40;
inline constexpr std::size_t fileAttributes = 56;
inline constexpr std::size_t fileNameLength = 60;
inline constexpr std::size_t eaSize = 64;  // the reparse tag, for an entry with the reparse point bit
inline constexpr std::size_t fileName = 68;
}  // namespace fullDirField

// UTF-16 units to the program's byte strings: a lone surrogate becomes the three bytes of its code point (as in
// WTF-8), so that a listed name can be turned back into the same units and opened again.
void appendUtf8(std::u16string_view utf16, std::string& out);

// The metadata of an entry from its attribute word, its reparse tag (ignored without the reparse point bit) and
// its size: a name surrogate, or a reparse point without a tag, is a link; otherwise the directory bit tells a
// directory from a regular file.
Metadata windowsMetadata(std::uint32_t attributes, std::uint32_t tag, std::int64_t size);

// Whether the listing shows a directory that the walk may enter: the directory bit, and no link.
bool windowsDirectory(std::uint32_t attributes, std::uint32_t tag);

// Whether the scan enters a directory whose words, read when it is opened, are these: the directory bit, no
// link, no reparse point of another kind, no placeholder whose content would be fetched. A synced folder whose
// content is on this disk is entered. The Windows layer refuses any other opening by it, and test doubles of
// the system open their directories by the same rule.
bool enterableDirectory(std::uint32_t attributes, std::uint32_t tag);

// Appends to out every entry but "." and ".." of one batch, the size bytes that one call of the listing
// reported written at bytes, each with its metadata (State Ready). False when the batch is no well-formed chain:
// an entry, its name or the next entry's offset reaching past the end, a name that is empty, of an odd length
// or holding a NUL unit, an entry overlapping the one before, a negative size. The entries read before the
// fault are kept; nothing past size is ever read.
bool readFullDirInformation(const unsigned char* bytes, std::size_t size, Listing& out);
