// What the identity code of the POSIX layer offers its locks
// (identity_posix.cpp; used by platform_posix.cpp only).
#pragma once

// The file in an overlay's layer that the file open as FD, by NAME, shows
// through the overlay: the upper layer's where it has been copied up, else
// the first lower layer's.  Opened to be read, to lock it as the file
// itself is locked, so that a run through the overlay and a run in the
// layer keep to one writer; NO_LAYER_FILE where FD is on no overlay or no
// layer holds the file, LAYER_FILE_UNKNOWN where memory ran out looking.
inline constexpr int NO_LAYER_FILE = -1;
inline constexpr int LAYER_FILE_UNKNOWN = -2;
int open_layer_file(int fd, const char* name);
