// The drive list read from mountinfo: which mounts count as drives, and in which order.
#include "platform.hpp"
#include "platform_posix.hpp"
#include "proc_reading.hpp"
#include "walk.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace {

TEST(PosixDrives, DiskFileSystemsOncePerDeviceInByteOrder) {
    std::istringstream mountinfo(
        "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
        "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "29 28 0:26 / /run rw - tmpfs tmpfs rw\n"
        "30 28 0:40 / / rw shared:1 - overlay overlay rw,lowerdir=/x\n"
        "31 28 254:1 / /boot/efi rw shared:7 master:2 - vfat /dev/vda1 rw\n"
        "32 28 0:45 /@home /home rw - btrfs /dev/sdb2 rw,subvol=/@home\n"
        "33 28 0:46 /@data /data rw - btrfs /dev/sdb2 rw,subvol=/@data\n"
        "34 28 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
        "35 28 7:1 / /mnt/image\\040disque rw - ext4 /dev/loop1 rw\n"
        "36 28 254:0 /srv /mnt/bind rw - ext4 /dev/vda rw\n"
        "37 28 254:0 /etc/hosts /etc/hosts rw - ext4 /dev/vda rw\n"
        "38 28 0:50 / /mnt/nas rw - nfs4 nas:/export rw\n"
        "39 28 8:17 / /media/clé rw - exfat /dev/sdc1 rw\n"
        "40 28 0:51 / /media/win rw - fuseblk /dev/sdd1 rw\n"
        "41 28 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
        "42 28 7:2 / /mnt/erofs ro - erofs /dev/loop2 ro\n"
        "garbage line\n"
        "\n");
    const auto drives = drivesFromMountInfo(mountinfo, [](const std::string& path) { return path != "/etc/hosts"; });
    const std::vector<std::string> expected = {"/", "/boot/efi", "/data", "/home", "/media/clé", "/media/win",
                                           "/mnt/image disque"};
    EXPECT_EQ(drives, expected);
}

// A path reaches the page and comes back in a start body as JSON text, which is UTF-8 only: any other path
// would be offered under a name that start then refuses.
TEST(PosixDrives, MountPathsThatAreNotUtf8AreLeftOut) {
    struct Case {
        const char* Field;  // as mountinfo writes it, with octal escapes
        bool Kept;
    };
    const Case cases[] = {
        {"/media/cl\303\251", true},                // é
        {"/media/\340\240\200", true},             // U+0800, the first three-byte form
        {"/media/\355\237\277", true},             // U+D7FF, just below the surrogates
        {"/media/\360\237\222\276", true},        // U+1F4BE, four bytes
        {"/media/\364\217\277\277", true},        // U+10FFFF, the last
        {"/media/\337\277", true},                // U+07FF, the last two-byte form
        {"/media/\357\277\277", true},            // U+FFFF, the last three-byte form
        {"/media/\001tab\011", true},               // controls are text, escaped in JSON
        {"/media/\377", false},                      // never in UTF-8
        {"/media/\200x", false},                     // a continuation byte alone
        {"/media/cl\303", false},                    // cut after its lead byte
        {"/media/\303x", false},                     // lead byte followed by ASCII
        {"/media/\300\257", false},                 // overlong "/"
        {"/media/\301\201", false},                 // overlong "A"
        {"/media/\340\237\277", false},            // overlong U+07FF
        {"/media/\360\217\277\277", false},       // overlong U+FFFF
        {"/media/\355\240\200", false},            // a surrogate
        {"/media/\364\220\200\200", false},       // past U+10FFFF
        {"/media/\365\200\200\200", false},       // a lead byte past U+10FFFF
        {"/media/\370\210\200\200\200", false},  // five bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Field);
        std::istringstream mountinfo(std::string("39 28 8:17 / ") + c.Field + " rw - exfat /dev/sdc1 rw\n");
        const auto drives = drivesFromMountInfo(mountinfo, [](const std::string&) { return true; });
        EXPECT_EQ(drives.size(), c.Kept ? 1u : 0u);
    }
}

// mountinfo writes a space, a tab, a line feed and a backslash in a path as a three-digit octal escape, which
// the drive must show as the character itself, wherever it stands in the path.
TEST(PosixDrives, EscapedCharactersInMountPathsAreDecoded) {
    struct Case {
        const char* Field;
        const char* Path;
    };
    const Case cases[] = {
        {"/mnt/a\\040b", "/mnt/a b"},
        {"/mnt/a\\011b", "/mnt/a\tb"},
        {"/mnt/a\\012b", "/mnt/a\nb"},
        {"/mnt/a\\134b", "/mnt/a\\b"},
        {"/mnt/fin\\040", "/mnt/fin "},
        {"/mnt/\\134\\134", "/mnt/\\\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Field);
        std::istringstream mountinfo(std::string("39 28 8:17 / ") + c.Field + " rw - ext4 /dev/sdc1 rw\n");
        const auto drives = drivesFromMountInfo(mountinfo, [](const std::string&) { return true; });
        EXPECT_EQ(drives, std::vector<std::string>{c.Path});
    }
}

// The file systems that hold the user's own files, on a disk or a key, are drives; memory, kernel, network,
// image and read-only media file systems are not.
TEST(PosixDrives, OnlyDiskFileSystemsAreDrives) {
    struct Case {
        const char* Type;
        bool Kept;
    };
    const Case cases[] = {
        {"ext2", true},     {"ext3", true},       {"ext4", true},     {"xfs", true},       {"btrfs", true},
        {"f2fs", true},     {"vfat", true},       {"msdos", true},    {"exfat", true},     {"ntfs", true},
        {"ntfs3", true},    {"fuseblk", true},    {"jfs", true},      {"reiserfs", true},  {"hfs", true},
        {"hfsplus", true},  {"apfs", true},       {"nilfs2", true},   {"bcachefs", true},  {"tmpfs", false},
        {"devtmpfs", false}, {"ramfs", false},    {"proc", false},    {"sysfs", false},    {"cgroup2", false},
        {"overlay", false}, {"nfs", false},       {"nfs4", false},    {"cifs", false},     {"fuse.sshfs", false},
        {"squashfs", false}, {"iso9660", false},  {"udf", false},     {"erofs", false},    {"EXT4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Type);
        std::istringstream mountinfo(std::string("39 28 8:17 / /media/disque rw - ") + c.Type + " /dev/sdc1 rw\n");
        const auto drives = drivesFromMountInfo(mountinfo, [](const std::string&) { return true; });
        EXPECT_EQ(drives.size(), c.Kept ? 1u : 0u);
    }
}

// A file bind-mounted over another from a device of its own (a container's /etc/resolv.conf) is no drive,
// even where no directory of that device is mounted.
TEST(PosixDrives, AFileMountedFromADeviceOfItsOwnIsNoDrive) {
    std::istringstream mountinfo("28 1 254:0 / / rw - ext4 /dev/vda rw\n"
                                 "37 28 254:3 /resolv.conf /etc/resolv.conf rw - ext4 /dev/vdb rw\n");
    const auto drives =
        drivesFromMountInfo(mountinfo, [](const std::string& path) { return path != "/etc/resolv.conf"; });
    EXPECT_EQ(drives, std::vector<std::string>{"/"});
}

TEST(PosixDrives, NothingQualifiesGivesAnEmptyList) {
    std::istringstream mountinfo("22 28 0:21 / /proc rw - proc proc rw\n30 1 0:40 / / rw - overlay overlay rw\n");
    EXPECT_TRUE(drivesFromMountInfo(mountinfo, [](const std::string&) { return true; }).empty());
}

// The soft limit on open descriptors is raised to the hard one, and the limit given back is the one now in
// force, whether it was raised or stood there already.
TEST(PosixDescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit start{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
    if (start.rlim_max == RLIM_INFINITY || start.rlim_max < 64)
        GTEST_SKIP() << "needs a finite hard limit of 64 descriptors or more";
    for (const rlim_t soft : {static_cast<rlim_t>(32), start.rlim_max}) {
        SCOPED_TRACE(soft);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const rlimit lowered{soft, start.rlim_max};
            if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
                ::_exit(2);
            const std::size_t given = raiseDescriptorLimit();
            rlimit now{};
            if (::getrlimit(RLIMIT_NOFILE, &now) != 0)
                ::_exit(3);
            ::_exit(now.rlim_cur == start.rlim_max && given == start.rlim_max ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// The size of this process's table of descriptors, as the kernel shows it, and the descriptors open in it.
std::size_t descriptorTableSize() { return proc::statusField("/proc/self/status", "FDSize"); }
std::size_t openDescriptors() { return proc::entries("/proc/self/fd"); }

// The table has room for as many as asked at once, and no descriptor is left open for it; asked for more
// than the limit allows, it holds nothing either.
TEST(PosixDescriptorTable, GrowsToWhatIsAskedAndHoldsNoDescriptor) {
    const std::size_t before = descriptorTableSize();
    if (before == 0)
        GTEST_SKIP() << "this system does not show the size of a process's table of descriptors";
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Not a size the table takes (a power of two times 128), so that room for half as many falls short.
    const std::size_t wanted = before * 4 - 24;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted + 1)
        GTEST_SKIP() << "needs a limit above " << wanted << " descriptors";
    const std::size_t open = openDescriptors();

    growDescriptorTable(wanted);
    EXPECT_GE(descriptorTableSize(), wanted);
    EXPECT_EQ(openDescriptors(), open);

    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < (std::size_t{1} << 30)) {
        growDescriptorTable(limit.rlim_cur + 1);
        EXPECT_EQ(openDescriptors(), open);
    }
}

TEST(PosixProcessors, AProcessPinnedToOneCoreWalksWithoutReadAhead) {
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(processorCount(), static_cast<unsigned>(CPU_COUNT(&allowed)));
    const pid_t pid = ::fork();
    if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &one);
                break;
            }
        if (::sched_setaffinity(0, sizeof one, &one) != 0)
            ::_exit(2);
        ::_exit(processorCount() == 1 && readAheadWorkers() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
