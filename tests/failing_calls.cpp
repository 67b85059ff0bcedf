// Preloaded into the tool to make the Nth call of one library function
// fail as the real function fails: TAMLIX_FAIL="open 3" makes the third
// call of open return -1 with errno set.  Each run appends to the file
// named by TAMLIX_FAIL_LOG a line "loaded", proving the shim took effect,
// and "failed open 3" when it made that call fail, or "failed open 3
// after output" when by then some byte had gone to a file other than the
// standard streams and the temporary file the tool may hold a stream in:
// the tool's output had been written to.
//
// TAMLIX_RESIZE="NAME SIZE" changes an input instead: right before the
// tool's first read, the file NAME is cut or grown to SIZE bytes, as if
// another program changed it after the tool had measured it.
//
// TAMLIX_INTERRUPT="SIGNAL N" sends the tool SIGNAL (a number) right
// before its Nth write to its output, as a user's Ctrl-C or kill would
// come in the middle of the run; SIGNAL 0 makes that write and every one
// after it fail with ENOSPC instead, as on a disk that has filled.  A
// write is an fwrite to the output or a copy_file_range into it.
// "SIGNAL N after" sends it once that write has returned, before the tool
// goes on, as a signal that comes during the write does.
// TAMLIX_MEANWHILE="N COMMAND" runs the shell COMMAND right before the Nth
// write to the output, as another program that fills the disk at that
// moment would.
//
// A copy_file_range into the output copies 1 MiB at most, a short count
// as the kernel gives one where a signal is pending, so that the tool's
// Nth write to the output falls where it falls as the buffer copies; each
// call's asked count goes to the log as "copy N".
//
// TAMLIX_NO_PUNCH=1 makes every fallocate that punches a hole fail with
// EOPNOTSUPP, as on a file system that reports holes but punches none.
//
// The log is written with plain system calls, so that the shim never calls
// what it intercepts.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

char target[32];
long target_call = 0;
bool output_written = false;
int spool = -1; // the temporary file the tool holds a stream in, which is no output
bool no_punch = false;

void log_line(const char* text)
{
    const char* path = getenv("TAMLIX_FAIL_LOG");
    if (path == nullptr)
        return;
    // The system call itself, not open, which this shim makes fail.
    const int fd =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND, 0644));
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
    no_punch = getenv("TAMLIX_NO_PUNCH") != nullptr;
    log_line("loaded\n");
}

// Whether this call of NAME is the one to fail; counts the calls of the
// targeted function only.
bool fails(const char* name)
{
    static long calls = 0;
    if (target[0] == '\0' || strcmp(name, target) != 0 || ++calls != target_call)
        return false;
    char line[80];
    snprintf(line, sizeof line, "failed %s %ld%s\n", name, target_call,
             output_written ? " after output" : "");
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

// Each call is reached through every name glibc exports for it: with
// 64-bit offsets the tool links against open64, fstat64 and the like.
#define FAIL_OR_CALL(name, error, failed, call)                                                    \
    if (fails(name)) {                                                                             \
        errno = error;                                                                             \
        return failed;                                                                             \
    }                                                                                              \
    return call

#define OPEN(symbol)                                                                               \
    int symbol(const char* name, int flags, ...)                                                   \
    {                                                                                              \
        static const auto real = next<int (*)(const char*, int, ...)>(#symbol);                    \
        va_list rest;                                                                              \
        va_start(rest, flags);                                                                     \
        const int mode = va_arg(rest, int);                                                        \
        va_end(rest);                                                                              \
        if (fails("open")) {                                                                       \
            errno = EACCES;                                                                        \
            return -1;                                                                             \
        }                                                                                          \
        const int fd = real(name, flags, mode);                                                    \
        if ((flags & O_TMPFILE) == O_TMPFILE)                                                      \
            spool = fd;                                                                            \
        return fd;                                                                                 \
    }
OPEN(open)
OPEN(open64)

#define FCNTL(symbol)                                                                              \
    int symbol(int fd, int command, ...)                                                           \
    {                                                                                              \
        static const auto real = next<int (*)(int, int, ...)>(#symbol);                            \
        va_list rest;                                                                              \
        va_start(rest, command);                                                                   \
        void* argument = va_arg(rest, void*);                                                      \
        va_end(rest);                                                                              \
        FAIL_OR_CALL("fcntl", EBADF, -1, real(fd, command, argument));                             \
    }
FCNTL(fcntl)
FCNTL(fcntl64)

// fstat, fstatvfs and fstatfs: a descriptor's status, EIO as when the disk
// fails.
#define STATUS_OF_FD(symbol, call, status_type)                                                    \
    int symbol(int fd, status_type* status)                                                        \
    {                                                                                              \
        static const auto real = next<int (*)(int, status_type*)>(#symbol);                        \
        FAIL_OR_CALL(call, EIO, -1, real(fd, status));                                             \
    }
STATUS_OF_FD(fstat, "fstat", struct stat)
STATUS_OF_FD(fstat64, "fstat", struct stat64)
STATUS_OF_FD(fstatvfs, "fstatvfs", struct statvfs)
STATUS_OF_FD(fstatvfs64, "fstatvfs", struct statvfs64)
STATUS_OF_FD(fstatfs, "fstatfs", struct statfs)
STATUS_OF_FD(fstatfs64, "fstatfs", struct statfs64)

#define FTRUNCATE(symbol)                                                                          \
    int symbol(int fd, off_t length)                                                               \
    {                                                                                              \
        static const auto real = next<int (*)(int, off_t)>(#symbol);                               \
        FAIL_OR_CALL("ftruncate", EPERM, -1, real(fd, length));                                    \
    }
FTRUNCATE(ftruncate)
FTRUNCATE(ftruncate64)

#define FSEEKO(symbol)                                                                             \
    int symbol(FILE* stream, off_t offset, int whence)                                             \
    {                                                                                              \
        static const auto real = next<int (*)(FILE*, off_t, int)>(#symbol);                        \
        FAIL_OR_CALL("fseeko", ESPIPE, -1, real(stream, offset, whence));                          \
    }
FSEEKO(fseeko)
FSEEKO(fseeko64)

#define FTELLO(symbol)                                                                             \
    off_t symbol(FILE* stream)                                                                     \
    {                                                                                              \
        static const auto real = next<off_t (*)(FILE*)>(#symbol);                                  \
        FAIL_OR_CALL("ftello", ESPIPE, -1, real(stream));                                          \
    }
FTELLO(ftello)
FTELLO(ftello64)

// EWOULDBLOCK: as when another run holds the file.
int flock(int fd, int operation)
{
    static const auto real = next<int (*)(int, int)>("flock");
    FAIL_OR_CALL("flock", EWOULDBLOCK, -1, real(fd, operation));
}

#define LSEEK(symbol)                                                                              \
    off_t symbol(int fd, off_t offset, int whence)                                                 \
    {                                                                                              \
        static const auto real = next<off_t (*)(int, off_t, int)>(#symbol);                        \
        FAIL_OR_CALL("lseek", EINVAL, -1, real(fd, offset, whence));                               \
    }
LSEEK(lseek)
LSEEK(lseek64)

// ENOSPC: as when the file system has no room for the output; a punch
// EOPNOTSUPP where TAMLIX_NO_PUNCH asks.
#define FALLOCATE(symbol)                                                                          \
    int symbol(int fd, int mode, off_t offset, off_t length)                                       \
    {                                                                                              \
        static const auto real = next<int (*)(int, int, off_t, off_t)>(#symbol);                   \
        if ((mode & FALLOC_FL_PUNCH_HOLE) != 0 && no_punch) {                                      \
            errno = EOPNOTSUPP;                                                                    \
            return -1;                                                                             \
        }                                                                                          \
        FAIL_OR_CALL("fallocate", ENOSPC, -1, real(fd, mode, offset, length));                     \
    }
FALLOCATE(fallocate)
FALLOCATE(fallocate64)

#define GETRLIMIT(symbol, limit_type)                                                              \
    int symbol(__rlimit_resource_t resource, limit_type* limit)                                    \
    {                                                                                              \
        static const auto real = next<int (*)(__rlimit_resource_t, limit_type*)>(#symbol);         \
        FAIL_OR_CALL("getrlimit", EINVAL, -1, real(resource, limit));                              \
    }
GETRLIMIT(getrlimit, struct rlimit)
GETRLIMIT(getrlimit64, struct rlimit64)

int dup(int fd)
{
    static const auto real = next<int (*)(int)>("dup");
    FAIL_OR_CALL("dup", EMFILE, -1, real(fd));
}

int setvbuf(FILE* stream, char* buffer, int mode, size_t size)
{
    static const auto real = next<int (*)(FILE*, char*, int, size_t)>("setvbuf");
    FAIL_OR_CALL("setvbuf", ENOMEM, EOF, real(stream, buffer, mode, size));
}

FILE* fdopen(int fd, const char* mode)
{
    static const auto real = next<FILE* (*)(int, const char*)>("fdopen");
    FAIL_OR_CALL("fdopen", ENOMEM, nullptr, real(fd, mode));
}

// The resizing that TAMLIX_RESIZE asks for, once.
void resize_once()
{
    static bool done = false;
    const char* setting = getenv("TAMLIX_RESIZE");
    char name[4096];
    long long size = 0;
    if (done || setting == nullptr || sscanf(setting, "%4095s %lld", name, &size) != 2)
        return;
    done = true;
    if (syscall(SYS_truncate, name, static_cast<off_t>(size)) == 0)
        log_line("resized\n");
}

size_t fread(void* into, size_t size, size_t count, FILE* stream)
{
    static auto real = next<size_t (*)(void*, size_t, size_t, FILE*)>("fread");
    resize_once();
    if (fails("fread")) {
        errno = EIO;
        return 0;
    }
    return real(into, size, count, stream);
}

// Whether descriptor FD or STREAM is the tool's output: no standard
// stream, no spool.
static bool is_output_descriptor(int fd)
{
    return fd != STDOUT_FILENO && fd != STDERR_FILENO && fd != spool;
}

static bool is_output(FILE* stream)
{
    return stream != stdout && stream != stderr && is_output_descriptor(fileno(stream));
}

// What TAMLIX_INTERRUPT asks for, and the writes to the output so far.
static int signal_number = 0;
static long signal_when = -1;
static bool signal_after = false;
static long writes = 0;

// Before each write to the output: what TAMLIX_INTERRUPT and
// TAMLIX_MEANWHILE ask for at that write; false where it must fail.
static bool before_output_write()
{
    static long command_when = -1;
    static char command[512];
    if (signal_when < 0) {
        const char* setting = getenv("TAMLIX_INTERRUPT");
        char after[8] = "";
        const int fields = setting == nullptr
                               ? 0
                               : sscanf(setting, "%d %ld %7s", &signal_number, &signal_when, after);
        signal_when = fields >= 2 ? signal_when : 0;
        signal_after = fields == 3 && strcmp(after, "after") == 0;
        setting = getenv("TAMLIX_MEANWHILE");
        command_when =
            setting != nullptr && sscanf(setting, "%ld %511[^\n]", &command_when, command) == 2
                ? command_when
                : 0;
    }
    ++writes;
    if (command_when > 0 && writes == command_when) {
        const int ignored = system(command);
        (void)ignored;
    }
    if (signal_when > 0 && signal_number == 0 && writes >= signal_when)
        return false; // a disk that has filled stays full
    if (signal_when > 0 && writes == signal_when && !signal_after)
        kill(getpid(), signal_number);
    return true;
}

static void after_output_write()
{
    if (signal_after && writes == signal_when)
        kill(getpid(), signal_number);
}

size_t fwrite(const void* from, size_t size, size_t count, FILE* stream)
{
    static auto real = next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
    if ((is_output(stream) && !before_output_write()) || fails("fwrite")) {
        errno = ENOSPC;
        return 0;
    }
    const size_t written = real(from, size, count, stream);
    if (is_output(stream)) {
        output_written = output_written || written != 0;
        after_output_write();
    }
    return written;
}

// The kernel's copy into the output is a write to it, as fwrite is;
// EXDEV, as between two file systems, where TAMLIX_FAIL names it.
ssize_t copy_file_range(int in, off_t* in_at, int out, off_t* out_at, size_t count, unsigned flags)
{
    static auto real =
        next<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range");
    if (is_output_descriptor(out) && !before_output_write()) {
        errno = ENOSPC;
        return -1;
    }
    if (fails("copy_file_range")) {
        errno = EXDEV;
        return -1;
    }
    char line[48];
    snprintf(line, sizeof line, "copy %zu\n", count);
    log_line(line);
    const size_t most = size_t{1} << 20;
    const ssize_t copied = real(in, in_at, out, out_at, count < most ? count : most, flags);
    if (is_output_descriptor(out)) {
        output_written = output_written || copied > 0;
        after_output_write();
    }
    return copied;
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
