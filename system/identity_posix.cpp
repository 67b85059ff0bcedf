// Telling files apart, on POSIX: what platform.h offers as is_same_file,
// is_standard_stream and is_own_output, and what identity_posix.h offers
// the locks.  Two open files are one where their device and inode numbers
// are; beyond that, on Linux, a file reached through an overlay is one
// with any file on a file system that holds a layer of it, a block device
// is one with anything stacked on it or under it, and on a file system
// whose inode numbers are made up per name (FUSE) two names of one mount
// are one file unless that file could not look as they do.
#include "system/identity_posix.h"
#include "system/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#ifdef __linux__
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

static bool same_identity(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static bool is_device(const struct stat& status)
{
    return S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode);
}

// Two nodes of one character device.  Block devices are told apart with
// all they are stacked on, below.
static bool same_character_device(const struct stat& a, const struct stat& b)
{
    return S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
}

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

bool find_mount(int id, Mount& mount)
{
    for (const Mount& each : mounts()) {
        if (each.id == id) {
            mount = each;
            return true;
        }
    }
    return false;
}

// The ID of the mount that FD, or the file at PATH where FD is AT_FDCWD,
// lies on; -1 where the system cannot tell.
int mount_id(int fd, const char* path)
{
    struct statx status;
    const int flags = path[0] == '\0' ? AT_EMPTY_PATH : 0;
    if (statx(fd, path, flags, STATX_MNT_ID, &status) != 0 || (status.stx_mask & STATX_MNT_ID) == 0)
        return -1;
    return static_cast<int>(status.stx_mnt_id);
}

// The mount that FD lies on, from the mount table.
bool mount_of(int fd, Mount& mount)
{
    const int id = mount_id(fd, "");
    return id >= 0 && find_mount(id, mount);
}

// The kind of file system FD lies on (its magic number); 0, which no file
// system has, where the system cannot tell.
unsigned long kind_of(int fd)
{
    struct statfs kind;
    return fstatfs(fd, &kind) == 0 ? static_cast<unsigned long>(kind.f_type) : 0;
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

constexpr int DEPTH = 8; // of overlays on overlays, of devices on devices

// Adds to DEVICES the device of each layer of the overlay MOUNT, and of
// each layer of an overlay that is one of them; false where a layer cannot
// be located for sure.  A layer named relative to the folder it was
// mounted from cannot.  One named by a path that does not exist here is
// out of this process's sight, as a container's host folders are beneath
// the container's root, and no name given to the tool reaches it; but an
// overlay mounted elsewhere than at the root whose layer is missing has
// had that layer's mount moved or taken away since, and cannot.
bool add_layer_devices(const Mount& overlay, std::vector<dev_t>& devices, int depth)
{
    if (depth > DEPTH)
        return false;
    for (const std::string& layer : layers_of(overlay.options)) {
        struct stat status;
        if (layer[0] != '/')
            return false;
        if (stat(layer.c_str(), &status) != 0) {
            if (errno == ENOENT && overlay.point == "/")
                continue;
            return false;
        }
        devices.push_back(status.st_dev);
        Mount below;
        const int id = mount_id(AT_FDCWD, layer.c_str());
        if (id < 0 || !find_mount(id, below))
            return false;
        if (below.type == "overlay" && !add_layer_devices(below, devices, depth + 1))
            return false;
    }
    return true;
}

bool is_overlay(int fd)
{
    return kind_of(fd) == OVERLAYFS_SUPER_MAGIC;
}

// Whether A, open as FD, is on an overlay that B lies in a layer of.  The
// overlay shows a layer's file as its own under another device number and,
// once the file is copied up, under another inode number too, so that no
// closer look tells the two apart: every file on a layer's file system
// counts as the same.  The overlay is found by the mount the file is on,
// as an overlay over several file systems gives its files device numbers
// of its own that no mount names.  Unsure counts as the same.
bool through_overlay(int fd, const struct stat& a, const struct stat& b)
{
    if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode))
        return false;
    const unsigned long kind = kind_of(fd);
    if (kind == 0)
        return true;
    if (kind != OVERLAYFS_SUPER_MAGIC)
        return false;
    Mount overlay;
    std::vector<dev_t> devices;
    if (!mount_of(fd, overlay) || !add_layer_devices(overlay, devices, 0))
        return true;
    for (const dev_t device : devices)
        if (device == b.st_dev)
            return true;
    return false;
}

// A file system whose inode numbers need not stay with a file: FUSE, where
// exfat-fuse and fusefat number each name anew.
bool inode_numbers_made_up(int fd)
{
    constexpr unsigned long FUSE_MAGIC = 0x65735546; // not in every kernel's headers
    const unsigned long kind = kind_of(fd);
    return kind == 0 || kind == FUSE_MAGIC;
}

// What FD's file looks like now, asked of the file system itself rather
// than of what the kernel keeps of each name for a while; false where it
// cannot be had.
bool look_of(int fd, struct statx& look)
{
    return statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE | STATX_MTIME, &look) ==
               0 &&
           (look.stx_mask & (STATX_SIZE | STATX_MTIME)) == (STATX_SIZE | STATX_MTIME);
}

// Whether the files open as A and B, on one mount of a file system whose
// inode numbers are made up, may be one file under two names: a case
// variant, a hard link, another spelling.  One file has one size and one
// modification time, whatever name shows it, and nothing writes either
// while both are open here (the output is not yet written, and each is
// locked from other runs); so two that differ are two files.  Two that
// agree may be one, and count as one: a new output, created just now with
// nothing in it, differs from any input with content, and an existing
// output that is plainly another file differs in one or the other.
bool may_be_one_file(int a, int b)
{
    struct statx first;
    struct statx second;
    if (!look_of(a, first) || !look_of(b, second))
        return true;
    return first.stx_size == second.stx_size && first.stx_mtime.tv_sec == second.stx_mtime.tv_sec &&
           first.stx_mtime.tv_nsec == second.stx_mtime.tv_nsec;
}

bool fuse_alias(int a, const struct stat& sa, int b, const struct stat& sb)
{
    return sa.st_dev == sb.st_dev && !is_device(sa) && !is_device(sb) && inode_numbers_made_up(a) &&
           may_be_one_file(a, b);
}

// What writing or reading a file or a block device reaches, whole or in
// part: block devices (a device itself and those under it whole, a file's
// file system and what it lies on in part) and files (a file itself, and
// the backing file of a loop device taken whole; the backing file of a
// loop device that holds a file's file system, in part).
using File = std::pair<dev_t, ino_t>;
struct Reach {
    std::vector<dev_t> whole;
    std::vector<dev_t> part;
    std::vector<File> whole_files;
    std::vector<File> part_files;
};

std::string sysfs_of(dev_t device)
{
    return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// The device number in the sysfs file at PATH ("8:1"), or 0.
dev_t device_in(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "re");
    unsigned major_number = 0;
    unsigned minor_number = 0;
    const bool read =
        file != nullptr && std::fscanf(file, "%u:%u", &major_number, &minor_number) == 2;
    if (file != nullptr)
        (void)std::fclose(file);
    return read ? makedev(major_number, minor_number) : 0;
}

// The disk a partition DEVICE is part of, or 0 where it is none.
dev_t disk_of(dev_t device)
{
    const std::string folder = sysfs_of(device);
    if (access((folder + "/partition").c_str(), F_OK) != 0)
        return 0;
    return device_in(folder + "/../dev");
}

// The backing file of the loop device open as FD; false where it is none.
bool backing_file(int fd, File& file)
{
    struct loop_info64 info;
    if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0)
        return false;
    file = {static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode)};
    return true;
}

// The backing file of the loop device DEVICE, asked of its node in /dev
// where this process may open it, or else found by the name sysfs keeps.
bool backing_file_of(dev_t device, File& file)
{
    const std::string folder = sysfs_of(device);
    if (access((folder + "/loop").c_str(), F_OK) != 0)
        return false;
    std::FILE* event = std::fopen((folder + "/uevent").c_str(), "re");
    char line[256];
    bool found = false;
    while (!found && event != nullptr && std::fgets(line, sizeof line, event) != nullptr) {
        if (std::strncmp(line, "DEVNAME=", 8) != 0)
            continue;
        const std::string node = "/dev/" + std::string(line + 8, std::strcspn(line + 8, "\n"));
        const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat status;
        if (fd >= 0 && fstat(fd, &status) == 0 && S_ISBLK(status.st_mode) &&
            status.st_rdev == device)
            found = backing_file(fd, file);
        if (fd >= 0)
            (void)close(fd);
    }
    if (event != nullptr)
        (void)std::fclose(event);
    std::FILE* named = found ? nullptr : std::fopen((folder + "/loop/backing_file").c_str(), "re");
    char path[PATH_MAX + 2];
    if (named != nullptr && std::fgets(path, sizeof path, named) != nullptr) {
        path[std::strcspn(path, "\n")] = '\0';
        struct stat status;
        if (stat(path, &status) == 0) {
            file = {status.st_dev, status.st_ino};
            found = true;
        }
    }
    if (named != nullptr)
        (void)std::fclose(named);
    return found;
}

// Adds DEVICE to REACH, whole or in part, and all it is stacked on: the
// devices under a device-mapper or MD device (its slaves), and a loop
// device's backing file with the file system that holds it.
void add_device(dev_t device, bool whole, Reach& reach, int depth)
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
    File backing;
    if (backing_file_of(device, backing)) {
        (whole ? reach.whole_files : reach.part_files).push_back(backing);
        add_device(backing.first, false, reach, depth + 1);
    }
}

// The block device a mount of FD's file system names as its source, where
// its own device number is none: btrfs gives its files a number of its own
// (and the other file systems with such numbers lie on no one block device
// that a mount names); 0 where there is none.
dev_t source_device(int fd)
{
    if (kind_of(fd) != BTRFS_SUPER_MAGIC)
        return 0;
    Mount mount;
    struct stat source;
    if (!mount_of(fd, mount) || mount.source[0] != '/' ||
        stat(mount.source.c_str(), &source) != 0 || !S_ISBLK(source.st_mode))
        return 0;
    return source.st_rdev;
}

// What FD, with STATUS, reaches.  A block device is taken whole, and with
// it what it is stacked on; any other file is itself, on its file system.
Reach reach_of(int fd, const struct stat& status)
{
    Reach reach;
    if (S_ISBLK(status.st_mode)) {
        File backing;
        if (backing_file(fd, backing)) {
            reach.whole_files.push_back(backing);
            add_device(backing.first, false, reach, 1);
        }
        add_device(status.st_rdev, true, reach, 0);
        return reach;
    }
    reach.whole_files.push_back({status.st_dev, status.st_ino});
    add_device(status.st_dev, false, reach, 0);
    // A device number of major 0 names no block device: the mount's source
    // may.
    const dev_t source = major(status.st_dev) == 0 ? source_device(fd) : 0;
    if (source != 0)
        add_device(source, false, reach, 0);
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

bool any_same(const std::vector<File>& a, const std::vector<File>& b)
{
    for (const File& x : a)
        for (const File& y : b)
            if (x == y)
                return true;
    return false;
}

// Whether writing what the output reaches changes what the input reaches.
// Whatever is reached whole shares its bytes with anything under or over
// it; two files that merely lie on one device do not, unless they are one
// file, nor do two files on one loop device's file system.
bool reaches_overlap(const Reach& out, const Reach& in)
{
    return any_overlap(out.whole, in.whole) || any_overlap(out.whole, in.part) ||
           any_overlap(out.part, in.whole) || any_same(out.whole_files, in.whole_files) ||
           any_same(out.whole_files, in.part_files) || any_same(out.part_files, in.whole_files);
}

// Two plain files and the devices they lie on can meet only where one is
// the backing file of a loop device under the other's file system, which
// a file on that same file system cannot be.
bool stacked_alias(int a, const struct stat& sa, int b, const struct stat& sb)
{
    if (!S_ISBLK(sa.st_mode) && !S_ISBLK(sb.st_mode) && sa.st_dev == sb.st_dev)
        return false;
    return reaches_overlap(reach_of(a, sa), reach_of(b, sb));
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
    if (!is_overlay(fd))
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
bool through_overlay(int, const struct stat&, const struct stat&)
{
    return false;
}
bool fuse_alias(int, const struct stat&, int, const struct stat&)
{
    return false;
}
// Without the stacks of devices to look up, a block device and a file on
// the file system it holds are told by the device numbers alone.
bool stacked_alias(int, const struct stat& a, int, const struct stat& b)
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

// A stream whose identity cannot be told counts as the same file: refusing
// a run costs less than overwriting an input.
bool is_same_file(std::FILE* output, std::FILE* input)
{
    const int out = fileno(output);
    const int in = fileno(input);
    struct stat a;
    struct stat b;
    if (fstat(out, &a) != 0 || fstat(in, &b) != 0)
        return true;
    if (same_identity(a, b) || same_character_device(a, b))
        return true;
    try {
        if (a.st_dev != b.st_dev && (through_overlay(out, a, b) || through_overlay(in, b, a)))
            return true;
        return fuse_alias(out, a, in, b) || stacked_alias(out, a, in, b);
    } catch (const std::bad_alloc&) {
        return true; // no memory to look further: cannot tell
    }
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
