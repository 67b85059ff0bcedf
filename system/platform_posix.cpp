// What platform.h offers, on POSIX: open(2) with the flags each use
// needs, identity by device and inode, the file-size limit, fstatvfs and
// (on Linux) fallocate for room, ftruncate, SEEK_DATA, and 64-bit ftello
// and fseeko.
#include "system/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <initializer_list>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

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

// Opened without blocking, a FIFO that has no writer fails later, as every
// stream of no known size does, instead of waiting for one.  POSIX opens a
// folder for reading and then reports a size it does not hold, so a folder
// is refused here as Windows refuses it.
std::FILE* open_input(const char* name)
{
    const int fd = open(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat status;
    // F_SETFL changes only the status flags, and O_NONBLOCK is the one set.
    if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        return nullptr;
    }
    return stream_of(fd, "rb");
}

// Whether another run of the tool holds the regular file open as FD, which
// it locks for as long as it writes it.  Devices and FIFOs take any number
// of writers and are never locked; where the file system offers no locks,
// nothing can tell, and the run goes on.
static bool held_by_another_run(int fd)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return true;
    if (!S_ISREG(status.st_mode) || flock(fd, LOCK_EX | LOCK_NB) == 0)
        return false;
    return errno != ENOLCK && errno != EOPNOTSUPP && errno != ENOTSUP && errno != EINVAL &&
           errno != ENOSYS;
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
    if (held_by_another_run(fd)) {
        (void)close(fd);
        return nullptr;
    }
    return stream_of(fd, "wb");
}

static bool same_identity(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A stream whose identity cannot be told counts as the same file: refusing
// a run costs less than overwriting an input.
bool is_same_file(std::FILE* output, std::FILE* input)
{
    struct stat a;
    struct stat b;
    return fstat(fileno(output), &a) != 0 || fstat(fileno(input), &b) != 0 || same_identity(a, b);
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

// Whether the blocks that LENGTH bytes need beyond those the file holds
// can be free, counting the blocks kept for root: more than that cannot
// fit for anyone.  Checked before fallocate, which on some file systems
// takes every free block before it fails.
static bool may_fit(int fd, const struct stat& status, std::int64_t length)
{
    struct statvfs room;
    if (fstatvfs(fd, &room) != 0)
        return false;
    const auto held = static_cast<std::uint64_t>(status.st_blocks) * 512;
    const auto wanted = static_cast<std::uint64_t>(length);
    const std::uint64_t unit = room.f_frsize != 0 ? room.f_frsize : room.f_bsize;
    if (wanted <= held || unit == 0 || room.f_blocks == 0) // no size told: nothing to hold against
        return true;
    return (wanted - held + unit - 1) / unit <= room.f_bfree;
}

// Reserved blocks past the end of the file stay the file's until it is cut;
// where reserving is not offered, the writes find out.
static bool reserved(int fd, const struct stat& status, std::int64_t length)
{
#ifdef __linux__
    if (length == 0 || fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0)
        return true;
    const int error = errno;
    if (error != ENOSPC && error != EDQUOT && error != EFBIG)
        return true;
    cut_anyway(fd, status.st_size); // gives back what was reserved before it failed
    return false;
#else
    (void)fd;
    (void)status;
    (void)length;
    return true;
#endif
}

bool reserve_output(std::FILE* output, std::int64_t length)
{
    const int fd = fileno(output);
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    if (!S_ISREG(status.st_mode))
        return true;
    return within_size_limit(length) && may_fit(fd, status, length) && reserved(fd, status, length);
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
