// File systems made for a test, and the shell steps the tests share
// (mounts.h).
#include "mounts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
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

// Sets up real file systems for tests by running system tools through the shell, and takes them
// down again in destructors. Mounted, Sshd and View go through their needs in turn (root,
// installed programs, /dev/fuse), store the first obstacle as a reason and return early, so a test
// asks ready() before it uses a path. Command templates carry upper-case words that replace()
// swaps for real paths just before the command runs. Teardown runs from the top down: mounts
// first, then the loop device, then the image. The free functions at the end measure, fill and
// read what was mounted.
bool shell(const std::string& command)
{
    // A nonzero exit, death by a signal and a shell that could not be started all give a nonzero
    // status, so all count as failure.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const fs::path& path)
{
    // Built by appending: gcc 12 at -O3 warns falsely on "'" + string.
    std::string text = "'";
    text += path.string();
    text += '\'';
    return text;
}

// These kinds leave mounter and daemon at "", which sends Mounted to the kernel's own loop mount.
const Kind EXT4 = {"ext4", "mkfs.ext4", "mkfs.ext4 -q -F IMAGE"};
const Kind EXT2 = {"ext2", "mkfs.ext2", "mkfs.ext2 -q -F IMAGE"};
const Kind EXT3 = {"ext3", "mkfs.ext3", "mkfs.ext3 -q -F IMAGE"};
// reflink=1 lets files share blocks, so this one is copy-on-write.
const Kind XFS = {"xfs", "mkfs.xfs", "mkfs.xfs -q -f -m reflink=1 IMAGE"};
const Kind BTRFS = {"btrfs", "mkfs.btrfs", "mkfs.btrfs -q -f IMAGE"};
// With no maker the program check passes over it, and Mounted returns before it would need a
// command.
const Kind TMPFS = {"tmpfs", "", ""};
const Kind OVERLAY = {"overlay", "mkfs.ext4", "mkfs.ext4 -q -F IMAGE"};
// The drives of Windows machines, as a Linux without their kernel drivers
// mounts them.  exfat-fuse and ntfs-3g want a block device.
const Kind NTFS = {"ntfs", "mkntfs", "mkntfs -q -F -f IMAGE", "ntfs-3g DEVICE DIR", "ntfs-3g"};
const Kind NTFS_IGNORE_CASE = {"ntfs-ignore-case", "mkntfs", "mkntfs -q -F -f IMAGE",
                               "lowntfs-3g -o ignore_case DEVICE DIR", "lowntfs-3g"};
const Kind EXFAT = {"exfat", "mkfs.exfat", "mkfs.exfat IMAGE", "mount.exfat-fuse DEVICE DIR",
                    "mount.exfat-fuse"};
// Its mounter takes IMAGE, not DEVICE, so no Loop is made for it.
const Kind FAT32 = {"fat32", "mkfs.vfat", "mkfs.vfat -F 32 IMAGE", "fusefat -o rw+ IMAGE DIR",
                    "fusefat"};
const Kind FUSE_EXT4 = {"fuse-ext4", "mkfs.ext4", "mkfs.ext4 -q -F IMAGE",
                        "fuse2fs IMAGE DIR -o rw,fakeroot", "fuse2fs"};

const ViewKind BINDFS = {"bindfs", "bindfs", "bindfs BACK VIEW"};
const ViewKind MERGERFS = {"mergerfs", "mergerfs", "mergerfs BACK VIEW"};
const ViewKind FUSE_OVERLAYFS = {
    "fuse-overlayfs", "fuse-overlayfs",
    "fuse-overlayfs -o lowerdir=BACK,upperdir=UPPER,workdir=WORK VIEW"};
// The host key is new for each Sshd, so none is looked up or remembered, and BatchMode makes ssh
// fail rather than wait for an answer nobody types.
const ViewKind SSHFS = {"sshfs", "sshfs",
                        "sshfs -o port=PORT,IdentityFile=KEY,StrictHostKeyChecking=no,"
                        "UserKnownHostsFile=/dev/null,BatchMode=yes root@127.0.0.1:BACK VIEW"};

// Where a file system's image is kept: in memory where it can be, so that
// filling a disk costs no disk; beside the scratch folder otherwise.
static fs::path image_folder(const Scratch& scratch)
{
    struct statvfs room;
    // The bar is fixed, not taken from the size asked for: an image of the default 384 MiB leaves
    // more than 128 MiB of the memory disk free.
    const long long needed = 512 * MIB;
    if (statvfs("/dev/shm", &room) == 0 &&
        static_cast<long long>(room.f_bavail) * static_cast<long long>(room.f_frsize) > needed)
        return "/dev/shm";
    return scratch.root();
}

// Swaps the first occurrence alone, and leaves the text as it is where the word is missing, so
// callers can offer words that a template lacks.
static void replace(std::string& text, const std::string& word, const std::string& by)
{
    const std::size_t at = text.find(word);
    if (at != std::string::npos)
        text.replace(at, word.size(), by);
}

// Members are filled in as steps succeed, and the destructor undoes just what they record. An
// empty why_ at the end is what ready() reports.
Mounted::Mounted(const Scratch& scratch, const Kind& kind, long long size)
    : base_(scratch.root() / (std::string(kind.name) + "-base"))
{
    fs::create_directories(base_);
    if (geteuid() != 0) {
        why_ = "making file systems needs root";
        return;
    }
    for (const char* program : {kind.maker, kind.daemon}) {
        if (program[0] != '\0' && !shell(std::string("command -v ") + program)) {
            why_ = std::string(program) + " is not installed";
            return;
        }
    }
    const std::string name = kind.name;
    if (name == "tmpfs") {
        // Recorded before the attempt and cleared if it fails, so the destructor never unmounts a
        // plain folder.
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
    // /dev/shm is shared by the whole machine: the process id keeps tests running side by side out
    // of each other's images. The name is stored before the file exists, so a half-made image is
    // removed too.
    image_ = image_folder(scratch) / ("tamlix-" + std::to_string(getpid()) + "-" + name + ".img");
    std::string make = kind.command;
    replace(make, "IMAGE", quoted(image_));
    // truncate gives the file its length without its blocks: it takes up room only as the file
    // system in it is written.
    if (!shell("truncate -s " + std::to_string(size) + " " + quoted(image_) + " && " + make)) {
        why_ = std::string("cannot make ") + kind.name;
        return;
    }
    // Here mount sets up the loop device itself, and umount frees it; loop_ stays empty and
    // device() returns "".
    std::string mounter = kind.mounter[0] != '\0' ? kind.mounter : "mount -o loop IMAGE DIR";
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
    // An overlay wants its upper and work folders on one file system, so all three layers go on
    // the ext4 just mounted, while the merged folder lies outside it.
    if (name == "overlay") {
        merged_ = scratch.root() / "merged";
        for (const char* layer : {"lower", "upper", "work"})
            fs::create_directory(base_ / layer);
        fs::create_directory(merged_);
        const std::string options = "lowerdir=" + (base_ / "lower").string() +
                                    ",upperdir=" + (base_ / "upper").string() +
                                    ",workdir=" + (base_ / "work").string();
        // If this fails, path() falls back to base_, but mount_ stays set, so the ext4 below is
        // still unmounted.
        if (mount("overlay", merged_.c_str(), "overlay", 0, options.c_str()) != 0) {
            why_ = std::string("cannot mount an overlay: ") + std::strerror(errno);
            merged_.clear();
        }
    }
}

// The overlay goes first because it keeps the ext4 under it busy. The wait for the lower mount is
// bounded: 50 sleeps of 100 ms, about five seconds, then it gives up.
Mounted::~Mounted()
{
    if (!merged_.empty())
        (void)umount(merged_.c_str());
    // A FUSE daemon may still be busy with its last writes: it is waited for.
    for (int tries = 0; !mount_.empty() && umount(mount_.c_str()) != 0 && tries < 50; tries++)
        usleep(100000);
    // Left to the member's own destructor, the detach would come after the image is unlinked.
    loop_.reset();
    if (!image_.empty())
        (void)unlink(image_.c_str());
}

Loop::Loop(const fs::path& image, bool partitions)
{
    // -f picks a free device and --show prints its name, the one line read below.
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

// A port of 127.0.0.1 that nothing listens on now.
static int spare_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which asks the kernel to choose a free one; getsockname then tells which.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    // Closed so that the sshd can bind the port. Another process may take it first, which is why
    // Sshd tries more than once.
    if (fd >= 0)
        close(fd);
    return port;
}

Sshd::Sshd(const fs::path& folder) : folder_(folder)
{
    if (geteuid() != 0) {
        why_ = "an sshd for root needs root";
        return;
    }
    if (!shell("test -x /usr/sbin/sshd && command -v ssh-keygen")) {
        why_ = "openssh-server is not installed";
        return;
    }
    fs::create_directories(folder_);
    const std::string f = folder_.string() + "/";
    // PORT comes ahead of any folder name, so the search below finds this one. The user's public
    // key file itself serves as the list of admitted keys, and StrictModes no keeps sshd from
    // refusing it over the modes of the scratch folders.
    const std::string config = "Port PORT\nListenAddress 127.0.0.1\nHostKey " + f +
                               "host_key\nAuthorizedKeysFile " + f +
                               "user_key.pub\nPermitRootLogin prohibit-password\n"
                               "PasswordAuthentication no\nUsePAM no\nStrictModes no\n"
                               "PidFile " +
                               f + "sshd.pid\nSubsystem sftp internal-sftp\n";
    for (int tries = 0; tries < 5 && port_ == 0; tries++) {
        const int port = spare_port();
        std::string text = config;
        text.replace(text.find("PORT"), 4, std::to_string(port));
        // Old keys are removed on every try, since ssh-keygen would ask before overwriting them.
        const bool started = shell(
            "mkdir -p /run/sshd && rm -f " + f + "host_key* " + f + "user_key* && " +
            "ssh-keygen -q -t ed25519 -N '' -f " + f + "host_key && ssh-keygen -q -t ed25519 " +
            "-N '' -f " + f + "user_key && printf '" + text + "' > " + f +
            "sshd_config && /usr/sbin/sshd -f " + f + "sshd_config -E " + f + "sshd.log");
        // sshd goes into the background, so the shell returns before the pid file is there; it
        // gets up to 50 waits of 100 ms.
        for (int wait = 0; started && wait < 50 && !fs::exists(folder_ / "sshd.pid"); wait++)
            usleep(100000);
        if (started && fs::exists(folder_ / "sshd.pid"))
            port_ = port;
    }
    if (port_ == 0) {
        why_ = "cannot start an sshd on 127.0.0.1";
        return;
    }
    pid_ = std::atoi(read_file(folder_ / "sshd.pid").c_str());
}

Sshd::~Sshd()
{
    // kill with 0 or -1 would signal this process's group or nearly every process; an unreadable
    // number gives 0 and is skipped.
    if (pid_ > 0)
        (void)kill(pid_, SIGTERM);
}

View::View(const Scratch& scratch, const ViewKind& kind,
           const std::function<void(const fs::path&)>& fill)
    : back_(scratch.root() / (std::string(kind.name) + "-back")),
      view_(scratch.root() / (std::string(kind.name) + "-view"))
{
    fs::create_directories(back_);
    fs::create_directories(view_);
    // Runs before any check, so back() holds its files even when the view cannot be mounted. This
    // is the parameter, not the fill() below.
    fill(back_);
    if (geteuid() != 0) {
        why_ = "mounting a view needs root";
        return;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        why_ = "this machine has no /dev/fuse";
        return;
    }
    if (!shell(std::string("command -v ") + kind.program)) {
        why_ = std::string(kind.program) + " is not installed";
        return;
    }
    std::string command = kind.command;
    if (std::string(kind.name) == "sshfs") {
        sshd_ = std::make_unique<Sshd>(scratch.root() / "sshd");
        if (!sshd_->ready()) {
            why_ = sshd_->why();
            return;
        }
        replace(command, "PORT", std::to_string(sshd_->port()));
        replace(command, "KEY", quoted(sshd_->key()));
    }
    const fs::path upper = scratch.root() / "view-upper";
    const fs::path work = scratch.root() / "view-work";
    fs::create_directories(upper);
    fs::create_directories(work);
    // Only the fuse-overlayfs template has UPPER and WORK; for the others these two change
    // nothing.
    replace(command, "UPPER", upper.string());
    replace(command, "WORK", work.string());
    replace(command, "BACK", back_.string());
    replace(command, "VIEW", quoted(view_));
    if (!shell(command)) {
        why_ = std::string("cannot mount ") + kind.name;
        return;
    }
    mounted_ = true;
}

View::~View()
{
    // sshd_ is destroyed after this body, so the server still answers while sshfs is unmounted.
    for (int tries = 0; mounted_ && umount(view_.c_str()) != 0 && tries < 50; tries++)
        usleep(100000);
}

std::string first_bytes(const std::string& path, std::size_t count)
{
    std::string bytes(count, '\0');
    const int fd = open(path.c_str(), O_RDONLY);
    const ssize_t got = fd < 0 ? -1 : pread(fd, bytes.data(), count, 0);
    if (fd >= 0)
        close(fd);
    // A short read fails the test as well; the string keeps its full length, with zeros where
    // nothing was read.
    EXPECT_EQ(got, static_cast<ssize_t>(count)) << "cannot read " << path;
    return bytes;
}

bool second_node(const std::string& device, const fs::path& name)
{
    struct stat status;
    // st_rdev is the device the node stands for; st_dev would be the file system the node lies on.
    return stat(device.c_str(), &status) == 0 &&
           mknod(name.c_str(), S_IFBLK | 0600, status.st_rdev) == 0;
}

// The blocks kept for root are out of reach of a user who is not root.
long long free_bytes(const fs::path& path)
{
    struct statvfs room;
    // -1 tells a failed call from a full disk, which gives 0.
    if (statvfs(path.c_str(), &room) != 0)
        return -1;
    return static_cast<long long>(room.f_bavail) * static_cast<long long>(room.f_frsize);
}

bool tells_size(const fs::path& path)
{
    struct statvfs room;
    return statvfs(path.c_str(), &room) == 0 && room.f_blocks != 0;
}

std::string payload_of(long long length)
{
    std::string bytes(static_cast<std::size_t>(length), '\0');
    // The letter changes every 4099 bytes, not every 4096, so changes drift against 4 KiB blocks:
    // bytes 0 to 4098 are 'a', 4099 to 8197 'b', and the pattern repeats after 26 * 4099 = 106574
    // bytes.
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
    // A refusal for lack of room also lands here, and the writes then go on until nothing more
    // fits.
    if (bytes > 0 && fallocate(fd, 0, 0, bytes) != 0) {
        const std::string zeros(MIB, '\0');
        for (long long left = bytes; left > 0;) {
            const ssize_t wrote =
                write(fd, zeros.data(), static_cast<std::size_t>(std::min(left, MIB)));
            if (wrote <= 0)
                break;
            left -= wrote;
        }
    }
    // Makes the file system allocate blocks it may have put off, so that a later count of free
    // bytes includes them.
    fsync(fd);
    close(fd);
}

// As syncs settle the count, on a copy-on-write file system in steps.
long long fill_to(const fs::path& path, long long wanted)
{
    for (int step = 0; step < 4; step++) {
        sync();
        const long long extra = free_bytes(path) - wanted;
        // Also ends the loop when free_bytes fails: -1 less WANTED is below the bar. With 100 MiB
        // free and 10 wanted, the first filler takes 90, and another follows only if half a MiB or
        // more is still over.
        if (extra < MIB / 2)
            break;
        // A new name each step, since fill() truncates and would give back the room already taken.
        fill(path / ("filler" + std::to_string(step)), extra);
    }
    sync();
    return free_bytes(path);
}

Unmount::~Unmount()
{
    // MNT_DETACH takes the mount out of the tree even while files on it are open.
    if (!path.empty())
        (void)umount2(path.c_str(), MNT_DETACH);
}

Overlay::Overlay(const fs::path& merged, const std::string& options, const fs::path& from)
    : merged_(merged)
{
    fs::create_directories(merged);
    // One shell runs both, so the cd holds for mount; a missing FROM leaves ready_ false.
    ready_ = shell("cd " + quoted(from) + " && mount -t overlay overlay -o " + options + " " +
                   quoted(merged));
}

Overlay::~Overlay()
{
    if (ready_)
        (void)umount2(merged_.c_str(), MNT_DETACH);
}
