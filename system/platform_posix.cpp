// What platform.h offers, on POSIX: open(2) with the flags each use
// needs, flock, identity by device and inode (on Linux through overlays
// too), the file-size limit, fstatvfs and (on Linux) the file system's
// kind, shared extents and fallocate for room, ftruncate, SEEK_DATA, and
// 64-bit ftello and fseeko.
#include "system/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

// A descriptor the tool opens must never be taken for a standard stream,
// which it would be were it given the number of a closed one.
static void fill_closed_standard_descriptor(int fd)
{
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
        return;
    // open takes the lowest free descriptor, and prepare_process fills 0,
    // 1 and 2 in turn, so this is FD.  Any other would be one more open
    // descriptor that fills nothing: it is given back.
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd)
        (void)close(opened);
}

void prepare_process()
{
    // A standard output whose reader has gone must change neither the run
    // nor its status, and an output FIFO whose reader has gone, or a write
    // past a file-size limit, must fail its write, not end the process.
    (void)std::signal(SIGPIPE, SIG_IGN);
    (void)std::signal(SIGXFSZ, SIG_IGN);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        fill_closed_standard_descriptor(fd);
}

std::int64_t tell_stream(std::FILE* stream)
{
    return ftello(stream);
}

bool seek_stream(std::FILE* stream, std::int64_t offset, int whence)
{
    return fseeko(stream, static_cast<off_t>(offset), whence) == 0;
}

// FD as an unbuffered stream in MODE, or null with FD closed.  Unbuffered,
// the stream's position is the descriptor's, which next_data moves.
static std::FILE* stream_of(int fd, const char* mode)
{
    std::FILE* stream = fdopen(fd, mode);
    if (stream == nullptr) {
        (void)close(fd);
    } else if (std::setvbuf(stream, nullptr, _IONBF, 0) != 0) {
        (void)std::fclose(stream);
        stream = nullptr;
    }
    return stream;
}

// POSIX opens a folder for reading and then reports a size it does not
// hold, so a folder is refused here as Windows refuses it.
std::FILE* open_input(const char* name)
{
    const int fd = open(name, O_RDONLY);
    if (fd < 0)
        return nullptr;
    struct stat status;
    if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        close(fd);
        return nullptr;
    }
#ifdef F_SETPIPE_SZ
    // A pipe that holds a whole piece lets its writer go on while the tool
    // writes what it read: with the usual 64 KiB, each stops for the other.
    // Where the system refuses, the pipe stays as it was.
    if (S_ISFIFO(status.st_mode))
        (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
    return stream_of(fd, "rb");
}

std::FILE* open_spool()
{
    std::FILE* spool = std::tmpfile();
    if (spool != nullptr && std::setvbuf(spool, nullptr, _IONBF, 0) != 0) {
        (void)std::fclose(spool);
        spool = nullptr;
    }
    return spool;
}

// Locks the regular file FD with OPERATION, LOCK_SH or LOCK_EX, without
// waiting: false only when another open file holds a lock that conflicts,
// as a run of the tool does for as long as it reads or writes the file.
// Devices and FIFOs take any number of readers and writers and are never
// locked; where the file system offers no locks, nothing can tell, and the
// run goes on.
static bool lock_file(int fd, int operation)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    if (!S_ISREG(status.st_mode) || flock(fd, operation | LOCK_NB) == 0)
        return true;
    return errno != EWOULDBLOCK;
}

bool hold_input(std::FILE* input)
{
    return lock_file(fileno(input), LOCK_SH);
}

// Write-only, so that a FIFO waits for its reader and a file that may be
// written but not read is written; not truncated, so that an existing file
// keeps its content until the new content is ready to go over it.
// Locked before any input is read, and until the close: two runs that
// truncated and wrote one file in turn would leave it neither's.
std::FILE* open_output(const char* name)
{
    const int fd = open(name, O_WRONLY | O_CREAT, 0666);
    if (fd < 0)
        return nullptr;
    if (!lock_file(fd, LOCK_EX)) {
        (void)close(fd);
        return nullptr;
    }
    return stream_of(fd, "wb");
}

static bool same_identity(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static bool is_device(const struct stat& status)
{
    return S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode);
}

// Two nodes of one device, or a block device and a file on it.
static bool same_device(const struct stat& a, const struct stat& b)
{
    if (is_device(a) && is_device(b))
        return (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_rdev == b.st_rdev;
    return (S_ISBLK(a.st_mode) && a.st_rdev == b.st_dev) ||
           (S_ISBLK(b.st_mode) && b.st_rdev == a.st_dev);
}

#ifdef __linux__
// The bytes of an option in /proc/self/mountinfo, where a space, a comma
// or a backslash in a path is written as a backslash and three octal
// digits: decoded in place up to END, which is returned moved.
static char* decode_octal(char* text, char* end)
{
    char* out = text;
    for (char* in = text; in < end; in++) {
        const bool octal = in[0] == '\\' && end - in >= 4 && in[1] >= '0' && in[1] <= '3' &&
                           in[2] >= '0' && in[2] <= '7' && in[3] >= '0' && in[3] <= '7';
        if (octal) {
            *out++ = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 3;
        } else {
            *out++ = *in;
        }
    }
    return out;
}

// Whether one of the layer folders in VALUE, separated by ':' (a backslash
// makes the byte behind it part of a name), lies on the device DEVICE.  A
// folder named relative to where the overlay was mounted, or out of this
// process's sight, is no layer that a name given to the tool could reach.
static bool layer_on(char* value, dev_t device)
{
    for (char* name = value; *name != '\0';) {
        char* out = name;
        char* in = name;
        for (; *in != '\0' && *in != ':'; in++)
            *out++ = in[0] == '\\' && in[1] != '\0' ? *++in : *in;
        const bool more = *in == ':';
        *out = '\0';
        struct stat layer;
        if (name[0] == '/' && stat(name, &layer) == 0 && layer.st_dev == device)
            return true;
        name = more ? in + 1 : in;
    }
    return false;
}

// Whether the overlay LINE of /proc/self/mountinfo describes, with its
// options, has a layer on DEVICE.
static bool overlay_line_has_layer_on(char* line, dev_t device)
{
    char* options = std::strstr(line, " - overlay ");
    options = options != nullptr ? std::strchr(options + 11, ' ') : nullptr;
    if (options == nullptr)
        return true; // not as described: cannot tell
    for (char* option = options + 1; *option != '\0';) {
        char* end = option + std::strcspn(option, ",\n");
        const bool more = *end == ',';
        *decode_octal(option, end) = '\0';
        for (const char* key : {"lowerdir=", "upperdir=", "lowerdir+=", "datadir+="}) {
            const std::size_t length = std::strlen(key);
            if (std::strncmp(option, key, length) == 0 && layer_on(option + length, device))
                return true;
        }
        option = more ? end + 1 : end;
    }
    return false;
}

// Whether the overlay mounted as device OVERLAY has a layer on DEVICE, as
// /proc/self/mountinfo tells; true when that cannot be told.
static bool overlay_has_layer_on(dev_t overlay, dev_t device)
{
    std::FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
    if (mounts == nullptr)
        return true;
    char* line = nullptr;
    std::size_t size = 0;
    bool found = false;
    bool on = true;
    while (!found && getline(&line, &size, mounts) >= 0) {
        unsigned major_number = 0;
        unsigned minor_number = 0;
        if (std::sscanf(line, "%*s %*s %u:%u", &major_number, &minor_number) != 2 ||
            makedev(major_number, minor_number) != overlay)
            continue;
        found = true;
        on = overlay_line_has_layer_on(line, device);
    }
    std::free(line);
    (void)std::fclose(mounts);
    return on;
}

// Whether A, open as FD, is on an overlay that B lies in a layer of.  The
// overlay shows a layer's file as its own under another device number and,
// once the file is copied up, under another inode number too, so that no
// closer look tells the two apart: every file on a layer's file system
// counts as the same.
static bool through_overlay(int fd, const struct stat& a, const struct stat& b)
{
    struct statfs kind;
    if (a.st_dev == b.st_dev || !S_ISREG(a.st_mode) || !S_ISREG(b.st_mode))
        return false;
    if (fstatfs(fd, &kind) != 0)
        return true;
    return kind.f_type == OVERLAYFS_SUPER_MAGIC && overlay_has_layer_on(a.st_dev, b.st_dev);
}
#else
static bool through_overlay(int, const struct stat&, const struct stat&)
{
    return false;
}
#endif

// A stream whose identity cannot be told counts as the same file: refusing
// a run costs less than overwriting an input.
bool is_same_file(std::FILE* output, std::FILE* input)
{
    struct stat a;
    struct stat b;
    if (fstat(fileno(output), &a) != 0 || fstat(fileno(input), &b) != 0)
        return true;
    return same_identity(a, b) || same_device(a, b) || through_overlay(fileno(output), a, b) ||
           through_overlay(fileno(input), b, a);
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

std::optional<OutputKind> output_kind(std::FILE* output)
{
    struct stat status;
    if (fstat(fileno(output), &status) != 0)
        return std::nullopt;
    if (!S_ISREG(status.st_mode))
        return OutputKind::other;
    return status.st_size == 0 ? OutputKind::empty_file : OutputKind::file;
}

// Sets FD's length on a path that has failed already, where a failure of
// this too changes nothing the user is told.
static void cut_anyway(int fd, off_t length)
{
    const int ignored = ftruncate(fd, length);
    (void)ignored;
}

// Whether LENGTH bytes lie within the file-size limit, beyond which a write
// fails with EFBIG (SIGXFSZ is ignored).
static bool within_size_limit(std::int64_t length)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return false;
    return limit.rlim_cur == RLIM_INFINITY || static_cast<rlim_t>(length) <= limit.rlim_cur;
}

// Whether BYTES of new data fit, with room_for's margin, in the free space
// of the file system that holds FD, as far as the running user may use it:
// the blocks kept for root do not count, even for root.
static bool has_room(int fd, std::int64_t bytes)
{
    if (bytes <= 0)
        return true;
    struct statvfs room;
    if (fstatvfs(fd, &room) != 0)
        return false;
    const std::uint64_t unit = room.f_frsize != 0 ? room.f_frsize : room.f_bsize;
    if (unit == 0 || room.f_blocks == 0) // no size told: nothing to hold against
        return true;
    const auto wanted = static_cast<std::uint64_t>(room_for(bytes));
    return (wanted + unit - 1) / unit <= room.f_bavail;
}

#ifdef __linux__
// Whether any extent of FD is shared with another file, as a reflink
// copy's are; true where that cannot be told.
static bool shares_extents(int fd)
{
    constexpr unsigned COUNT = 64;
    alignas(struct fiemap) unsigned char
        space[sizeof(struct fiemap) + COUNT * sizeof(struct fiemap_extent)];
    auto* map = reinterpret_cast<struct fiemap*>(space);
    for (std::uint64_t from = 0;;) {
        std::memset(space, 0, sizeof space);
        map->fm_start = from;
        map->fm_length = FIEMAP_MAX_OFFSET - from;
        map->fm_extent_count = COUNT;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0)
            return true;
        if (map->fm_mapped_extents == 0)
            return false;
        for (unsigned i = 0; i < map->fm_mapped_extents; i++) {
            const struct fiemap_extent& extent = map->fm_extents[i];
            if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0)
                return true;
            if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0)
                return false;
            from = extent.fe_logical + extent.fe_length;
        }
    }
}

// Whether writing over the regular file FD puts the new bytes in the
// blocks it holds: so on the ext file systems, tmpfs, FAT and exFAT, and on
// XFS where no extent of it is shared.  A copy-on-write file system (btrfs,
// ZFS, bcachefs) writes elsewhere first, and the tool is not sure of any
// other (f2fs, NFS, FUSE, overlays) either.
static bool overwrites_in_place(int fd)
{
    constexpr unsigned long EXFAT_MAGIC = 0x2011BAB0; // not in every kernel's headers
    struct statfs kind;
    if (fstatfs(fd, &kind) != 0)
        return false;
    switch (static_cast<unsigned long>(kind.f_type)) {
    case EXT4_SUPER_MAGIC: // ext2 and ext3 as well
    case TMPFS_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case EXFAT_MAGIC:
        return true;
    case XFS_SUPER_MAGIC:
        return !shares_extents(fd);
    default:
        return false;
    }
}
#else
static bool overwrites_in_place(int)
{
    return false;
}
#endif

// Whether FD, of SIZE bytes, holds a block for each of them: no holes.
// SEEK_HOLE moves the descriptor, which reserve_output sets back.
static bool holds_every_block(int fd, off_t size)
{
#ifdef SEEK_HOLE
    return lseek(fd, 0, SEEK_HOLE) >= size;
#else
    (void)fd;
    (void)size;
    return false;
#endif
}

enum class Reserved { yes, no_room, not_offered };

// Asks for the blocks of FD up to LENGTH beyond those it holds already:
// XFS demands free space for the whole of a range asked for, held or not.
// A file that holds every block up to LENGTH needs none.  Reserved blocks
// past the end of the file stay the file's until it is cut; a failed
// reservation is given back that way.
static Reserved reserve_blocks(int fd, const struct stat& status, std::int64_t length)
{
#ifdef __linux__
    if (length == 0)
        return Reserved::yes;
    std::int64_t from = 0; // a file with holes: every block
    if (holds_every_block(fd, status.st_size)) {
        if (length <= status.st_size)
            return Reserved::yes;
        from = status.st_size;
    }
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                  static_cast<off_t>(length - from)) == 0)
        return Reserved::yes;
    const int error = errno;
    if (error != ENOSPC && error != EDQUOT && error != EFBIG)
        return Reserved::not_offered;
    cut_anyway(fd, status.st_size);
    return Reserved::no_room;
#else
    (void)fd;
    (void)status;
    (void)length;
    return Reserved::not_offered;
#endif
}

// A device takes what fits between its start and its end.
static bool fits_device(int fd, std::int64_t length)
{
    const off_t end = lseek(fd, 0, SEEK_END);
    return end >= 0 && length <= end;
}

// The blocks the file holds count only where an overwrite reuses them; and
// where the blocks beyond cannot be reserved, nothing says the file
// system keeps the old ones in place, and the whole length must be free.
static bool fits_file(int fd, const struct stat& status, std::int64_t length)
{
    if (!within_size_limit(length))
        return false;
    const bool in_place = status.st_size != 0 && overwrites_in_place(fd);
    const std::int64_t held = in_place ? std::int64_t{status.st_blocks} * 512 : 0;
    if (!has_room(fd, length - held))
        return false;
    switch (reserve_blocks(fd, status, length)) {
    case Reserved::yes:
        return true;
    case Reserved::no_room:
        return false;
    case Reserved::not_offered:
        break;
    }
    return held == 0 || has_room(fd, length);
}

// The checks seek the descriptor; the output is written from its start.
bool reserve_output(std::FILE* output, std::int64_t length)
{
    const int fd = fileno(output);
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode))
        return true;
    const bool fits =
        S_ISBLK(status.st_mode) ? fits_device(fd, length) : fits_file(fd, status, length);
    return fits && lseek(fd, 0, SEEK_SET) == 0;
}

bool cut_output(std::FILE* output, std::int64_t length)
{
    return ftruncate(fileno(output), static_cast<off_t>(length)) == 0;
}

// A close can fail after every write succeeded (NFS reports there what it
// could not store), and then the descriptor is gone: a copy kept open
// still reaches the file to empty it.
bool close_output(std::FILE* output, bool empty_on_failure)
{
    const int spare = empty_on_failure ? dup(fileno(output)) : -1;
    const bool closed = std::fclose(output) == 0;
    if (spare >= 0) {
        if (!closed)
            cut_anyway(spare, 0);
        (void)close(spare);
    }
    return closed;
}

std::int64_t next_data(std::FILE* input, std::int64_t from)
{
#ifndef SEEK_DATA
    (void)input;
    return from;
#else
    const off_t data = lseek(fileno(input), static_cast<off_t>(from), SEEK_DATA);
    if (data >= 0)
        return data;
    return errno == ENXIO ? -1 : from;
#endif
}
