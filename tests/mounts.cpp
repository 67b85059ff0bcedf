// File systems made for a test, and the shell steps the tests share
// (mounts.h).
#include "mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

// Makes file systems for tests by running system tools through the shell, and takes them down in
// destructors. Mounted's constructor makes an image, attaches a Loop where the mounter wants a
// device, mounts it, and lays an overlay on top if asked; tmpfs skips the image. A step that fails
// leaves its reason in why_, while the paths recorded so far tell the destructor what to undo. The
// remaining functions measure free room and use it up. Here, only exit status 0 counts as success.
bool shell(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The single quotes keep the shell from splitting a path at blanks or expanding a $ in it.
std::string quoted(const fs::path& path)
{
    // Built by appending: gcc 12 at -O3 warns falsely on "'" + string.
    std::string text = "'";
    text += path.string();
    text += '\'';
    return text;
}

// With mounter and daemon left at "", Mounted falls back to the kernel's own loop mount.
const Kind EXT4 = {"ext4", "mkfs.ext4", "mkfs.ext4 -q -F IMAGE"};
const Kind EXT2 = {"ext2", "mkfs.ext2", "mkfs.ext2 -q -F IMAGE"};
const Kind EXT3 = {"ext3", "mkfs.ext3", "mkfs.ext3 -q -F IMAGE"};
const Kind XFS = {"xfs", "mkfs.xfs", "mkfs.xfs -q -f -m reflink=1 IMAGE"};
const Kind BTRFS = {"btrfs", "mkfs.btrfs", "mkfs.btrfs -q -f IMAGE"};
// The empty maker skips the check for an installed program, and the name takes Mounted into its
// tmpfs branch before command is looked at.
const Kind TMPFS = {"tmpfs", "", ""};
const Kind OVERLAY = {"overlay", "mkfs.ext4", "mkfs.ext4 -q -F IMAGE"};
// The drives of Windows machines, as a Linux without their kernel drivers
// mounts them.  exfat-fuse and ntfs-3g want a block device.
const Kind NTFS = {"ntfs", "mkntfs", "mkntfs -q -F -f IMAGE", "ntfs-3g DEVICE DIR", "ntfs-3g"};
const Kind NTFS_IGNORE_CASE = {"ntfs-ignore-case", "mkntfs", "mkntfs -q -F -f IMAGE",
                               "lowntfs-3g -o ignore_case DEVICE DIR", "lowntfs-3g"};
const Kind EXFAT = {"exfat", "mkfs.exfat", "mkfs.exfat IMAGE", "mount.exfat-fuse DEVICE DIR",
                    "mount.exfat-fuse"};
const Kind FAT32 = {"fat32", "mkfs.vfat", "mkfs.vfat -F 32 IMAGE", "fusefat -o rw+ IMAGE DIR",
                    "fusefat"};
const Kind FUSE_EXT4 = {"fuse-ext4", "mkfs.ext4", "mkfs.ext4 -q -F IMAGE",
                        "fuse2fs IMAGE DIR -o rw,fakeroot", "fuse2fs"};

// Where a file system's image is kept: in memory where it can be, so that
// filling a disk costs no disk; beside the scratch folder otherwise.
static fs::path image_folder(const Scratch& scratch)
{
    struct statvfs room;
    // Leaves 128 MiB to spare over the default size of 384 MiB; the size really asked for is not
    // known here.
    const long long needed = 512 * MIB;
    if (statvfs("/dev/shm", &room) == 0 &&
        static_cast<long long>(room.f_bavail) * static_cast<long long>(room.f_frsize) > needed)
        return "/dev/shm";
    return scratch.root();
}

// Changes the first occurrence alone, and leaves text as it is when the word is missing, so a
// mounter may name either IMAGE or DEVICE.
static void replace(std::string& text, const std::string& word, const std::string& by)
{
    const std::size_t at = text.find(word);
    if (at != std::string::npos)
        text.replace(at, word.size(), by);
}

Mounted::Mounted(const Scratch& scratch, const Kind& kind, long long size)
    : base_(scratch.root() / (std::string(kind.name) + "-base"))
{
    // Made before any check, so that path() names an existing folder even when nothing gets
    // mounted.
    fs::create_directories(base_);
    if (geteuid() != 0) {
        why_ = "making file systems needs root";
        return;
    }
    // An empty name is passed over: ext4 needs just mkfs.ext4, NTFS both mkntfs and ntfs-3g.
    for (const char* program : {kind.maker, kind.daemon}) {
        if (program[0] != '\0' && !shell(std::string("command -v ") + program)) {
            why_ = std::string(program) + " is not installed";
            return;
        }
    }
    const std::string name = kind.name;
    if (name == "tmpfs") {
        // Set ahead of the mount and cleared if that fails, so the destructor does not unmount
        // what was never mounted.
        mount_ = base_;
        const std::string options = "size=" + std::to_string(size);
        if (mount("tmpfs", base_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            mount_.clear();
        }
        return;
    }
    if (kind.mounter[0] != '\0' && access("/dev/fuse", R_OK | W_OK) != 0) {
        why_ = "this machine has no /dev/fuse";
        return;
    }
    // /dev/shm is shared by the whole machine: the process id keeps the images of test programs
    // running at once apart.
    image_ = image_folder(scratch) / ("tamlix-" + std::to_string(getpid()) + "-" + name + ".img");
    std::string make = kind.command;
    replace(make, "IMAGE", quoted(image_));
    // truncate makes a sparse file, which takes up room only as blocks are written. image_ is
    // already set, so a half-made image is removed too.
    if (!shell("truncate -s " + std::to_string(size) + " " + quoted(image_) + " && " + make)) {
        why_ = std::string("cannot make ") + kind.name;
        return;
    }
    std::string mounter = kind.mounter[0] != '\0' ? kind.mounter : "mount -o loop IMAGE DIR";
    // Comes after the image is made, as losetup needs an existing file.
    if (mounter.find("DEVICE") != std::string::npos) {
        loop_ = std::make_unique<Loop>(image_);
        replace(mounter, "DEVICE", loop_->path());
    }
    replace(mounter, "IMAGE", quoted(image_));
    replace(mounter, "DIR", quoted(base_));
    if (!shell(mounter)) {
        why_ = std::string("cannot mount ") + kind.name + " (no kernel or FUSE support?)";
        return;
    }
    mount_ = base_;
    if (name == "overlay") {
        merged_ = scratch.root() / "merged";
        // The kernel wants upper and work on one file system, so all the layers lie in base_.
        for (const char* layer : {"lower", "upper", "work"})
            fs::create_directory(base_ / layer);
        fs::create_directory(merged_);
        const std::string options = "lowerdir=" + (base_ / "lower").string() +
                                    ",upperdir=" + (base_ / "upper").string() +
                                    ",workdir=" + (base_ / "work").string();
        // On failure path() falls back to base_, and mount_ stays set so that the ext4 below is
        // still unmounted.
        if (mount("overlay", merged_.c_str(), "overlay", 0, options.c_str()) != 0) {
            why_ = std::string("cannot mount an overlay: ") + std::strerror(errno);
            merged_.clear();
        }
    }
}

// Undoes the constructor in reverse: the overlay keeps the file system below it busy, and that one
// keeps the loop device busy. The second unmount is retried up to 50 times, 100 ms apart, so for
// about five seconds.
Mounted::~Mounted()
{
    if (!merged_.empty())
        (void)umount(merged_.c_str());
    // A FUSE daemon may still be busy with its last writes: it is waited for.
    for (int tries = 0; !mount_.empty() && umount(mount_.c_str()) != 0 && tries < 50; tries++)
        usleep(100000);
    loop_.reset();
    if (!image_.empty())
        (void)unlink(image_.c_str());
}

// losetup picks a free device and prints its path, which is read back without the newline. If
// nothing is printed, device_ stays empty and the destructor has nothing to detach.
Loop::Loop(const fs::path& image, bool partitions)
{
    const std::string command =
        std::string("losetup -f --show ") + (partitions ? "-P " : "") + quoted(image);
    std::FILE* answer = popen((command + " 2>/dev/null").c_str(), "r");
    char line[256] = "";
    if (answer != nullptr) {
        if (std::fgets(line, sizeof line, answer) != nullptr)
            device_ = std::string(line, std::strcspn(line, "\n"));
        (void)pclose(answer);
    }
}

Loop::~Loop()
{
    if (!device_.empty())
        (void)shell("losetup -d " + device_);
}

// Copies the device number, so both nodes lead to the same device. False if DEVICE cannot be read
// or NAME already exists.
bool second_node(const std::string& device, const fs::path& name)
{
    struct stat status;
    return stat(device.c_str(), &status) == 0 &&
           mknod(name.c_str(), S_IFBLK | 0600, status.st_rdev) == 0;
}

// The blocks kept for root are out of reach of a user who is not root.
long long free_bytes(const fs::path& path)
{
    struct statvfs room;
    // In fill_to a failed call makes extra negative for any WANTED from 0 up, so nothing is
    // written.
    if (statvfs(path.c_str(), &room) != 0)
        return -1;
    return static_cast<long long>(room.f_bavail) * static_cast<long long>(room.f_frsize);
}

bool tells_size(const fs::path& path)
{
    struct statvfs room;
    return statvfs(path.c_str(), &room) == 0 && room.f_blocks != 0;
}

// The letter changes every 4099 bytes, out of step with 4096-byte blocks: bytes 0 to 4098 are a,
// byte 4099 is the first b, and after 26 letters it starts over.
std::string payload_of(long long length)
{
    std::string bytes(static_cast<std::size_t>(length), '\0');
    for (std::size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>('a' + (i / 4099) % 26);
    return bytes;
}

// fallocate where the file system offers it, writes of 1 MiB where it does
// not (glibc's posix_fallocate would write each block by itself).
void fill(const fs::path& path, long long bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << "cannot make " << path;
    // fallocate refuses a length of 0, so that case just leaves an empty file.
    if (bytes > 0 && fallocate(fd, 0, 0, bytes) != 0) {
        const std::string zeros(MIB, '\0');
        for (long long left = bytes; left > 0;) {
            const ssize_t wrote =
                write(fd, zeros.data(), static_cast<std::size_t>(std::min(left, MIB)));
            // A full disk ends the loop quietly, with the file as long as it got.
            if (wrote <= 0)
                break;
            left -= wrote;
        }
    }
    fsync(fd);
    close(fd);
}

// As syncs settle the count, on a copy-on-write file system in steps.
long long fill_to(const fs::path& path, long long wanted)
{
    // Each step measures again and fills what is still over, stopping once that is under half a
    // MiB. With 100 MiB free and 10 wanted, the first filler takes 90.
    for (int step = 0; step < 4; step++) {
        sync();
        const long long extra = free_bytes(path) - wanted;
        if (extra < MIB / 2)
            break;
        // Each step needs a new name: fill truncates its file, which would give an earlier
        // filler's room back.
        fill(path / ("filler" + std::to_string(step)), extra);
    }
    sync();
    return free_bytes(path);
}
