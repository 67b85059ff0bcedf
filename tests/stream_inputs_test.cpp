// Inputs that tell no size: a pipe on /dev/stdin, process substitution, a
// FIFO.  Each is read as a stream from its start to its end; into a new
// output the payload is written as it comes, and an output that cannot be
// taken back changes only once the stream has ended and held a payload.
// Each row is a shell line, as a user would type it, with "$TAMLIX" for the
// tool, and what it must leave.
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "harness.h"

namespace {

constexpr std::size_t PIECE = 1 << 20; // the tool's buffer

// A container whose header line ends SHORT_BY bytes too soon for a
// closing line behind it: no payload when SHORT_BY is 1, an empty one at 0.
std::string without_room(std::size_t short_by)
{
    return LEAD + MARKER + "\n" + CLOSING.substr(0, CLOSING.size() - short_by);
}

// A payload that puts the container's closing line across the edge of the
// tool's first piece.
const std::string ACROSS(PIECE + 7 - LEAD.size() - MARKER.size() - 1 - CLOSING.size(), 'a');
// A leading part that puts the marker across that edge.
const std::string LONG_LEAD(PIECE - 10, 'l');

// A payload that makes the whole container END bytes long.
std::string ending_at(std::size_t end)
{
    return std::string(end - LEAD.size() - MARKER.size() - 1 - CLOSING.size(), 'e');
}
// A leading part that makes the header marker end at byte END.
std::string marker_ending_at(std::size_t end)
{
    return std::string(end - MARKER.size(), 'm');
}
// A payload file of LENGTH bytes.
std::string payload_file(std::size_t length)
{
    return std::string(length, 'q');
}

// Every row starts from these files.
const std::vector<std::pair<std::string, std::string>> FILES = {
    {"end-1.cob", container(LEAD, ending_at(PIECE - 1))},
    {"end0.cob", container(LEAD, ending_at(PIECE))},
    {"end+1.cob", container(LEAD, ending_at(PIECE + 1))},
    {"mark-1.cob", container(marker_ending_at(PIECE - 1), PAYLOAD)},
    {"mark0.cob", container(marker_ending_at(PIECE), PAYLOAD)},
    {"mark+1.cob", container(marker_ending_at(PIECE + 1), PAYLOAD)},
    {"piece-1.bin", payload_file(PIECE - 1)},
    {"piece0.bin", payload_file(PIECE)},
    {"piece+1.bin", payload_file(PIECE + 1)},
    {"long.cob", container(LEAD, std::string(3 * PIECE, 'z'))},
    {"game.cob", GAME},
    {"new.bin", NEW},
    {"nomark.txt", LEAD + PAYLOAD},
    {"short.cob", without_room(1)},
    {"bare.cob", without_room(0)},
    {"across.cob", container(LEAD, ACROSS)},
    {"edge.cob", container(LONG_LEAD, PAYLOAD)},
};

const std::string OLD = "an older output, longer than any payload here: " + std::string(64, 'o');

struct Row {
    const char* name;
    std::string line;                                        // run by bash in the scratch folder
    std::vector<std::pair<std::string, std::string>> before; // made besides FILES
    std::optional<std::string> out; // printed after the banner; nullopt: nothing at all
    int status;
    std::vector<std::pair<std::string, std::optional<std::string>>> after; // nullopt: no file
    bool root = false; // the line mounts in a mount namespace of its own
};

// clang-format off
const Row ROWS[] = {
    {"process substitution, new output", R"("$TAMLIX" <(cat game.cob) out.bin)", {},
     created("out.bin"), 0, {{"out.bin", PAYLOAD}}},
    {"pipe, new output", R"(cat game.cob | "$TAMLIX" /dev/stdin out.bin)", {},
     created("out.bin"), 0, {{"out.bin", PAYLOAD}}},
    {"pipe over a longer output", R"(cat game.cob | "$TAMLIX" /dev/stdin out.bin)", {{"out.bin", OLD}},
     created("out.bin"), 0, {{"out.bin", PAYLOAD}}},
    {"pipe of several pieces over an output", R"(cat across.cob | "$TAMLIX" /dev/stdin out.bin)",
     {{"out.bin", OLD}}, created("out.bin"), 0, {{"out.bin", ACROSS}}},
    {"no header line, over an output", R"(cat nomark.txt | "$TAMLIX" /dev/stdin out.bin)",
     {{"out.bin", OLD}}, no_payload("/dev/stdin"), 255, {{"out.bin", OLD}}},
    {"no header line, new output", R"(cat nomark.txt | "$TAMLIX" /dev/stdin out.bin)", {},
     no_payload("/dev/stdin"), 255, {{"out.bin", ""}}},
    {"too short behind the header, over an output", R"(cat short.cob | "$TAMLIX" /dev/stdin out.bin)",
     {{"out.bin", OLD}}, no_payload("/dev/stdin"), 255, {{"out.bin", OLD}}},
    {"too short behind the header, new output", R"(cat short.cob | "$TAMLIX" /dev/stdin out.bin)", {},
     no_payload("/dev/stdin"), 255, {{"out.bin", ""}}},
    {"just the closing line behind the header", R"(cat bare.cob | "$TAMLIX" /dev/stdin out.bin)",
     {{"out.bin", OLD}}, created("out.bin"), 0, {{"out.bin", ""}}},
    {"payload from a pipe, new output", R"(cat new.bin | "$TAMLIX" game.cob /dev/stdin -c)", {},
     created("game.cob.cob"), 0, {{"game.cob.cob", container(LEAD, NEW)}}},
    {"payload from a pipe, over an output", R"(cat new.bin | "$TAMLIX" game.cob /dev/stdin -c)",
     {{"game.cob.cob", OLD}}, created("game.cob.cob"), 0, {{"game.cob.cob", container(LEAD, NEW)}}},
    {"template from process substitution", R"("$TAMLIX" <(cat game.cob) new.bin -c)", {},
     cannot_write("/dev/fd/63.cob"), 255, {}},
    {"FIFO whose writer comes late, in two pieces",
     R"(mkfifo f; { sleep 0.5; head -c 20 game.cob; sleep 0.2; tail -c +21 game.cob; } > f &
        "$TAMLIX" f out.bin; status=$?; wait; exit $status)",
     {}, created("out.bin"), 0, {{"out.bin", PAYLOAD}}},
    {"marker split between two writes",
     R"({ head -c 30 game.cob; sleep 0.2; tail -c +31 game.cob; } | "$TAMLIX" /dev/stdin out.bin)",
     {}, created("out.bin"), 0, {{"out.bin", PAYLOAD}}},
    {"marker split between two of the tool's pieces", R"(cat edge.cob | "$TAMLIX" /dev/stdin out.bin)",
     {}, created("out.bin"), 0, {{"out.bin", PAYLOAD}}},
    {"the last bytes in writes of their own",
     R"({ head -c -10 game.cob; sleep 0.2; tail -c 10 game.cob | head -c 4; sleep 0.2;
         tail -c 6 game.cob; } | "$TAMLIX" /dev/stdin out.bin)",
     {}, created("out.bin"), 0, {{"out.bin", PAYLOAD}}},
    {"closing line across two of the tool's pieces", R"(cat across.cob | "$TAMLIX" /dev/stdin out.bin)",
     {}, created("out.bin"), 0, {{"out.bin", ACROSS}}},
    {"Ctrl-C while waiting for a FIFO's writer",
     R"(set -m; mkfifo f; "$TAMLIX" f out.bin & sleep 0.5; kill -INT $!; wait $!)",
     {{"out.bin", OLD}}, std::nullopt, 130, {{"out.bin", OLD}}},
    {"Ctrl-C while waiting, no output yet",
     R"(set -m; mkfifo f; "$TAMLIX" f out.bin & sleep 0.5; kill -INT $!; wait $!)",
     {}, std::nullopt, 130, {{"out.bin", std::nullopt}}},
    // A stream that stops half way, its header line and more than a piece
    // of its payload sent, and Ctrl-C while the tool waits for the rest: an
    // output with content is as it was, in both jobs.
    {"Ctrl-C in the middle of a stream over an output",
     R"(set -m; { head -c 2000000 long.cob; sleep 3; } | "$TAMLIX" /dev/stdin out.bin &
        sleep 1; kill -INT $!; wait $!)",
     {{"out.bin", OLD}}, std::nullopt, 130, {{"out.bin", OLD}}},
    {"Ctrl-C in the middle of a payload stream over a packed output",
     R"(set -m; { head -c 2000000 long.cob; sleep 3; } | "$TAMLIX" game.cob /dev/stdin -c &
        sleep 1; kill -INT $!; wait $!)",
     {{"game.cob.cob", OLD}}, std::nullopt, 130, {{"game.cob.cob", OLD}}},
    // The stream's end and the marker's end at the edges of the tool's
    // pieces of 1 MiB: one byte before, on and after each.
    {"a stream ending a byte before a piece's edge", R"(cat end-1.cob | "$TAMLIX" /dev/stdin out.bin)",
     {}, created("out.bin"), 0, {{"out.bin", ending_at(PIECE - 1)}}},
    {"a stream ending on a piece's edge", R"(cat end0.cob | "$TAMLIX" /dev/stdin out.bin)",
     {}, created("out.bin"), 0, {{"out.bin", ending_at(PIECE)}}},
    {"a stream ending a byte after a piece's edge", R"(cat end+1.cob | "$TAMLIX" /dev/stdin out.bin)",
     {}, created("out.bin"), 0, {{"out.bin", ending_at(PIECE + 1)}}},
    {"a stream ending on a piece's edge, over an output", R"(cat end0.cob | "$TAMLIX" /dev/stdin out.bin)",
     {{"out.bin", OLD}}, created("out.bin"), 0, {{"out.bin", ending_at(PIECE)}}},
    {"a marker ending a byte before a piece's edge", R"(cat mark-1.cob | "$TAMLIX" /dev/stdin out.bin)",
     {}, created("out.bin"), 0, {{"out.bin", PAYLOAD}}},
    {"a marker ending on a piece's edge", R"(cat mark0.cob | "$TAMLIX" /dev/stdin out.bin)",
     {}, created("out.bin"), 0, {{"out.bin", PAYLOAD}}},
    {"a marker ending a byte after a piece's edge", R"(cat mark+1.cob | "$TAMLIX" /dev/stdin out.bin)",
     {}, created("out.bin"), 0, {{"out.bin", PAYLOAD}}},
    {"a marker ending on a piece's edge, over an output", R"(cat mark0.cob | "$TAMLIX" /dev/stdin out.bin)",
     {{"out.bin", OLD}}, created("out.bin"), 0, {{"out.bin", PAYLOAD}}},
    {"a payload stream a byte short of a piece", R"(cat piece-1.bin | "$TAMLIX" game.cob /dev/stdin -c)",
     {}, created("game.cob.cob"), 0, {{"game.cob.cob", container(LEAD, payload_file(PIECE - 1))}}},
    {"a payload stream of one piece", R"(cat piece0.bin | "$TAMLIX" game.cob /dev/stdin -c)",
     {}, created("game.cob.cob"), 0, {{"game.cob.cob", container(LEAD, payload_file(PIECE))}}},
    {"a payload stream a byte past a piece", R"(cat piece+1.bin | "$TAMLIX" game.cob /dev/stdin -c)",
     {}, created("game.cob.cob"), 0, {{"game.cob.cob", container(LEAD, payload_file(PIECE + 1))}}},
    {"a FIFO payload with the template missing", R"(mkfifo f; "$TAMLIX" missing.cob f -c)", {},
     not_found("missing.cob"), 255, {{"missing.cob.cob", std::nullopt}}},
    {"the tool's own standard output as its input",
     R"(set -o pipefail; "$TAMLIX" /dev/stdout out.bin | cat)", {},
     cannot_read("/dev/stdout"), 255, {{"out.bin", std::nullopt}}},
    // A stream over an output waits in a temporary file in TMPDIR, or /tmp.
    // A /tmp mounted anew hides whatever lay there, the tool too, maybe: it
    // runs from a copy in the scratch folder, which the shell still stands
    // in.
    {"a stream over an output, TMPDIR missing",
     R"(cat game.cob | TMPDIR=/nonexistent/tmp "$TAMLIX" /dev/stdin out.bin)", {{"out.bin", OLD}},
     cannot_write("/nonexistent/tmp"), 255, {{"out.bin", OLD}}},
    {"a stream over an output, /tmp too small",
     R"(cp "$TAMLIX" tool && mount -t tmpfs -o size=64k tmpfs /tmp &&
        cat across.cob | ./tool /dev/stdin out.bin)",
     {{"out.bin", OLD}}, cannot_write("/tmp"), 255, {{"out.bin", OLD}}, true},
    {"a stream over an output, /tmp too small and TMPDIR roomy",
     R"(cp "$TAMLIX" tool && mount -t tmpfs -o size=64k tmpfs /tmp && mkdir t &&
        cat across.cob | TMPDIR=t ./tool /dev/stdin out.bin)",
     {{"out.bin", OLD}}, created("out.bin"), 0, {{"out.bin", ACROSS}}, true},
    {"a stream over an output, /tmp read-only",
     R"(mount -o bind,ro /tmp /tmp && cat game.cob | "$TAMLIX" /dev/stdin out.bin)",
     {{"out.bin", OLD}}, cannot_write("/tmp"), 255, {{"out.bin", OLD}}, true},
    {"packing a stream, /tmp read-only and TMPDIR writable",
     R"(mount -o bind,ro /tmp /tmp && cat new.bin | TMPDIR=. "$TAMLIX" game.cob /dev/stdin -c)",
     {}, created("game.cob.cob"), 0, {{"game.cob.cob", container(LEAD, NEW)}}, true},
};
// clang-format on

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

struct Ran {
    std::string out;
    int status;
};

// Runs LINE with bash in SCRATCH's folder, in the C locale, ended after 30
// seconds, where OWN_MOUNTS in a mount namespace of its own: what it
// printed and how it ended.
Ran run_line(const Scratch& scratch, const std::string& line, bool own_mounts)
{
    const fs::path script = scratch.root() / "line.sh";
    write_file(script, "export LC_ALL=C\n" + line + "\n");
    const std::string command = "cd '" + scratch.folder().string() + "' && timeout 30 " +
                                (own_mounts ? "unshare -m --propagation private " : "") + "bash '" +
                                script.string() + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {"", -1};
    std::string out;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, got);
    const int status = pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class StreamInputs : public testing::TestWithParam<Row> {};

TEST_P(StreamInputs, ReadToTheirEnd)
{
    SKIP_ON_WINDOWS("the rows are POSIX shell lines");
    const Row& row = GetParam();
    if (row.root && geteuid() != 0)
        GTEST_SKIP() << "mounting a /tmp of its own needs root";
    // In a chroot whose root is no mount point, no mount can be private.
    static const bool private_mounts =
        std::system("unshare -m --propagation private true >/dev/null 2>&1") == 0;
    if (row.root && !private_mounts)
        GTEST_SKIP() << "no mount namespace of its own can be made here (a chroot?)";
    Scratch scratch;
    for (const auto& [name, content] : FILES)
        write_file(scratch.folder() / name, content);
    for (const auto& [name, content] : row.before)
        write_file(scratch.folder() / name, content);
    const Ran ran = run_line(scratch, row.line, row.root);
    // A run that a signal ends loses what its buffered standard output held.
    EXPECT_EQ(ran.out, row.out ? BANNER + *row.out : "");
    EXPECT_EQ(ran.status, row.status);
    for (const auto& [name, content] : row.after) {
        const fs::path path = scratch.folder() / name;
        if (!content) {
            EXPECT_FALSE(fs::exists(path)) << name << " was made";
            continue;
        }
        EXPECT_TRUE(fs::exists(path)) << name << " is missing";
        EXPECT_TRUE(read_file(path) == *content) << name << " is not as it must be";
    }
    for (const auto& [name, content] : FILES)
        EXPECT_TRUE(read_file(scratch.folder() / name) == content) << "an input changed: " << name;
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamInputs, testing::ValuesIn(ROWS),
                         [](const testing::TestParamInfo<Row>& param) {
                             return case_name(param.param.name);
                         });

} // namespace
