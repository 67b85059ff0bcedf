// hold_open FILE READY ACCESS: holds FILE open for reading or for writing
// (ACCESS "read" or "write"), with others allowed to read it but not to
// write it, as a viewer or another run of the tool would; makes the file
// READY once it holds FILE, and lets go when READY is removed, or after a
// minute.  A Windows program, for the Windows tests under wine.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t* argv[])
{
    if (argc != 4)
        return 2;
    const DWORD access = std::wcscmp(argv[3], L"write") == 0 ? GENERIC_WRITE : GENERIC_READ;
    const HANDLE held =
        CreateFileW(argv[1], access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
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
