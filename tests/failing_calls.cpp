// Preloaded into the tool to make the Nth call of one library function
// fail as the real function fails: TAMLIX_FAIL="fopen 3" makes the third
// call of fopen return null with errno set.  Each run appends to the file
// named by TAMLIX_FAIL_LOG a line "loaded", proving the shim took effect,
// and "failed fopen 3" when it made that call fail.
//
// The log is written with plain system calls, so that the shim never calls
// what it intercepts.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

char target[32];
long target_call = 0;

void log_line(const char* text)
{
    const char* path = getenv("TAMLIX_FAIL_LOG");
    if (path == nullptr)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    const ssize_t ignored = write(fd, text, strlen(text));
    (void)ignored;
    close(fd);
}

__attribute__((constructor)) void start()
{
    const char* setting = getenv("TAMLIX_FAIL");
    if (setting != nullptr && sscanf(setting, "%31s %ld", target, &target_call) != 2)
        target[0] = '\0';
    log_line("loaded\n");
}

// Whether this call of NAME is the one to fail; counts the calls of the
// targeted function only.
bool fails(const char* name)
{
    static long calls = 0;
    if (target[0] == '\0' || strcmp(name, target) != 0 || ++calls != target_call)
        return false;
    char line[64];
    snprintf(line, sizeof line, "failed %s %ld\n", name, target_call);
    log_line(line);
    return true;
}

template <typename F> F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// dlsym may itself ask for memory before the real malloc is known.
char early[4096];
size_t early_used = 0;

} // namespace

extern "C" {

void* malloc(size_t size)
{
    static auto real = reinterpret_cast<void* (*)(size_t)>(0);
    static bool resolving = false;
    if (real == nullptr) {
        if (resolving) {
            void* block = early + early_used;
            early_used += (size + 15) & ~size_t{15};
            return early_used <= sizeof early ? block : nullptr;
        }
        resolving = true;
        real = next<void* (*)(size_t)>("malloc");
        resolving = false;
    }
    if (fails("malloc")) {
        errno = ENOMEM;
        return nullptr;
    }
    return real(size);
}

// glibc offers fopen under two names; both count as fopen.
using Open = FILE* (*)(const char*, const char*);
static FILE* open_stream(Open real, const char* name, const char* mode)
{
    if (fails("fopen")) {
        errno = EIO;
        return nullptr;
    }
    return real(name, mode);
}

FILE* fopen(const char* name, const char* mode)
{
    static const auto real = next<Open>("fopen");
    return open_stream(real, name, mode);
}

FILE* fopen64(const char* name, const char* mode)
{
    static const auto real = next<Open>("fopen64");
    return open_stream(real, name, mode);
}

size_t fread(void* into, size_t size, size_t count, FILE* stream)
{
    static auto real = next<size_t (*)(void*, size_t, size_t, FILE*)>("fread");
    if (fails("fread")) {
        errno = EIO;
        return 0;
    }
    return real(into, size, count, stream);
}

size_t fwrite(const void* from, size_t size, size_t count, FILE* stream)
{
    static auto real = next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
    if (fails("fwrite")) {
        errno = ENOSPC;
        return 0;
    }
    return real(from, size, count, stream);
}

int fflush(FILE* stream)
{
    static auto real = next<int (*)(FILE*)>("fflush");
    if (fails("fflush")) {
        errno = ENOSPC;
        return EOF;
    }
    return real(stream);
}

// A failing close still releases the stream, as a real one does.
int fclose(FILE* stream)
{
    static auto real = next<int (*)(FILE*)>("fclose");
    const int result = real(stream);
    if (fails("fclose")) {
        errno = ENOSPC;
        return EOF;
    }
    return result;
}

void free(void* block)
{
    static auto real = reinterpret_cast<void (*)(void*)>(0);
    static bool resolving = false;
    if (block >= static_cast<void*>(early) && block < static_cast<void*>(early + sizeof early))
        return;
    if (real == nullptr) {
        if (resolving)
            return; // dlsym frees while free is being found: let that block go
        resolving = true;
        real = next<void (*)(void*)>("free");
        resolving = false;
    }
    real(block);
}

} // extern "C"
