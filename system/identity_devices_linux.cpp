// What writing a file or a block device reaches, for the containment row
// of the identity rule, on Linux: the block devices under a device
// (device-mapper and MD slaves, a partition's disk), a loop device's
// backing (a device, or a file known by the numbers the driver tells and
// the name sysfs gives, which need not lead to it), a FUSE drive's device
// or image as its mount names it, and btrfs's device.
#include "system/identity_parts.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace identity {
namespace {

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

} // namespace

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

} // namespace identity
