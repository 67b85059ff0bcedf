// The tool reads its inputs in pieces of 1 MiB and never holds one whole:
// a header marker split between two reads, inputs made mostly of holes,
// and inputs far larger than the memory the tool may use.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "harness.h"

namespace {

// The tool's piece.  The first read covers [0, PIECE); the next one, behind
// the 20 bytes kept from the first, ends at 2 * PIECE - 20.
constexpr std::size_t PIECE = 1 << 20;
constexpr std::size_t KEPT = 20;

// What a marker that is not one may look like: all of it but its last byte.
const std::string ALMOST = MARKER.substr(0, MARKER.size() - 1) + "Z";

// Offsets of the marker from 23 bytes before the edge at EDGE to 2 after
// it, so that every split of the marker between two reads is among them.
std::vector<std::size_t> around(std::size_t edge)
{
    std::vector<std::size_t> offsets;
    for (std::size_t at = edge - MARKER.size() - 2; at <= edge + 2; at++)
        offsets.push_back(at);
    return offsets;
}

struct Split {
    std::string lead;    // the leading part, the marker behind it
    std::string payload; // holding a second marker, which is payload
};

// Leading parts of LENGTH bytes: plain ones, and ones that end in an
// almost-marker right before the real one.
std::vector<Split> splits_at(std::size_t length)
{
    const std::string second = "x" + MARKER + "\n" + "after the second marker";
    std::vector<Split> splits = {{std::string(length, 'l'), second}};
    if (length >= ALMOST.size())
        splits.push_back({std::string(length - ALMOST.size(), 'l') + ALMOST, second});
    return splits;
}

TEST(SplitMarker, EveryOffsetAroundEachReadsEdgeIsFoundAndOnlyTheFirstCounts)
{
    std::vector<std::size_t> offsets = around(PIECE);
    for (const std::size_t at : around(2 * PIECE - KEPT))
        offsets.push_back(at);
    for (const std::size_t at : offsets) {
        for (const Split& split : splits_at(at)) {
            SCOPED_TRACE(
                "marker at " + std::to_string(at) +
                (split.lead.find('Z') != std::string::npos ? " behind an almost-marker" : ""));
            Scratch scratch;
            write_file(scratch.folder() / "game.cob", container(split.lead, split.payload));
            const Outcome outcome = run_tool(scratch, {"game.cob", "out.bin"});
            EXPECT_EQ(outcome.out, as_printed(BANNER + created("out.bin")));
            EXPECT_EQ(outcome.status, 0);
            EXPECT_TRUE(read_file(scratch.folder() / "out.bin") == split.payload)
                << "the payload is not the bytes behind the first marker";
        }
    }
}

// A template whose head is longer than a piece is read once more for it.
TEST(SplitMarker, PackingKeepsALongHeadWhole)
{
    for (const std::size_t at : {PIECE - 22, PIECE - 21, PIECE - 1, PIECE, PIECE + 5}) {
        SCOPED_TRACE("marker at " + std::to_string(at));
        const std::string lead(at, 'l');
        Scratch scratch;
        write_file(scratch.folder() / "game.cob", container(lead, "old payload"));
        write_file(scratch.folder() / "new.bin", NEW);
        const Outcome outcome = run_tool(scratch, {"game.cob", "new.bin", "-c"});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(read_file(scratch.folder() / "game.cob.cob") == container(lead, NEW));
    }
}

// The packed output is staged piece by piece: head and payload that come
// to just under, at and just over the room a piece leaves for the closing
// line put it at the end of one piece, across two, or at the start of the
// next.  An ASan build sees any byte staged past the piece.
TEST(SplitMarker, PackingPutsTheClosingLineWholeAtEveryPiecesEdge)
{
    const std::string head = LEAD + MARKER + "\n";
    for (std::size_t total = PIECE - CLOSING.size() - 2; total <= PIECE + 1; total++) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE("head and payload of " + std::to_string(total) + " bytes" +
                         (existing ? ", over an existing output" : ""));
            const std::string payload(total - head.size(), 'p');
            Scratch scratch;
            write_file(scratch.folder() / "game.cob", GAME);
            write_file(scratch.folder() / "new.bin", payload);
            if (existing)
                write_file(scratch.folder() / "game.cob.cob", std::string(PIECE + 100, 'o'));
            const Outcome outcome = run_tool(scratch, {"game.cob", "new.bin", "-c"});
            EXPECT_EQ(outcome.status, 0);
            EXPECT_EQ(outcome.err, "");
            EXPECT_TRUE(read_file(scratch.folder() / "game.cob.cob") == container(LEAD, payload));
        }
    }
}

// A file of HOLE bytes of hole, then TAIL; false where the file system
// cannot hold it.
bool make_sparse(const fs::path& path, unsigned long long hole, const std::string& tail)
{
    std::error_code error;
    write_file(path, "");
    fs::resize_file(path, hole, error);
    if (error)
        return false;
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::ate);
    out << tail;
    return static_cast<bool>(out);
}

// The marker holds no zero byte, so the search steps over holes.  Were it
// to read them, 1 TiB of zeros would take far longer than the run may.
TEST(Holes, AMarkerBehindAHoleOfATebibyteIsFoundAtOnce)
{
    SKIP_ON_WINDOWS("the Windows build reads a hole as the zeros it holds");
    const unsigned long long hole = 1ull << 40;
    struct Run {
        const char* name;
        std::string tail;
        std::string out;
        std::string payload;
    };
    const Run runs[] = {
        {"marker after the hole", container("", PAYLOAD), created("out.bin"), PAYLOAD},
        {"no marker after the hole", "data, and no marker" + CLOSING, no_payload("game.cob"), ""},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        Scratch scratch;
        if (!make_sparse(scratch.folder() / "game.cob", hole, run.tail))
            GTEST_SKIP() << "this file system cannot hold a sparse file of 1 TiB";
        Options options;
        options.seconds = 30;
        options.hang = "it reads the hole's zeros";
        const Outcome outcome = run_tool(scratch, {"game.cob", "out.bin"}, options);
        EXPECT_EQ(outcome.out, BANNER + run.out);
        EXPECT_EQ(read_file(scratch.folder() / "out.bin"), run.payload);
    }
}

// The blocks a file takes, in bytes.
long long allocated(const fs::path& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_blocks) * 512 : -1;
}

// A payload of two pieces of data with a hole of 64 MiB between them and
// a hole at its end becomes a new output that keeps the holes, in the
// folder the tests run in and on tmpfs (where the data is copied inside
// the kernel), by both jobs: every byte, and the blocks of the data alone.
TEST(Holes, OfAnInputStayHolesInANewOutput)
{
    SKIP_ON_WINDOWS("the Windows build reads a hole as the zeros it holds");
    const std::size_t hole = 64 << 20;
    const std::string first(PIECE + 333, 'a');
    const std::string second(PIECE, 'b');
    const std::string payload = first + std::string(hole, '\0') + second + std::string(PIECE, '\0');
    std::vector<std::string> bases = {fs::temp_directory_path().string()};
    if (fs::is_directory("/dev/shm"))
        bases.push_back("/dev/shm");
    for (const std::string& base : bases) {
        SCOPED_TRACE(base);
        Scratch scratch(base);
        const fs::path d = scratch.folder();
        // Each file as its data, with room between for the holes.
        const auto make = [&](const fs::path& path, const std::string& head,
                              const std::string& tail) {
            {
                std::ofstream out(path, std::ios::binary);
                out << head << first;
                out.seekp(static_cast<std::streamoff>(head.size() + first.size() + hole));
                out << second;
            }
            fs::resize_file(path, head.size() + payload.size());
            std::ofstream(path, std::ios::binary | std::ios::app) << tail;
        };
        make(d / "game.cob", LEAD + MARKER + "\n", CLOSING);
        make(d / "payload.bin", "", "");
        write_file(d / "template.cob", GAME);
        ASSERT_LT(allocated(d / "game.cob"), 4 * static_cast<long long>(PIECE))
            << "this file system keeps no holes";
        const struct {
            std::vector<std::string> args;
            std::string output, expected;
        } jobs[] = {
            {{"game.cob", "out.bin"}, "out.bin", payload},
            {{"template.cob", "payload.bin", "-c"}, "template.cob.cob", container(LEAD, payload)},
        };
        for (const auto& job : jobs) {
            const Outcome outcome = run_tool(scratch, job.args);
            EXPECT_EQ(outcome.out, BANNER + created(job.output));
            EXPECT_TRUE(read_file(d / job.output) == job.expected) << job.output;
            EXPECT_LT(allocated(d / job.output), 4 * static_cast<long long>(PIECE))
                << job.output << ": a hole written as zeros";
        }
    }
}

// Writes to PATH LEAD, then SIZE bytes that differ from piece to piece,
// then TAIL.
void write_large(const fs::path& path, const std::string& lead, std::size_t size,
                 const std::string& tail)
{
    std::ofstream out(path, std::ios::binary);
    out << lead;
    std::string piece(PIECE, '\0');
    for (std::size_t done = 0; done < size; done += piece.size()) {
        for (std::size_t i = 0; i < piece.size(); i++)
            piece[i] = static_cast<char>((done / PIECE * 131 + i * 7) % 251);
        out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), size - done)));
    }
    out << tail;
}

// The tool holds one piece, whatever the input's size: 1 GiB runs under a
// quarter of that in address space, into new outputs and existing ones.
TEST(LargeInputs, AGibibyteRunsIn256MiBOfAddressSpace)
{
    SKIP_ON_WINDOWS("Windows has no limit on a process's address space");
    if (SANITIZED)
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space";
    const std::size_t size = std::size_t{1} << 30;
    Scratch scratch;
    if (fs::space(scratch.folder()).available < 4 * size)
        GTEST_SKIP() << "needs 4 GiB free beside the scratch folder";
    const fs::path payload = scratch.folder() / "p.bin";
    const fs::path game = scratch.folder() / "game.cob";
    write_large(payload, "", size, "");
    write_large(game, LEAD + MARKER + "\n", size, CLOSING);

    struct Run {
        std::vector<std::string> args;
        std::string output;
        fs::path expected;
    };
    const Run runs[] = {
        {{"game.cob", "out.bin"}, "out.bin", payload},
        {{"game.cob", "p.bin", "-c"}, "game.cob.cob", game},
    };
    for (const Run& run : runs) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(run.output + (existing ? " over an existing output" : ""));
            const fs::path output = scratch.folder() / run.output;
            fs::remove(output);
            if (existing)
                write_file(output, "an earlier output");
            Options options;
            options.address_space_limit = 256ll << 20;
            const Outcome outcome = run_tool(scratch, run.args, options);
            EXPECT_EQ(outcome.out, BANNER + created(run.output));
            EXPECT_EQ(outcome.status, 0);
            EXPECT_TRUE(same_content(output, run.expected)) << "the output is not exact";
        }
        fs::remove(scratch.folder() / run.output);
    }
}

} // namespace
