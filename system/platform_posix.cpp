// What platform.h offers, on POSIX, but for telling files apart
// (identity_posix.cpp): open(2) with the flags each use needs, flock (on
// Linux on an overlay's layer file too), the file-size limit, fstatvfs and
// (on Linux) the file system's kind, shared extents and fallocate for
// room, ftruncate, futimens, SEEK_DATA, and 64-bit ftello and fseeko.
#include "system/identity_posix.h"
#include "system/platform.h"

#include <atomic>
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

const char* spool_folder()
{
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
}

// An unnamed file where the file system makes one; elsewhere a named one,
// removed at once, as tmpfile(3) makes it (which ignores TMPDIR).
std::FILE* open_spool()
{
    const char* folder = spool_folder();
    int fd = -1;
#ifdef O_TMPFILE
    fd = open(folder, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return nullptr;
#endif
    if (fd < 0) {
        const std::size_t length = std::strlen(folder);
        char* name = static_cast<char*>(std::malloc(length + sizeof "/tamlix-XXXXXX"));
        if (name == nullptr)
            return nullptr;
        std::memcpy(name, folder, length);
        std::memcpy(name + length, "/tamlix-XXXXXX", sizeof "/tamlix-XXXXXX");
        fd = mkstemp(name);
        if (fd >= 0)
            (void)unlink(name);
        std::free(name);
        if (fd < 0)
            return nullptr;
    }
    return stream_of(fd, "w+b");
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

// A file seen through an overlay is locked in its layer as well, where a
// run that names the layer's file locks it.  The layer file stays open,
// and so locked, until the process ends.
static bool lock_with_layer(int fd, const char* name, int operation)
{
    if (!lock_file(fd, operation))
        return false;
    const int layer = open_layer_file(fd, name);
    if (layer < 0)
        return layer == NO_LAYER_FILE;
    if (lock_file(layer, operation))
        return true;
    (void)close(layer);
    return false;
}

bool hold_input(std::FILE* input, const char* name)
{
    return lock_with_layer(fileno(input), name, LOCK_SH);
}

// Write-only, so that a FIFO waits for its reader and a file that may be
// written but not read is written; not truncated, so that an existing file
// keeps its content until the new content is ready to go over it.  Made
// exclusively where it is missing, so that the run knows the file is its
// own; a name that exists (or a link to a missing file, which the first
// open refuses and the last one creates through) is opened as it is.
static int open_or_create(const char* name, bool& created)
{
    for (int tries = 0; tries < 8; tries++) {
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
        created = fd >= 0;
        if (fd >= 0 || errno != EEXIST)
            return fd;
        fd = open(name, O_WRONLY);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        // Gone between the two opens, or a link to nothing: once more.
    }
    created = false;
    return open(name, O_WRONLY | O_CREAT, 0666);
}

// The file open as FD opened once more with FLAGS: through /proc, so that
// it is the very file, whatever has become of NAME; where /proc is not
// mounted, by NAME, which must still lead to the same file or the same
// device.  -1 where it cannot be.
static int open_again(int fd, const char* name, int flags)
{
    char again[32];
    (void)std::snprintf(again, sizeof again, "/proc/self/fd/%d", fd);
    int opened = open(again, flags);
    if (opened >= 0 || errno != ENOENT)
        return opened;
    opened = open(name, flags);
    struct stat before;
    struct stat now;
    const bool same =
        opened >= 0 && fstat(fd, &before) == 0 && fstat(opened, &now) == 0 &&
        ((now.st_dev == before.st_dev && now.st_ino == before.st_ino) ||
         (S_ISBLK(now.st_mode) && S_ISBLK(before.st_mode) && now.st_rdev == before.st_rdev));
    if (opened >= 0 && !same) {
        (void)close(opened);
        opened = -1;
    }
    return opened;
}

// Locked before any input is read, and until the close: two runs that
// truncated and wrote one file in turn would leave it neither's.
std::FILE* open_output(const char* name, bool& created)
{
    int fd = open_or_create(name, created);
    if (fd < 0)
        return nullptr;
    struct stat status;
    if (fstat(fd, &status) != 0) {
        (void)close(fd);
        return nullptr;
    }
    // A block device is opened once more, exclusively: Linux then refuses
    // it while it is mounted, or a partition of it is, or anything holds it
    // (O_EXCL with O_CREAT would refuse every existing node).
    if (S_ISBLK(status.st_mode)) {
        const int exclusive = open_again(fd, name, O_WRONLY | O_EXCL);
        (void)close(fd);
        if (exclusive < 0)
            return nullptr;
        fd = exclusive;
    }
    if (!lock_with_layer(fd, name, LOCK_EX)) {
        (void)close(fd);
        return nullptr;
    }
    return stream_of(fd, "wb");
}

std::FILE* open_output_to_read(std::FILE* output, const char* name)
{
    const int fd = open_again(fileno(output), name, O_RDONLY | O_CLOEXEC);
    return fd < 0 ? nullptr : stream_of(fd, "rb");
}

std::optional<OutputState> output_state(std::FILE* output)
{
    struct stat status;
    if (fstat(fileno(output), &status) != 0)
        return std::nullopt;
    if (!S_ISREG(status.st_mode))
        return OutputState{OutputKind::other, 0, {0, 0}};
    const OutputKind kind = status.st_size == 0 ? OutputKind::empty_file : OutputKind::file;
    return OutputState{kind, status.st_size, {status.st_mtim.tv_sec, status.st_mtim.tv_nsec}};
}

// Sets FD's length on a path that has failed already, where a failure of
// this too changes nothing the user is told.
static void cut_anyway(int fd, off_t length)
{
    const int ignored = ftruncate(fd, length);
    (void)ignored;
}

// The guarded output, as the signal handler reads it.  Each field is set
// before the handler is installed, or before a store to a volatile field
// that shows it to the handler, with a signal fence between, so that the
// handler, which runs in this thread, never sees the one without the
// other; what changes later changes in one store.
namespace {
enum OldBytes : std::sig_atomic_t { kept, at_edge };
struct Guard {
    int fd;
    OutputState old;
    volatile std::sig_atomic_t armed;
    volatile std::sig_atomic_t old_bytes; // an OldBytes
    off_t edge;                           // where the first write over old bytes starts
    Hole* holes;                          // listed before anything was reserved or written
    std::size_t hole_count;
    volatile std::sig_atomic_t holes_listed;
};
Guard guard = {-1, {OutputKind::other, 0, {0, 0}}, 0, kept, 0, nullptr, 0, 0};
constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};
} // namespace

// Whether the bytes of FD from FROM to TO read as zeros; false where they
// cannot be read.
static bool reads_as_zeros(int fd, off_t from, off_t to, char* space, std::size_t size)
{
    for (off_t at = from; at < to;) {
        const off_t left = to - at;
        const ssize_t got = pread(
            fd, space, left < static_cast<off_t>(size) ? static_cast<std::size_t>(left) : size, at);
        if (got <= 0)
            return false;
        for (ssize_t i = 0; i < got; i++)
            if (space[i] != 0)
                return false;
        at += got;
    }
    return true;
}

// Makes the bytes of FD from FROM to TO read as the hole they were, and
// gives back the blocks reserved or written there: punched out again
// (every kernel file system that reports holes here punches them: ext2
// and ext3 through the ext4 driver too).  Where a file system reports
// holes but punches none, zeros are written in place over each piece
// that holds anything else, in the blocks the new bytes took.
static void make_hole(int fd, off_t from, off_t to)
{
#ifdef __linux__
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) == 0)
        return;
#endif
    static char piece[64 * 1024];
    static const char zeros[sizeof piece] = {};
    for (off_t at = from; at < to;) {
        const off_t left = to - at;
        const std::size_t size =
            left < off_t{sizeof piece} ? static_cast<std::size_t>(left) : sizeof piece;
        if (!reads_as_zeros(fd, at, at + static_cast<off_t>(size), piece, size) &&
            pwrite(fd, zeros, size, at) != static_cast<ssize_t>(size))
            return;
        at += static_cast<off_t>(size);
    }
}

// Makes every hole listed for the guarded output a hole again, whatever
// was reserved or written there since.
static void make_holes_again(const Guard& taken)
{
    if (taken.holes_listed == 0)
        return;
    std::atomic_signal_fence(std::memory_order_acquire);
    for (std::size_t i = 0; i < taken.hole_count; i++)
        make_hole(taken.fd, static_cast<off_t>(taken.holes[i].from),
                  static_cast<off_t>(taken.holes[i].to));
}

// Whether the old bytes are all still there: before the edge, and at it
// until the first write over them has moved the output on (a write under
// way when a signal comes ends first, so it has moved it or not begun).
static bool old_bytes_whole(const Guard& taken)
{
    if (taken.old_bytes == kept)
        return true;
    if (taken.old_bytes != at_edge)
        return false;
    std::atomic_signal_fence(std::memory_order_acquire);
    return lseek(taken.fd, 0, SEEK_CUR) == taken.edge;
}

// Async-signal-safe: system calls on the descriptor alone, and the hole
// list, whole before the handler could see it.  A failure here changes
// nothing the user is told.  The cut comes even where the length is the
// old one already: it gives back the blocks reserved past the end, which
// the file keeps until it is cut (a FUSE FAT, which reserves none,
// refuses a cut to a file's own length).
static void take_back(const Guard& taken)
{
    if (taken.armed == 0 || taken.old.kind == OutputKind::other || !old_bytes_whole(taken))
        return;
    make_holes_again(taken);
    cut_anyway(taken.fd, static_cast<off_t>(taken.old.length));
    struct stat now;
    if (fstat(taken.fd, &now) != 0)
        return;
    if (now.st_mtim.tv_sec == taken.old.modified[0] && now.st_mtim.tv_nsec == taken.old.modified[1])
        return;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(taken.old.modified[0]);
    times[1].tv_nsec = static_cast<long>(taken.old.modified[1]);
    (void)futimens(taken.fd, times);
}

static void on_interrupt(int signal_number)
{
    take_back(guard);
    guard.armed = 0;
    (void)std::signal(signal_number, SIG_DFL);
    (void)std::raise(signal_number);
}

// Without SA_RESTART, so that a read that waits for a stream ends too.
void guard_output(std::FILE* output, const OutputState& state)
{
    guard.fd = fileno(output);
    guard.old = state;
    guard.old_bytes = kept;
    guard.holes_listed = 0;
    guard.armed = 1;
    for (const int signal_number : INTERRUPTS) {
        struct sigaction action;
        if (sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
            continue;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = on_interrupt;
        (void)sigemptyset(&action.sa_mask);
        for (const int blocked : INTERRUPTS)
            (void)sigaddset(&action.sa_mask, blocked);
        (void)sigaction(signal_number, &action, nullptr);
    }
}

void overwriting_old_bytes(std::int64_t at)
{
    if (guard.old_bytes != kept)
        return;
    guard.edge = static_cast<off_t>(at);
    std::atomic_signal_fence(std::memory_order_release);
    guard.old_bytes = at_edge;
}

// The list grows by doubling, before the handler is shown any of it.
bool list_old_holes(std::int64_t end, Holes& holes)
{
    Hole* list = nullptr;
    std::size_t count = 0;
    std::size_t room = 0;
#ifdef SEEK_HOLE
    for (off_t at = 0; at < end;) {
        const off_t hole = lseek(guard.fd, at, SEEK_HOLE);
        if (hole < 0 || hole >= end)
            break;
        const off_t data = lseek(guard.fd, hole, SEEK_DATA);
        const off_t stop = data < 0 || data > end ? static_cast<off_t>(end) : data;
        if (count == room) {
            room = room == 0 ? 64 : room * 2;
            auto* grown = static_cast<Hole*>(std::realloc(list, room * sizeof(Hole)));
            if (grown == nullptr) {
                std::free(list);
                return false;
            }
            list = grown;
        }
        list[count++] = {hole, stop};
        at = stop;
    }
#else
    (void)end;
#endif
    guard.holes = list;
    guard.hole_count = count;
    std::atomic_signal_fence(std::memory_order_release);
    guard.holes_listed = 1;
    holes = {list, count};
    return true;
}

void take_back_output()
{
    take_back(guard);
}

void release_output()
{
    guard.armed = 0;
    guard.holes_listed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::free(guard.holes);
    guard.holes = nullptr;
    guard.hole_count = 0;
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
static bool counts_room(int fd, std::int64_t bytes)
{
    struct statvfs room;
    if (fstatvfs(fd, &room) != 0)
        return false;
    const std::uint64_t unit = room.f_frsize != 0 ? room.f_frsize : room.f_bsize;
    if (unit == 0 || room.f_blocks == 0) // no size told: nothing to hold against
        return true;
    const auto wanted = static_cast<std::uint64_t>(room_for(bytes));
    return (wanted + unit - 1) / unit <= room.f_bavail;
}

// The room the file system will give, not only what it counts now: btrfs
// gives back the blocks of a removed file only once it commits, which a
// sync makes it do.  So a count that says no is taken again after a sync
// of that file system, on the refusal path alone.
static bool has_room(int fd, std::int64_t bytes)
{
    if (bytes <= 0 || counts_room(fd, bytes))
        return true;
#ifdef __linux__
    (void)syncfs(fd);
#else
    sync();
#endif
    return counts_room(fd, bytes);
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
#endif

// Whether writing over the regular file FD puts the new bytes in the
// blocks it holds: so on the ext file systems, tmpfs, FAT and exFAT, and on
// XFS where no extent of it is shared.  A copy-on-write file system (btrfs,
// ZFS, bcachefs) writes elsewhere first, and the tool is not sure of any
// other (f2fs, NFS, FUSE, overlays) either.
static bool overwrites_in_place(int fd)
{
    switch (file_system_of(fd)) {
    case FileSystem::ext: // ext2 and ext3 as well
    case FileSystem::tmpfs:
    case FileSystem::vfat:
    case FileSystem::exfat:
        return true;
#ifdef __linux__
    case FileSystem::xfs:
        return !shares_extents(fd);
#endif
    default:
        return false;
    }
}

// Whether reserving the blocks of a new output pays and is cheap: where
// the file system marks them reserved without writing them (ext4's and
// XFS's unwritten extents), and the copy then fills them in one
// allocation.  tmpfs allocates and clears every page up front, a FUSE
// daemon or a network file system writes or emulates it, btrfs writes
// each copy elsewhere anyway: there a new output is only counted, as a
// failure empties it and loses nothing.
static bool reserves_cheaply(int fd)
{
    const FileSystem kind = file_system_of(fd);
    return kind == FileSystem::ext || kind == FileSystem::xfs;
}

enum class Reserved { yes, no_room, not_offered };

#ifdef __linux__
// Asks for the blocks of FD from FROM to TO, its length left as it is, with
// fallocate's MODE besides; where the file system has no such call, says
// so.
static Reserved allocate(int fd, std::int64_t from, std::int64_t to, int mode = 0)
{
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE | mode, static_cast<off_t>(from),
                  static_cast<off_t>(to - from)) == 0)
        return Reserved::yes;
    return errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? Reserved::no_room
                                                                : Reserved::not_offered;
}

#endif

// Asks for the blocks of FD up to LENGTH that it does not hold: those in
// its holes, and those past its end.  XFS demands free space for the
// whole of a range asked for, held or not, so only what is missing is
// asked for.  A refusal gives back what was had: the holes are punched
// again, and blocks past the end, which stay the file's until it is cut,
// are cut away.
static Reserved reserve_blocks(int fd, const struct stat& status, std::int64_t length)
{
#ifdef __linux__
    const off_t size = status.st_size;
    const off_t within = length < size ? static_cast<off_t>(length) : size;
    // Blocks shared with another file (a reflink copy's) are written
    // elsewhere on an overwrite: they are made the file's own first, which
    // takes the room the count has held them to.  XFS asks for far more
    // than a large range needs at once, so they go a piece at a time.
    Reserved reserved = Reserved::yes;
    if (within > 0 && file_system_of(fd) == FileSystem::xfs && shares_extents(fd)) {
        constexpr off_t PIECE = off_t{1} << 20;
        for (off_t at = 0; at < within && reserved == Reserved::yes; at += PIECE)
            reserved = allocate(fd, at, at + PIECE < within ? at + PIECE : within,
                                FALLOC_FL_UNSHARE_RANGE);
        if (reserved == Reserved::no_room)
            return reserved;
        reserved = Reserved::yes;
    }
    for (std::size_t i = 0;
         within > 0 && guard.holes_listed != 0 && i < guard.hole_count && reserved == Reserved::yes;
         i++)
        reserved = allocate(fd, guard.holes[i].from, guard.holes[i].to);
    if (reserved == Reserved::yes && length > size)
        reserved = allocate(fd, size, length);
    // A hole reads as zeros, and so does a block reserved in it and never
    // written: the content stays as it was either way.
    if (reserved == Reserved::no_room) {
        make_holes_again(guard);
        cut_anyway(fd, size);
    }
    return reserved;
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

// The blocks the file holds count only where an overwrite reuses them.
// Where the blocks it lacks cannot be reserved, the free space is the
// check: the jobs write what lies past the old end first, so that a disk
// that fills meanwhile fails the run while the old bytes are whole.
static bool fits_file(int fd, const struct stat& status, std::int64_t length)
{
    if (!within_size_limit(length))
        return false;
    const bool in_place = status.st_size != 0 && overwrites_in_place(fd);
    const std::int64_t held = in_place ? std::int64_t{status.st_blocks} * 512 : 0;
    if (!has_room(fd, length - held))
        return false;
    if (status.st_size == 0 && !reserves_cheaply(fd))
        return true;
    return reserve_blocks(fd, status, length) != Reserved::no_room;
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

Filling filling_of(std::FILE* output)
{
    switch (file_system_of(fileno(output))) {
    case FileSystem::tmpfs:
        return {true, true};
    case FileSystem::ext:
    case FileSystem::xfs:
    case FileSystem::btrfs:
    case FileSystem::f2fs:
        return {true, false};
    default:
        return {false, false};
    }
}

// With explicit offsets, so that the streams, which know nothing of it,
// are set again by their own seeks.
std::int64_t copy_in_kernel(std::FILE* input, std::int64_t from, std::FILE* output, std::int64_t at,
                            std::int64_t count)
{
#ifdef __linux__
    off_t in_at = static_cast<off_t>(from);
    off_t out_at = static_cast<off_t>(at);
    const ssize_t copied = copy_file_range(fileno(input), &in_at, fileno(output), &out_at,
                                           static_cast<std::size_t>(count), 0);
    return copied < 0 ? -1 : copied;
#else
    (void)input;
    (void)from;
    (void)output;
    (void)at;
    (void)count;
    return -1;
#endif
}

// A new output is reserved whole where reserving is cheap: the blocks of a
// hole are punched out again, the file first grown past it, as ext4
// punches nothing beyond a file's end.
bool skip_in_output(std::FILE* output, std::int64_t from, std::int64_t to)
{
#ifdef __linux__
    const int fd = fileno(output);
    if (reserves_cheaply(fd)) {
        if (ftruncate(fd, static_cast<off_t>(to)) != 0)
            return false;
        (void)fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                        static_cast<off_t>(to - from));
    }
#else
    (void)from;
#endif
    return seek_stream(output, to, SEEK_SET);
}

bool cut_output(std::FILE* output, std::int64_t length)
{
    struct stat status;
    const int fd = fileno(output);
    if (fstat(fd, &status) != 0)
        return false;
    return status.st_size == length || ftruncate(fd, static_cast<off_t>(length)) == 0;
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

std::int64_t next_hole(std::FILE* input, std::int64_t from)
{
#ifndef SEEK_HOLE
    (void)input;
    (void)from;
    return -1;
#else
    // A file whose blocks cover its length has no hole to look for, which
    // tmpfs would look for page by page to its end.
    const int fd = fileno(input);
    struct stat status;
    if (fstat(fd, &status) != 0 || std::int64_t{status.st_blocks} * 512 >= status.st_size)
        return -1;
    const off_t hole = lseek(fd, static_cast<off_t>(from), SEEK_HOLE);
    return hole < 0 || hole >= status.st_size ? -1 : hole;
#endif
}
