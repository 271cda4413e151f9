// The one seam between the program's logic and the operating system: each operation here is implemented once
// in platform_posix.cpp and once in platform_windows.cpp, and CMake compiles exactly one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What the listing or a metadata query says an entry is.
enum class FileType : std::uint8_t {
    Regular,
    Directory,
    Symlink,
    Device,
    CharDevice,
    NamedPipe,
    Socket,
    Irregular,
};

struct Metadata {
    std::int64_t Size = 0;
    FileType Type = FileType::Irregular;
    // The Windows attribute word; HasAttributes is false on systems that have none.
    bool HasAttributes = false;
    std::uint32_t Attributes = 0;
    // The reparse tag of a Windows entry whose attribute word has the reparse point bit, as its listing gives
    // it (0 when it gives none); 0 everywhere else.
    std::uint32_t ReparseTag = 0;
    // The file system the entry lives on; the walk treats a directory on another one as a mount point.
    std::uint64_t Device = 0;
};

enum class MetaState : std::uint8_t { Unknown, Ready, Failed };

// One entry of a directory listing. The name lives in Listing::Names, so a listing of any size costs two
// growing buffers and no allocation per entry once they have reached their working size.
struct ListedEntry {
    std::uint32_t NameOffset = 0;
    std::uint32_t NameLength = 0;
    bool IsDir = false;
    MetaState State = MetaState::Unknown;
    Metadata Meta;
};

struct Listing {
    std::string Names;  // every name followed by a NUL, so a name can be handed to the system as is
    std::vector<ListedEntry> Entries;
    bool Failed = false;  // the listing stopped early or never started

    std::string_view name(const ListedEntry& e) const { return {Names.data() + e.NameOffset, e.NameLength}; }
    const char* cName(const ListedEntry& e) const { return Names.data() + e.NameOffset; }
};

// A directory opened for listing: a descriptor on POSIX, a handle on Windows.
using NativeDir = std::intptr_t;
inline constexpr NativeDir noDir = -1;

// Reads the root itself without following a link.
bool rootMetadata(const std::string& root, Metadata& meta, bool& isDir);

// Opens a directory for listing: the root by its path (parent == noDir), a child by its name inside parent,
// without following a link in that last step. fullPath is the child's whole path as the walk shows it. Fails
// on a link, a non-directory or no access, and on Windows on any other entry the scan would not enter (a
// reparse point that is no synced folder, a cloud placeholder), as the entry is when it is opened.
bool openDirectory(NativeDir parent, const char* name, const std::string& fullPath, NativeDir& dir);
void closeDirectory(NativeDir dir);

// Which directory an open one is, as the system tells them apart.
struct DirectoryId {
    std::uint64_t Device = 0;
    std::uint64_t File = 0;
};
// False where the system gives no such number (Windows, where the walk never runs short of descriptors).
bool directoryId(NativeDir dir, DirectoryId& id);
// Opens the directory that holds dir, through its "..", if that is still the directory id names: the way back
// up a tree deeper than the walk may hold descriptors for, one opening a level. False where the system has no
// such opening, or the directory is another one now.
bool openParentDirectory(NativeDir dir, const DirectoryId& id, NativeDir& parent);

// Lists every entry but "." and "..", unsorted. Entries whose metadata comes with the listing get it (State
// Ready); the others are filled by fetchMetadata on request.
void listDirectory(NativeDir dir, const std::string& fullPath, Listing& out);
// The metadata of the entry name inside dir, as it is now, without following a link.
bool fetchMetadata(NativeDir dir, const char* name, Metadata& meta);

// The platform's path separator, used to join a parent's path and a child's name.
extern const char pathSeparator;

// The roots the user may choose from, in the order they are offered.
std::vector<std::string> listDrives();

// Asks the system to show this process cloud placeholders as what they are, never disguised as plain files;
// called once at start-up, before anything is listed. Where the system has no such setting (or no
// placeholders) it does nothing.
void exposePlaceholders();

// Ends the process at once with status 0, whatever the other threads are doing, and runs no clean-up code of
// the program or its libraries.
[[noreturn]] void endProcessNow();

// Starts the user's browser on address and returns at once; failures are silent.
void openBrowser(const std::string& address);

// Raises this process's soft limit on open descriptors as far as its hard limit allows, and returns the limit
// now in force: the walk holds a descriptor per level and the service one per connection. Windows has no such
// limit worth the name; there it returns a large constant.
std::size_t raiseDescriptorLimit();

// Makes room in this process's table of descriptors for this many at once, and holds none of them: called at
// start-up, before any thread is started. On Linux the table grows by doubling when a descriptor is wanted
// past its end, and where threads share it the growth waits for a grace period of the kernel, while every
// other thread's open waits for the growth. A scan's workers open a directory each: on fifteen cores the
// table grew during one warm scan of the bench tree in two or three, and stopped every worker for 10 to
// 35 ms each time, the scan's whole time being 45 ms. Grown while the process has one thread, it costs
// nothing. Windows has no such table; there it does nothing.
void growDescriptorTable(std::size_t descriptors);

// Keeps the allocator from holding on to more memory than it needs: called once at start-up. The read-ahead's
// workers each allocate in an arena of their own (glibc), and listings of every size come and go in them.
void boundFreeMemory();
// Gives the memory that the allocator holds free back to the system, as far as it can: called when a scan
// ends.
void releaseFreeMemory();

// Starts run on a thread that nobody waits for: it ends on its own, and the caller never joins it. Throws as
// std::thread does when the system gives no thread. On Windows the thread is not detached but kept joinable,
// and joined once it has ended by the next call: the thread library there recycles a detached thread's record
// while the thread is still ending, and a thread started at that moment can run without its argument.
void startDetachedThread(std::function<void()> run);

// The processors this process may run on (its affinity mask, not the machine's count); at least 1.
unsigned processorCount();

// Fills the buffer from the system's cryptographically secure source; false when it cannot.
bool secureRandom(void* buffer, std::size_t size);

// Names the console window the program runs in, where there is one. Writes nothing to the console.
void setConsoleTitle(std::string_view title);

// Keeps every other socket from binding the address of the listening socket given, from before its bind to
// its close: SO_EXCLUSIVEADDRUSE on Windows, where another program could otherwise share the port through
// SO_REUSEADDR and receive connections meant for it. POSIX systems refuse such a bind by themselves. False
// when the system refuses the setting.
bool claimAddress(std::uintptr_t socket);

// Keeps a socket of the program from every program it starts, from the moment it is made: close-on-exec on
// POSIX. Windows starts the browser without inheritance, so there it does nothing.
void keepFromChildren(std::uintptr_t socket);

// The descriptors this process holds now; 0 where the system sets no limit on them worth the name (Windows).
std::size_t descriptorsOpen();

// Writes the banner to standard output, as Unicode text when that is a console. The result is not reported,
// and a closed reader (a pipe whose other end has gone) ends nothing: the program goes on serving.
void writeBanner(std::string_view text);
