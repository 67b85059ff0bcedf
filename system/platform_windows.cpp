// What platform.h and platform_windows.h offer, on Windows: names in WTF-8
// and their UTF-16 and ANSI forms, the C runtime's wide file calls, share
// modes that keep writers out, identity by volume and file index, room by
// the free space and the file's allocation, lengths by _chsize_s, and
// 64-bit positions.
#include "system/platform_windows.h"
#include "system/platform.h"
#include "system/wtf8.h"

#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

void prepare_process() {}

std::int64_t tell_stream(std::FILE* stream)
{
    return _ftelli64(stream);
}

bool seek_stream(std::FILE* stream, std::int64_t offset, int whence)
{
    return _fseeki64(stream, offset, whence) == 0;
}

static bool is_high_surrogate(unsigned unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

static bool is_low_surrogate(unsigned unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// wchar_t and char16_t are both UTF-16 units here, but distinct types: the
// names are copied from one to the other, never cast.
char* wtf8_name(const wchar_t* wide)
{
    const std::size_t count = std::wcslen(wide);
    auto* units = static_cast<char16_t*>(std::malloc((count + 1) * sizeof(char16_t)));
    if (units == nullptr)
        return nullptr;
    for (std::size_t i = 0; i < count; i++)
        units[i] = static_cast<char16_t>(wide[i]);
    char* name = wtf8_encode(units, count);
    std::free(units);
    return name;
}

wchar_t* wide_name(const char* name)
{
    std::size_t count = 0;
    char16_t* units = wtf8_decode(name, &count);
    auto* wide = units != nullptr
                     ? static_cast<wchar_t*>(std::malloc((count + 1) * sizeof(wchar_t)))
                     : nullptr;
    for (std::size_t i = 0; wide != nullptr && i <= count; i++)
        wide[i] = static_cast<wchar_t>(units[i]);
    std::free(units);
    return wide;
}

// Each character beyond the Basic Multilingual Plane in WIDE as one '?':
// no ANSI code page but UTF-8 holds one, and the conversion would give a
// '?' for each half of its surrogate pair.
static void one_mark_for_each_pair(wchar_t* wide)
{
    wchar_t* out = wide;
    for (const wchar_t* in = wide; *in != L'\0'; in++) {
        const bool pair = is_high_surrogate(in[0]) && is_low_surrogate(in[1]);
        *out++ = pair ? L'?' : *in;
        in += pair ? 1 : 0;
    }
    *out = L'\0';
}

char* ansi_name(const char* name)
{
    wchar_t* wide = wide_name(name);
    if (wide == nullptr)
        return nullptr;
    const UINT page = GetACP();
    if (page != CP_UTF8)
        one_mark_for_each_pair(wide);
    const DWORD flags = page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS; // UTF-8 takes no flags
    const int size = WideCharToMultiByte(page, flags, wide, -1, nullptr, 0, nullptr, nullptr);
    char* bytes =
        size > 0 ? static_cast<char*>(std::malloc(static_cast<std::size_t>(size))) : nullptr;
    if (bytes != nullptr &&
        WideCharToMultiByte(page, flags, wide, -1, bytes, size, nullptr, nullptr) != size) {
        std::free(bytes);
        bytes = nullptr;
    }
    std::free(wide);
    return bytes;
}

char** wtf8_arguments(int argc, wchar_t* argv[])
{
    auto* arguments =
        static_cast<char**>(std::calloc(static_cast<std::size_t>(argc) + 1, sizeof(char*)));
    for (int i = 0; arguments != nullptr && i < argc; i++)
        if ((arguments[i] = wtf8_name(argv[i])) == nullptr)
            return nullptr; // the process ends at once: nothing to release
    return arguments;
}

// STREAM without a buffer of its own (platform.h), or null with it closed.
static std::FILE* unbuffered(std::FILE* stream)
{
    if (stream != nullptr && std::setvbuf(stream, nullptr, _IONBF, 0) != 0) {
        (void)std::fclose(stream);
        return nullptr;
    }
    return stream;
}

// Windows refuses to open a folder as a file by itself, and a name in the
// file system never leads to a FIFO.
std::FILE* open_input(const char* name)
{
    wchar_t* wide = wide_name(name);
    std::FILE* stream = wide != nullptr ? _wfopen(wide, L"rb") : nullptr;
    std::free(wide);
    return unbuffered(stream);
}

// The user's temporary folder, in WTF-8 for the message that names it, or
// null.
static const wchar_t* temporary_folder()
{
    static wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    return length == 0 || length > MAX_PATH ? nullptr : folder;
}

const char* spool_folder()
{
    static char* name = nullptr;
    const wchar_t* folder = temporary_folder();
    if (name == nullptr && folder != nullptr)
        name = wtf8_name(folder);
    return name != nullptr ? name : "%TEMP%";
}

// FILE, an open handle, as an unbuffered stream opened with FLAGS in MODE;
// null, with the handle closed, where the C runtime cannot take it.
static std::FILE* stream_of(HANDLE file, int flags, const char* mode)
{
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, mode);
    if (stream == nullptr)
        _close(fd);
    return unbuffered(stream);
}

// GetTempFileNameW makes the file, with a name no other holds; it is then
// opened once more to be deleted on close, and the handle that made it is
// closed, which removes nothing while the second is open.
std::FILE* open_spool()
{
    const wchar_t* folder = temporary_folder();
    wchar_t name[MAX_PATH + 1];
    if (folder == nullptr || GetTempFileNameW(folder, L"tam", 0, name) == 0)
        return nullptr;
    const HANDLE file =
        CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        (void)DeleteFileW(name);
        return nullptr;
    }
    return stream_of(file, _O_RDWR, "w+b");
}

// Others may read the output while it is written, but not write it: a
// second run's open fails.  Devices such as NUL take any number of writers
// whatever the share mode.  Made exclusively where it is missing
// (CREATE_NEW), so that the run knows the file is its own; a name that
// exists is opened as it is (OPEN_EXISTING), once more where it vanished
// between the two.
std::FILE* open_output(const char* name, bool& created)
{
    wchar_t* wide = wide_name(name);
    int fd = -1;
    created = false;
    for (int tries = 0; wide != nullptr && fd < 0 && tries < 8; tries++) {
        const int flags = _O_WRONLY | _O_BINARY;
        created =
            _wsopen_s(&fd, wide, flags | _O_CREAT | _O_EXCL, _SH_DENYWR, _S_IREAD | _S_IWRITE) == 0;
        if (created || errno != EEXIST)
            break;
        if (_wsopen_s(&fd, wide, flags, _SH_DENYWR, 0) != 0 && errno != ENOENT)
            break;
    }
    std::free(wide);
    if (fd < 0)
        return nullptr;
    std::FILE* stream = _fdopen(fd, "wb");
    if (stream == nullptr)
        _close(fd);
    return unbuffered(stream);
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

// The file opened once more, to be read with others allowed to read but
// not to write: the open fails while any program has it open for writing,
// and while it is open no program's open for writing succeeds.  The
// handle is left to the end of the process, which closes it.  Where the
// layer cannot open a file again, the run goes on.
bool hold_input(std::FILE* input, const char*)
{
    if (!is_disk_file(input))
        return true;
    const HANDLE held = ReOpenFile(handle_of(input), GENERIC_READ, FILE_SHARE_READ, 0);
    return held != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION;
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

// Some network shares report the index 0 for every file: it tells nothing.
static bool has_index(const BY_HANDLE_FILE_INFORMATION& info)
{
    return info.nFileIndexHigh != 0 || info.nFileIndexLow != 0;
}

// A file on a network share, whose numbers are the server's to make up.
static bool is_remote(std::FILE* stream)
{
    FILE_REMOTE_PROTOCOL_INFO protocol;
    return GetFileInformationByHandleEx(handle_of(stream), FileRemoteProtocolInfo, &protocol,
                                        sizeof protocol) != 0;
}

// What a file shows: its size, and its last write time in nanoseconds
// since 1970 (in 100 ns ticks since 1601, it would not fit).
static Look look_of(const BY_HANDLE_FILE_INFORMATION& info)
{
    constexpr std::int64_t TICKS_BEFORE_1970 = 116444736000000000;
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
        info.ftLastWriteTime.dwLowDateTime;
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return {static_cast<std::int64_t>(size),
            (static_cast<std::int64_t>(ticks) - TICKS_BEFORE_1970) * 100};
}

// Only disk files have an identity; one that cannot be told counts as the
// same.  A file this run created is no input.  Where a file index cannot
// tell (a remote volume, a volume that reports 0), the look decides.
Identity identity_of(std::FILE* output, std::FILE* input, bool created)
{
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    if (!is_disk_file(output) || !is_disk_file(input))
        return Identity::other;
    if (!identify(output, &a) || !identify(input, &b))
        return Identity::same;
    if (has_index(a) && has_index(b) && same_identity(a, b))
        return Identity::same;
    if (created)
        return Identity::other;
    if (has_index(a) && has_index(b) && !is_remote(output) && !is_remote(input))
        return Identity::other;
    return by_look(look_of(a), look_of(b));
}

// The output's handle opened once more, to be read; its share mode lets
// the tool's own writer go on.
std::FILE* open_output_to_read(std::FILE* output, const char*)
{
    const HANDLE file = ReOpenFile(handle_of(output), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    return stream_of(file, _O_RDONLY, "rb");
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

// A console or a pipe is no file of the tool's own writing.
bool is_own_output(std::FILE*)
{
    return false;
}

std::optional<OutputState> output_state(std::FILE* output)
{
    if (!is_disk_file(output))
        return OutputState{OutputKind::other, 0, {0, 0}};
    LARGE_INTEGER size;
    FILETIME written;
    if (GetFileSizeEx(handle_of(output), &size) == 0 ||
        GetFileTime(handle_of(output), nullptr, nullptr, &written) == 0)
        return std::nullopt;
    const OutputKind kind = size.QuadPart == 0 ? OutputKind::empty_file : OutputKind::file;
    return OutputState{kind, size.QuadPart, {written.dwHighDateTime, written.dwLowDateTime}};
}

// The guarded output, as the console's handler thread reads it: set
// before the handler is installed, and what changes later changes in one
// store, the edge before the store that shows it.  The handler stops the
// main thread before it looks, so that no write comes after the take-back.
namespace {
enum OldBytes : LONG { kept, at_edge };
struct Guard {
    HANDLE file;
    HANDLE main_thread;
    OutputState old;
    volatile LONG armed;
    volatile LONG old_bytes; // an OldBytes
    std::int64_t edge;       // where the first write over old bytes starts
};
Guard guard = {INVALID_HANDLE_VALUE, nullptr, {OutputKind::other, 0, {0, 0}}, 0, kept, 0};
} // namespace

// Before the edge, and at it until the first write over the old bytes has
// moved the file's position on: the stopped thread's write has ended
// before it stopped, or has not begun.
static bool old_bytes_whole(const Guard& taken)
{
    if (taken.old_bytes == kept)
        return true;
    LARGE_INTEGER none, position;
    none.QuadPart = 0;
    return taken.old_bytes == at_edge &&
           SetFilePointerEx(taken.file, none, &position, FILE_CURRENT) != 0 &&
           position.QuadPart == taken.edge;
}

// Through the handle alone: the C runtime's locks may be held by the
// stopped thread.  The cut comes even where the length is the old one.
static void take_back(const Guard& taken)
{
    if (taken.armed == 0 || taken.old.kind == OutputKind::other || !old_bytes_whole(taken))
        return;
    LARGE_INTEGER length;
    length.QuadPart = taken.old.length;
    if (SetFilePointerEx(taken.file, length, nullptr, FILE_BEGIN) != 0)
        (void)SetEndOfFile(taken.file);
    FILETIME now;
    if (GetFileTime(taken.file, nullptr, nullptr, &now) != 0 &&
        now.dwHighDateTime == static_cast<DWORD>(taken.old.modified[0]) &&
        now.dwLowDateTime == static_cast<DWORD>(taken.old.modified[1]))
        return;
    FILETIME written;
    written.dwHighDateTime = static_cast<DWORD>(taken.old.modified[0]);
    written.dwLowDateTime = static_cast<DWORD>(taken.old.modified[1]);
    (void)SetFileTime(taken.file, nullptr, nullptr, &written);
}

// Ctrl-C, Ctrl-Break and the console closing: the process ends as Ctrl-C
// ends it, once the output is taken back.  Anything else, and any event
// once the output is whole, goes on to the next handler.  It ends by
// TerminateProcess, not ExitProcess: the main thread is stopped, perhaps
// inside the C runtime with a stream's lock held, and ExitProcess would
// run the runtime's and the DLLs' detach code, which may wait for that
// lock for ever.  Nothing is left to flush: the output is taken back or
// given up, and the messages already written are in the console.
static BOOL WINAPI on_console_event(DWORD event)
{
    const bool interrupt =
        event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT;
    if (!interrupt || guard.armed == 0 ||
        SuspendThread(guard.main_thread) == static_cast<DWORD>(-1))
        return FALSE;
    CONTEXT context;
    context.ContextFlags = CONTEXT_CONTROL;
    (void)GetThreadContext(guard.main_thread, &context); // the thread has stopped
    if (guard.armed == 0) {                              // the output became whole meanwhile
        (void)ResumeThread(guard.main_thread);
        return FALSE;
    }
    take_back(guard);
    (void)TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

void guard_output(std::FILE* output, const OutputState& state)
{
    guard.file = handle_of(output);
    guard.old = state;
    guard.old_bytes = kept;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                        &guard.main_thread, THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE,
                        0) == 0)
        return;
    guard.armed = 1;
    (void)SetConsoleCtrlHandler(on_console_event, TRUE);
}

void overwriting_old_bytes(std::int64_t at)
{
    if (guard.old_bytes != kept)
        return;
    guard.edge = at;
    InterlockedExchange(&guard.old_bytes, at_edge);
}

void take_back_output()
{
    take_back(guard);
}

void release_output()
{
    InterlockedExchange(&guard.armed, 0);
}

// No hole is told on Windows (next_data): none is listed.
bool list_old_holes(std::int64_t, Holes& holes)
{
    holes = {nullptr, 0};
    return true;
}

// Older MinGW headers lack them.
#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295L
#endif
#ifndef FILE_SUPPORTS_BLOCK_REFCOUNTING
#define FILE_SUPPORTS_BLOCK_REFCOUNTING 0x08000000
#endif

// The bytes the volume that holds FILE has free for this user, quotas
// counted, or -1 when that cannot be told.  Asked of the file's own folder,
// as a quota or a mount point may give it room of its own.
static std::int64_t free_room(HANDLE file)
{
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    const DWORD units = GetFinalPathNameByHandleW(file, nullptr, 0, flags);
    auto* path = units != 0 ? static_cast<wchar_t*>(std::malloc(units * sizeof(wchar_t))) : nullptr;
    std::int64_t room = -1;
    ULARGE_INTEGER available;
    if (path != nullptr && GetFinalPathNameByHandleW(file, path, units, flags) < units) {
        wchar_t* last = std::wcsrchr(path, L'\\');
        if (last != nullptr)
            last[1] = L'\0';
        if (last != nullptr && GetDiskFreeSpaceExW(path, &available, nullptr, nullptr) != 0)
            room = static_cast<std::int64_t>(available.QuadPart);
    }
    std::free(path);
    return room;
}

// Whether an overwrite of FILE reuses the clusters it holds: not so where
// the file is compressed or sparse, whose clusters are given anew as they
// are written, nor on a volume that can share clusters between files
// (ReFS), which writes shared ones elsewhere.  Unsure counts as not.
static bool overwrites_in_place(HANDLE file)
{
    FILE_BASIC_INFO basic;
    DWORD volume_flags = 0;
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) == 0 ||
        GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &volume_flags, nullptr,
                                      0) == 0)
        return false;
    const DWORD anew = FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_SPARSE_FILE;
    return (basic.FileAttributes & anew) == 0 &&
           (volume_flags & FILE_SUPPORTS_BLOCK_REFCOUNTING) == 0;
}

// The new length, with room_for's margin, is held against the volume's
// free space, counting what the file holds already where an overwrite
// reuses it, then asked for as the file's allocation.  Setting an
// allocation below the file's size would cut the file, so only a file
// that grows asks.  Where the file system cannot reserve (wine cannot),
// the free space was the check.
bool reserve_output(std::FILE* output, std::int64_t length)
{
    if (!is_disk_file(output))
        return true;
    const HANDLE file = handle_of(output);
    FILE_STANDARD_INFO held;
    if (GetFileInformationByHandleEx(file, FileStandardInfo, &held, sizeof held) == 0)
        return false;
    const std::int64_t reused = overwrites_in_place(file) ? held.AllocationSize.QuadPart : 0;
    const std::int64_t room = free_room(file);
    if (room >= 0 && room_for(length - reused) > room)
        return false;
    if (length <= held.EndOfFile.QuadPart)
        return true;
    FILE_ALLOCATION_INFO allocation;
    allocation.AllocationSize.QuadPart = length;
    if (SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation) != 0)
        return true;
    const DWORD error = GetLastError();
    return error != ERROR_DISK_FULL && error != ERROR_HANDLE_DISK_FULL &&
           error != ERROR_FILE_TOO_LARGE && error != ERROR_DISK_QUOTA_EXCEEDED;
}

bool cut_output(std::FILE* output, std::int64_t length)
{
    LARGE_INTEGER size;
    if (GetFileSizeEx(handle_of(output), &size) != 0 && size.QuadPart == length)
        return true;
    return _chsize_s(_fileno(output), length) == 0;
}

bool close_output(std::FILE* output, bool empty_on_failure)
{
    const int spare = empty_on_failure ? _dup(_fileno(output)) : -1;
    const bool closed = std::fclose(output) == 0;
    if (spare >= 0) {
        if (!closed)
            (void)_chsize_s(spare, 0);
        (void)_close(spare);
    }
    return closed;
}

// Windows users' containers hold no holes, and the kernel copies nothing
// here that the buffer does not copy as fast.
Filling filling_of(std::FILE*)
{
    return {false, false};
}

std::int64_t copy_in_kernel(std::FILE*, std::int64_t, std::FILE*, std::int64_t, std::int64_t)
{
    return -1;
}

bool skip_in_output(std::FILE* output, std::int64_t, std::int64_t to)
{
    return seek_stream(output, to, SEEK_SET);
}

// Windows tells where a sparse file's data lies only through a control
// call, and Windows users' containers are not sparse: all of it is data.
std::int64_t next_data(std::FILE*, std::int64_t from)
{
    return from;
}

std::int64_t next_hole(std::FILE*, std::int64_t)
{
    return -1;
}
