// The tool where one file shows under two names that no number ties
// together: FUSE views of a plain folder (bindfs, mergerfs, fuse-overlayfs,
// sshfs), devices and images under FUSE drives, loop devices stacked on
// loop devices and on views, an overlay whose lower layer is a view,
// container roots whose layers are named relatively, and a machine
// without /proc.  Each run that could change an input is refused with
// every input byte for byte as it was; each run that plainly can go on
// succeeds exactly.  Root alone can mount: as another user the tests skip.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "harness.h"
#include "mounts.h"

namespace {

// A run and what it must end in: refused, or the exact output; where
// UNTOUCHED, an output that held it already, its time kept; where
// EITHER, one of the two, as a clock the row cannot hold decides.
struct Row {
    std::string name;
    std::vector<std::string> args;
    bool refused;
    std::string expected = {}; // where it succeeds: the output's content
    bool untouched = false;
    bool either = false;
};

std::string output_of(const std::vector<std::string>& args)
{
    return args.size() == 3 ? args[0] + ".cob" : args[1];
}

// Runs ROW; a refusal must leave every file under each of WATCHED as it
// was (but for a new output, left empty), a success the exact output.
void check(const Scratch& scratch, const Row& row, const std::vector<fs::path>& watched)
{
    SCOPED_TRACE(row.name);
    const std::string output = output_of(row.args);
    std::vector<Files> before;
    for (const fs::path& folder : watched)
        before.push_back(snapshot(folder));
    const long long time_before = modified(output);
    const Outcome outcome = run_tool(scratch, row.args);
    EXPECT_EQ(outcome.err, "");
    if (row.either && outcome.status == 0)
        std::cout << "[ " << row.name << " ] written: the clocks were apart\n";
    if (!row.refused || (row.either && outcome.status == 0)) {
        EXPECT_EQ(outcome.out, BANNER + created(output));
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(read_file(output) == row.expected) << "not the new content: " << output;
        if (row.untouched) {
            EXPECT_EQ(modified(output), time_before) << "written, not left as it was";
        }
        return;
    }
    EXPECT_EQ(outcome.out, BANNER + cannot_write(output));
    EXPECT_EQ(outcome.status, FAILED);
    for (std::size_t i = 0; i < watched.size(); i++) {
        Files after = snapshot(watched[i]);
        const std::string inside = fs::relative(output, watched[i]).string();
        if (before[i].count(inside) == 0 && after.count(inside) == 1 && after[inside] == "file ")
            after.erase(inside);
        EXPECT_EQ(after, before[i]) << "changed: " << watched[i];
    }
}

// Sets the modification time of PATH to SECONDS after the epoch.
void set_time(const fs::path& path, time_t seconds)
{
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A copy of FROM at TO with FROM's modification time, as cp -p makes it;
// where CHANGED, one byte of it (the one AT from the end) is then changed
// in place, its time kept.
void timed_copy(const fs::path& from, const fs::path& to, bool changed, std::size_t at = 0)
{
    std::string bytes = read_file(from);
    char& byte = bytes[at == 0 ? 0 : bytes.size() - at];
    if (changed)
        byte = byte == 'X' ? 'Y' : 'X';
    write_file(to, bytes);
    ASSERT_TRUE(shell("touch -r " + quoted(from) + " " + quoted(to)));
}

const ViewKind* const VIEWS[] = {&BINDFS, &MERGERFS, &FUSE_OVERLAYFS, &SSHFS};

class Views : public testing::TestWithParam<const ViewKind*> {};

// Each row runs both ways: the inputs through the view and the output in
// the folder behind it, and the reverse.  An output that is an input
// under its other name is refused; a new output, another file, and
// repacking, unchanged or after an edit, go through.
TEST_P(Views, RefuseAnInputUnderItsOtherNameAndLetOtherFilesThrough)
{
    SKIP_ON_WINDOWS("the views are mounted on this Linux machine");
    Scratch scratch;
    const std::string old_template = container(LEAD, "an older game\r\n");
    // Longer than a comparison's first piece (half the tool's buffer).
    const std::string long_payload = payload_of(3 * MIB / 2);
    const std::string long_game = container(LEAD, long_payload);
    // Each way in a folder of its own: a view may keep what it has seen of
    // a name for a while.
    const auto fill = [&](const fs::path& root) {
        for (const char* way : {"in", "out"}) {
            const fs::path back = root / way;
            fs::create_directory(back);
            write_file(back / "game.cob", GAME);
            write_file(back / "game.cob.cob", container(LEAD, NEW));
            write_file(back / "other.bas", "an older payload, of another length\r\n");
            write_file(back / "new.bas", NEW);
            write_file(back / "t.cob", GAME);
            write_file(back / "e.cob", GAME);
            write_file(back / "empty.bas", "");
            write_file(back / "fresh.cob", GAME);
            write_file(back / "fresh.bas", PAYLOAD);
            write_file(back / "old.cob", old_template);
            write_file(back / "old.bas", "an older game\r\n");
            set_time(back / "old.cob", 1000000000);
            timed_copy(back / "game.cob", back / "copy.cob", false);
            timed_copy(back / "game.cob", back / "changed.cob", true);
            write_file(back / "long.cob", long_game);
            timed_copy(back / "long.cob", back / "changed-late.cob", true, CLOSING.size() + 1);
            // An output that holds the new content already, with the
            // template's time, years ago: a write would move it.
            write_file(back / "held.cob", GAME);
            write_file(back / "held.bas", PAYLOAD);
            write_file(back / "held.cob.cob", GAME);
            set_time(back / "held.cob", 1000000000);
            set_time(back / "held.cob.cob", 1000000000);
        }
    };
    View view(scratch, *GetParam(), fill);
    if (!view.ready())
        GTEST_SKIP() << view.why();
    for (const bool through_view : {true, false}) {
        SCOPED_TRACE(through_view ? "inputs through the view" : "output through the view");
        const std::string way = through_view ? "in" : "out";
        const fs::path back = view.back() / way;
        const fs::path seen = view.path() / way;
        const std::string in = (through_view ? seen : back).string() + "/";
        const std::string out = (through_view ? back : seen).string() + "/";
        // A packed output lies beside its template: where the numbers
        // cannot tell, both are on the view.
        const std::string view_side = seen.string() + "/";
        const std::string back_side = back.string() + "/";
        const std::vector<Row> rows = {
            {"the input under its other name", {in + "game.cob", out + "game.cob"}, true},
            {"a packed output that is its payload under its other name",
             {in + "game.cob", out + "game.cob.cob", "-c"},
             true},
            {"a new output", {in + "game.cob", out + "new-out.bas"}, false, PAYLOAD},
            {"another file with other content",
             {in + "game.cob", out + "other.bas"},
             false,
             PAYLOAD},
            {"a new packed output",
             {out + "t.cob", in + "new.bas", "-c"},
             false,
             container(LEAD, NEW)},
            // Empty as it is made, the output looks like an empty payload
            // of about its time: having made it, the run knows it is none.
            {"a new packed output of an empty payload",
             {out + "e.cob", in + "empty.bas", "-c"},
             false,
             container(LEAD, "")},
            // The output, just written, holds the template's bytes and may
            // carry its time: writing it again changes nothing.
            {"a repack with an unchanged payload",
             {out + "fresh.cob", in + "fresh.bas", "-c"},
             false,
             GAME},
            {"the same repack again", {out + "fresh.cob", in + "fresh.bas", "-c"}, false, GAME},
            {"a repack of an old template",
             {in + "old.cob", out + "old.bas", "-c"},
             false,
             old_template},
            {"the same repack again", {in + "old.cob", out + "old.bas", "-c"}, false, old_template},
            // An unchanged copy with the input's time cannot be told from
            // the input itself: the price of the rule.
            {"a copy that keeps the input's bytes and time",
             {in + "game.cob", out + "copy.cob"},
             true},
            {"a copy changed in place, its time kept",
             {in + "game.cob", out + "changed.cob"},
             false,
             PAYLOAD},
            {"a long copy changed near its end, its time kept",
             {in + "long.cob", out + "changed-late.cob"},
             false,
             long_payload},
            {"an output that holds the new content already",
             {view_side + "held.cob", back_side + "held.bas", "-c"},
             false,
             GAME,
             true},
        };
        set_time(back / "empty.bas", time(nullptr));
        for (const Row& row : rows)
            check(scratch, row, {back, seen});
        // The payload edited where the row names it, and packed with the
        // old template once more.
        write_file(out + "old.bas", NEW);
        check(scratch,
              {"a repack after an edit",
               {in + "old.cob", out + "old.bas", "-c"},
               false,
               container(LEAD, NEW)},
              {back, seen});
        // The same with a template made a moment ago: its output holds its
        // bytes and may carry its time, which only the numbers could tell
        // apart, and a view's are its daemon's.  Refused, with every file
        // as it was, unless the clocks came apart meanwhile.
        write_file(view_side + "now.cob", GAME);
        write_file(back_side + "now.bas", PAYLOAD);
        check(scratch,
              {"a repack", {view_side + "now.cob", back_side + "now.bas", "-c"}, false, GAME},
              {back, seen});
        write_file(back_side + "now.bas", NEW);
        check(scratch,
              {"a repack after an edit, of a template made a moment ago",
               {view_side + "now.cob", back_side + "now.bas", "-c"},
               true,
               container(LEAD, NEW),
               false,
               true},
              {back, seen});
    }
}

// A script's round trip, ten rounds at full speed, as a build step or a
// translator's edit loop runs it: a fresh copy of a container ($3), its
// payload taken out, packed unchanged, edited, packed again, in the
// folder $1 with the tool $2.  Each step's output and status, and the
// files after each round, are kept beside for the checks.
const char* const ROUND_TRIP = R"(cd "$1" || exit 1
for r in 1 2 3 4 5 6 7 8 9 10; do
    cp "$3" game.cob
    LC_ALL=C "$2" game.cob game.bas >out$r.a; echo $? >status$r.a
    LC_ALL=C "$2" game.cob game.bas -c >out$r.b; echo $? >status$r.b
    printf 'PRINT %s\r\n' $r >>game.bas
    LC_ALL=C "$2" game.cob game.bas -c >out$r.c; echo $? >status$r.c
    cp game.cob kept$r.cob; cp game.bas kept$r.bas; cp game.cob.cob kept$r.cob.cob
done
)";

// Runs ROUND_TRIP with the tool in FOLDER, on CONTAINER.
void run_round_trips(const Scratch& scratch, const fs::path& folder, const fs::path& container)
{
    write_file(scratch.root() / "trip.sh", ROUND_TRIP);
    const char* tool = std::getenv("TAMLIX");
    ASSERT_NE(tool, nullptr);
    ASSERT_TRUE(shell("sh " + quoted(scratch.root() / "trip.sh") + " " + quoted(folder) + " " +
                      quoted(tool) + " " + quoted(container)));
}

// Checks what ROUND_TRIP left in FOLDER: each extraction and unchanged
// repack succeeds exactly; each repack after an edit too, or, where
// MAY_REFUSE, it is refused with every file as it was.  Returns how many
// were refused.
int check_round_trips(const fs::path& folder, bool may_refuse)
{
    int refused = 0;
    for (int r = 1; r <= 10; r++) {
        const std::string round = std::to_string(r);
        SCOPED_TRACE("round " + round);
        const auto step = [&](const char* which) {
            return std::make_pair(read_file(folder / ("out" + round + "." + which)),
                                  read_file(folder / ("status" + round + "." + which)));
        };
        EXPECT_EQ(step("a"), std::make_pair(BANNER + created("game.bas"), std::string("0\n")));
        EXPECT_EQ(step("b"), std::make_pair(BANNER + created("game.cob.cob"), std::string("0\n")));
        const std::string edited = PAYLOAD + "PRINT " + round + "\r\n";
        EXPECT_TRUE(read_file(folder / ("kept" + round + ".cob")) == GAME);
        EXPECT_TRUE(read_file(folder / ("kept" + round + ".bas")) == edited);
        const bool written = step("c").second == "0\n";
        refused += written ? 0 : 1;
        if (!written && !may_refuse)
            ADD_FAILURE() << "the repack after the edit was refused";
        EXPECT_EQ(
            step("c"),
            written ? std::make_pair(BANNER + created("game.cob.cob"), std::string("0\n"))
                    : std::make_pair(BANNER + cannot_write("game.cob.cob"), std::string("255\n")));
        EXPECT_TRUE(read_file(folder / ("kept" + round + ".cob.cob")) ==
                    (written ? container(LEAD, edited) : GAME));
    }
    return refused;
}

// On a view the numbers are the daemon's, and a repack packed a moment
// ago holds its template's bytes and carries about its time: the look
// cannot tell them apart, and refuses, with every file kept.
TEST_P(Views, KeepAScriptsRoundTripWhole)
{
    SKIP_ON_WINDOWS("the views are mounted on this Linux machine");
    Scratch scratch;
    View view(scratch, *GetParam(), [](const fs::path& back) {
        write_file(back / "orig.cob", GAME);
        fs::create_directory(back / "trip");
    });
    if (!view.ready())
        GTEST_SKIP() << view.why();
    ASSERT_NO_FATAL_FAILURE(
        run_round_trips(scratch, view.path() / "trip", view.path() / "orig.cob"));
    const int refused = check_round_trips(view.path() / "trip", true);
    std::cout << "[ " << GetParam()->name << " ] " << refused
              << " of 10 repacks after an edit refused, every file kept\n";
}

INSTANTIATE_TEST_SUITE_P(Kinds, Views, testing::ValuesIn(VIEWS),
                         [](const testing::TestParamInfo<const ViewKind*>& param) {
                             return case_name(param.param->name);
                         });

// On a kernel overlay, with its layers on one file system and spread
// over two with no xino (the lower one on tmpfs, the upper one on ext4),
// the numbers tell the tool's earlier output from its template: every
// round goes through.
TEST(Overlays, KeepAScriptsRoundTripGoing)
{
    SKIP_ON_WINDOWS("overlays are mounted on this Linux machine");
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    Scratch scratch;
    Mounted same(scratch, OVERLAY, 64 * MIB);
    if (!same.ready())
        GTEST_SKIP() << same.why();
    Mounted ext4(scratch, EXT4, 64 * MIB);
    ASSERT_TRUE(ext4.ready()) << ext4.why();
    const fs::path lower = scratch.root() / "tmpfs-lower";
    fs::create_directories(lower);
    ASSERT_EQ(mount("tmpfs", lower.c_str(), "tmpfs", 0, "size=8m"), 0);
    const Unmount lower_mount{lower};
    write_file(lower / "orig.cob", GAME);
    for (const char* folder : {"upper", "work"})
        fs::create_directories(ext4.path() / folder);
    const fs::path spread = scratch.root() / "spread";
    Overlay overlay(spread, "lowerdir=" + lower.string() +
                                ",upperdir=" + (ext4.path() / "upper").string() +
                                ",workdir=" + (ext4.path() / "work").string() + ",xino=off");
    ASSERT_TRUE(overlay.ready()) << "cannot mount the overlay";
    write_file(same.path() / "orig.cob", GAME);
    for (const fs::path& merged : {same.path(), spread}) {
        SCOPED_TRACE(merged);
        fs::create_directory(merged / "trip");
        ASSERT_NO_FATAL_FAILURE(run_round_trips(scratch, merged / "trip", merged / "orig.cob"));
        EXPECT_EQ(check_round_trips(merged / "trip", false), 0);
    }
}

// GAME followed by zeros to a whole number of blocks, as a loop device
// wants its backing file.
const std::string BACKED = GAME + std::string(4096 - GAME.size(), '\0');

// Runs the tool on INPUT and OUTPUT, a device or an image that holds
// INPUT or that INPUT holds: refused, with INPUT and the first bytes of
// OUTPUT, where the payload would have gone, as they were.
void refused(const Scratch& scratch, const std::string& name, const std::string& input,
             const std::string& output)
{
    SCOPED_TRACE(name);
    const std::string input_before = read_file(input);
    const std::string output_before = first_bytes(output, PAYLOAD.size());
    const Outcome outcome = run_tool(scratch, {input, output});
    EXPECT_EQ(outcome.out, BANNER + cannot_write(output));
    EXPECT_EQ(outcome.status, FAILED);
    EXPECT_TRUE(read_file(input) == input_before) << "the input changed";
    EXPECT_TRUE(first_bytes(output, PAYLOAD.size()) == output_before) << "the output changed";
}

// A FUSE drive kept in an image file, or on a loop device over one, with
// the image or the device as the output: writing it changes the drive's
// files.
TEST(Containment, TheImageOrDeviceUnderAFuseDriveIsRefused)
{
    SKIP_ON_WINDOWS("the drives are mounted on this Linux machine");
    for (const Kind* kind : {&FUSE_EXT4, &NTFS, &EXFAT}) {
        SCOPED_TRACE(kind->name);
        Scratch scratch;
        Mounted drive(scratch, *kind, 64 * MIB);
        if (!drive.ready()) {
            std::cout << "[ " << kind->name << " ] skipped: " << drive.why() << "\n";
            continue;
        }
        write_file(drive.path() / "game.cob", GAME);
        sync();
        const std::string game = (drive.path() / "game.cob").string();
        refused(scratch, "the drive's image", game, drive.image().string());
        if (!drive.device().empty())
            refused(scratch, "the drive's device", game, drive.device());
    }
}

// Loop devices stacked on a loop device and on a file seen through a view:
// writing the one on top changes the file at the bottom.
TEST(Containment, LoopDevicesOverWhatHoldsAnInputAreRefused)
{
    SKIP_ON_WINDOWS("loop devices are made on this Linux machine");
    Scratch scratch;
    View view(scratch, BINDFS,
              [](const fs::path& back) { write_file(back / "backed.cob", BACKED); });
    if (!view.ready())
        GTEST_SKIP() << view.why();
    const std::string input = (view.back() / "backed.cob").string();
    Loop lower(view.back() / "backed.cob");
    ASSERT_FALSE(lower.path().empty()) << "cannot attach a loop device";
    Loop upper(lower.path());
    ASSERT_FALSE(upper.path().empty());
    Loop over_view(view.path() / "backed.cob");
    ASSERT_FALSE(over_view.path().empty());
    refused(scratch, "a loop device over the input", input, lower.path());
    refused(scratch, "a loop device over a loop device over the input", input, upper.path());
    refused(scratch, "a loop device over the input seen through a view", input, over_view.path());
    refused(scratch, "the input's loop device, under a loop device", lower.path(), upper.path());
}

// A loop device tells the numbers of its backing file, and sysfs its name,
// which need not lead to it: a removed backing file is named with
// " (deleted)" behind, and a file of that very name can be made.  The
// image, still reached under a second name (a hard link), holds the
// file system an input lies on, whatever the name leads to: refused both
// ways, the image and the drive's files as they were.
TEST(Containment, ALoopDeviceIsKnownByItsBackingFilesNumbers)
{
    SKIP_ON_WINDOWS("loop devices are made on this Linux machine");
    if (geteuid() != 0)
        GTEST_SKIP() << "attaching a loop device needs root";
    Scratch scratch;
    const fs::path image = scratch.root() / "drive.img";
    const fs::path link = scratch.root() / "drive.link";
    write_file(image, "");
    fs::resize_file(image, 16 * MIB);
    // Made whole at once, so that the mounted drive writes nothing of its own.
    ASSERT_TRUE(shell("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + quoted(image)))
        << "cannot make an ext4";
    fs::create_hard_link(image, link);
    Loop loop(image);
    ASSERT_FALSE(loop.path().empty()) << "cannot attach a loop device";
    const fs::path drive = scratch.root() / "drive";
    fs::create_directories(drive);
    ASSERT_EQ(mount(loop.path().c_str(), drive.c_str(), "ext4", 0, nullptr), 0);
    const Unmount drive_mount{drive};
    write_file(drive / "game.cob", GAME);
    sync();
    fs::remove(image);
    const std::string decoy = image.string() + " (deleted)";
    write_file(decoy, "another file, of the name the kernel gives the removed one");
    const std::string named =
        read_file("/sys/block/" + fs::path(loop.path()).filename().string() + "/loop/backing_file");
    ASSERT_EQ(named, decoy + "\n") << "the kernel names a removed backing file otherwise";
    // The drive writes its own journal meanwhile: the image's start,
    // where a payload would go, and its length are what must stay.
    const std::string image_before = first_bytes(link.string(), 64 * 1024);
    const std::string decoy_before = read_file(decoy);
    const std::vector<std::pair<std::string, std::string>> runs = {
        {(drive / "game.cob").string(), link.string()},
        {link.string(), (drive / "out.bas").string()},
    };
    for (const auto& [input, output] : runs) {
        SCOPED_TRACE(input + " -> " + output);
        const Outcome outcome = run_tool(scratch, {input, output});
        EXPECT_EQ(outcome.out, BANNER + cannot_write(output));
        EXPECT_EQ(outcome.status, FAILED);
    }
    EXPECT_TRUE(first_bytes(link.string(), 64 * 1024) == image_before) << "the image changed";
    EXPECT_EQ(fs::file_size(link), 16 * MIB);
    EXPECT_TRUE(read_file(decoy) == decoy_before);
    EXPECT_TRUE(read_file(drive / "game.cob") == GAME);
}

// A loop device whose backing file was removed while it stayed attached:
// sysfs names the file with " (deleted)" behind, a name that leads
// nowhere, and the driver tells its numbers.  Against a file on the same
// file system, which numbers its own files, the numbers tell two files
// apart: written.  Against a file seen through a view of that folder,
// nothing can tell whether it is the removed file: refused, both ways
// and both jobs, every file as it was.
TEST(Containment, ALoopDeviceWhoseBackingFileIsGoneIsToldByItsNumbers)
{
    SKIP_ON_WINDOWS("loop devices are made on this Linux machine");
    if (geteuid() != 0)
        GTEST_SKIP() << "attaching a loop device needs root";
    Scratch scratch;
    const std::string payload = payload_of(
        static_cast<long long>(64 * 1024 - LEAD.size() - MARKER.size() - 1 - CLOSING.size()));
    const std::string image = container(LEAD, payload); // 64 KiB, the device's every byte
    View view(scratch, BINDFS, [&](const fs::path& back) {
        write_file(back / "device.img", image);
        for (const char* name : {"game.cob", "tpl.cob"})
            write_file(back / name, GAME);
        for (const char* name : {"old.bas", "tpl.cob.cob"})
            write_file(back / name, "an older output\r\n");
    });
    if (!view.ready())
        GTEST_SKIP() << view.why();
    const std::string back = view.back().string() + "/";
    const std::string seen = view.path().string() + "/";
    Loop loop(back + "device.img");
    ASSERT_FALSE(loop.path().empty()) << "cannot attach a loop device";
    fs::remove(back + "device.img");
    const std::string device = loop.path();
    const std::vector<Row> rows = {
        {"the device into a file beside its backing file",
         {device, back + "old.bas"},
         false,
         payload},
        {"the device into a file through a view", {device, seen + "old.bas"}, true},
        {"the device packed beside its backing file",
         {back + "tpl.cob", device, "-c"},
         false,
         container(LEAD, image)},
        {"the device packed through a view", {seen + "tpl.cob", device, "-c"}, true},
        {"a file through a view into the device", {seen + "game.cob", device}, true},
    };
    for (const Row& row : rows)
        check(scratch, row, {view.back()});
    const std::string device_before = first_bytes(device, image.size());
    EXPECT_TRUE(device_before == image) << "a refused run wrote the device";
    // Into the device, last, as it is written.
    const Outcome outcome = run_tool(scratch, {back + "game.cob", device});
    EXPECT_EQ(outcome.out, BANNER + created(device)) << "a file beside its backing file";
    EXPECT_TRUE(first_bytes(device, PAYLOAD.size()) == PAYLOAD) << "the device does not hold it";
}

// A kernel overlay whose lower layer is a view shows the view's files:
// the file behind the view is one with the overlay's, both ways.
TEST(Containment, AnOverlayOverAViewShowsTheFileBehindIt)
{
    SKIP_ON_WINDOWS("overlays are mounted on this Linux machine");
    Scratch scratch;
    View view(scratch, BINDFS, [](const fs::path& back) {
        write_file(back / "game.cob", GAME);
        write_file(back / "old.bas", "an older payload\r\n");
    });
    if (!view.ready())
        GTEST_SKIP() << view.why();
    const fs::path layers = scratch.root() / "layers";
    for (const char* folder : {"upper", "work", "merged"})
        fs::create_directories(layers / folder);
    const std::string options = "lowerdir=" + view.path().string() +
                                ",upperdir=" + (layers / "upper").string() +
                                ",workdir=" + (layers / "work").string();
    if (mount("overlay", (layers / "merged").c_str(), "overlay", 0, options.c_str()) != 0)
        GTEST_SKIP() << "cannot mount an overlay over a FUSE view here";
    const std::string merged = (layers / "merged").string() + "/";
    const std::string back = view.back().string() + "/";
    const std::vector<Row> rows = {
        {"the file behind the view, through the overlay",
         {merged + "game.cob", back + "game.cob"},
         true},
        {"the overlay's file, in the folder behind the view",
         {back + "game.cob", merged + "game.cob"},
         true},
        {"a new output in the overlay", {back + "game.cob", merged + "new.bas"}, false, PAYLOAD},
        {"another file behind the view", {merged + "game.cob", back + "old.bas"}, false, PAYLOAD},
    };
    for (const Row& row : rows)
        check(scratch, row, {view.back(), layers / "merged"});
    (void)umount((layers / "merged").c_str());
}

// A container's root: a chroot into an overlay, in a mount namespace of
// its own, with a volume bound in, and the overlay's upper folder bound in
// as well (so that one file shows under two names).  Engines name the
// layers relatively for images of many layers.  New outputs and other
// files between the root and the volume go through; the alias is refused;
// a script's round trip in the root goes through every time.
TEST(ContainerRoots, WithLayersNamedEitherWay)
{
    SKIP_ON_WINDOWS("container roots are made on this Linux machine");
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    if (!shell("unshare -m --propagation private true"))
        GTEST_SKIP() << "no mount namespace of its own can be made here";
    const char* tool = std::getenv("TAMLIX");
    ASSERT_NE(tool, nullptr);
    struct Run {
        const char* name;
        const char* args;
        bool refused;
        const char* output; // outside the root: under the volume or the upper folder
        std::string expected = {};
    };
    const Run runs[] = {
        {"a new output on the volume", "/game.cob /vol/new.bas", false, "volume/new.bas", PAYLOAD},
        {"a new output in the root", "/vol/v.cob /new.bas", false, "upper/new.bas", NEW},
        {"another file on the volume", "/game.cob /vol/other.bas", false, "volume/other.bas",
         PAYLOAD},
        {"a new packed output in the root", "/game.cob /vol/v.bas -c", false, "upper/game.cob.cob",
         container(LEAD, NEW)},
        {"the root's file under the upper folder's name", "/top.cob /up/top.cob", true,
         "upper/top.cob", GAME},
    };
    for (const bool relative : {false, true}) {
        SCOPED_TRACE(relative ? "layers named relatively" : "layers named by absolute paths");
        Scratch scratch;
        const fs::path base = scratch.root() / "root";
        for (const char* folder :
             {"lower/usr", "lower/vol", "lower/up", "upper", "work", "merged", "volume"})
            fs::create_directories(base / folder);
        for (const char* link : {"lib", "lib64", "bin"})
            fs::create_symlink(std::string("usr/") + link, base / "lower" / link);
        fs::copy_file(tool, base / "lower/Tamlix");
        write_file(base / "lower/game.cob", GAME);
        write_file(base / "lower/trip.sh", ROUND_TRIP);
        fs::create_directories(base / "lower/trip");
        write_file(base / "upper/top.cob", GAME);
        write_file(base / "volume/v.cob", container(LEAD, NEW));
        write_file(base / "volume/v.bas", NEW);
        write_file(base / "volume/other.bas", "an older payload, of another length\r\n");
        const std::string b = base.string() + "/";
        const std::string layers =
            relative ? "lowerdir=lower,upperdir=upper,workdir=work"
                     : "lowerdir=" + b + "lower,upperdir=" + b + "upper,workdir=" + b + "work";
        std::string script = "set -e\ncd " + quoted(base) + "\nmount -t overlay overlay -o " +
                             layers +
                             " merged\nmount --bind /usr merged/usr\n"
                             "mount --bind volume merged/vol\nmount --bind upper merged/up\n"
                             "set +e\n";
        for (std::size_t i = 0; i < std::size(runs); i++)
            script += "LC_ALL=C chroot merged /Tamlix " + std::string(runs[i].args) + " > out" +
                      std::to_string(i) + "\necho $? > status" + std::to_string(i) + "\n";
        script += "chroot merged sh /trip.sh /trip /Tamlix /game.cob\n";
        write_file(scratch.root() / "run.sh", script);
        ASSERT_TRUE(
            shell("unshare -m --propagation private sh " + quoted(scratch.root() / "run.sh")));
        for (std::size_t i = 0; i < std::size(runs); i++) {
            const Run& run = runs[i];
            SCOPED_TRACE(run.name);
            const std::string words = run.args;
            const std::string named = words.find(" -c") != std::string::npos
                                          ? words.substr(0, words.find(' ')) + ".cob"
                                          : words.substr(words.find(' ') + 1);
            const std::string status = read_file(base / ("status" + std::to_string(i)));
            EXPECT_EQ(read_file(base / ("out" + std::to_string(i))),
                      BANNER + (run.refused ? cannot_write(named) : created(named)));
            EXPECT_EQ(status, run.refused ? "255\n" : "0\n");
            EXPECT_TRUE(read_file(base / run.output) == run.expected) << run.output;
        }
        SCOPED_TRACE("a script's round trip in the root");
        EXPECT_EQ(check_round_trips(base / "upper/trip", false), 0);
    }
}

// Where /proc is not mounted, a block device is still opened exclusively,
// by its name, and written.
TEST(Containment, ABlockDeviceWithoutProcIsWritten)
{
    SKIP_ON_WINDOWS("loop devices are made on this Linux machine");
    if (geteuid() != 0)
        GTEST_SKIP() << "attaching a loop device needs root";
    Scratch scratch;
    write_file(scratch.root() / "device.img", std::string(MIB, 'd'));
    Loop loop(scratch.root() / "device.img");
    ASSERT_FALSE(loop.path().empty()) << "cannot attach a loop device";
    write_file(scratch.folder() / "game.cob", GAME);
    const char* tool = std::getenv("TAMLIX");
    ASSERT_NE(tool, nullptr);
    const std::string line = "cd " + quoted(scratch.folder()) + " && umount -l /proc && LC_ALL=C " +
                             quoted(tool) + " game.cob " + loop.path() + " >out.txt";
    if (!shell("unshare -m --propagation private true"))
        GTEST_SKIP() << "no mount namespace of its own can be made here";
    write_file(scratch.root() / "run.sh", line);
    EXPECT_TRUE(shell("unshare -m --propagation private sh " + quoted(scratch.root() / "run.sh")));
    EXPECT_EQ(read_file(scratch.folder() / "out.txt"), BANNER + created(loop.path()));
    EXPECT_TRUE(first_bytes(loop.path(), PAYLOAD.size()) == PAYLOAD);
}

} // namespace
