// What the Windows attribute word and reparse tag of an entry say about it, as plain numbers: the scan's rules
// read them on every system (tests give them on any), and the Windows listing reads them to tell a link.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t attributeDirectory = 0x10;
inline constexpr std::uint32_t attributeReparsePoint = 0x400;
// Offline, recall on open, recall on data access: the data is elsewhere, and reading it would fetch it.
inline constexpr std::uint32_t cloudAttributes = 0x1000 | 0x40000 | 0x400000;

enum class ReparseKind : std::uint8_t {
    None,       // no reparse point
    Link,       // stands for another place: symbolic link, junction, mounted folder, WSL link
    CloudFile,  // a file or folder kept in sync with a cloud service; its data may or may not be on this disk
    LocalData,  // a file whose data is on this disk, stored by a filter in a form of its own
    Other,      // any other kind a filter driver handles
};

// The tags of cloud sync: 0x9000001A with its sixteen variants in bits 12 to 15 (Windows 10 and later), and
// the placeholder tag of Windows 8.1. Neither is a name surrogate.
constexpr bool cloudFilesTag(std::uint32_t tag) { return (tag & 0xFFFF0FFFu) == 0x9000001Au || tag == 0x80000015u; }

// Data deduplication (0x80000013) and the compression of the Windows Overlay Filter (0x80000017, as compact /exe
// and the system's own space saving leave files) keep a file's data in a store on the same volume: reading it
// fetches nothing from elsewhere, and a backup copies it like any other file.
constexpr bool localDataTag(std::uint32_t tag) { return tag == 0x80000013u || tag == 0x80000017u; }

// A name surrogate (bit 29 of the tag) stands for another entry of the namespace. A reparse point listed
// without its tag (0 is reserved and names no kind; some file systems leave it so) is taken for a link too,
// since entering a link by mistake would count another tree.
constexpr ReparseKind reparseKind(std::uint32_t attributes, std::uint32_t tag) {
    if (!(attributes & attributeReparsePoint))
        return ReparseKind::None;
    if (tag == 0 || (tag & 0x20000000u))
        return ReparseKind::Link;
    if (cloudFilesTag(tag))
        return ReparseKind::CloudFile;
    // Both filters store files only: a folder with either tag is no kind the scan knows, and is not entered.
    return localDataTag(tag) && !(attributes & attributeDirectory) ? ReparseKind::LocalData : ReparseKind::Other;
}
