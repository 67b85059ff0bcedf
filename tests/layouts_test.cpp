// The tool on the layouts where one file has many faces: FUSE drives whose
// inode numbers are made up per name, overlays whose layers lie elsewhere
// (named relatively, moved, stacked, spread over file systems), block
// devices under an input's file system, and disks that fill while the
// tool writes.  Each run that could change an input is refused with
// nothing changed; each run that plainly can go on succeeds exactly.
// Root alone can mount: as another user the tests skip.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "harness.h"
#include "mounts.h"

namespace {

// A run of the tool and what it must end in: refused, with nothing
// changed under the folders watched, or the exact output.
struct Row {
    const char* name;
    std::vector<std::string> args;
    bool refused;
    std::string output = {}; // where it succeeds: the file
    std::string expected = {};
};

std::string output_of(const std::vector<std::string>& args)
{
    return args.size() == 3 ? args[0] + ".cob" : args[1];
}

// Runs ROW in SCRATCH, watching each folder of WATCHED.
void check(const Scratch& scratch, const Row& row, const std::vector<fs::path>& watched)
{
    SCOPED_TRACE(row.name);
    std::vector<Files> before;
    for (const fs::path& folder : watched)
        before.push_back(snapshot(folder));
    const Outcome outcome = run_tool(scratch, row.args);
    EXPECT_EQ(outcome.err, "");
    if (row.refused) {
        EXPECT_EQ(outcome.out, BANNER + cannot_write(output_of(row.args)));
        EXPECT_EQ(outcome.status, FAILED);
        // A new output is left empty, as after any failed run.
        const fs::path output = output_of(row.args);
        for (std::size_t i = 0; i < watched.size(); i++) {
            Files after = snapshot(watched[i]);
            const std::string inside = fs::relative(output, watched[i]).string();
            if (before[i].count(inside) == 0 && after.count(inside) == 1 &&
                after[inside] == "file ")
                after.erase(inside);
            EXPECT_EQ(after, before[i]) << "changed: " << watched[i];
        }
    } else {
        EXPECT_EQ(outcome.out, BANNER + created(output_of(row.args)));
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(read_file(row.output) == row.expected) << "not the new content: " << row.output;
    }
}

// Whether names that differ only in case lead to one file at FOLDER.
bool ignores_case(const fs::path& folder)
{
    write_file(folder / "case-probe", "x");
    const bool one = fs::exists(folder / "CASE-PROBE");
    fs::remove(folder / "case-probe");
    return one;
}

bool links_work(const fs::path& folder, bool hard)
{
    write_file(folder / "link-probe", "x");
    std::error_code failed;
    if (hard)
        fs::create_hard_link(folder / "link-probe", folder / "link-probe-2", failed);
    else
        fs::create_symlink("link-probe", folder / "link-probe-2", failed);
    fs::remove(folder / "link-probe-2");
    fs::remove(folder / "link-probe");
    return !failed;
}

const Kind* const FUSE_KINDS[] = {&NTFS, &NTFS_IGNORE_CASE, &EXFAT, &FAT32, &FUSE_EXT4};

class FuseDrives : public testing::TestWithParam<const Kind*> {};

// Every alias of an input that the drive offers is refused; a new output,
// an existing other file, and a Chinese name with spaces go through.
TEST_P(FuseDrives, RefuseEveryAliasAndLetOtherFilesThrough)
{
    SKIP_ON_WINDOWS("the drives are mounted on this Linux machine");
    Scratch scratch;
    Mounted drive(scratch, *GetParam(), 64 * MIB);
    if (!drive.ready())
        GTEST_SKIP() << drive.why();
    const fs::path d = drive.path();
    const std::string top = d.string() + "/";
    write_file(d / "game.cob", GAME);
    fs::create_directory(d / "sub");
    write_file(d / "other.bas", "an older payload, of another length\r\n");
    const bool one_case = ignores_case(d);
    const bool hard = links_work(d, true);
    const bool soft = links_work(d, false);
    if (hard)
        fs::create_hard_link(d / "game.cob", d / "hard.cob");
    if (soft)
        fs::create_symlink("game.cob", d / "soft.cob");
    write_file(d / "new.bas", NEW);
    // Copies with the input's time, as cp -p makes them: one unchanged,
    // which no look can tell from the input, and one changed in place.
    std::string changed = GAME;
    changed[0] = 'X';
    write_file(d / "copy.cob", GAME);
    write_file(d / "changed.cob", changed);
    ASSERT_TRUE(shell("touch -r " + quoted(d / "game.cob") + " " + quoted(d / "copy.cob") + " " +
                      quoted(d / "changed.cob")));

    // fusefat takes no name beyond what its short names hold.
    std::error_code failed;
    const std::string chinese = top + "我的 游戏 副本.bas";
    std::ofstream(chinese).close();
    const bool unicode = fs::exists(chinese, failed);
    fs::remove(chinese, failed);
    // The packed container is made before the row that packs over it.
    std::vector<Row> rows = {
        {"the same name spelt otherwise", {top + "game.cob", top + "sub/../game.cob"}, true},
        {"a new output", {top + "game.cob", top + "out.bas"}, false, top + "out.bas", PAYLOAD},
        {"an existing other file",
         {top + "game.cob", top + "other.bas"},
         false,
         top + "other.bas",
         PAYLOAD},
        {"a packed container",
         {top + "game.cob", top + "new.bas", "-c"},
         false,
         top + "game.cob.cob",
         container(LEAD, NEW)},
        {"a packed output that is its own payload",
         {top + "game.cob", top + "game.cob.cob", "-c"},
         true},
        {"an unchanged copy with the input's time", {top + "game.cob", top + "copy.cob"}, true},
        {"a copy changed in place, its time kept",
         {top + "game.cob", top + "changed.cob"},
         false,
         top + "changed.cob",
         PAYLOAD},
    };
    if (unicode)
        rows.push_back(
            {"a Chinese name with spaces", {top + "game.cob", chinese}, false, chinese, PAYLOAD});
    else
        std::cout << "[ " << GetParam()->name << " ] holds no Chinese names\n";
    if (one_case) {
        rows.push_back({"the name in capitals", {top + "game.cob", top + "GAME.COB"}, true});
        rows.push_back({"a packed output that is its payload in capitals",
                        {top + "game.cob", top + "GAME.COB.COB", "-c"},
                        true});
    } else {
        std::cout << "[ " << GetParam()->name << " ] tells case apart\n";
    }
    if (hard)
        rows.push_back({"a hard link", {top + "game.cob", top + "hard.cob"}, true});
    if (soft)
        rows.push_back({"a symbolic link", {top + "game.cob", top + "soft.cob"}, true});
    for (const Row& row : rows)
        check(scratch, row, {d});
}

// On a drive that a stick from a Windows machine holds, seen read-only
// (through a read-only bind mount, which every daemon honours), an output
// there cannot be written and nothing there changes.
TEST_P(FuseDrives, ReadOnlyRefusesTheOutput)
{
    SKIP_ON_WINDOWS("the drives are mounted on this Linux machine");
    Scratch scratch;
    Mounted drive(scratch, *GetParam(), 64 * MIB);
    if (!drive.ready())
        GTEST_SKIP() << drive.why();
    const fs::path d = drive.path();
    write_file(d / "game.cob", GAME);
    write_file(d / "old.bas", "old");
    sync();
    const fs::path seen = scratch.root() / "read-only";
    fs::create_directories(seen);
    ASSERT_TRUE(shell("mount --bind " + quoted(d) + " " + quoted(seen) +
                      " && mount -o remount,bind,ro " + quoted(seen)));
    const Unmount bound{seen};
    for (const std::string name : {"new.bas", "old.bas"}) {
        const std::string output = (seen / name).string();
        check(scratch, {name.c_str(), {(seen / "game.cob").string(), output}, true}, {d});
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FuseDrives, testing::ValuesIn(FUSE_KINDS),
                         [](const testing::TestParamInfo<const Kind*>& param) {
                             return case_name(param.param->name);
                         });

// A drive and whether any writer can keep an old output there against a
// filler: not where the file system, once full, refuses even a write into
// blocks a file holds already (fuse2fs does), nor where an overwrite takes
// new blocks that no call reserves (btrfs copies on write), nor where it
// loses what it took while two programs fill it at once (fusefat does:
// its files then grow past the disk's size, and hold other bytes than
// were written).
struct Filling {
    const Kind& kind;
    bool keeps;
};

const Filling FILLINGS[] = {
    {EXT4, true},   {EXT2, true},   {EXT3, true},       {XFS, true},
    {BTRFS, false}, {TMPFS, true},  {NTFS, true},       {NTFS_IGNORE_CASE, true},
    {EXFAT, true},  {FAT32, false}, {FUSE_EXT4, false},
};

void PrintTo(const Filling& filling, std::ostream* os)
{
    *os << filling.kind.name;
}

class FillingDisks : public testing::TestWithParam<Filling> {};

// Another program takes the free space while the tool writes a payload
// larger than the old output over it: the run succeeds exactly, or says
// "cannot write" with the old output byte for byte and its modification
// time, never a mix.
TEST_P(FillingDisks, NeverMixOldAndNewBytes)
{
    SKIP_ON_WINDOWS("the drives are mounted on this Linux machine");
    const Filling& setup = GetParam();
    Scratch scratch;
    Mounted drive(scratch, setup.kind, 320 * MIB); // XFS takes no less
    if (!drive.ready())
        GTEST_SKIP() << drive.why();
    const fs::path d = drive.path();
    const std::string old(32 * MIB, 'o');
    const std::string payload = payload_of(48 * MIB);
    write_file(scratch.folder() / "game.cob", container(LEAD, payload));
    int kept = 0;
    int succeeded = 0;
    int lost = 0;
    for (int round = 0; round < 3; round++) {
        // The last round's filler goes first, so that the old output fits.
        std::error_code ignored;
        fs::remove(d / "filler", ignored);
        sync();
        write_file(d / "out.bin", old);
        sync();
        if (read_file(d / "out.bin") != old) {
            // fusefat gives back no room when a file is removed.
            if (setup.keeps)
                ADD_FAILURE() << "the old output does not fit again";
            break;
        }
        const long long before = modified(d / "out.bin");
        Options options;
        // A filler that starts with the run, later each round, and takes
        // every block it can get.
        options.meanwhile = [&] {
            usleep(static_cast<useconds_t>(round * 20000));
            fill(d / "filler", 1024 * MIB);
        };
        const Outcome outcome = run_tool(scratch, {"game.cob", (d / "out.bin").string()}, options);
        const std::string left = read_file(d / "out.bin");
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(outcome.err, "");
        if (outcome.status == 0 && left == payload) {
            succeeded++;
        } else if (outcome.status != 0 && left == old) {
            kept++;
            EXPECT_EQ(outcome.out, BANNER + cannot_write((d / "out.bin").string()));
            EXPECT_EQ(modified(d / "out.bin"), before) << "a refusal moved the time";
        } else {
            lost++;
            if (setup.keeps)
                ADD_FAILURE() << (outcome.status == 0 ? "said created, but the output is not the "
                                                        "payload: "
                                                      : "the old output was lost: ")
                              << left.size() << " bytes";
        }
    }
    std::cout << "[ " << setup.kind.name << " ] " << succeeded << " succeeded, " << kept
              << " kept the old output, " << lost << " lost it\n";
    if (lost != 0)
        std::cout << "[ " << setup.kind.name
                  << " ] once full, keeps no file whole against another writer: no writer in"
                     " place can keep an old output there\n";
}

INSTANTIATE_TEST_SUITE_P(Kinds, FillingDisks, testing::ValuesIn(FILLINGS),
                         [](const testing::TestParamInfo<Filling>& param) {
                             return case_name(param.param.kind.name);
                         });

// A drive full to the last block that tells no size (FAT32 through
// fusefat): nothing can be held against the room, so only the order of
// the writes keeps the old output.  The part past its old end is written
// first, fails, and is cut away again.
TEST(FullDrive, ThatTellsNoSizeKeepsTheOldOutput)
{
    SKIP_ON_WINDOWS("the drive is mounted on this Linux machine");
    Scratch scratch;
    Mounted drive(scratch, FAT32, 48 * MIB);
    if (!drive.ready())
        GTEST_SKIP() << drive.why();
    const fs::path d = drive.path();
    ASSERT_FALSE(tells_size(d)) << "fusefat now tells its size: the case needs another drive";
    const std::string old(4 * MIB, 'o');
    write_file(d / "out.bin", old);
    write_file(scratch.folder() / "game.cob", container(LEAD, payload_of(8 * MIB)));
    fill(d / "filler", 1024 * MIB);
    sync();
    const long long before = modified(d / "out.bin");
    const Outcome outcome = run_tool(scratch, {"game.cob", (d / "out.bin").string()}, Options{});
    EXPECT_EQ(outcome.out, BANNER + cannot_write((d / "out.bin").string()));
    EXPECT_EQ(outcome.status, FAILED);
    EXPECT_TRUE(read_file(d / "out.bin") == old) << "the old output was lost";
    EXPECT_EQ(modified(d / "out.bin"), before);
}

void make_layers(const fs::path& base)
{
    for (const char* layer : {"lower", "upper", "work"})
        fs::create_directories(base / layer);
}

std::string layers(const fs::path& base)
{
    return "lowerdir=" + (base / "lower").string() + ",upperdir=" + (base / "upper").string() +
           ",workdir=" + (base / "work").string();
}

// Overlays whose layers the mount table does not lead to by device
// number: each input reached through one and through its layer is refused.
TEST(Overlays, WhoseLayersAreHardToSeeAreRefused)
{
    SKIP_ON_WINDOWS("overlays are mounted on this Linux machine");
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    Scratch scratch;
    Mounted disk(scratch, EXT4, 64 * MIB);
    if (!disk.ready())
        GTEST_SKIP() << disk.why();
    const fs::path base = disk.path();

    // Layers named relative to the folder the mount was made from.
    make_layers(base / "rel");
    write_file(base / "rel/upper/game.cob", GAME);
    Overlay relative(scratch.root() / "rel-merged", "lowerdir=lower,upperdir=upper,workdir=work",
                     base / "rel");
    // A layer whose mount has been moved since the overlay was made, in a
    // private area: a mount under a shared one cannot be moved.
    const fs::path area = scratch.root() / "area";
    fs::create_directories(area);
    ASSERT_EQ(mount("tmpfs", area.c_str(), "tmpfs", 0, "size=1m"), 0);
    const Unmount area_mount{area};
    ASSERT_EQ(mount(nullptr, area.c_str(), nullptr, MS_PRIVATE, nullptr), 0);
    const fs::path movable = area / "movable";
    const fs::path moved_to = area / "moved-to";
    fs::create_directories(movable);
    fs::create_directories(moved_to);
    ASSERT_EQ(mount("tmpfs", movable.c_str(), "tmpfs", 0, "size=8m"), 0);
    const Unmount moved_mount{moved_to};
    make_layers(movable);
    write_file(movable / "upper/game.cob", GAME);
    Overlay moved(scratch.root() / "moved-merged", layers(movable));
    ASSERT_EQ(mount(movable.c_str(), moved_to.c_str(), nullptr, MS_MOVE, nullptr), 0);
    // An overlay whose lower layer is itself an overlay.
    make_layers(base / "inner");
    write_file(base / "inner/upper/game.cob", GAME);
    const fs::path inner = scratch.root() / "inner-merged";
    Overlay inner_overlay(inner, layers(base / "inner"));
    make_layers(base / "outer");
    fs::remove(base / "outer/lower");
    const std::string outer_options = "lowerdir=" + inner.string() +
                                      ",upperdir=" + (base / "outer/upper").string() +
                                      ",workdir=" + (base / "outer/work").string();
    Overlay outer(scratch.root() / "outer-merged", outer_options);
    ASSERT_TRUE(relative.ready() && moved.ready() && inner_overlay.ready() && outer.ready())
        << "cannot mount the overlays";

    const std::string r = (scratch.root() / "rel-merged").string();
    const std::string m = (scratch.root() / "moved-merged").string();
    const std::string o = (scratch.root() / "outer-merged").string();
    const Row rows[] = {
        {"a relative layer's file, through the overlay",
         {(base / "rel/upper/game.cob").string(), r + "/game.cob"},
         true},
        {"an overlay file with relative layers, in its layer",
         {r + "/game.cob", (base / "rel/upper/game.cob").string()},
         true},
        {"an overlay file whose layer was moved, where it is now",
         {m + "/game.cob", (moved_to / "upper/game.cob").string()},
         true},
        {"a moved layer's file, through the overlay",
         {(moved_to / "upper/game.cob").string(), m + "/game.cob"},
         true},
        {"an overlay file on an overlay, in the lowest layer",
         {o + "/game.cob", (base / "inner/upper/game.cob").string()},
         true},
        {"the lowest layer's file, through both overlays",
         {(base / "inner/upper/game.cob").string(), o + "/game.cob"},
         true},
    };
    // A write through an overlay copies a lower file up as it is opened:
    // the merged views and the layers written through them are what must
    // stay, besides the lowest layers.
    for (const Row& row : rows)
        check(scratch, row,
              {base / "rel", base / "inner", moved_to, scratch.root() / "rel-merged",
               scratch.root() / "moved-merged", scratch.root() / "outer-merged"});
}

// The layout of a live USB system: a read-only lower layer of its own
// (squashfs where it can be made, else ext4 mounted read-only), a tmpfs
// upper, no xino, so that the overlay's files carry device numbers no
// mount names.  A file and its own layer copy are one; an overlay file and
// a file on another disk are two, in both directions.
TEST(Overlays, SpreadOverFileSystemsTellTheirFilesApart)
{
    SKIP_ON_WINDOWS("overlays are mounted on this Linux machine");
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    Scratch scratch;
    const fs::path tree = scratch.root() / "tree";
    fs::create_directories(tree);
    write_file(tree / "game.cob", GAME);
    write_file(tree / "lower.cob", GAME);
    const fs::path lower = scratch.root() / "lower";
    fs::create_directories(lower);
    const fs::path image = scratch.root() / "lower.img";
    const bool squashed = shell("mksquashfs " + quoted(tree) + " " + quoted(image) + " -quiet") &&
                          shell("mount -o loop,ro " + quoted(image) + " " + quoted(lower));
    const Unmount lower_mount{squashed ? lower : fs::path()};
    Mounted ext4(scratch, EXT4, 32 * MIB);
    if (!squashed) {
        if (!ext4.ready())
            GTEST_SKIP() << ext4.why();
        fs::copy(tree, ext4.path(), fs::copy_options::recursive);
        ASSERT_TRUE(shell("mount -o remount,ro " + quoted(ext4.path())));
    }
    const fs::path lower_dir = squashed ? lower : ext4.path();
    const fs::path upper = scratch.root() / "upper";
    fs::create_directories(upper);
    ASSERT_EQ(mount("tmpfs", upper.c_str(), "tmpfs", 0, "size=16m"), 0);
    const Unmount upper_mount{upper};
    make_layers(upper);
    const fs::path merged = scratch.root() / "merged";
    Overlay overlay(merged, "lowerdir=" + lower_dir.string() +
                                ",upperdir=" + (upper / "upper").string() +
                                ",workdir=" + (upper / "work").string() + ",xino=off");
    ASSERT_TRUE(overlay.ready()) << "cannot mount the overlay";
    write_file(merged / "game.cob", GAME); // copied up into the tmpfs
    const fs::path away = scratch.folder();
    write_file(away / "away.cob", GAME);
    const std::string top = merged.string() + "/";

    const Row rows[] = {
        {"a copied-up file, in the upper layer",
         {top + "game.cob", (upper / "upper/game.cob").string()},
         true},
        {"an upper file, through the overlay",
         {(upper / "upper/game.cob").string(), top + "game.cob"},
         true},
        {"a lower file, through the overlay",
         {(lower_dir / "lower.cob").string(), top + "lower.cob"},
         true},
        {"an overlay file to another disk",
         {top + "game.cob", (away / "out.bas").string()},
         false,
         (away / "out.bas").string(),
         PAYLOAD},
        {"another disk to the overlay",
         {(away / "away.cob").string(), top + "new.bas"},
         false,
         top + "new.bas",
         PAYLOAD},
    };
    for (const Row& row : rows)
        check(scratch, row, {merged, lower_dir});
}

// Whether a process holds a flock on the file at PATH, as /proc/locks
// tells, without taking one that could stand in the tool's way.
bool locked(const fs::path& path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return false;
    char id[64];
    std::snprintf(id, sizeof id, " %02x:%02x:%llu ", major(status.st_dev), minor(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("FLOCK") != std::string::npos && (line + " ").find(id) != std::string::npos)
            return true;
    return false;
}

// One run writes a file through an overlay while another reads or writes
// the same file in its layer: the second is refused.
TEST(Overlays, KeepOneWriterAcrossAFileAndItsLayer)
{
    SKIP_ON_WINDOWS("overlays are mounted on this Linux machine");
    Scratch scratch;
    Mounted overlay(scratch, OVERLAY, 64 * MIB);
    if (!overlay.ready())
        GTEST_SKIP() << overlay.why();
    const fs::path merged = overlay.path();
    const fs::path upper = overlay.base() / "upper";
    write_file(upper / "game.cob", GAME);

    struct Pair {
        const char* name;
        std::vector<std::string> first; // the run that writes, from a FIFO that stalls
        std::vector<std::string> second;
        std::string refusal;
    };
    const std::string top = merged.string() + "/";
    const std::string low = upper.string() + "/";
    const Pair pairs[] = {
        {"a reader in the layer",
         {"slow.cob", top + "out.bin"},
         {low + "out.bin", "x.bas"},
         cannot_read(low + "out.bin")},
        {"a reader through the overlay",
         {"slow.cob", low + "out.bin"},
         {top + "out.bin", "x.bas"},
         cannot_read(top + "out.bin")},
        {"a second writer in the layer",
         {"slow.cob", top + "out.bin"},
         {"game.cob", low + "out.bin"},
         cannot_write(low + "out.bin")},
    };
    const fs::path fifo = scratch.folder() / "slow.cob";
    write_file(scratch.folder() / "game.cob", GAME);
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        write_file(upper / "out.bin", "old");
        std::error_code ignored;
        fs::remove(fifo, ignored);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        Outcome second{};
        Options options;
        options.logs = "first";
        // The first run holds its output while it takes in the stream; the
        // second starts once the layer file is locked, and the stream ends
        // after it.
        options.meanwhile = [&] {
            const int feed = open(fifo.c_str(), O_WRONLY);
            const std::size_t half = GAME.size() / 2;
            if (feed < 0 || write(feed, GAME.data(), half) != static_cast<ssize_t>(half))
                ADD_FAILURE() << "cannot feed the FIFO";
            for (int tries = 0; tries < 5000 && !locked(upper / "out.bin"); tries++)
                usleep(1000);
            second = run_tool(scratch, pair.second);
            if (feed >= 0) {
                const std::size_t rest = GAME.size() - half;
                if (write(feed, GAME.data() + half, rest) != static_cast<ssize_t>(rest))
                    ADD_FAILURE() << "cannot feed the FIFO";
                close(feed);
            }
        };
        const Outcome first = run_tool(scratch, pair.first, options);
        EXPECT_EQ(first.status, 0) << first.out;
        EXPECT_EQ(second.out, BANNER + pair.refusal);
        EXPECT_EQ(second.status, FAILED);
    }
}

// A loop device over FILE, or a disk image with two partitions: writing
// a block device changes every input that lies on it or on anything
// stacked on it, and nothing else.
TEST(BlockDevices, UnderAnInputAreRefused)
{
    SKIP_ON_WINDOWS("loop devices are made on this Linux machine");
    if (geteuid() != 0)
        GTEST_SKIP() << "attaching a loop device needs root";
    if (!shell("command -v sfdisk") || !shell("command -v mkfs.ext4"))
        GTEST_SKIP() << "sfdisk or mkfs.ext4 is not installed";
    Scratch scratch;
    const fs::path disk_image = scratch.root() / "disk.img";
    ASSERT_TRUE(shell("truncate -s 48M " + quoted(disk_image) +
                      " && printf 'label: gpt\\nsize=20M\\nsize=20M\\n' |"
                      " sfdisk -q " +
                      quoted(disk_image)));
    // A container in the gap behind the partitions, whose payload of 4 MiB
    // fits on the first partition's file system: only the disk's relation
    // to its partition can refuse the disk as an input there.
    {
        const std::string tail = LEAD + MARKER + "\n";
        const int fd = open(disk_image.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), 44 * MIB),
                  static_cast<ssize_t>(tail.size()));
        close(fd);
    }
    Loop disk(disk_image, true);
    ASSERT_FALSE(disk.path().empty()) << "cannot attach a loop device";
    const std::string first = disk.path() + "p1";
    const std::string second = disk.path() + "p2";
    // Where the kernel reads no partition table itself, partx tells it.
    for (int tries = 0; tries < 20 && !fs::exists(second); tries++) {
        usleep(100000);
        if (tries == 5)
            (void)shell("partx -a " + disk.path());
    }
    if (!fs::exists(second))
        GTEST_SKIP() << "this kernel reads no partitions of a loop device";
    // Made whole at once, so that the mounted file system has nothing left
    // to initialise on the disk behind the test's back.
    ASSERT_TRUE(shell("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + first));
    const fs::path mounted = scratch.root() / "p1";
    fs::create_directories(mounted);
    ASSERT_TRUE(shell("mount " + first + " " + quoted(mounted)));
    // Before any file on it holds a marker of its own.
    check(scratch,
          {"the raw disk as input, a payload that fits on its partition's file system",
           {disk.path(), (mounted / "out.bas").string()},
           true},
          {mounted});
    write_file(mounted / "game.cob", GAME);
    // A container that is itself the backing file of a loop device.
    const std::string padded = GAME + std::string(4096 - GAME.size() % 4096, '\0');
    write_file(scratch.root() / "backed.cob", padded);
    Loop backed(scratch.root() / "backed.cob");
    ASSERT_FALSE(backed.path().empty());
    // A file system in a file, holding a container, mounted through a loop.
    const fs::path inner_image = scratch.root() / "inner.img";
    ASSERT_TRUE(shell("truncate -s 16M " + quoted(inner_image) + " && mkfs.ext4 -q -F " +
                      quoted(inner_image)));
    const fs::path inner = scratch.root() / "inner";
    fs::create_directories(inner);
    ASSERT_TRUE(shell("mount -o loop " + quoted(inner_image) + " " + quoted(inner)));
    write_file(inner / "game.cob", GAME);
    sync();

    const std::string game = (mounted / "game.cob").string();
    const Row rows[] = {
        {"the disk under the input's partition", {game, disk.path()}, true},
        {"the input's own partition", {game, first}, true},
        {"a loop device whose backing file is the input",
         {(scratch.root() / "backed.cob").string(), backed.path()},
         true},
        {"the image file of the input's file system",
         {(inner / "game.cob").string(), inner_image.string()},
         true},
        {"a file in a file system whose image is the input",
         {inner_image.string(), (inner / "out.bas").string()},
         true},
        {"the raw partition as input, the output on its file system",
         {first, (mounted / "out.bas").string()},
         true},
        {"the raw disk as input, the output on its partition's file system",
         {disk.path(), (mounted / "out.bas").string()},
         true},
    };
    // A refused device output keeps the bytes the tool would have written
    // first, at its start: the partition table, an unused boot block, the
    // backed container.  The mounted file system goes on writing its own
    // blocks (the journal, the super block's counts), which no run touches.
    for (const Row& row : rows) {
        const bool device = row.args[1].rfind("/dev/", 0) == 0;
        const std::string start_before = device ? first_bytes(row.args[1], PAYLOAD.size()) : "";
        check(scratch, row, {mounted, inner});
        if (device) {
            EXPECT_TRUE(first_bytes(row.args[1], PAYLOAD.size()) == start_before)
                << row.name << ": the device's first bytes changed";
        }
    }
    // The other partition shares no byte with the first: it takes the
    // payload at its start.
    const Outcome other = run_tool(scratch, {game, second});
    EXPECT_EQ(other.out, BANNER + created(second));
    EXPECT_EQ(other.status, 0);
    EXPECT_TRUE(read_file(second).substr(0, PAYLOAD.size()) == PAYLOAD);
    (void)umount(inner.c_str());
    (void)umount(mounted.c_str());
}

} // namespace

namespace {

// A file of SIZE bytes that holds PIECES at their offsets and holes
// elsewhere, as the file system makes them where whole blocks are skipped.
struct Sparse {
    long long size;
    std::vector<std::pair<long long, std::string>> pieces;
};

void make_sparse(const fs::path& path, const Sparse& sparse)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (const auto& [offset, bytes] : sparse.pieces)
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset),
                  static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(ftruncate(fd, sparse.size), 0);
    close(fd);
}

// What SPARSE reads as: its holes as zeros.
std::string content_of(const Sparse& sparse)
{
    std::string bytes(static_cast<std::size_t>(sparse.size), '\0');
    for (const auto& [offset, piece] : sparse.pieces)
        bytes.replace(static_cast<std::size_t>(offset), piece.size(), piece);
    return bytes;
}

constexpr long long PIECE = 1 << 20; // the tool's buffer
const std::string HEADER = MARKER + "\n";

// Templates and sources with holes in and after the header line, at the
// edges of the tool's pieces where they matter.
struct Holey {
    const char* name;
    Sparse file;
};

const Holey HOLEY[] = {
    // The marker ends at a piece's edge, and the byte that completes the
    // header line is the first of a hole.
    {"the completing byte starts a hole at a piece's edge",
     {4 * PIECE,
      {{0, std::string(PIECE - MARKER.size(), 'l') + MARKER},
       {3 * PIECE, "payload after the hole\r\n" + CLOSING}}}},
    {"a hole right behind the header line",
     {3 * PIECE, {{0, LEAD + HEADER}, {2 * PIECE, "payload\r\n"}, {3 * PIECE - 15, CLOSING}}}},
    {"a hole across a piece's edge in the payload",
     {4 * PIECE,
      {{0, LEAD + HEADER + "start"}, {PIECE + PIECE / 2, "middle"}, {4 * PIECE - 15, CLOSING}}}},
    {"the payload ends in a hole before the closing line",
     {3 * PIECE, {{0, LEAD + HEADER + "start"}, {3 * PIECE - 15, CLOSING}}}},
};

void PrintTo(const Holey& holey, std::ostream* os)
{
    *os << holey.name;
}

class Holes : public testing::TestWithParam<Holey> {};

// Both jobs, into a new output and over an existing one, copy what the
// file reads as: its holes as zeros.
TEST_P(Holes, AfterTheHeaderAreReadAndCopiedRight)
{
    SKIP_ON_WINDOWS("the Windows build reads every hole as data");
    const Holey& holey = GetParam();
    Scratch scratch;
    make_sparse(scratch.folder() / "game.cob", holey.file);
    write_file(scratch.folder() / "new.bin", NEW);
    const std::string bytes = content_of(holey.file);
    const std::size_t marker = bytes.find(MARKER);
    ASSERT_NE(marker, std::string::npos);
    const std::size_t head = marker + MARKER.size() + 1;
    const std::string payload = bytes.substr(head, bytes.size() - head - CLOSING.size());
    const std::string packed = bytes.substr(0, head) + NEW + CLOSING;
    for (const bool existing : {false, true}) {
        for (const bool pack : {false, true}) {
            const std::string output = pack ? "game.cob.cob" : "out.bin";
            SCOPED_TRACE(std::string(pack ? "pack" : "extract") +
                         (existing ? " over an output" : " into a new output"));
            std::error_code ignored;
            fs::remove(scratch.folder() / output, ignored);
            if (existing)
                write_file(scratch.folder() / output, std::string(5 * PIECE, 'o'));
            const std::vector<std::string> args =
                pack ? std::vector<std::string>{"game.cob", "new.bin", "-c"}
                     : std::vector<std::string>{"game.cob", "out.bin"};
            const Outcome outcome = run_tool(scratch, args);
            EXPECT_EQ(outcome.out, BANNER + created(output));
            EXPECT_EQ(outcome.status, 0);
            EXPECT_TRUE(read_file(scratch.folder() / output) == (pack ? packed : payload))
                << "not what the file reads as";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Holes, testing::ValuesIn(HOLEY),
                         [](const testing::TestParamInfo<Holey>& param) {
                             return case_name(param.param.name);
                         });

} // namespace

namespace {

// The header marker's first K bytes end the data before a hole that starts
// at the edge of the tool's first piece, and its other bytes begin the data
// after it.  A hole reads as zeros, which the marker holds none of, so no
// marker spans a hole: there is none, or the payload is that of a real
// marker further on.
struct Split {
    const char* name;
    std::size_t k;
    bool real_marker;
};

const Split SPLITS[] = {
    {"its first byte alone before the hole", 1, false},
    {"all but its last byte before the hole", MARKER.size() - 1, false},
    {"split in the middle", MARKER.size() / 2, false},
    {"its first byte alone before the hole, a real marker further on", 1, true},
    {"all but its last byte before the hole, a real marker further on", MARKER.size() - 1, true},
    {"split in the middle, a real marker further on", MARKER.size() / 2, true},
};

void PrintTo(const Split& split, std::ostream* os)
{
    *os << split.name;
}

class MarkerAcrossAHole : public testing::TestWithParam<Split> {};

TEST_P(MarkerAcrossAHole, IsNoMarker)
{
    SKIP_ON_WINDOWS("the Windows build reads every hole as data");
    const Split& split = GetParam();
    Scratch scratch;
    const std::string real = "after the real header\r\n";
    std::string after = MARKER.substr(split.k) + "\n" + PAYLOAD;
    if (split.real_marker)
        after += MARKER + "\n" + real;
    after += CLOSING;
    const Sparse file = {
        2 * PIECE + static_cast<long long>(after.size()),
        {{0, std::string(PIECE - split.k, 'l') + MARKER.substr(0, split.k)}, {2 * PIECE, after}}};
    make_sparse(scratch.folder() / "game.cob", file);
    write_file(scratch.folder() / "new.bin", NEW);
    const std::string bytes = content_of(file);

    const Outcome extracted = run_tool(scratch, {"game.cob", "out.bin"});
    const Outcome packed = run_tool(scratch, {"game.cob", "new.bin", "-c"});
    if (!split.real_marker) {
        EXPECT_EQ(extracted.out, BANNER + no_payload("game.cob"));
        EXPECT_EQ(extracted.status, FAILED);
        EXPECT_EQ(read_file(scratch.folder() / "out.bin"), "");
        EXPECT_EQ(packed.out, BANNER + no_payload("game.cob"));
        EXPECT_EQ(packed.status, FAILED);
        return;
    }
    const std::size_t head = bytes.find(MARKER) + MARKER.size() + 1;
    EXPECT_EQ(extracted.out, BANNER + created("out.bin"));
    EXPECT_EQ(read_file(scratch.folder() / "out.bin"), real);
    EXPECT_EQ(packed.out, BANNER + created("game.cob.cob"));
    EXPECT_TRUE(read_file(scratch.folder() / "game.cob.cob") ==
                bytes.substr(0, head) + NEW + CLOSING);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MarkerAcrossAHole, testing::ValuesIn(SPLITS),
                         [](const testing::TestParamInfo<Split>& param) {
                             return case_name(param.param.name);
                         });

} // namespace

namespace {

// The free space a payload of BYTES asks for, as the README says: the bytes,
// a 64th of them and 64 KiB for the file system's own blocks.
long long room_asked(long long bytes)
{
    return bytes + bytes / 64 + 64 * 1024;
}

// Leaves WANTED bytes free at PATH, to within a few blocks, with fillers of
// exact sizes after a coarse fill.
long long leave_free(const fs::path& path, long long wanted)
{
    fill_to(path, wanted + MIB);
    for (int step = 0; step < 6; step++) {
        sync();
        const long long extra = (free_bytes(path) - wanted) / 4096 * 4096;
        if (extra < 16 * 1024)
            break;
        fill(path / ("fine" + std::to_string(step)), extra);
    }
    sync();
    return free_bytes(path);
}

// A file system where an overwrite takes new blocks for all it writes: XFS
// over blocks a reflink shares, and btrfs.
struct Margin {
    const char* name;
    const Kind& kind;
    bool reflinked;
};

const Margin MARGINS[] = {
    {"xfs with the old output's blocks shared", XFS, true},
    {"btrfs", BTRFS, false},
};

void PrintTo(const Margin& margin, std::ostream* os)
{
    *os << margin.name;
}

class Margins : public testing::TestWithParam<Margin> {};

// Just below what the margin asks (the payload and 4 KiB free), a run over
// an existing output is refused with the old output byte for byte, where
// without the margin it would write part and fail; just above, it succeeds
// exactly.
TEST_P(Margins, DecideARunExactly)
{
    SKIP_ON_WINDOWS("the file systems are made on this Linux machine");
    const Margin& setup = GetParam();
    Scratch scratch;
    Mounted drive(scratch, setup.kind, 384 * MIB);
    if (!drive.ready())
        GTEST_SKIP() << drive.why();
    const fs::path d = drive.path();
    const long long length = 24 * MIB;
    const std::string payload = payload_of(length);
    const std::string old(64 * MIB, 'o');
    write_file(scratch.folder() / "game.cob", container(LEAD, payload));
    write_file(d / "twin", old);
    for (const long long wanted : {length + 4096, room_asked(length) + 2 * MIB}) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(d))
            if (entry.path().filename() != "twin")
                fs::remove(entry.path(), ignored);
        if (setup.reflinked)
            ASSERT_TRUE(
                shell("cp --reflink=always " + quoted(d / "twin") + " " + quoted(d / "out.bin")));
        else
            write_file(d / "out.bin", old);
        const long long free = leave_free(d, wanted);
        SCOPED_TRACE(std::to_string(free / 1024) + " KiB free");
        const Outcome outcome = run_tool(scratch, {"game.cob", (d / "out.bin").string()});
        const std::string left = read_file(d / "out.bin");
        if (free < room_asked(length)) {
            EXPECT_EQ(outcome.out, BANNER + cannot_write((d / "out.bin").string()));
            EXPECT_EQ(outcome.status, FAILED);
            EXPECT_TRUE(left == old) << "not the old output: " << left.size() << " bytes";
        } else if (free > room_asked(length) + MIB) {
            EXPECT_EQ(outcome.out, BANNER + created((d / "out.bin").string()));
            EXPECT_EQ(outcome.status, 0);
            EXPECT_TRUE(left == payload) << "not the payload";
        } else {
            ADD_FAILURE() << "the free space could not be set near enough";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Margins, testing::ValuesIn(MARGINS),
                         [](const testing::TestParamInfo<Margin>& param) {
                             return case_name(param.param.name);
                         });

} // namespace
