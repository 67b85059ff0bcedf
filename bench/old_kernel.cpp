// Preloaded into the tool to make it run as on a Linux kernel older than
// 5.14, which knows no MADV_POPULATE_WRITE: that advice fails with EINVAL,
// and the tool's buffers fault in as they are first written.
#include <dlfcn.h>
#include <errno.h>
#include <sys/mman.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

extern "C" int madvise(void* start, size_t length, int advice)
{
    static const auto real =
        reinterpret_cast<int (*)(void*, size_t, int)>(dlsym(RTLD_NEXT, "madvise"));
    if (advice == MADV_POPULATE_WRITE) {
        errno = EINVAL;
        return -1;
    }
    return real(start, length, advice);
}
