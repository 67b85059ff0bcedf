// What the identity code of the POSIX layer offers the rest of that layer
// (identity_posix.cpp; used by platform_posix.cpp only): the kind of file
// system a file lies on, asked in one place, and an overlay's layer file
// for the locks.
#pragma once

// The kinds of file system the tool tells apart.  Those up to `erofs`
// number their own files: one file, one inode number, under every name.
enum class FileSystem {
    ext, // ext2, ext3 and ext4, which share one magic number
    xfs,
    btrfs,
    tmpfs,
    f2fs,
    vfat,
    exfat,
    ntfs3,
    ramfs,
    squashfs,
    iso9660,
    erofs,
    overlay,
    fuse,
    network, // NFS, SMB/CIFS, 9p, Ceph, AFS
    other,   // anything else, pipes and sockets among them
    unknown, // the system could not tell
};

// The kind of file system that FD lies on.
FileSystem file_system_of(int fd);

// The file in an overlay's layer that the file open as FD, by NAME, shows
// through the overlay: the upper layer's where it has been copied up, else
// the first lower layer's.  Opened to be read, to lock it as the file
// itself is locked, so that a run through the overlay and a run in the
// layer keep to one writer; NO_LAYER_FILE where FD is on no overlay or no
// layer holds the file, LAYER_FILE_UNKNOWN where memory ran out looking.
inline constexpr int NO_LAYER_FILE = -1;
inline constexpr int LAYER_FILE_UNKNOWN = -2;
int open_layer_file(int fd, const char* name);
