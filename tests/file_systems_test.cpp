// The tool on the file systems users keep their files on, each made anew
// on a loop device (or mounted as tmpfs or an overlay) and filled close to
// full.  Whatever the file system, a run either succeeds with the exact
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

namespace {

constexpr long long MIB = 1 << 20;
constexpr int NOBODY = 65534;

// Runs COMMAND through the shell, quietly; whether it succeeded.
bool shell(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

// How a file system is made: the program that makes it (none for tmpfs and
// the overlay) and the command that does, with IMAGE for its file.
struct Kind {
    const char* name;
    const char* maker;   // a program that must be installed, or ""
    const char* command; // makes the file system in IMAGE
};

const Kind EXT4 = {"ext4", "mkfs.ext4", "mkfs.ext4 -q -F IMAGE"};
const Kind EXT2 = {"ext2", "mkfs.ext2", "mkfs.ext2 -q -F IMAGE"};
const Kind XFS = {"xfs", "mkfs.xfs", "mkfs.xfs -q -f -m reflink=1 IMAGE"};
const Kind BTRFS = {"btrfs", "mkfs.btrfs", "mkfs.btrfs -q -f IMAGE"};
const Kind TMPFS = {"tmpfs", "", ""};
const Kind OVERLAY = {"overlay", "mkfs.ext4", "mkfs.ext4 -q -F IMAGE"};

// Where a file system's image is kept: in memory where it can be, so that
// filling a disk costs no disk; beside the scratch folder otherwise.
fs::path image_folder(const Scratch& scratch)
{
    struct statvfs room;
    const long long needed = 512 * MIB;
    if (statvfs("/dev/shm", &room) == 0 &&
        static_cast<long long>(room.f_bavail) * static_cast<long long>(room.f_frsize) > needed)
        return "/dev/shm";
    return scratch.root();
}

// A file system of KIND and SIZE, mounted in the scratch root (outside
// every snapshot) at path(); unmounted, and its loop device detached, when
// it goes.  An overlay's layers lie on an ext4 of their own, and path() is
// its merged folder.  why() says what kept it from being made.
class Mounted {
  public:
    Mounted(const Scratch& scratch, const Kind& kind, long long size = 384 * MIB)
        : base_(scratch.root() / (std::string(kind.name) + "-base"))
    {
        fs::create_directories(base_);
        if (geteuid() != 0) {
            why_ = "making file systems needs root";
            return;
        }
        if (kind.maker[0] != '\0' && !shell(std::string("command -v ") + kind.maker)) {
            why_ = std::string(kind.maker) + " is not installed";
            return;
        }
        if (std::string(kind.name) == "tmpfs") {
            mount_ = base_;
            const std::string options = "size=" + std::to_string(size);
            if (mount("tmpfs", base_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
                why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
                mount_.clear();
            }
            return;
        }
        image_ = image_folder(scratch) /
                 ("tamlix-" + std::to_string(getpid()) + "-" + kind.name + ".img");
        const fs::path& image = image_;
        std::string make = kind.command;
        make.replace(make.find("IMAGE"), 5, quoted(image));
        if (!shell("truncate -s " + std::to_string(size) + " " + quoted(image) + " && " + make) ||
            !shell("mount -o loop " + quoted(image) + " " + quoted(base_))) {
            why_ = std::string("cannot make and mount ") + kind.name + " (no kernel support?)";
            return;
        }
        mount_ = base_;
        if (std::string(kind.name) == "overlay") {
            merged_ = scratch.root() / "merged";
            for (const char* layer : {"lower", "upper", "work"})
                fs::create_directory(base_ / layer);
            fs::create_directory(merged_);
            const std::string options = "lowerdir=" + (base_ / "lower").string() +
                                        ",upperdir=" + (base_ / "upper").string() +
                                        ",workdir=" + (base_ / "work").string();
            if (mount("overlay", merged_.c_str(), "overlay", 0, options.c_str()) != 0) {
                why_ = std::string("cannot mount an overlay: ") + std::strerror(errno);
                merged_.clear();
                return;
            }
        }
    }
    ~Mounted()
    {
        if (!merged_.empty())
            (void)umount(merged_.c_str());
        if (!mount_.empty())
            (void)umount(mount_.c_str());
        if (!image_.empty())
            (void)unlink(image_.c_str());
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;

    bool ready() const
    {
        return why_.empty();
    }
    const std::string& why() const
    {
        return why_;
    }
    fs::path path() const
    {
        return merged_.empty() ? base_ : merged_;
    }
    // The overlay's layers and the file system under them.
    fs::path base() const
    {
        return base_;
    }

  private:
    fs::path base_;
    fs::path mount_;
    fs::path merged_;
    fs::path image_;
    std::string why_;
};

// The bytes of the file system at PATH that a user who is not root may
// use: the blocks kept for root are out of reach of such a user.
long long free_bytes(const fs::path& path)
{
    struct statvfs room;
    if (statvfs(path.c_str(), &room) != 0)
        return -1;
    return static_cast<long long>(room.f_bavail) * static_cast<long long>(room.f_frsize);
}

// Writes BYTES bytes of zeros into a new file at PATH, or as many as fit;
// fallocate where the file system offers it, writes of 1 MiB where it does
// not (glibc's posix_fallocate would write each block by itself).
void fill(const fs::path& path, long long bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << "cannot make " << path;
    if (bytes > 0 && fallocate(fd, 0, 0, bytes) != 0) {
        const std::string zeros(MIB, '\0');
        for (long long left = bytes; left > 0;) {
            const ssize_t wrote =
                write(fd, zeros.data(), static_cast<std::size_t>(std::min(left, MIB)));
            if (wrote <= 0)
                break;
            left -= wrote;
        }
    }
    fsync(fd);
    close(fd);
}

// Leaves about WANTED bytes free at PATH (as syncs settle the count, on a
// copy-on-write file system in steps) and returns how many are.
long long fill_to(const fs::path& path, long long wanted)
{
    for (int step = 0; step < 4; step++) {
        sync();
        const long long extra = free_bytes(path) - wanted;
        if (extra < MIB / 2)
            break;
        fill(path / ("filler" + std::to_string(step)), extra);
    }
    sync();
    return free_bytes(path);
}

// A payload of LENGTH bytes that no old output's bytes can pass for.
std::string payload_of(long long length)
{
    std::string bytes(static_cast<std::size_t>(length), '\0');
    for (std::size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>('a' + (i / 4099) % 26);
    return bytes;
}

// A file system to run the table on: KIND; the user the tool runs as;
// whether the existing output shares its extents with another file by a
// reflink; whether an overwrite there is sure to stay in the file's blocks.
struct Disk {
    const char* name;
    const Kind& kind;
    int user;
    bool reflinked;
    bool in_place;
};

const Disk DISKS[] = {
    {"ext4", EXT4, -1, false, true},
    {"ext4 as a user below root's reserve", EXT4, NOBODY, false, true},
    {"ext2", EXT2, -1, false, false},
    {"ext2 as a user below root's reserve", EXT2, NOBODY, false, false},
    {"xfs", XFS, -1, false, true},
    {"xfs with the old output's extents shared", XFS, -1, true, false},
    {"btrfs", BTRFS, -1, false, false},
    {"tmpfs", TMPFS, -1, false, true},
    {"an overlay's merged folder", OVERLAY, -1, false, false},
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
    Mounted mounted(scratch, setup.kind);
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
                    const Outcome outcome = run_tool(scratch, args, options);
                    const std::string left = read_file(folder / output);
                    EXPECT_EQ(outcome.err, "");
                    const long long beyond =
                        existing && setup.in_place ? lengths[p] - 64 * MIB : lengths[p];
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

// A loop device over IMAGE, detached when it goes; path() is empty where
// none could be had.
class Loop {
  public:
    explicit Loop(const fs::path& image)
    {
        std::FILE* answer =
            popen(("losetup -f --show " + quoted(image) + " 2>/dev/null").c_str(), "r");
        char line[256] = "";
        if (answer != nullptr) {
            if (std::fgets(line, sizeof line, answer) != nullptr)
                device_ = std::string(line, std::strcspn(line, "\n"));
            (void)pclose(answer);
        }
    }
    ~Loop()
    {
        if (!device_.empty())
            (void)shell("losetup -d " + device_);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    const std::string& path() const
    {
        return device_;
    }

  private:
    std::string device_;
};

// A second node at NAME for the device at DEVICE.
bool second_node(const std::string& device, const fs::path& name)
{
    struct stat status;
    return stat(device.c_str(), &status) == 0 &&
           mknod(name.c_str(), S_IFBLK | 0600, status.st_rdev) == 0;
}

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
// at its start and the rest of the device keeps its bytes.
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
    EXPECT_TRUE(read_file(scratch.root() / "device.img") == device_bytes)
        << "the device was written";

    const Outcome written = run_tool(scratch, {"fits.cob", loop.path()});
    EXPECT_EQ(written.out, BANNER + created(loop.path()));
    EXPECT_EQ(written.status, 0);
    EXPECT_TRUE(read_file(scratch.root() / "device.img") == fits + device_bytes.substr(fits.size()))
        << "the device does not hold the payload at its start and its own bytes after";
}

} // namespace
