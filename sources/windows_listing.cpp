// The reader of a Windows listing's bytes and the rules that turn its words into metadata, on any system.
#include "windows_listing.hpp"

#include "reparse.hpp"
#include "thread_scratch.hpp"

#include <cstring>

namespace {

void pushUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The listing's fields in the byte order of the machine that wrote them, wherever they lie: a malformed
// chain may put an entry at any offset.
template <typename T>
T field(const unsigned char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

void appendUtf8(std::u16string_view utf16, std::string& out) {
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char32_t unit = utf16[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            pushUtf8(0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00), out);
            ++i;
        } else {
            pushUtf8(unit, out);  // a lone surrogate too, as the three bytes that are read back as it
        }
    }
}

Metadata windowsMetadata(std::uint32_t attributes, std::uint32_t tag, std::int64_t size) {
    Metadata meta;
    meta.Size = size;
    meta.HasAttributes = true;
    meta.Attributes = attributes;
    meta.ReparseTag = (attributes & attributeReparsePoint) ? tag : 0;
    meta.Device = 0;
    if (reparseKind(attributes, tag) == ReparseKind::Link)
        meta.Type = FileType::Symlink;
    else if (attributes & attributeDirectory)
        meta.Type = FileType::Directory;
    else
        meta.Type = FileType::Regular;
    return meta;
}

bool windowsDirectory(std::uint32_t attributes, std::uint32_t tag) {
    return (attributes & attributeDirectory) && reparseKind(attributes, tag) != ReparseKind::Link;
}

bool enterableDirectory(std::uint32_t attributes, std::uint32_t tag) {
    const ReparseKind kind = reparseKind(attributes, tag);
    return (attributes & attributeDirectory) && (kind == ReparseKind::None || kind == ReparseKind::CloudFile) &&
           !(attributes & cloudAttributes);
}

bool readFullDirInformation(const unsigned char* bytes, std::size_t size, Listing& out) {
    std::u16string& name = threadScratch<std::u16string, struct ListedNames>();
    // Every test compares with what is left from the entry's start, so no sum of offsets can wrap.
    for (std::size_t at = 0;;) {
        const std::size_t left = size - at;
        if (left < fullDirField::fileName)
            return false;
        const unsigned char* entry = bytes + at;
        const auto next = field<std::uint32_t>(entry + fullDirField::nextEntryOffset);
        const auto nameBytes = field<std::uint32_t>(entry + fullDirField::fileNameLength);
        if (nameBytes == 0 || nameBytes % 2 != 0 || nameBytes > left - fullDirField::fileName)
            return false;
        if (next != 0 && (next < fullDirField::fileName + nameBytes || next > left))
            return false;
        const auto size64 = field<std::int64_t>(entry + fullDirField::endOfFile);
        if (size64 < 0)
            return false;
        name.resize(nameBytes / 2);
        std::memcpy(name.data(), entry + fullDirField::fileName, nameBytes);
        if (name.find(u'\0') != std::u16string::npos)
            return false;
        if (name != u"." && name != u"..") {
            const auto attributes = field<std::uint32_t>(entry + fullDirField::fileAttributes);
            // For a reparse point, this field holds its tag instead of the size of its extended attributes.
            const auto tag = field<std::uint32_t>(entry + fullDirField::eaSize);
            ListedEntry e;
            e.NameOffset = static_cast<std::uint32_t>(out.Names.size());
            appendUtf8(name, out.Names);
            e.NameLength = static_cast<std::uint32_t>(out.Names.size() - e.NameOffset);
            out.Names.push_back('\0');
            e.Meta = windowsMetadata(attributes, tag, size64);
            e.State = MetaState::Ready;
            e.IsDir = windowsDirectory(attributes, tag);
            out.Entries.push_back(e);
        }
        if (next == 0)
            return true;
        at += next;
    }
}
