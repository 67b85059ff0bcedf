// Messages on Windows.  A console gets each message as UTF-16, so that it
// reads in every console code page and shows each name as typed.  A file or
// a pipe gets the bytes the tool has always printed: the GBK text, each
// name in the ANSI code page, and CR LF line ends from the text-mode stream.
#include "cli/console.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "system/platform_windows.h"

namespace {

HANDLE console = nullptr; // standard output, where it is a console

// TEXT with its "%s" filled by FIRST and SECOND, in memory of its own, or null.
char* filled(const char* text, const char* first, const char* second)
{
    const int length = std::snprintf(nullptr, 0, text, first, second);
    if (length < 0)
        return nullptr;
    const std::size_t size = static_cast<std::size_t>(length) + 1;
    char* message = static_cast<char*>(std::malloc(size));
    if (message != nullptr)
        (void)std::snprintf(message, size, text, first, second);
    return message;
}

// KEY as UTF-16 on the console, with one write after whatever the C stream
// still holds; false when memory ran out before anything was written.  The
// UTF-8 text filled with WTF-8 names is WTF-8 as a whole.
bool write_to_console(Message key, const char* first, const char* second)
{
    char* message = filled(message_text(key, Encoding::utf8), first, second);
    wchar_t* wide = message != nullptr ? wide_name(message) : nullptr;
    std::free(message);
    if (wide == nullptr)
        return false;
    (void)std::fflush(stdout);
    DWORD written = 0;
    // A console that cannot be written changes neither the run nor its status.
    (void)WriteConsoleW(console, wide, static_cast<DWORD>(std::wcslen(wide)), &written, nullptr);
    std::free(wide);
    return true;
}

// KEY in GBK with its names in the ANSI code page, through the C stream.
// A name that cannot be converted for want of memory goes out as it is.
void write_bytes(Message key, const char* first, const char* second)
{
    char* first_ansi = first != nullptr ? ansi_name(first) : nullptr;
    char* second_ansi = second != nullptr ? ansi_name(second) : nullptr;
    (void)std::printf(message_text(key, Encoding::gbk), first_ansi != nullptr ? first_ansi : first,
                      second_ansi != nullptr ? second_ansi : second);
    std::free(first_ansi);
    std::free(second_ansi);
}

} // namespace

void select_message_encoding()
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out != INVALID_HANDLE_VALUE && out != nullptr && GetConsoleMode(out, &mode))
        console = out;
}

void print_message(Message key, const char* first, const char* second)
{
    if (console == nullptr || !write_to_console(key, first, second))
        write_bytes(key, first, second);
}
