// What differs between POSIX and Windows: opening input streams, and
// measuring them with 64-bit offsets so that files over 2 GiB work on both.
#include "container/container.h"

#ifdef _WIN32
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
#endif

std::int64_t stream_size(std::FILE* stream)
{
    const std::int64_t here = tell(stream);
    seek(stream, 0, SEEK_END);
    const std::int64_t size = tell(stream);
    seek(stream, here, SEEK_SET);
    return size;
}
