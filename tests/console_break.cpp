// console_break TAMLIX OUTPUT: runs TAMLIX (Tamlix.exe) on a container that
// comes through a named pipe, into OUTPUT, in a process group of its own;
// sends the group Ctrl-Break once OUTPUT holds a piece of the payload and
// the pipe has paused; waits for the tool and prints its exit code.  Exits
// 3, with the reason, where the console does not deliver the event (wine
// without a console of its own does not), 1 on any other trouble.  A
// Windows program, for the Windows tests under wine.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

static long long size_of(const wchar_t* name)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(name, GetFileExInfoStandard, &data) == 0)
        return -1;
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

int wmain(int argc, wchar_t* argv[])
{
    if (argc != 3)
        return 2;
    const wchar_t* pipe_name = L"\\\\.\\pipe\\tamlix-console-break";
    const HANDLE pipe =
        CreateNamedPipeW(pipe_name, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 20,
                         1 << 20, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        return 1;
    std::wstring command =
        L"\"" + std::wstring(argv[1]) + L"\" " + pipe_name + L" \"" + argv[2] + L"\"";
    STARTUPINFOW start = {};
    start.cb = sizeof start;
    PROCESS_INFORMATION tool;
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP,
                       nullptr, nullptr, &start, &tool) == 0)
        return 1;
    (void)ConnectNamedPipe(pipe, nullptr);
    static char piece[1 << 20];
    std::memset(piece, 'p', sizeof piece);
    const char head[] = "From: game\r\n\r\nContent-ID: <Game>\r\n\r\n";
    DWORD wrote = 0;
    bool fed = WriteFile(pipe, head, sizeof head - 1, &wrote, nullptr) != 0;
    for (int i = 0; fed && i < 2; i++)
        fed = WriteFile(pipe, piece, sizeof piece, &wrote, nullptr) != 0;
    for (int waited = 0; fed && waited < 300 && size_of(argv[2]) < (1 << 20) - 64; waited++)
        Sleep(100);
    if (GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, tool.dwProcessId) == 0) {
        std::printf("not delivered: error %lu\n", GetLastError());
        TerminateProcess(tool.hProcess, 1);
        return 3;
    }
    if (WaitForSingleObject(tool.hProcess, 30000) != WAIT_OBJECT_0) {
        TerminateProcess(tool.hProcess, 1);
        return 1;
    }
    DWORD code = 0;
    (void)GetExitCodeProcess(tool.hProcess, &code);
    std::printf("%lx\n", code);
    return 0;
}
