// What platform.h offers, on POSIX: open(2) with the flags each use
// needs, identity by device and inode, ftruncate, 64-bit ftello and
// fseeko, and posix_memalign with huge pages for large buffers.
#include "container/platform.h"

#include "container/container.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// A descriptor the tool opens must never be taken for a standard stream,
// which it would be were it given the number of a closed one.
static void fill_closed_standard_descriptor(int fd)
{
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
        return;
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd)
        (void)close(opened); // fd was open after all: nothing to fill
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

// FD as a stream in MODE, or null with FD closed.
static std::FILE* stream_of(int fd, const char* mode)
{
    std::FILE* stream = fdopen(fd, mode);
    if (stream == nullptr)
        close(fd);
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
// keeps its content until the new content is ready (truncate_output).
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

// Devices and FIFOs have no content to truncate, and an empty file needs
// no truncation.  Leaving a new file alone matters: ext4 takes any truncation to
// zero for a file being replaced and starts writing all of the new content
// back to disk at the close, which made a 1 GiB extraction wait 0.35 s.
bool truncate_output(std::FILE* output)
{
    struct stat status;
    if (fstat(fileno(output), &status) != 0)
        return false;
    return !S_ISREG(status.st_mode) || status.st_size == 0 || ftruncate(fileno(output), 0) == 0;
}

static char* aligned(std::size_t alignment, std::size_t size)
{
    void* memory = nullptr;
    return posix_memalign(&memory, alignment, size) == 0 ? static_cast<char*>(memory) : nullptr;
}

#if defined(__linux__) && defined(MADV_HUGEPAGE)
// Fresh 4 KiB pages take four times as long to fault in as 2 MiB ones, and
// transparent huge pages are often given only where asked for.  The advice
// is only advice: where the kernel has no huge pages to give, the buffer
// works as well with small ones.  Faulting the pages in ahead of the read
// (MADV_POPULATE_WRITE) was measured too, and made runs slower, not faster.
static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
static constexpr std::size_t LARGE_BUFFER = std::size_t{4} << 20;

static char* huge_buffer(std::size_t size)
{
    if (size > SIZE_MAX - HUGE_PAGE)
        return nullptr;
    const std::size_t rounded = (size + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    char* buffer = aligned(HUGE_PAGE, rounded);
    if (buffer != nullptr)
        (void)madvise(buffer, rounded, MADV_HUGEPAGE);
    return buffer;
}
#endif

char* obtain_buffer(std::size_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (size >= LARGE_BUFFER)
        return huge_buffer(size);
#endif
    return aligned(BUFFER_ALIGNMENT, size == 0 ? 1 : size);
}

void release_buffer(char* buffer)
{
    std::free(buffer);
}
