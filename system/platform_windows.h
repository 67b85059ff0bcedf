// What only the Windows layer offers, to the entry point and the console:
// names inside the tool are WTF-8 (wtf8.h), and these give their UTF-16
// form for the wide calls, the WTF-8 form of a UTF-16 name, the command
// line's arguments in WTF-8, and the name in the ANSI code page with '?'
// for each character the page cannot hold and no look-alike put in its
// place.  Each is in memory of its own (std::free), or null when memory
// runs out or the name is no WTF-8 that the tool made.  Defined in
// platform_windows.cpp only; a POSIX build never includes this.
#pragma once

wchar_t* wide_name(const char* name);
char* wtf8_name(const wchar_t* wide);
char** wtf8_arguments(int argc, wchar_t* argv[]);
char* ansi_name(const char* name);
