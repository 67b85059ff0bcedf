// Preloaded into the tool to make it run as on a kernel that gives no
// transparent huge pages (built without them, or set to "never"): the
// advice MADV_HUGEPAGE fails with EINVAL, and the tool's buffers are made
// of 4 KiB pages.
#include <dlfcn.h>
#include <errno.h>
#include <sys/mman.h>

extern "C" int madvise(void* start, size_t length, int advice)
{
    static const auto real =
        reinterpret_cast<int (*)(void*, size_t, int)>(dlsym(RTLD_NEXT, "madvise"));
    if (advice == MADV_HUGEPAGE) {
        errno = EINVAL;
        return -1;
    }
    return real(start, length, advice);
}
