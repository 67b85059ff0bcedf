// What the operating system provides to the jobs and the console: opening
// files, telling them apart, locking inputs and an output, reserving an
// output's room and setting its length, finding the data between holes,
// positions past 2 GiB.  platform_posix.cpp (with identity_posix.cpp,
// which tells files apart) and platform_windows.cpp each implement all of
// it, and what only Windows has is in platform_windows.h; beside the files
// named for a system, only the entry point asks which one it is.
//
// A name is a NUL-terminated byte string.  On POSIX it is the bytes the
// command line gave, handed to the system unchanged.  On Windows, where a
// name is UTF-16, it is the UTF-16 name in WTF-8 (UTF-8 that also encodes a
// lone surrogate), so that every name, a malformed one too, reaches the
// file system exactly as typed and never passes through the ANSI code page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

// Readies the process before anything is opened.  POSIX: a write past a
// file-size limit, or into a pipe or FIFO whose reader has gone, fails
// with an error instead of ending the process (SIGXFSZ and SIGPIPE are
// ignored), and each of descriptors 0, 1 and 2 that is closed is opened on
// /dev/null, so that no file the tool opens is taken for a standard stream.
void prepare_process();

// Both kinds of stream below are unbuffered: the jobs read and write in
// pieces of their own, which a stream's buffer would only copy once more,
// and so a stream's position is always its file's.

// Opens an input file for reading; a folder counts as a file that cannot be
// opened.  A FIFO (POSIX) is opened as cat opens one: the call waits for a
// writer.
std::FILE* open_input(const char* name);

// An anonymous temporary file for reading and writing, which the system
// removes when it is closed or the process ends, to hold the bytes of an
// input that tells no size; null when none can be had.  It lies in
// spool_folder(): POSIX, TMPDIR where it is set and /tmp elsewhere, as an
// unnamed O_TMPFILE where the file system offers one; Windows, the user's
// temporary folder (the C runtime's tmpfile writes to the drive's root),
// opened to be deleted on close.
std::FILE* open_spool();
const char* spool_folder();

// Whether INPUT is the pipe that is the tool's own standard output: read,
// it would wait for ever for what only the tool could write into it.
bool is_own_output(std::FILE* input);

// Keeps other runs of the tool from writing INPUT, a regular file opened
// as NAME, until it is closed: false when one is writing it already
// (POSIX: a shared flock, where the file system has locks, and on an
// overlay one on the layer file behind it, held to the process's end;
// Windows: the file opened once more, others allowed to read it but not
// to write it, that handle too held to the process's end).  Anything else
// goes on.
bool hold_input(std::FILE* input, const char* name);

// Opens an output file for writing only, creating it where it is missing
// and leaving an existing file's content as it is; CREATED tells whether
// this call made the file (POSIX: O_CREAT | O_EXCL first; Windows:
// CREATE_NEW first).  A regular file is kept from other runs of the tool
// until it is closed: null when one is writing it already (POSIX: flock,
// where the file system has locks, on an overlay's layer file too;
// Windows: opened with others allowed to read but not to write).  A block
// device (Linux) is opened exclusively: null while it, or a partition of
// it, is mounted or held.
std::FILE* open_output(const char* name, bool& created);

// What writing OUTPUT would do to the file open as INPUT.  `same`: it
// would change INPUT (one file under two names, one device under two
// nodes, a device or an image that holds INPUT's file system, or a file in
// a file system that INPUT holds), or that cannot be ruled out.  `other`:
// it is shown not to.  `look_alike`: two regular files where the numbers
// cannot tell (FUSE, network file systems, overlays, kinds unknown; on
// Windows remote volumes and those that report no file index) that show
// one size and one modification time, within the coarsest clock a file
// system keeps (2 s): only their bytes can tell them apart.  An output
// this run CREATED is no input, unless it lies in a file system that an
// input holds.  The rule, and the layouts it covers, heads
// identity_posix.cpp.
enum class Identity { other, same, look_alike };
Identity identity_of(std::FILE* output, std::FILE* input, bool created);

// The look rule by itself, on two regular files that the numbers cannot
// tell apart: a size, and a modification time in nanoseconds as the file
// system shows it.  Each clock a file system keeps is at least 2 s fine
// (FAT keeps even seconds, sshfs whole ones).
struct Look {
    std::int64_t size;
    std::int64_t modified;
};
inline constexpr std::int64_t COARSEST_CLOCK = 2'000'000'000;
inline constexpr Identity by_look(const Look& a, const Look& b)
{
    const std::int64_t apart =
        a.modified > b.modified ? a.modified - b.modified : b.modified - a.modified;
    return a.size != b.size || apart > COARSEST_CLOCK ? Identity::other : Identity::look_alike;
}

// OUTPUT, a regular file opened as NAME, opened once more to be read from
// its start, to compare its bytes; null where it cannot be.
std::FILE* open_output_to_read(std::FILE* output, const char* name);

// Whether OUTPUT is the regular file or pipe that is standard output, or
// the pipe that is standard input: writing it would mix the output with
// the tool's messages, or feed it to nobody.  Devices are never refused.
// Windows compares disk files only, and takes a standard output that tells
// no identity (as wine hands over a POSIX shell's redirection) to be no
// file of the output's.
bool is_standard_stream(std::FILE* output);

// What an output is when opened: a regular file that held nothing, which a
// failed run can leave as it found it by cutting it back to empty; a
// regular file with content; or anything else (a FIFO, a device, a
// console), which has no length.  A file's length, and its modification
// time as the system keeps it, so that a failed run can set both back.
// Nothing when it cannot be told.
enum class OutputKind { empty_file, file, other };
struct OutputState {
    OutputKind kind;
    std::int64_t length;
    std::int64_t modified[2];
};
std::optional<OutputState> output_state(std::FILE* output);

// What a run that ends before its output is whole takes back: an output
// that held nothing is cut back to empty, and a file whose old bytes are
// all still there to its old length, the blocks reserved past that end
// given back, and its modification time set back (only where it moved:
// setting it moves the change time, which no call sets back).  So a
// failure leaves it, and so does an interrupt: POSIX, SIGINT, SIGTERM and
// SIGHUP; Windows, Ctrl-C, Ctrl-Break and the console closing.
//
// guard_output arms this for OUTPUT, as STATE holds it when opened: from
// then on such a signal takes the output back and ends the process by
// that signal, with no message, as it would have ended it anyway (a
// signal that the tool was started with ignored stays ignored).  A
// signal comes through at once, a paused stream's read included; a write
// under way ends first.  take_back_output does it now, for a failure;
// release_output disarms it for a whole output, before it is closed.
//
// overwriting_old_bytes says that the old bytes go from the next write,
// which starts at AT, where the output stands: until that write has
// moved the output on, they are all there and the guard takes back; from
// then on nothing can bring them back.  So the line falls at that write
// itself, with no gap either way.  Only the first call counts.
void guard_output(std::FILE* output, const OutputState& state);
void overwriting_old_bytes(std::int64_t at);
void take_back_output();
void release_output();

// The holes of the guarded output below END, where the file holds no
// blocks, listed once, before anything is reserved or written: after a
// reservation, ext4 and XFS report a hole as data wherever its pages are
// cached (as they are once something has read the file).  The new content
// that lands in them is written before any old byte goes, and a take-back
// makes each a hole again, giving back what was reserved or written there
// (or, where the file system cannot punch one, writes zeros where new
// bytes landed).  The list lives until release_output.  False where it
// does not fit in memory: the run is refused before anything is written.
// Windows tells no holes: none.
struct Hole {
    std::int64_t from;
    std::int64_t to;
};
struct Holes {
    const Hole* list;
    std::size_t count;
};
bool list_old_holes(std::int64_t end, Holes& holes);

// Makes room for LENGTH bytes in OUTPUT before any of them is written:
// false when they cannot fit.  A regular file's length is held against the
// file-size limit and against the free space the user may use, with
// room_for's margin, counting the blocks the file holds already only where
// an overwrite is sure to reuse them in place; where that count says no,
// the file system is synced and counted once more, as btrfs gives back a
// removed file's blocks only when it commits.  Then, for a file with
// content, and for an empty one where reserving is cheap (ext4, XFS), the
// blocks it lacks are asked for where the file system can reserve (blocks
// shared with a reflink copy made its own, the holes list_old_holes has
// listed, and past its end), and given back on a refusal.  A file system
// that tells no size gives nothing to hold against.  Where nothing can be reserved, the parts of
// the new content that land where the file holds no blocks must be written
// first (the jobs do), so that a disk that fills meanwhile fails the run
// before an old byte goes.  A block device's length is its own.  The
// content stays as it was.
bool reserve_output(std::FILE* output, std::int64_t length);

// The free space that BYTES of new data take in a file, with a margin for
// the file system's own blocks (indirect blocks, extent trees, checksums).
inline constexpr std::int64_t room_for(std::int64_t bytes)
{
    return bytes <= 0 ? 0 : bytes + bytes / 64 + (std::int64_t{64} << 10);
}

// Sets the length of OUTPUT, a regular file, to LENGTH, where it is not
// that already (a FUSE FAT refuses even a cut to a file's own length);
// false when that fails.  It grows a file only past a hole left at the
// end of a new output (skip_in_output).
bool cut_output(std::FILE* output, std::int64_t length);

// How a new output is best filled, as its file system does it.  HOLES: a
// hole in an input stays a hole in the output, stepped over
// (skip_in_output), where the file system keeps holes (ext2, ext3, ext4,
// XFS, btrfs, f2fs, tmpfs).  IN_KERNEL: an input's data is copied inside
// the kernel (copy_in_kernel), where that is faster than through the
// buffer: on tmpfs, which then copies page to page.  On the disks' file
// systems the same call is slower than the buffer (ext4 by half, XFS by
// more: bench/README.md), and nowhere else is it known to be faster.
struct Filling {
    bool holes;
    bool in_kernel;
};
Filling filling_of(std::FILE* output);

// Copies up to COUNT bytes of INPUT from its offset FROM to OUTPUT at AT
// inside the kernel; neither stream's position is moved.  How many came,
// fewer where the kernel stopped early (a signal pending); 0 where INPUT
// ends at FROM; -1 where the kernel did not copy (between these two file
// systems, on this kernel, or a failure), when the buffer does the rest
// and tells any failure where it finds it.
std::int64_t copy_in_kernel(std::FILE* input, std::int64_t from, std::FILE* output, std::int64_t at,
                            std::int64_t count);

// Leaves OUTPUT, a new file, a hole from FROM to TO, where nothing has
// been written: any blocks reserved there are given back, and the next
// write goes to TO.  False where the output cannot be set there.
bool skip_in_output(std::FILE* output, std::int64_t from, std::int64_t to);

// Closes OUTPUT; false when the close failed.  Where EMPTY_ON_FAILURE, a
// failed close leaves the file empty, as a failed run leaves a new output.
bool close_output(std::FILE* output, bool empty_on_failure);

// The offset of the first byte at or after FROM in INPUT that is not in a
// hole; FROM where the system cannot tell; -1 when only holes follow, up to
// the end.  INPUT, standing at FROM, stands there still when the answer is
// FROM; after any other its position is unknown until it is set again.
std::int64_t next_data(std::FILE* input, std::int64_t from);
// The offset of the first byte at or after FROM in INPUT that lies in a
// hole before its end; -1 where none does, or the system cannot tell, and
// where the file's blocks cover its length.  The stream's position is
// unknown afterwards.
std::int64_t next_hole(std::FILE* input, std::int64_t from);
// The position of STREAM, or -1; and a seek to OFFSET from WHENCE
// (SEEK_SET, SEEK_END), false when it fails.  64-bit on both systems.
std::int64_t tell_stream(std::FILE* stream);
bool seek_stream(std::FILE* stream, std::int64_t offset, int whence);
