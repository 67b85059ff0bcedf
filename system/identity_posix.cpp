// Telling files apart, on POSIX: what platform.h offers as identity_of,
// is_standard_stream and is_own_output, and what identity_posix.h offers
// the rest of the layer.  A file is written over only where the run shows
// that it is not an input:
//
//   layout                                          decided by
//   ----------------------------------------------  --------------------------
//   one device or inode number pair, one character  the same file
//     device under two nodes
//   a block device, a loop device's backing, a      containment: the output's
//     FUSE drive's device or image, on either side    bytes hold the input's
//                                                     file system, or the reverse
//   an output this run created                      no input
//   two regular files, each on a file system that   the numbers: another file
//     numbers its own files (FileSystem, up to
//     erofs)
//   two regular files on one kernel overlay, with   the numbers: another file
//     one device number
//   a loop device's backing file whose name leads   the numbers: another file
//     nowhere (removed, or named from outside a
//     chroot), against a file on the device its
//     numbers name, which numbers its own files
//   two regular files, either on FUSE, a network    the look: another size, or
//     file system, an overlay or a kind unknown       times more than 2 s apart,
//     (two overlay files of two device numbers        is another file; else
//     among them)                                     look_alike, and the bytes
//                                                     decide (the jobs)
//   anything else (FIFOs, sockets, devices)         the numbers
//
// Whatever cannot be told counts as the same file: refusing a run costs
// less than overwriting an input.  So it is with a loop device's backing
// file that its name does not lead to, and with a FUSE drive's image
// that cannot be opened, against a file on FUSE, an overlay or a kind
// unknown.  The loop driver tells its backing file's device and inode numbers, and
// sysfs its name, by which its size and time are had: a removed backing
// file is named with " (deleted)" behind, and inside a chroot the name
// may be given from outside it.  Where those numbers name the device of
// a file system that numbers its own files, they decide as they do for
// any two files on it.  A created output is a file that did not
// exist when the inputs were opened, so it can be no input, nor the image
// of a mounted drive; only a file system that an input holds can still
// hold it.  One file shows one size and one time under every name, and
// nothing writes either while both are open here (the output is not yet
// written, and each is locked from other runs), so two files that differ
// in either are two files; a FUSE view or an overlay shows its back file's
// size and time, to the second at least (bindfs and mergerfs to the
// nanosecond, sshfs to the second, fuse-overlayfs a few milliseconds off),
// so no layer or back folder has to be found to refuse it.
//
// An overlay shows a file that is not a folder with the numbers of the
// layer file that holds it, made unique across its layers (the kernel's
// overlayfs.rst, "Inode properties"): with every layer on one file
// system, the overlay's device and that file system's inode number; with
// xino, the overlay's device and the inode number with the layer's number
// in its top bits; with layers on several file systems and no xino (or an
// inode number too large for xino), a device number of the overlay's own
// for each file system under it, and that file system's inode number.
// Either way one device and inode number pair is one layer file, and so,
// within one overlay, one device number and two inode numbers are two
// files.  Two names of one file within an overlay are hard links, which
// show one number (an indexed copy-up keeps them one upper file; an
// unindexed one makes the name written another file, with the old bytes
// left to the other name).  The numbers change as a file is copied up,
// which a write open does, so they are the ones shown once the output is
// open (identity_of asks them then).  A copied-up file may show its lower
// file's inode number, which another file of another layer can share:
// that only refuses.  Two device numbers may be one file (a lower layer
// on the upper's file system shows the upper's device, a layer seen
// through another mount does not), so there the look decides, as it does
// between an overlay's name and a layer's own.
#include "system/identity_posix.h"
#include "system/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#ifdef __linux__
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#endif

static bool same_identity(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Two nodes of one character device.  Block devices are told apart with
// all they are stacked on, below.
static bool same_character_device(const struct stat& a, const struct stat& b)
{
    return S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
}

#ifdef __linux__
// The magic numbers statfs gives, some of which not every kernel's
// headers name.
namespace magic {
constexpr unsigned long EXT = 0xEF53;
constexpr unsigned long XFS = 0x58465342;
constexpr unsigned long BTRFS = 0x9123683E;
constexpr unsigned long TMPFS = 0x01021994;
constexpr unsigned long F2FS = 0xF2F52010;
constexpr unsigned long VFAT = 0x4D44;
constexpr unsigned long EXFAT = 0x2011BAB0;
constexpr unsigned long NTFS3 = 0x7366746E;
constexpr unsigned long RAMFS = 0x858458F6;
constexpr unsigned long SQUASHFS = 0x73717368;
constexpr unsigned long ISO9660 = 0x9660;
constexpr unsigned long EROFS_V1 = 0xE0F5E1E2; // EROFS itself names an errno
constexpr unsigned long OVERLAY = 0x794C7630;
constexpr unsigned long FUSE = 0x65735546;
constexpr unsigned long NFS = 0x6969;
constexpr unsigned long SMB = 0x517B;
constexpr unsigned long CIFS = 0xFF534D42;
constexpr unsigned long SMB2 = 0xFE534D42;
constexpr unsigned long V9FS = 0x01021997;
constexpr unsigned long CEPH = 0x00C36400;
constexpr unsigned long AFS = 0x5346414F;
constexpr unsigned long KAFS = 0x6B414653;
} // namespace magic

FileSystem file_system_of(int fd)
{
    struct statfs status;
    if (fstatfs(fd, &status) != 0)
        return FileSystem::unknown;
    switch (static_cast<unsigned long>(status.f_type)) {
    case magic::EXT:
        return FileSystem::ext;
    case magic::XFS:
        return FileSystem::xfs;
    case magic::BTRFS:
        return FileSystem::btrfs;
    case magic::TMPFS:
        return FileSystem::tmpfs;
    case magic::F2FS:
        return FileSystem::f2fs;
    case magic::VFAT:
        return FileSystem::vfat;
    case magic::EXFAT:
        return FileSystem::exfat;
    case magic::NTFS3:
        return FileSystem::ntfs3;
    case magic::RAMFS:
        return FileSystem::ramfs;
    case magic::SQUASHFS:
        return FileSystem::squashfs;
    case magic::ISO9660:
        return FileSystem::iso9660;
    case magic::EROFS_V1:
        return FileSystem::erofs;
    case magic::OVERLAY:
        return FileSystem::overlay;
    case magic::FUSE:
        return FileSystem::fuse;
    case magic::NFS:
    case magic::SMB:
    case magic::CIFS:
    case magic::SMB2:
    case magic::V9FS:
    case magic::CEPH:
    case magic::AFS:
    case magic::KAFS:
        return FileSystem::network;
    default:
        return FileSystem::other;
    }
}
#else
FileSystem file_system_of(int)
{
    return FileSystem::unknown;
}
#endif

namespace {

// A regular file as the identity rule sees it: its numbers, the kind of
// file system that gave them, and its size and modification time, asked
// of the file system itself rather than of what the kernel keeps of each
// name for a while (FUSE).
struct Face {
    dev_t device;
    ino_t inode;
    FileSystem kind;
    bool seen; // size and time told
    std::int64_t size;
    std::int64_t modified; // nanoseconds
};

Face face_of(int fd, const struct stat& status)
{
    Face face = {status.st_dev, status.st_ino, file_system_of(fd), false, 0, 0};
#ifdef __linux__
    struct statx look;
    constexpr unsigned WANTED = STATX_SIZE | STATX_MTIME;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, WANTED, &look) == 0 &&
        (look.stx_mask & WANTED) == WANTED) {
        face.seen = true;
        face.size = static_cast<std::int64_t>(look.stx_size);
        face.modified = look.stx_mtime.tv_sec * std::int64_t{1000000000} + look.stx_mtime.tv_nsec;
    }
#else
    face.seen = true;
    face.size = status.st_size;
    face.modified = status.st_mtime * std::int64_t{1000000000};
#endif
    return face;
}

// Whether a file system of KIND keeps one inode number per file, so that
// the device and inode numbers of two open files tell whether they are one.
bool numbers_are_own(FileSystem kind)
{
    return kind <= FileSystem::erofs;
}

// How two regular files' faces compare: one file, another, or alike.
Identity compare(const Face& a, const Face& b)
{
    if (a.device == b.device && a.inode == b.inode)
        return Identity::same;
    if (numbers_are_own(a.kind) && numbers_are_own(b.kind))
        return Identity::other;
    // Within one overlay, and one of its device numbers: see above.
    if (a.kind == FileSystem::overlay && b.kind == FileSystem::overlay && a.device == b.device)
        return Identity::other;
    // A loop device's backing file by the numbers the driver tells, where
    // its name leads nowhere, against a file on the device those numbers
    // name, of a file system that numbers its own files: see above.
    if (a.device == b.device && a.device != 0 &&
        ((!a.seen && b.seen && numbers_are_own(b.kind)) ||
         (!b.seen && a.seen && numbers_are_own(a.kind))))
        return Identity::other;
    if (!a.seen || !b.seen)
        return Identity::same;
    return by_look({a.size, a.modified}, {b.size, b.modified});
}

} // namespace

#ifdef __linux__
namespace {

// A line of /proc/self/mountinfo, the fields the tool uses, decoded.
struct Mount {
    int id = -1;
    std::string root;    // the folder of the file system this mount shows
    std::string point;   // where it is mounted
    std::string type;    // "overlay", "fuseblk", "fuse.sshfs" ...
    std::string source;  // "/dev/sda1", "overlay" ...
    std::string options; // the super block's, overlay's layers among them
};

// A field of mountinfo, where a space, a tab, a newline or a backslash in a
// path is written as a backslash and three octal digits.
std::string decoded(const char* text, std::size_t length)
{
    std::string out;
    for (std::size_t i = 0; i < length; i++) {
        const char* in = text + i;
        const bool octal = in[0] == '\\' && length - i >= 4 && in[1] >= '0' && in[1] <= '3' &&
                           in[2] >= '0' && in[2] <= '7' && in[3] >= '0' && in[3] <= '7';
        if (octal) {
            out += static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            i += 3;
        } else {
            out += *in;
        }
    }
    return out;
}

// The blank-separated fields of LINE.
std::vector<std::string> fields_of(const char* line)
{
    std::vector<std::string> fields;
    while (*line != '\0' && *line != '\n') {
        const std::size_t length = std::strcspn(line, " \n");
        fields.push_back(decoded(line, length));
        line += length;
        line += *line == ' ' ? 1 : 0;
    }
    return fields;
}

// The mounts this process sees, read once for the run: "id parent
// major:minor root point options [optional fields] - type source
// super-options".  A line not as described is left out, so that the mount
// it stands for cannot be found: cannot tell.
const std::vector<Mount>& mounts()
{
    static std::vector<Mount> table;
    static bool read = false;
    if (read)
        return table;
    read = true;
    std::FILE* file = std::fopen("/proc/self/mountinfo", "re");
    if (file == nullptr)
        return table;
    char* line = nullptr;
    std::size_t size = 0;
    while (getline(&line, &size, file) >= 0) {
        const std::vector<std::string> fields = fields_of(line);
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-")
            dash++;
        if (dash + 3 < fields.size())
            table.push_back({std::atoi(line), fields[3], fields[4], fields[dash + 1],
                             fields[dash + 2], fields[dash + 3]});
    }
    std::free(line);
    (void)std::fclose(file);
    return table;
}

// The mount that FD lies on, found by its ID in the mount table.
bool mount_of(int fd, Mount& mount)
{
    struct statx status;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0 ||
        (status.stx_mask & STATX_MNT_ID) == 0)
        return false;
    for (const Mount& each : mounts()) {
        if (each.id == static_cast<int>(status.stx_mnt_id)) {
            mount = each;
            return true;
        }
    }
    return false;
}

constexpr int DEPTH = 8; // of devices stacked on devices

// What writing or reading a file or a block device reaches, whole or in
// part: block devices (a device itself and those under it whole, a file's
// file system and what it lies on in part), regular files (a file itself,
// the backing file of a loop device taken whole; the backing file of a
// loop device, or the image of a FUSE drive, that holds a file's file
// system, in part), and the size of the file system of a FUSE drive whose
// image cannot be found (0 where it tells none; -1 where there is none).
struct Reach {
    std::vector<dev_t> whole;
    std::vector<dev_t> part;
    std::vector<Face> whole_files;
    std::vector<Face> part_files;
    std::int64_t unknown_image = -1;
};

std::string sysfs_of(dev_t device)
{
    return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// The first line of the sysfs file at PATH, or "".
std::string sysfs_line(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "re");
    char line[PATH_MAX + 2] = "";
    if (file != nullptr) {
        if (std::fgets(line, sizeof line, file) == nullptr)
            line[0] = '\0';
        (void)std::fclose(file);
    }
    line[std::strcspn(line, "\n")] = '\0';
    return line;
}

// The device number in the sysfs file at PATH ("8:1"), or 0.
dev_t device_in(const std::string& path)
{
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (std::sscanf(sysfs_line(path).c_str(), "%u:%u", &major_number, &minor_number) != 2)
        return 0;
    return makedev(major_number, minor_number);
}

// The disk a partition DEVICE is part of, or 0 where it is none.
dev_t disk_of(dev_t device)
{
    const std::string folder = sysfs_of(device);
    if (access((folder + "/partition").c_str(), F_OK) != 0)
        return 0;
    return device_in(folder + "/../dev");
}

// A device number as the loop driver encodes it (the kernel's "new" form).
dev_t decoded_device(std::uint64_t number)
{
    const auto major_number = static_cast<unsigned>((number & 0xFFF00) >> 8);
    const auto minor_number = static_cast<unsigned>((number & 0xFF) | ((number >> 12) & 0xFFF00));
    return makedev(major_number, minor_number);
}

// The file at PATH, which must be the one numbered DEVICE and INODE where
// NUMBERED, as a face; a face that cannot be told where it cannot be had.
Face face_at(const std::string& path, bool numbered, dev_t device, ino_t inode)
{
    const int fd = path.empty() ? -1 : open(path.c_str(), O_PATH | O_CLOEXEC);
    struct stat status;
    Face face = {device, inode, FileSystem::unknown, false, 0, 0};
    if (fd >= 0 && fstat(fd, &status) == 0 &&
        (!numbered || (status.st_dev == device && status.st_ino == inode)))
        face = face_of(fd, status);
    if (fd >= 0)
        (void)close(fd);
    return face;
}

// What the loop device DEVICE, open as FD where FD is not negative, is
// backed by: a block device (BACKING_DEVICE) or a file (BACKING_FILE);
// false where it is no loop device.  The driver tells the numbers of its
// backing; sysfs tells its name, by which its face is had.
bool loop_backing(dev_t device, int fd, dev_t& backing_device, Face& backing_file)
{
    const std::string folder = sysfs_of(device);
    if (access((folder + "/loop").c_str(), F_OK) != 0)
        return false;
    int node = fd;
    if (node < 0) {
        const std::string event = sysfs_of(device) + "/uevent";
        std::FILE* file = std::fopen(event.c_str(), "re");
        char line[256];
        while (node < 0 && file != nullptr && std::fgets(line, sizeof line, file) != nullptr) {
            if (std::strncmp(line, "DEVNAME=", 8) == 0) {
                const std::string name =
                    "/dev/" + std::string(line + 8, std::strcspn(line + 8, "\n"));
                node = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            }
        }
        if (file != nullptr)
            (void)std::fclose(file);
    }
    struct stat status;
    struct loop_info64 info;
    const bool told = node >= 0 && fstat(node, &status) == 0 && S_ISBLK(status.st_mode) &&
                      status.st_rdev == device && ioctl(node, LOOP_GET_STATUS64, &info) == 0;
    if (node >= 0 && node != fd)
        (void)close(node);
    backing_device = told && info.lo_rdevice != 0 ? decoded_device(info.lo_rdevice) : 0;
    if (backing_device == 0) {
        const std::string name = sysfs_line(folder + "/loop/backing_file");
        backing_file = face_at(name, told, told ? decoded_device(info.lo_device) : 0,
                               told ? static_cast<ino_t>(info.lo_inode) : 0);
    }
    return true;
}

// Adds DEVICE to REACH, whole or in part, and all it is stacked on: the
// devices under a device-mapper or MD device (its slaves), and a loop
// device's backing, a device or a file with the file system that holds it.
void add_device(dev_t device, bool whole, Reach& reach, int depth, int fd = -1)
{
    if (depth > DEPTH)
        return;
    (whole ? reach.whole : reach.part).push_back(device);
    const std::string slaves = sysfs_of(device) + "/slaves";
    if (DIR* folder = opendir(slaves.c_str())) {
        while (const struct dirent* entry = readdir(folder)) {
            const dev_t slave =
                entry->d_name[0] != '.' ? device_in(slaves + "/" + entry->d_name + "/dev") : 0;
            if (slave != 0)
                add_device(slave, whole, reach, depth + 1);
        }
        (void)closedir(folder);
    }
    dev_t backing_device = 0;
    Face backing_file = {};
    if (!loop_backing(device, fd, backing_device, backing_file))
        return;
    if (backing_device != 0) {
        add_device(backing_device, whole, reach, depth + 1);
        return;
    }
    (whole ? reach.whole_files : reach.part_files).push_back(backing_file);
    add_device(backing_file.device, false, reach, depth + 1);
}

// The FUSE daemons that show the files of other file systems (views), not
// a file system of their own kept in a device or an image.
bool is_view(const Mount& mount)
{
    for (const char* type :
         {"fuse.bindfs", "fuse.mergerfs", "fuse.fuse-overlayfs", "fuse.sshfs", "fuse.rclone"})
        if (mount.type == type)
            return true;
    return false;
}

// Adds to REACH what holds the file system of FD, which lies on FUSE: the
// device or the image its mount names, nothing for a view (a daemon that
// shows another folder), and otherwise an image that cannot be found.
void add_fuse_source(int fd, Reach& reach, int depth)
{
    Mount mount;
    const bool found = mount_of(fd, mount);
    if (found && is_view(mount))
        return;
    struct stat source;
    const bool named = found && mount.source[0] == '/' && stat(mount.source.c_str(), &source) == 0;
    if (named && S_ISDIR(source.st_mode))
        return;
    if (named && S_ISBLK(source.st_mode)) {
        add_device(source.st_rdev, false, reach, depth);
        return;
    }
    if (named && S_ISREG(source.st_mode)) {
        reach.part_files.push_back(face_at(mount.source, true, source.st_dev, source.st_ino));
        add_device(source.st_dev, false, reach, depth);
        return;
    }
    struct statvfs room;
    reach.unknown_image = fstatvfs(fd, &room) == 0 ? static_cast<std::int64_t>(room.f_blocks) *
                                                         static_cast<std::int64_t>(room.f_frsize)
                                                   : 0;
}

// The block device a mount of FD's file system names as its source, where
// its own device number is none: btrfs gives its files a number of its own
// (and the other file systems with such numbers lie on no one block device
// that a mount names); 0 where there is none.
dev_t btrfs_device(int fd)
{
    Mount mount;
    struct stat source;
    if (!mount_of(fd, mount) || mount.source[0] != '/' ||
        stat(mount.source.c_str(), &source) != 0 || !S_ISBLK(source.st_mode))
        return 0;
    return source.st_rdev;
}

// What FD, with STATUS and, for a regular file, FACE, reaches.  A block
// device is taken whole, and with it what it is stacked on; any other file
// is itself, on its file system and what that lies on.
Reach reach_of(int fd, const struct stat& status, const Face& face)
{
    Reach reach;
    if (S_ISBLK(status.st_mode)) {
        add_device(status.st_rdev, true, reach, 0, fd);
        return reach;
    }
    if (S_ISREG(status.st_mode))
        reach.whole_files.push_back(face);
    add_device(status.st_dev, false, reach, 0);
    const FileSystem kind = file_system_of(fd);
    if (kind == FileSystem::btrfs) {
        const dev_t source = btrfs_device(fd);
        if (source != 0)
            add_device(source, false, reach, 0);
    } else if (kind == FileSystem::fuse) {
        add_fuse_source(fd, reach, 0);
    }
    return reach;
}

// Whether the devices A and B share any byte: one device, or a disk and
// one of its partitions.  Two partitions of one disk share none.
bool overlap(dev_t a, dev_t b)
{
    return a == b || disk_of(a) == b || disk_of(b) == a;
}

bool any_overlap(const std::vector<dev_t>& a, const std::vector<dev_t>& b)
{
    for (const dev_t x : a)
        for (const dev_t y : b)
            if (overlap(x, y))
                return true;
    return false;
}

// Whether any file of A may be one of B: for what holds a file system, a
// look alike is enough.
bool any_same(const std::vector<Face>& a, const std::vector<Face>& b)
{
    for (const Face& x : a)
        for (const Face& y : b)
            if (compare(x, y) != Identity::other)
                return true;
    return false;
}

// Whether the block device or regular file with STATUS, open as FD, may be
// the image that a file system of SIZE bytes (0: untold) is kept in, which
// cannot be smaller.
bool may_hold(int fd, const struct stat& status, std::int64_t size)
{
    if (size < 0 || (!S_ISBLK(status.st_mode) && !S_ISREG(status.st_mode)))
        return false;
    const std::int64_t length =
        S_ISBLK(status.st_mode) ? lseek(fd, 0, SEEK_END) : std::int64_t{status.st_size};
    return length < 0 || length >= size;
}

// Whether writing what the output, open as OUT with A and FA, reaches
// changes what the input, open as IN with B and FB, reaches.  Whatever is
// reached whole shares its bytes with anything under or over it; two files
// that merely lie on one device do not, unless they are one file, which is
// the rule's to tell, nor do two files on one loop device's file system.
// An output that this run CREATED holds no file system.
bool contained(int out, const struct stat& a, const Face& fa, int in, const struct stat& b,
               const Face& fb, bool created)
{
    const bool plain = !S_ISBLK(a.st_mode) && !S_ISBLK(b.st_mode);
    const Reach output = reach_of(out, a, fa);
    const Reach input = reach_of(in, b, fb);
    return any_overlap(output.whole, input.whole) || any_overlap(output.whole, input.part) ||
           any_overlap(output.part, input.whole) ||
           (!plain && any_same(output.whole_files, input.whole_files)) ||
           (!created && any_same(output.whole_files, input.part_files)) ||
           any_same(output.part_files, input.whole_files) ||
           (!created && may_hold(out, a, input.unknown_image)) ||
           may_hold(in, b, output.unknown_image);
}

// The layer folders an overlay's options name, in the order they stack:
// upper first.  In a folder name a backslash makes the byte behind it part
// of the name, so that ':' and ',' can stand in one.
std::vector<std::string> layers_of(const std::string& options)
{
    std::vector<std::string> layers;
    std::string upper;
    for (std::size_t at = 0; at < options.size();) {
        std::size_t end = at;
        while (end < options.size() && options[end] != ',')
            end += options[end] == '\\' ? std::size_t{2} : std::size_t{1};
        end = end < options.size() ? end : options.size();
        const std::string option = options.substr(at, end - at);
        at = end + 1;
        for (const char* key : {"upperdir=", "lowerdir=", "lowerdir+=", "datadir+="}) {
            const std::size_t length = std::strlen(key);
            if (option.compare(0, length, key) != 0)
                continue;
            std::string name;
            for (std::size_t i = length; i <= option.size(); i++) {
                if (i == option.size() || option[i] == ':') {
                    if (name.empty())
                        continue;
                    if (key[0] == 'u')
                        upper = name;
                    else
                        layers.push_back(name);
                    name.clear();
                } else {
                    name += option[i] == '\\' && i + 1 < option.size() ? option[++i] : option[i];
                }
            }
        }
    }
    if (!upper.empty())
        layers.insert(layers.begin(), upper);
    return layers;
}

// The path of FD's file within the overlay MOUNT, from the NAME it was
// opened by; false where NAME does not lead through the mount.
bool path_in_overlay(const char* name, const Mount& mount, std::string& inside)
{
    char* real = realpath(name, nullptr);
    if (real == nullptr)
        return false;
    const std::string path = real;
    std::free(real);
    const std::string& point = mount.point;
    const bool under = point == "/" || (path.compare(0, point.size(), point) == 0 &&
                                        (path.size() == point.size() || path[point.size()] == '/'));
    if (!under)
        return false;
    const std::string rest = point == "/" ? path : path.substr(point.size());
    inside = (mount.root == "/" ? "" : mount.root) + rest;
    return true;
}

} // namespace

int open_layer_file(int fd, const char* name)
{
    if (file_system_of(fd) != FileSystem::overlay)
        return NO_LAYER_FILE;
    try {
        Mount overlay;
        std::string inside;
        if (!mount_of(fd, overlay) || !path_in_overlay(name, overlay, inside))
            return NO_LAYER_FILE;
        for (const std::string& layer : layers_of(overlay.options)) {
            if (layer[0] != '/')
                continue;
            const std::string path = layer + inside;
            const int layer_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            struct stat status;
            if (layer_fd >= 0 && fstat(layer_fd, &status) == 0 && S_ISREG(status.st_mode))
                return layer_fd;
            if (layer_fd >= 0)
                (void)close(layer_fd);
        }
        return NO_LAYER_FILE;
    } catch (const std::bad_alloc&) {
        return LAYER_FILE_UNKNOWN;
    }
}

#else
namespace {
// Without the stacks of devices to look up, a block device and a file on
// the file system it holds are told by the device numbers alone.
bool contained(int, const struct stat& a, const Face&, int, const struct stat& b, const Face&, bool)
{
    return (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev) ||
           (S_ISBLK(a.st_mode) && a.st_rdev == b.st_dev) ||
           (S_ISBLK(b.st_mode) && b.st_rdev == a.st_dev);
}
} // namespace

int open_layer_file(int, const char*)
{
    return NO_LAYER_FILE;
}
#endif

// Two plain files on one device can be tied by no containment (a loop
// device's backing cannot hold the file system it lies on), and a created
// output needs no look: where neither is left to ask, nothing is asked of
// the file systems.  Each file's face is asked once, for both, now that
// the output is open: a write open copies an overlay's lower file up,
// which gives it other numbers, and any other name of it (an open input
// among them) shows them from then on.
Identity identity_of(std::FILE* output, std::FILE* input, bool created)
{
    const int out = fileno(output);
    const int in = fileno(input);
    struct stat a;
    struct stat b;
    if (fstat(out, &a) != 0 || fstat(in, &b) != 0)
        return Identity::same;
    if (same_identity(a, b) || same_character_device(a, b))
        return Identity::same;
    const bool plain = !S_ISBLK(a.st_mode) && !S_ISBLK(b.st_mode);
    const bool may_contain = !plain || a.st_dev != b.st_dev;
    const bool may_look = !created && S_ISREG(a.st_mode) && S_ISREG(b.st_mode);
    if (!may_contain && !may_look)
        return Identity::other;
    const Face fa = S_ISREG(a.st_mode) ? face_of(out, a) : Face{};
    const Face fb = S_ISREG(b.st_mode) ? face_of(in, b) : Face{};
    try {
        if (may_contain && contained(out, a, fa, in, b, fb, created))
            return Identity::same;
    } catch (const std::bad_alloc&) {
        return Identity::same; // no memory to look further: cannot tell
    }
    return may_look ? compare(fa, fb) : Identity::other;
}

// Devices stay allowed: /dev/null and a terminal take any number of writers.
// A closed standard stream has no identity and is no file of the output's.
bool is_standard_stream(std::FILE* output)
{
    struct stat out;
    struct stat standard;
    if (fstat(fileno(output), &out) != 0)
        return true;
    const bool pipe = S_ISFIFO(out.st_mode);
    if (!pipe && !S_ISREG(out.st_mode))
        return false;
    return (fstat(STDOUT_FILENO, &standard) == 0 && same_identity(out, standard)) ||
           (pipe && fstat(STDIN_FILENO, &standard) == 0 && same_identity(out, standard));
}

bool is_own_output(std::FILE* input)
{
    struct stat in;
    struct stat standard;
    return fstat(fileno(input), &in) == 0 && S_ISFIFO(in.st_mode) &&
           fstat(STDOUT_FILENO, &standard) == 0 && same_identity(in, standard);
}
