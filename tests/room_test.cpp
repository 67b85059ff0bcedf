// The room a run counts and reserves, on real file systems: btrfs, which
// gives back a removed file's blocks only when it commits; XFS, where an
// old output's blocks shared with a reflink copy are written elsewhere, so
// that a disk filled meanwhile would cost its old bytes; a failure, which
// gives back what the run reserved; and an old output's holes, however
// many, read or not, given back by a failure, a filled disk or an
// interrupt up to the first write over an old byte.  The preloaded shim
// of failing_calls.cpp runs the filler, fails a write or sends a signal
// right before the tool's Nth write to its output.  Root alone can mount:
// as another user the tests skip.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "harness.h"
#include "mounts.h"
#include "shim.h"

namespace {

struct Status {
    long long blocks;
    long long modified; // nanoseconds
};

Status status_of(const fs::path& path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return {-1, -1};
    return {static_cast<long long>(status.st_blocks), modified(path)};
}

// Another program that takes every free block of the file system at D
// (its file D/filler, made where the file system reserves without
// writing, else written with zeros), the command that runs it, and what
// it left free, as it noted once done: a failing fallocate leaves an
// empty file, so that the file's being there proves nothing.
struct Filler {
    Filler(const Scratch& scratch, const fs::path& d)
        : file(d / "filler"), note(scratch.root() / "left")
    {
        const std::string free_bytes = "$(( $(stat -f -c '%a*%S' " + quoted(d) + ") ))";
        const fs::path script = scratch.root() / "fill.sh";
        write_file(script, "fallocate -l " + free_bytes + " " + quoted(file) +
                               " 2>/dev/null || fallocate -l $((" + free_bytes + " - 1048576)) " +
                               quoted(file) + " 2>/dev/null || dd if=/dev/zero of=" + quoted(file) +
                               " bs=1M 2>/dev/null\nsync\necho " + free_bytes + " >" +
                               quoted(note) + "\n");
        command = "sh " + quoted(script);
    }
    // Removed, and not yet run.
    void reset() const
    {
        std::error_code ignored;
        fs::remove(file, ignored);
        fs::remove(note, ignored);
    }
    // Whether it ran and left less than two megabytes free.
    bool filled() const
    {
        return fs::exists(note) && std::stoll(read_file(note)) < 2 * MIB;
    }
    fs::path file, note;
    std::string command;
};

// A script that removes its output and makes it again, ten times, on a
// btrfs with room for one output and not for two: the blocks of the one
// removed come back only once btrfs commits, which the tool asks of it
// before it refuses.  A payload that truly does not fit is refused still,
// with the old output whole.
TEST(Room, ThatBtrfsGivesBackOnlyOnceItCommits)
{
    SKIP_ON_WINDOWS("the file systems are made on this Linux machine");
    Scratch scratch;
    Mounted drive(scratch, BTRFS, 384 * MIB);
    if (!drive.ready())
        GTEST_SKIP() << drive.why();
    const fs::path d = drive.path();
    const std::string payload = payload_of(96 * MIB);
    write_file(scratch.folder() / "game.cob", container(LEAD, payload));
    const long long free = fill_to(d, 96 * MIB + 96 * MIB / 2);
    ASSERT_LT(free, 2 * 96 * MIB) << "the disk has room for two outputs";
    const std::string out = (d / "out.bin").string();
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The last output's blocks on the disk (as a commit in the
        // background puts them there), and then removed: they stay counted
        // as used until the next commit.
        sync();
        std::error_code ignored;
        fs::remove(out, ignored);
        const Outcome outcome = run_tool(scratch, {"game.cob", out});
        EXPECT_EQ(outcome.out, BANNER + created(out));
        EXPECT_EQ(outcome.status, 0);
    }
    EXPECT_TRUE(read_file(out) == payload);
    const std::string too_large = payload_of(free + 8 * MIB);
    write_file(scratch.folder() / "large.cob", container(LEAD, too_large));
    const Outcome refused = run_tool(scratch, {"large.cob", out});
    EXPECT_EQ(refused.out, BANNER + cannot_write(out));
    EXPECT_EQ(refused.status, FAILED);
    EXPECT_TRUE(read_file(out) == payload) << "the old output is not whole";
}

// An old output whose blocks it shares with a reflink copy, written over
// with as many bytes, while another program takes every free block once
// the first piece is written: the run succeeds exactly, or is refused with
// the old output byte for byte.
TEST(Room, OfSharedBlocksIsTakenBeforeTheOldBytesGo)
{
    SKIP_ON_WINDOWS("the file systems are made on this Linux machine");
    Scratch scratch;
    Mounted drive(scratch, XFS, 384 * MIB);
    if (!drive.ready())
        GTEST_SKIP() << drive.why();
    const fs::path d = drive.path();
    const std::string old = payload_of(24 * MIB);
    std::string payload = old;
    for (std::size_t i = 0; i < payload.size(); i += 4096)
        payload[i] = 'N';
    write_file(scratch.folder() / "game.cob", container(LEAD, payload));
    write_file(d / "twin", old);
    ASSERT_TRUE(shell("cp --reflink=always " + quoted(d / "twin") + " " + quoted(d / "out.bin")));
    sync();
    const Filler filler(scratch, d);
    const Options options = with_shim({{"TAMLIX_MEANWHILE", "2 " + filler.command}});
    const Outcome outcome = run_tool(scratch, {"game.cob", (d / "out.bin").string()}, options);
    const std::string left = read_file(d / "out.bin");
    if (outcome.status == 0) {
        EXPECT_EQ(outcome.out, BANNER + created((d / "out.bin").string()));
        EXPECT_TRUE(left == payload) << "said created, but the output is not the payload";
    } else {
        EXPECT_EQ(outcome.out, BANNER + cannot_write((d / "out.bin").string()));
        EXPECT_TRUE(left == old) << "the old output was lost: " << left.size() << " bytes";
    }
    EXPECT_TRUE(filler.filled()) << "the filler did not fill the disk";
}

// A sparse old output on a file system that reserves nothing (ext2,
// ext3), written over with as many bytes while another program takes
// every free block once the first piece is written: the parts that land
// in its hole are written first, so that the run succeeds exactly, or is
// refused with the old output byte for byte and its time.
TEST(Room, OfAnOldOutputsHolesIsWrittenBeforeItsOldBytes)
{
    SKIP_ON_WINDOWS("the file systems are made on this Linux machine");
    for (const Kind* kind : {&EXT2, &EXT3}) {
        SCOPED_TRACE(kind->name);
        Scratch scratch;
        Mounted drive(scratch, *kind, 384 * MIB);
        if (!drive.ready())
            GTEST_SKIP() << drive.why();
        const fs::path d = drive.path();
        const fs::path out = d / "out.bin";
        std::string old(8 * MIB, '\0');
        std::fill(old.begin(), old.begin() + MIB, 'o');
        std::fill(old.end() - MIB, old.end(), 'o');
        {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            const std::string piece(MIB, 'o');
            ASSERT_EQ(pwrite(fd, piece.data(), MIB, 0), MIB);
            ASSERT_EQ(pwrite(fd, piece.data(), MIB, 7 * MIB), MIB);
            close(fd);
        }
        ASSERT_TRUE(read_file(out) == old);
        const std::string payload = payload_of(8 * MIB);
        write_file(scratch.folder() / "game.cob", container(LEAD, payload));
        sync();
        const Status before = status_of(out);
        const Filler filler(scratch, d);
        const Outcome outcome = run_tool(scratch, {"game.cob", out.string()},
                                         with_shim({{"TAMLIX_MEANWHILE", "2 " + filler.command}}));
        const std::string left = read_file(out);
        if (outcome.status == 0) {
            EXPECT_EQ(outcome.out, BANNER + created(out.string()));
            EXPECT_TRUE(left == payload) << "said created, but the output is not the payload";
        } else {
            EXPECT_EQ(outcome.out, BANNER + cannot_write(out.string()));
            EXPECT_TRUE(left == old) << "the old output was lost";
            EXPECT_EQ(status_of(out).modified, before.modified) << "the time moved";
        }
        EXPECT_TRUE(filler.filled()) << "the filler did not fill the disk";
    }
}

// A write that fails once a reservation past the old end has been made, on
// the file systems that reserve: the old output keeps its bytes, its
// modification time and the blocks it held, no more.
TEST(Room, AFailedRunGivesBackWhatItReserved)
{
    SKIP_ON_WINDOWS("the file systems are made on this Linux machine");
    for (const Kind* kind : {&EXT4, &XFS}) {
        Scratch scratch;
        Mounted drive(scratch, *kind, 384 * MIB);
        if (!drive.ready())
            GTEST_SKIP() << drive.why();
        const fs::path out = drive.path() / "out.bin";
        const std::string old = payload_of(100 * 1024);
        write_file(scratch.folder() / "game.cob", container(LEAD, payload_of(3 * MIB)));
        // The first write fails with the file at its old length, the
        // second once the tail has grown it.
        for (const char* nth : {"1", "2"}) {
            SCOPED_TRACE(std::string(kind->name) + ", write " + nth);
            write_file(out, old);
            sync();
            const Status before = status_of(out);
            const Outcome outcome =
                run_tool(scratch, {"game.cob", out.string()},
                         with_shim({{"TAMLIX_INTERRUPT", std::string("0 ") + nth}}));
            EXPECT_EQ(outcome.out, BANNER + cannot_write(out.string()));
            EXPECT_EQ(outcome.status, FAILED);
            EXPECT_TRUE(read_file(out) == old);
            sync();
            const Status after = status_of(out);
            EXPECT_EQ(after.blocks, before.blocks) << "blocks held past the old end";
            EXPECT_EQ(after.modified, before.modified) << "the time moved";
        }
    }
}

// An old sparse output, written over with new content a piece longer, on
// each file system that reports holes, while something goes wrong at the
// Nth write: a filler takes every free block, the write fails, or a
// SIGINT comes.  The writes go to its holes first (one each), then to
// the tail past its old end, and only then over its old bytes, so
// that up to the first of those (the edge) each run ends in an exact
// success, or with the old output as it was: its bytes, its length, its
// time and its blocks, within a block of bookkeeping.  Forty holes are
// more than any fixed list would hold; a file that something has read
// has its holes' pages cached, and after a reservation ext4 and XFS
// report such a hole as data.
class OldHoles : public testing::TestWithParam<const Kind*> {};

constexpr long long DATA = 64 * 1024; // each old piece of data, and between them a hole
constexpr long long HOLE = 128 * 1024;

// Makes PATH the old output of COUNT holes, each between two pieces of
// data, with its pages out of the cache and a time years ago; its bytes.
// Empty where it cannot be made.
std::string make_sparse(const fs::path& path, int count)
{
    const long long length = count * (DATA + HOLE) + DATA;
    std::string bytes(static_cast<std::size_t>(length), '\0');
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, length) != 0)
        return "";
    // From the end backwards, so that no write grows the file and the
    // file system reserves nothing past it in the holes.
    for (int i = count; i >= 0; i--) {
        const long long at = i * (DATA + HOLE);
        std::fill(bytes.begin() + at, bytes.begin() + at + DATA, static_cast<char>('a' + i % 26));
        if (pwrite(fd, bytes.data() + at, DATA, at) != DATA)
            return "";
    }
    const bool synced = fsync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    close(fd);
    const struct timespec old_time[2] = {{1000000000, 5}, {1000000000, 5}};
    return synced && utimensat(AT_FDCWD, path.c_str(), old_time, 0) == 0 ? bytes : "";
}

int holes_in(const fs::path& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    const off_t end = lseek(fd, 0, SEEK_END);
    int count = 0;
    for (off_t at = lseek(fd, 0, SEEK_HOLE); at >= 0 && at < end; count++) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        at = data < 0 ? end : lseek(fd, data, SEEK_HOLE);
    }
    close(fd);
    return count;
}

TEST_P(OldHoles, AreTakenBackUpToTheFirstWriteOverAnOldByte)
{
    SKIP_ON_WINDOWS("the file systems are made on this Linux machine");
    const Kind& kind = *GetParam();
    Scratch scratch;
    // Small, so that a filler that must write its zeros is quick; XFS
    // takes no less than 300 MB.
    Mounted drive(scratch, kind, &kind == &XFS ? 320 * MIB : 64 * MIB);
    if (!drive.ready())
        GTEST_SKIP() << drive.why();
    const fs::path d = drive.path();
    const fs::path out = d / "out.bin";
    const Filler filler(scratch, d);
    struct Event {
        const char* name;
        std::string setting, value;
        int status; // where it does not end in success
    };
    // One hole and a tail of two writes; forty and no tail.
    for (const int count : {1, 40}) {
        const long long old_length = count * (DATA + HOLE) + DATA;
        const int tail_writes = count == 1 ? 2 : 0;
        const std::string payload = payload_of(old_length + (count == 1 ? MIB + 4096 : 0));
        write_file(scratch.folder() / "game.cob", container(LEAD, payload));
        const int edge = count + tail_writes + 1; // a write to each hole, the tail, the old bytes
        std::vector<int> writes = {1, count, edge};
        if (tail_writes > 0)
            writes.push_back(edge - 1);
        if (count > 16)
            writes.push_back(17);
        for (const bool read_first : {false, true}) {
            for (const int nth : writes) {
                const std::string n = std::to_string(nth);
                const Event events[] = {
                    {"a filler", "TAMLIX_MEANWHILE", n + " " + filler.command, FAILED},
                    {"a failing write", "TAMLIX_INTERRUPT", "0 " + n, FAILED},
                    {"SIGINT", "TAMLIX_INTERRUPT", std::to_string(SIGINT) + " " + n, 128 + SIGINT},
                };
                for (const Event& event : events) {
                    SCOPED_TRACE(std::to_string(count) + " holes, " + (read_first ? "read, " : "") +
                                 event.name + " at write " + n);
                    filler.reset();
                    const std::string old = make_sparse(out, count);
                    ASSERT_FALSE(old.empty());
                    ASSERT_EQ(holes_in(out), count);
                    if (read_first) {
                        ASSERT_TRUE(read_file(out) == old);
                    }
                    const Status before = status_of(out);
                    const Outcome outcome = run_tool(scratch, {"game.cob", out.string()},
                                                     with_shim({{event.setting, event.value}}));
                    sync();
                    if (event.setting == "TAMLIX_MEANWHILE") {
                        EXPECT_TRUE(filler.filled()) << "the filler did not fill the disk";
                    }
                    const std::string left = read_file(out);
                    if (outcome.status == 0) {
                        EXPECT_EQ(outcome.out, BANNER + created(out.string()));
                        EXPECT_TRUE(left == payload) << "said created, but it is not the payload";
                        continue;
                    }
                    EXPECT_EQ(outcome.status, event.status);
                    EXPECT_TRUE(left == old)
                        << "the old output was not taken back: " << left.size() << " bytes";
                    const Status after = status_of(out);
                    EXPECT_EQ(after.modified, before.modified) << "the time moved";
                    EXPECT_LE(after.blocks, before.blocks + 8) << "blocks kept";
                    EXPECT_EQ(holes_in(out), count) << "holes not given back";
                }
            }
        }
    }
}

// The same where the file system reports holes but cannot punch one (the
// shim refuses every punch, as no file system here does): a take-back
// writes zeros where new bytes landed in the holes, so that the old
// output reads as it did, to its length and time, in more blocks.
TEST(Room, OfHolesThatCannotBePunchedIsTakenBackAsZeros)
{
    SKIP_ON_WINDOWS("the file systems are made on this Linux machine");
    Scratch scratch;
    Mounted drive(scratch, EXT4, 64 * MIB);
    if (!drive.ready())
        GTEST_SKIP() << drive.why();
    const fs::path out = drive.path() / "out.bin";
    const int count = 40;
    const std::string payload = payload_of(count * (DATA + HOLE) + DATA);
    write_file(scratch.folder() / "game.cob", container(LEAD, payload));
    // The first hole's write, one in the middle, the last, and the edge.
    for (const std::string setting : {"0 1", "0 20", "0 40", "2 41", "0 41"}) {
        SCOPED_TRACE("TAMLIX_INTERRUPT=" + setting);
        const std::string old = make_sparse(out, count);
        ASSERT_FALSE(old.empty());
        const Status before = status_of(out);
        const Outcome outcome =
            run_tool(scratch, {"game.cob", out.string()},
                     with_shim({{"TAMLIX_NO_PUNCH", "1"}, {"TAMLIX_INTERRUPT", setting}}));
        EXPECT_EQ(outcome.status, setting[0] == '0' ? FAILED : 128 + SIGINT);
        const std::string left = read_file(out);
        EXPECT_TRUE(left == old) << "new bytes left in the holes: " << left.size() << " bytes";
        EXPECT_EQ(status_of(out).modified, before.modified) << "the time moved";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OldHoles, testing::Values(&EXT2, &EXT3, &EXT4, &XFS),
                         [](const testing::TestParamInfo<const Kind*>& param) {
                             return std::string(param.param->name);
                         });

} // namespace
