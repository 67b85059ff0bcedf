// The room a run counts and reserves, on real file systems: btrfs, which
// gives back a removed file's blocks only when it commits; XFS, where an
// old output's blocks shared with a reflink copy are written elsewhere, so
// that a disk filled meanwhile would cost its old bytes; and a failure,
// which gives back what the run reserved.  The preloaded shim of
// failing_calls.cpp runs the filler, or fails a write, right before the
// tool's Nth write to its output.  Root alone can mount: as another user
// the tests skip.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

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
    const fs::path filler = d / "filler";
    const std::string free_bytes = "$(( $(stat -f -c '%a*%S' " + quoted(d) + ") ))";
    write_file(scratch.root() / "fill.sh", "fallocate -l " + free_bytes + " " + quoted(filler) +
                                               " || fallocate -l $((" + free_bytes +
                                               " - 1048576)) " + quoted(filler) + "\nsync\n");
    const Options options = with_shim(
        {{"TAMLIX_MEANWHILE", "2 sh " + quoted(scratch.root() / "fill.sh") + " 2>/dev/null"}});
    const Outcome outcome = run_tool(scratch, {"game.cob", (d / "out.bin").string()}, options);
    const std::string left = read_file(d / "out.bin");
    if (outcome.status == 0) {
        EXPECT_EQ(outcome.out, BANNER + created((d / "out.bin").string()));
        EXPECT_TRUE(left == payload) << "said created, but the output is not the payload";
    } else {
        EXPECT_EQ(outcome.out, BANNER + cannot_write((d / "out.bin").string()));
        EXPECT_TRUE(left == old) << "the old output was lost: " << left.size() << " bytes";
    }
    EXPECT_TRUE(fs::exists(filler)) << "the filler did not run";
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
        const std::string free_bytes = "$(( $(stat -f -c '%a*%S' " + quoted(d) + ") ))";
        write_file(scratch.root() / "fill.sh",
                   "fallocate -l " + free_bytes + " " + quoted(d / "filler") +
                       " 2>/dev/null || dd if=/dev/zero of=" + quoted(d / "filler") +
                       " bs=1M 2>/dev/null\nsync\n");
        const Outcome outcome = run_tool(
            scratch, {"game.cob", out.string()},
            with_shim({{"TAMLIX_MEANWHILE", "2 sh " + quoted(scratch.root() / "fill.sh")}}));
        const std::string left = read_file(out);
        if (outcome.status == 0) {
            EXPECT_EQ(outcome.out, BANNER + created(out.string()));
            EXPECT_TRUE(left == payload) << "said created, but the output is not the payload";
        } else {
            EXPECT_EQ(outcome.out, BANNER + cannot_write(out.string()));
            EXPECT_TRUE(left == old) << "the old output was lost";
            EXPECT_EQ(status_of(out).modified, before.modified) << "the time moved";
        }
        EXPECT_TRUE(fs::exists(d / "filler")) << "the filler did not run";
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

} // namespace
