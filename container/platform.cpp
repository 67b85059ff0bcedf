// What differs between POSIX and Windows: opening input streams, telling
// whether a name leads to a file already open, and measuring streams with
// 64-bit offsets so that files over 2 GiB work on both.
#include "container/container.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

static std::int64_t tell(std::FILE* stream)
{
    return _ftelli64(stream);
}

static void seek(std::FILE* stream, std::int64_t offset, int whence)
{
    _fseeki64(stream, offset, whence);
}

// Windows refuses to open a folder as a file by itself.
std::FILE* open_input(const char* name)
{
    return std::fopen(name, "rb");
}

// The name is read in the ANSI code page, as fopen reads it, and opened for
// no access at all, which tells the file's identity without touching it.
bool is_open_file(const char* name, std::FILE* stream)
{
    const HANDLE named =
        CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    const auto open = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    const bool same = GetFileInformationByHandle(named, &a) &&
                      GetFileInformationByHandle(open, &b) &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                      a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(named);
    return same;
}
#else
#include <sys/stat.h>
#include <sys/types.h>

static std::int64_t tell(std::FILE* stream)
{
    return ftello(stream);
}

static void seek(std::FILE* stream, std::int64_t offset, int whence)
{
    fseeko(stream, static_cast<off_t>(offset), whence);
}

// POSIX opens a folder for reading and then reports a size it does not
// hold, so a folder is refused here as Windows refuses it.
std::FILE* open_input(const char* name)
{
    std::FILE* stream = std::fopen(name, "rb");
    struct stat status;
    if (stream != nullptr && fstat(fileno(stream), &status) == 0 && S_ISDIR(status.st_mode)) {
        std::fclose(stream);
        return nullptr;
    }
    return stream;
}

bool is_open_file(const char* name, std::FILE* stream)
{
    struct stat named;
    struct stat open;
    return stat(name, &named) == 0 && fstat(fileno(stream), &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}
#endif

std::int64_t stream_size(std::FILE* stream)
{
    const std::int64_t here = tell(stream);
    seek(stream, 0, SEEK_END);
    const std::int64_t size = tell(stream);
    seek(stream, here, SEEK_SET);
    return size;
}
