// Telling files apart, on POSIX: what platform.h offers as identity_of,
// is_standard_stream and is_own_output, and what identity_posix.h offers
// the rest of the layer.  Here the rule, its table and compare; what the
// mount table tells (identity_mounts_linux.cpp) and what writing a file
// or a block device reaches (identity_devices_linux.cpp) in files of
// their own, behind identity_parts.h.  A file is written over only where
// the run shows that it is not an input:
//
//   layout                                          decided by
//   ----------------------------------------------  --------------------------
//   one device or inode number pair, one character  the same file
//     device under two nodes
//   a block device, a loop device's backing, a      containment: the output's
//     FUSE drive's device or image, on either side    bytes hold the input's
//                                                     file system, or the reverse
//   an output this run created                      no input
//   two regular files, each on a file system that   the numbers: another file
//     numbers its own files (FileSystem, up to
//     erofs)
//   two regular files on one kernel overlay, with   the numbers: another file
//     one device number
//   a loop device's backing file whose name leads   the numbers: another file
//     nowhere (removed, or named from outside a
//     chroot), against a file on the device its
//     numbers name, which numbers its own files
//   two regular files, either on FUSE, a network    the look: another size, or
//     file system, an overlay or a kind unknown       times more than 2 s apart,
//     (two overlay files of two device numbers        is another file; else
//     among them)                                     look_alike, and the bytes
//                                                     decide (the jobs)
//   anything else (FIFOs, sockets, devices)         the numbers
//
// Whatever cannot be told counts as the same file: refusing a run costs
// less than overwriting an input.  So it is with a loop device's backing
// file that its name does not lead to, and with a FUSE drive's image
// that cannot be opened, against a file on FUSE, an overlay or a kind
// unknown.  The loop driver tells its backing file's device and inode numbers, and
// sysfs its name, by which its size and time are had: a removed backing
// file is named with " (deleted)" behind, and inside a chroot the name
// may be given from outside it.  Where those numbers name the device of
// a file system that numbers its own files, they decide as they do for
// any two files on it.  A created output is a file that did not
// exist when the inputs were opened, so it can be no input, nor the image
// of a mounted drive; only a file system that an input holds can still
// hold it.  One file shows one size and one time under every name, and
// nothing writes either while both are open here (the output is not yet
// written, and each is locked from other runs), so two files that differ
// in either are two files; a FUSE view or an overlay shows its back file's
// size and time, to the second at least (bindfs and mergerfs to the
// nanosecond, sshfs to the second, fuse-overlayfs a few milliseconds off),
// so no layer or back folder has to be found to refuse it.
//
// An overlay shows a file that is not a folder with the numbers of the
// layer file that holds it, made unique across its layers (the kernel's
// overlayfs.rst, "Inode properties"): with every layer on one file
// system, the overlay's device and that file system's inode number; with
// xino, the overlay's device and the inode number with the layer's number
// in its top bits; with layers on several file systems and no xino (or an
// inode number too large for xino), a device number of the overlay's own
// for each file system under it, and that file system's inode number.
// Either way one device and inode number pair is one layer file, and so,
// within one overlay, one device number and two inode numbers are two
// files.  Two names of one file within an overlay are hard links, which
// show one number (an indexed copy-up keeps them one upper file; an
// unindexed one makes the name written another file, with the old bytes
// left to the other name).  The numbers change as a file is copied up,
// which a write open does, so they are the ones shown once the output is
// open (identity_of asks them then).  A copied-up file may show its lower
// file's inode number, which another file of another layer can share:
// that only refuses.  Two device numbers may be one file (a lower layer
// on the upper's file system shows the upper's device, a layer seen
// through another mount does not), so there the look decides, as it does
// between an overlay's name and a layer's own.
#include "system/identity_posix.h"
#include "system/identity_parts.h"
#include "system/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <new>

#ifdef __linux__
#include <sys/statfs.h>
#endif

static bool same_identity(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Two nodes of one character device.  Block devices are told apart with
// all they are stacked on, below.
static bool same_character_device(const struct stat& a, const struct stat& b)
{
    return S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
}

#ifdef __linux__
// The magic numbers statfs gives, some of which not every kernel's
// headers name.
namespace magic {
constexpr unsigned long EXT = 0xEF53;
constexpr unsigned long XFS = 0x58465342;
constexpr unsigned long BTRFS = 0x9123683E;
constexpr unsigned long TMPFS = 0x01021994;
constexpr unsigned long F2FS = 0xF2F52010;
constexpr unsigned long VFAT = 0x4D44;
constexpr unsigned long EXFAT = 0x2011BAB0;
constexpr unsigned long NTFS3 = 0x7366746E;
constexpr unsigned long RAMFS = 0x858458F6;
constexpr unsigned long SQUASHFS = 0x73717368;
constexpr unsigned long ISO9660 = 0x9660;
constexpr unsigned long EROFS_V1 = 0xE0F5E1E2; // EROFS itself names an errno
constexpr unsigned long OVERLAY = 0x794C7630;
constexpr unsigned long FUSE = 0x65735546;
constexpr unsigned long NFS = 0x6969;
constexpr unsigned long SMB = 0x517B;
constexpr unsigned long CIFS = 0xFF534D42;
constexpr unsigned long SMB2 = 0xFE534D42;
constexpr unsigned long V9FS = 0x01021997;
constexpr unsigned long CEPH = 0x00C36400;
constexpr unsigned long AFS = 0x5346414F;
constexpr unsigned long KAFS = 0x6B414653;
} // namespace magic

FileSystem file_system_of(int fd)
{
    struct statfs status;
    if (fstatfs(fd, &status) != 0)
        return FileSystem::unknown;
    switch (static_cast<unsigned long>(status.f_type)) {
    case magic::EXT:
        return FileSystem::ext;
    case magic::XFS:
        return FileSystem::xfs;
    case magic::BTRFS:
        return FileSystem::btrfs;
    case magic::TMPFS:
        return FileSystem::tmpfs;
    case magic::F2FS:
        return FileSystem::f2fs;
    case magic::VFAT:
        return FileSystem::vfat;
    case magic::EXFAT:
        return FileSystem::exfat;
    case magic::NTFS3:
        return FileSystem::ntfs3;
    case magic::RAMFS:
        return FileSystem::ramfs;
    case magic::SQUASHFS:
        return FileSystem::squashfs;
    case magic::ISO9660:
        return FileSystem::iso9660;
    case magic::EROFS_V1:
        return FileSystem::erofs;
    case magic::OVERLAY:
        return FileSystem::overlay;
    case magic::FUSE:
        return FileSystem::fuse;
    case magic::NFS:
    case magic::SMB:
    case magic::CIFS:
    case magic::SMB2:
    case magic::V9FS:
    case magic::CEPH:
    case magic::AFS:
    case magic::KAFS:
        return FileSystem::network;
    default:
        return FileSystem::other;
    }
}
#else
FileSystem file_system_of(int)
{
    return FileSystem::unknown;
}
#endif

namespace identity {

Face face_of(int fd, const struct stat& status)
{
    Face face = {status.st_dev, status.st_ino, file_system_of(fd), false, 0, 0};
#ifdef __linux__
    struct statx look;
    constexpr unsigned WANTED = STATX_SIZE | STATX_MTIME;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, WANTED, &look) == 0 &&
        (look.stx_mask & WANTED) == WANTED) {
        face.seen = true;
        face.size = static_cast<std::int64_t>(look.stx_size);
        face.modified = look.stx_mtime.tv_sec * std::int64_t{1000000000} + look.stx_mtime.tv_nsec;
    }
#else
    face.seen = true;
    face.size = status.st_size;
    face.modified = status.st_mtime * std::int64_t{1000000000};
#endif
    return face;
}

// Whether a file system of KIND keeps one inode number per file, so that
// the device and inode numbers of two open files tell whether they are one.
static bool numbers_are_own(FileSystem kind)
{
    return kind <= FileSystem::erofs;
}

// How two regular files' faces compare: one file, another, or alike.
Identity compare(const Face& a, const Face& b)
{
    if (a.device == b.device && a.inode == b.inode)
        return Identity::same;
    if (numbers_are_own(a.kind) && numbers_are_own(b.kind))
        return Identity::other;
    // Within one overlay, and one of its device numbers: see above.
    if (a.kind == FileSystem::overlay && b.kind == FileSystem::overlay && a.device == b.device)
        return Identity::other;
    // A loop device's backing file by the numbers the driver tells, where
    // its name leads nowhere, against a file on the device those numbers
    // name, of a file system that numbers its own files: see above.
    if (a.device == b.device && a.device != 0 &&
        ((!a.seen && b.seen && numbers_are_own(b.kind)) ||
         (!b.seen && a.seen && numbers_are_own(a.kind))))
        return Identity::other;
    if (!a.seen || !b.seen)
        return Identity::same;
    return by_look({a.size, a.modified}, {b.size, b.modified});
}

#ifndef __linux__
// Without the stacks of devices to look up, a block device and a file on
// the file system it holds are told by the device numbers alone.
bool contained(int, const struct stat& a, const Face&, int, const struct stat& b, const Face&, bool)
{
    return (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev) ||
           (S_ISBLK(a.st_mode) && a.st_rdev == b.st_dev) ||
           (S_ISBLK(b.st_mode) && b.st_rdev == a.st_dev);
}
#endif

} // namespace identity

#ifndef __linux__
int open_layer_file(int, const char*)
{
    return NO_LAYER_FILE;
}
#endif

// Two plain files on one device can be tied by no containment (a loop
// device's backing cannot hold the file system it lies on), and a created
// output needs no look: where neither is left to ask, nothing is asked of
// the file systems.  Each file's face is asked once, for both, now that
// the output is open: a write open copies an overlay's lower file up,
// which gives it other numbers, and any other name of it (an open input
// among them) shows them from then on.
Identity identity_of(std::FILE* output, std::FILE* input, bool created)
{
    using identity::Face;
    const int out = fileno(output);
    const int in = fileno(input);
    struct stat a;
    struct stat b;
    if (fstat(out, &a) != 0 || fstat(in, &b) != 0)
        return Identity::same;
    if (same_identity(a, b) || same_character_device(a, b))
        return Identity::same;
    const bool plain = !S_ISBLK(a.st_mode) && !S_ISBLK(b.st_mode);
    const bool may_contain = !plain || a.st_dev != b.st_dev;
    const bool may_look = !created && S_ISREG(a.st_mode) && S_ISREG(b.st_mode);
    if (!may_contain && !may_look)
        return Identity::other;
    const Face fa = S_ISREG(a.st_mode) ? identity::face_of(out, a) : Face{};
    const Face fb = S_ISREG(b.st_mode) ? identity::face_of(in, b) : Face{};
    try {
        if (may_contain && identity::contained(out, a, fa, in, b, fb, created))
            return Identity::same;
    } catch (const std::bad_alloc&) {
        return Identity::same; // no memory to look further: cannot tell
    }
    return may_look ? identity::compare(fa, fb) : Identity::other;
}

// Devices stay allowed: /dev/null and a terminal take any number of writers.
// A closed standard stream has no identity and is no file of the output's.
bool is_standard_stream(std::FILE* output)
{
    struct stat out;
    struct stat standard;
    if (fstat(fileno(output), &out) != 0)
        return true;
    const bool pipe = S_ISFIFO(out.st_mode);
    if (!pipe && !S_ISREG(out.st_mode))
        return false;
    return (fstat(STDOUT_FILENO, &standard) == 0 && same_identity(out, standard)) ||
           (pipe && fstat(STDIN_FILENO, &standard) == 0 && same_identity(out, standard));
}

bool is_own_output(std::FILE* input)
{
    struct stat in;
    struct stat standard;
    return fstat(fileno(input), &in) == 0 && S_ISFIFO(in.st_mode) &&
           fstat(STDOUT_FILENO, &standard) == 0 && same_identity(in, standard);
}
