// What platform.h offers, on Windows: the C runtime's file calls, identity
// by volume and file index, truncation by _chsize_s, 64-bit positions, and
// the C runtime's aligned memory.
#include "container/platform.h"

#include "container/container.h"

#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

void prepare_process() {}

std::int64_t tell_stream(std::FILE* stream)
{
    return _ftelli64(stream);
}

bool seek_stream(std::FILE* stream, std::int64_t offset, int whence)
{
    return _fseeki64(stream, offset, whence) == 0;
}

// Windows refuses to open a folder as a file by itself, and a name in the
// file system never leads to a FIFO.
std::FILE* open_input(const char* name)
{
    return std::fopen(name, "rb");
}

// Others may read the output while it is written, but not write it: a
// second run's open fails.  Devices such as NUL take any number of writers
// whatever the share mode.
std::FILE* open_output(const char* name)
{
    int fd = -1;
    if (_sopen_s(&fd, name, _O_WRONLY | _O_CREAT | _O_BINARY, _SH_DENYWR, _S_IREAD | _S_IWRITE) !=
        0)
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

// Disk files whose identity cannot be told count as the same: refusing a
// run costs less than overwriting an input.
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

bool truncate_output(std::FILE* output)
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
