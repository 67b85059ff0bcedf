// hold_open FILE READY HOLD: holds FILE open as HOLD says: "read" or
// "write" with others allowed to read it but not to write it, as a viewer
// or another run of the tool would; "shared-write" for writing with others
// allowed to read and write it too, as an editor may; "exclusive" for
// reading with others allowed nothing.  Makes the file READY once it holds
// FILE, and lets go when READY is removed, or after a minute.  A Windows
// program, for the Windows tests under wine.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t* argv[])
{
    if (argc != 4)
        return 2;
    const bool write =
        std::wcscmp(argv[3], L"write") == 0 || std::wcscmp(argv[3], L"shared-write") == 0;
    DWORD sharing = FILE_SHARE_READ;
    if (std::wcscmp(argv[3], L"shared-write") == 0)
        sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
    else if (std::wcscmp(argv[3], L"exclusive") == 0)
        sharing = 0;
    const HANDLE held = CreateFileW(argv[1], write ? GENERIC_WRITE : GENERIC_READ, sharing, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 1;
    const HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                     nullptr, CREATE_NEW, 0, nullptr);
    if (ready == INVALID_HANDLE_VALUE)
        return 1;
    CloseHandle(ready);
    for (int waited = 0; waited < 600; waited++) {
        if (GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES)
            break;
        Sleep(100);
    }
    CloseHandle(held);
    return 0;
}
