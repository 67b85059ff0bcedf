// The parts of the POSIX identity rule (identity_posix.cpp, which holds
// the rule, its table and compare) that its helper files share: a file's
// face and the comparison of two, and on Linux what the mount table tells
// (identity_mounts_linux.cpp) and what writing a file or a block device
// reaches (identity_devices_linux.cpp).  Used by those three files alone.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "system/identity_posix.h"
#include "system/platform.h"

namespace identity {

// A regular file as the identity rule sees it: its numbers, the kind of
// file system that gave them, and its size and modification time, asked
// of the file system itself rather than of what the kernel keeps of each
// name for a while (FUSE).
struct Face {
    dev_t device;
    ino_t inode;
    FileSystem kind;
    bool seen; // size and time told
    std::int64_t size;
    std::int64_t modified; // nanoseconds
};

// The face of the regular file open as FD, with STATUS; unseen where its
// size and time cannot be had.
Face face_of(int fd, const struct stat& status);

// The rule, for two regular files: the same, another, or alike to look at.
Identity compare(const Face& a, const Face& b);

// Whether writing what the output, open as OUT with A and FA, reaches
// changes what the input, open as IN with B and FB, reaches; an output
// that this run CREATED holds no file system.
bool contained(int out, const struct stat& a, const Face& fa, int in, const struct stat& b,
               const Face& fb, bool created);

#ifdef __linux__
// A line of /proc/self/mountinfo, the fields the tool uses, decoded.
struct Mount {
    int id = -1;
    std::string root;    // the folder of the file system this mount shows
    std::string point;   // where it is mounted
    std::string type;    // "overlay", "fuseblk", "fuse.sshfs" ...
    std::string source;  // "/dev/sda1", "overlay" ...
    std::string options; // the super block's, overlay's layers among them
};

// The mount that FD lies on; false where it cannot be found.
bool mount_of(int fd, Mount& mount);

// Whether MOUNT is a FUSE daemon that shows another file system's files.
bool is_view(const Mount& mount);

// The layer folders an overlay's OPTIONS name, upper first.
std::vector<std::string> layers_of(const std::string& options);

// The path of the file opened by NAME within the overlay MOUNT; false
// where NAME does not lead through it.
bool path_in_overlay(const char* name, const Mount& mount, std::string& inside);
#endif

} // namespace identity
