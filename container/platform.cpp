// What differs between POSIX and Windows: opening the streams, telling
// open files apart by identity, emptying an output in place, measuring
// streams with 64-bit offsets so that files over 2 GiB work on both, and
// obtaining page-aligned memory for whole files.
#include "container/container.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

static std::int64_t tell(std::FILE* stream)
{
    return _ftelli64(stream);
}

static bool seek(std::FILE* stream, std::int64_t offset, int whence)
{
    return _fseeki64(stream, offset, whence) == 0;
}

// Windows refuses to open a folder as a file by itself, and a name in the
// file system never leads to a FIFO.
std::FILE* open_input(const char* name)
{
    return std::fopen(name, "rb");
}

std::FILE* open_output(const char* name)
{
    const int fd = _open(name, _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return nullptr;
    std::FILE* stream = _fdopen(fd, "wb");
    if (stream == nullptr)
        _close(fd);
    return stream;
}

static HANDLE handle_of(std::FILE* stream)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

// Only files on a disk have an identity to compare: a console or a pipe
// reports none that tells two of them apart.
static bool is_disk_file(std::FILE* stream)
{
    return GetFileType(handle_of(stream)) == FILE_TYPE_DISK;
}

static bool identify(std::FILE* stream, BY_HANDLE_FILE_INFORMATION* info)
{
    return GetFileInformationByHandle(handle_of(stream), info) != 0;
}

static bool same_identity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// Files whose identity cannot be told count as the same: refusing a run
// costs less than overwriting an input.
bool is_same_file(std::FILE* output, std::FILE* input)
{
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    if (!is_disk_file(output) || !is_disk_file(input))
        return false;
    return !identify(output, &a) || !identify(input, &b) || same_identity(a, b);
}

// A standard output that tells no identity (wine's, for a file redirected
// by a POSIX shell) is taken to be no file of the output's.
bool is_standard_stream(std::FILE* output)
{
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    if (!is_disk_file(output) || !is_disk_file(stdout))
        return false;
    return !identify(output, &a) || (identify(stdout, &b) && same_identity(a, b));
}

bool empty_output(std::FILE* output)
{
    return !is_disk_file(output) || _chsize_s(_fileno(output), 0) == 0;
}

char* obtain_buffer(std::size_t size)
{
    return static_cast<char*>(_aligned_malloc(size == 0 ? 1 : size, BUFFER_ALIGNMENT));
}

void release_buffer(char* buffer)
{
    _aligned_free(buffer);
}
#else
#include <cstdlib>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static std::int64_t tell(std::FILE* stream)
{
    return ftello(stream);
}

static bool seek(std::FILE* stream, std::int64_t offset, int whence)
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

// Write-only, so that a FIFO waits for its reader and a file that may be
// written but not read is written; not truncated, so that an existing file
// keeps its content until the new content is ready (empty_output).
std::FILE* open_output(const char* name)
{
    const int fd = open(name, O_WRONLY | O_CREAT, 0666);
    return fd < 0 ? nullptr : stream_of(fd, "wb");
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

// Devices and FIFOs have no content to empty, and neither has an empty
// file.  Leaving a new file alone matters: ext4 takes any truncation to
// zero for a file being replaced and starts writing all of the new content
// back to disk at the close, which made a 1 GiB extraction wait 0.35 s.
bool empty_output(std::FILE* output)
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
#endif

std::int64_t stream_size(std::FILE* stream)
{
    const std::int64_t here = tell(stream);
    if (here < 0 || !seek(stream, 0, SEEK_END))
        return -1;
    const std::int64_t size = tell(stream);
    return seek(stream, here, SEEK_SET) ? size : -1;
}
