// The tool on the file systems users keep their files on, each made anew
// on a loop device (or mounted as tmpfs, an overlay, or through FUSE as a
// Linux without the kernel's drivers mounts a Windows drive) and filled
// close to full.  Whatever the file system, a run either succeeds with the exact
// output or says "cannot write" before it touches anything: an existing
// output keeps every byte, a new one stays empty.  Where the room is
// plainly there, the run must succeed, so that a tool that refused every
// run fails too.  Root alone can mount: as another user the tests skip.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "harness.h"
#include "mounts.h"

namespace {

// A file system to run the table on: KIND; the user the tool runs as;
// whether the existing output shares its extents with another file by a
// reflink; whether an overwrite there is sure to stay in the file's blocks.
struct Disk {
    const char* name;
    const Kind& kind;
    int user;
    bool reflinked;
    bool in_place;
    long long size = 384 * MIB; // of the disk: what a filler through FUSE writes is slow
};

const Disk DISKS[] = {
    {"ext4", EXT4, -1, false, true},
    {"ext4 as a user below root's reserve", EXT4, NOBODY, false, true},
    // ext2 and ext3 reserve nothing, but write in place: the old blocks
    // count, and what lies past the old end is written first.
    {"ext2", EXT2, -1, false, true},
    {"ext2 as a user below root's reserve", EXT2, NOBODY, false, true},
    {"ext3", EXT3, -1, false, true},
    {"xfs", XFS, -1, false, true},
    {"xfs with the old output's extents shared", XFS, -1, true, false},
    {"btrfs", BTRFS, -1, false, false},
    {"tmpfs", TMPFS, -1, false, true},
    {"an overlay's merged folder", OVERLAY, -1, false, false},
    // Through FUSE the tool counts no old blocks as room: not every daemon
    // writes in place (fuse2fs, once full, refuses even that).
    {"ntfs through ntfs-3g", NTFS, -1, false, false, 256 * MIB},
    {"ntfs through lowntfs-3g, ignoring case", NTFS_IGNORE_CASE, -1, false, false, 256 * MIB},
    {"exfat through exfat-fuse", EXFAT, -1, false, false, 256 * MIB},
    // fusefat tells the size of this disk, so that it is filled as the
    // others are (at 256 MiB it tells none, and cannot be filled here).
    {"fat32 through fusefat", FAT32, -1, false, false},
    {"ext4 through fuse2fs", FUSE_EXT4, -1, false, false, 256 * MIB},
};

void PrintTo(const Disk& disk, std::ostream* os)
{
    *os << disk.name;
}

class RealFileSystems : public testing::TestWithParam<Disk> {};

// Each row: a free space of 0, 16 or 40 MiB; either job; a new output or
// one of 64 MiB; a payload of 60 MiB (within the old output's blocks) or
// 80 MiB (beyond them).
TEST_P(RealFileSystems, EveryRunSucceedsOrKeepsTheOutput)
{
    SKIP_ON_WINDOWS("the file systems are made on this Linux machine");
    const Disk& setup = GetParam();
    Scratch scratch;
    Mounted mounted(scratch, setup.kind, setup.size);
    if (!mounted.ready())
        GTEST_SKIP() << mounted.why();
    const fs::path disk = mounted.path();
    const fs::path folder = disk / "d"; // the user's own
    const std::string old(64 * MIB, 'o');
    const std::vector<long long> lengths = {60 * MIB, 80 * MIB};
    std::vector<std::string> payloads;
    for (const long long length : lengths) {
        payloads.push_back(payload_of(length));
        const std::string name = std::to_string(length / MIB);
        write_file(scratch.folder() / ("game" + name + ".cob"), container(LEAD, payloads.back()));
        write_file(scratch.folder() / ("new" + name + ".bin"), payloads.back());
    }
    const fs::path relative = fs::relative(folder, scratch.folder());
    // Puts the old content in place as OUTPUT, or leaves no file there.
    // A reflink copy shares the extents of another file of the same bytes.
    const auto place = [&](const std::string& output, bool existing) {
        std::error_code ignored;
        fs::remove(folder / output, ignored);
        if (existing && setup.reflinked) {
            ASSERT_TRUE(shell("cp --reflink=always " + quoted(folder / "twin") + " " +
                              quoted(folder / output)));
        } else if (existing) {
            write_file(folder / output, old);
        }
        if (existing && setup.user >= 0) {
            ASSERT_EQ(chown((folder / output).c_str(), static_cast<uid_t>(setup.user),
                            static_cast<gid_t>(setup.user)),
                      0);
        }
        sync();
    };
    int runs = 0;
    int successes = 0;
    // The disk is filled once for each free space and kind of output; each
    // run's output is put back as it was after it.
    for (const long long wanted_free : {0LL, 16 * MIB, 40 * MIB}) {
        for (const bool existing : {false, true}) {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
            for (int step = 0; step < 4; step++)
                fs::remove(disk / ("filler" + std::to_string(step)), ignored);
            fs::create_directory(folder);
            write_file(folder / "game.cob", GAME);
            if (existing && setup.reflinked)
                write_file(folder / "twin", old);
            if (setup.user >= 0) {
                ASSERT_TRUE(shell("chown -R " + std::to_string(setup.user) + ":" +
                                  std::to_string(setup.user) + " " + quoted(folder)));
            }
            for (const char* output : {"out.bin", "game.cob.cob"})
                place(output, existing);
            fill_to(disk, wanted_free);
            for (const bool pack : {false, true}) {
                for (std::size_t p = 0; p < lengths.size(); p++) {
                    const std::string size = std::to_string(lengths[p] / MIB);
                    const std::string output = pack ? "game.cob.cob" : "out.bin";
                    const std::string expected = pack ? container(LEAD, payloads[p]) : payloads[p];
                    const long long free = free_bytes(disk);
                    const std::vector<std::string> args =
                        pack ? std::vector<std::string>{(relative / "game.cob").string(),
                                                        "new" + size + ".bin", "-c"}
                             : std::vector<std::string>{"game" + size + ".cob",
                                                        (relative / output).string()};
                    const std::string shown = (relative / output).string();
                    SCOPED_TRACE(std::string(pack ? "pack " : "extract ") + size + " MiB " +
                                 (existing ? "over a 64 MiB output" : "into a new output") +
                                 " with " + std::to_string(free / 1024) + " KiB free");
                    Options options;
                    options.user = setup.user;
                    struct stat old_status = {};
                    const bool had = stat((folder / output).c_str(), &old_status) == 0;
                    const Outcome outcome = run_tool(scratch, args, options);
                    const std::string left = read_file(folder / output);
                    EXPECT_EQ(outcome.err, "");
                    const long long beyond =
                        existing && setup.in_place ? lengths[p] - 64 * MIB : lengths[p];
                    // A disk that tells no size is never filled here:
                    // every run fits.
                    if (!tells_size(disk)) {
                        EXPECT_EQ(outcome.status, 0) << "refused on a disk with room to spare";
                    }
                    if (outcome.status == 0) {
                        successes++;
                        EXPECT_EQ(outcome.out, BANNER + created(shown));
                        EXPECT_TRUE(left == expected) << "the output is not the new content";
                    } else {
                        EXPECT_GT(beyond * 2, free) << "refused though the room is plainly there";
                        EXPECT_EQ(outcome.out, BANNER + cannot_write(shown));
                        EXPECT_EQ(outcome.status, FAILED);
                        EXPECT_TRUE(left == (existing ? old : ""))
                            << "the output is not as the run found it: " << left.size() << " bytes";
                        struct stat status = {};
                        if (had && stat((folder / output).c_str(), &status) == 0) {
                            EXPECT_EQ(status.st_mtim.tv_sec, old_status.st_mtim.tv_sec);
                            EXPECT_EQ(status.st_mtim.tv_nsec, old_status.st_mtim.tv_nsec)
                                << "a refusal moved the modification time";
                        }
                    }
                    runs++;
                    if (!existing || outcome.status == 0)
                        place(output, existing);
                }
            }
        }
    }
    std::cout << "[ " << setup.kind.name << " ] " << successes << " of " << runs
              << " runs succeeded\n";
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealFileSystems, testing::ValuesIn(DISKS),
                         [](const testing::TestParamInfo<Disk>& param) {
                             return case_name(param.param.name);
                         });

// The same file reached by two ways that the device and inode numbers do
// not tell apart, or a device and what it holds: writing the output would
// change the input, so each run is refused before anything changes.
TEST(Aliases, OfAnInputAreRefused)
{
    SKIP_ON_WINDOWS("overlays, loop devices and device nodes are made on this Linux machine");
    Scratch scratch;
    Mounted overlay(scratch, OVERLAY, 64 * MIB);
    if (!overlay.ready())
        GTEST_SKIP() << overlay.why();
    const fs::path base = overlay.base();
    const fs::path merged = overlay.path();
    write_file(base / "upper/game.cob", GAME);
    write_file(base / "upper/game.cob.cob", GAME);
    write_file(base / "lower/old.cob", GAME);
    write_file(base / "lower/only.cob", GAME);
    write_file(scratch.folder() / "game.cob", GAME);
    const std::string small_game = container(std::string(4096, 'l'), std::string(4096, 'p'));
    write_file(scratch.root() / "device.img", small_game + std::string(8192, 'z'));
    Loop loop(scratch.root() / "device.img");
    ASSERT_FALSE(loop.path().empty()) << "cannot attach a loop device";
    ASSERT_TRUE(second_node(loop.path(), scratch.root() / "second"));
    const fs::path bound = scratch.root() / "bound";
    fs::create_directory(bound);
    ASSERT_EQ(mount(scratch.folder().c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0);
    // A file on the overlay's base, and a device whose file system holds it.
    const std::string up = base.string() + "/upper/";
    const std::string low = base.string() + "/lower/";
    const std::string top = merged.string() + "/";

    struct Alias {
        const char* name;
        std::vector<std::string> args;
    };
    const Alias aliases[] = {
        {"an overlay's upper file, through the merged folder", {up + "game.cob", top + "game.cob"}},
        {"a merged file, in the upper folder", {top + "game.cob", up + "game.cob"}},
        {"a lower file, through the merged folder", {low + "old.cob", top + "old.cob"}},
        {"a merged file, in the lower folder", {top + "only.cob", low + "only.cob"}},
        {"a packed output that is the payload through the overlay",
         {top + "game.cob", up + "game.cob.cob", "-c"}},
        {"a second node of the input's device",
         {loop.path(), (scratch.root() / "second").string()}},
        {"a bind mount of the input's folder", {"game.cob", (bound / "game.cob").string()}},
    };
    for (const Alias& alias : aliases) {
        SCOPED_TRACE(alias.name);
        // A write through the merged folder copies a lower file up as it is
        // opened: the merged view and the lower folder are what must stay.
        const Files seen = snapshot(merged);
        const Files lower = snapshot(base / "lower");
        const Files here = snapshot(scratch.folder());
        const std::string image = read_file(scratch.root() / "device.img");
        const Outcome outcome = run_tool(scratch, alias.args);
        const std::string output = alias.args.size() == 3 ? alias.args[0] + ".cob" : alias.args[1];
        EXPECT_EQ(outcome.out, BANNER + cannot_write(output));
        EXPECT_EQ(outcome.status, FAILED);
        EXPECT_EQ(snapshot(merged), seen);
        EXPECT_EQ(snapshot(base / "lower"), lower);
        EXPECT_EQ(snapshot(scratch.folder()), here);
        EXPECT_TRUE(read_file(scratch.root() / "device.img") == image) << "the device changed";
    }
    (void)umount(bound.c_str());
}

// A block device takes its size from the device: a payload longer than
// that is refused before the device is touched, one that fits is written
// at its start and the rest of the device keeps its bytes.  The device is
// read as a user reads it, through itself: what is written to it reaches
// its backing file when the kernel writes back its cache, which comes at
// its last close, and later where another program (a file system maker
// scanning every device, say) holds it open meanwhile.
TEST(BlockDevice, SmallerThanThePayloadIsRefusedUntouched)
{
    SKIP_ON_WINDOWS("loop devices are made on this Linux machine");
    if (geteuid() != 0)
        GTEST_SKIP() << "attaching a loop device needs root";
    Scratch scratch;
    const std::string device_bytes(MIB, 'd');
    write_file(scratch.root() / "device.img", device_bytes);
    Loop loop(scratch.root() / "device.img");
    if (loop.path().empty())
        GTEST_SKIP() << "cannot attach a loop device";
    const std::string fits(MIB / 2, 'p');
    const std::string too_long(MIB + 1, 'p');
    write_file(scratch.folder() / "long.cob", container(LEAD, too_long));
    write_file(scratch.folder() / "fits.cob", container(LEAD, fits));

    const Outcome refused = run_tool(scratch, {"long.cob", loop.path()});
    EXPECT_EQ(refused.out, BANNER + cannot_write(loop.path()));
    EXPECT_EQ(refused.status, FAILED);
    EXPECT_TRUE(first_bytes(loop.path(), MIB) == device_bytes) << "the device was written";

    const Outcome written = run_tool(scratch, {"fits.cob", loop.path()});
    EXPECT_EQ(written.out, BANNER + created(loop.path()));
    EXPECT_EQ(written.status, 0);
    EXPECT_TRUE(first_bytes(loop.path(), MIB) == fits + device_bytes.substr(fits.size()))
        << "the device does not hold the payload at its start and its own bytes after";
}

} // namespace
