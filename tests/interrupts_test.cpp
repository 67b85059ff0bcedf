// Ctrl-C, a closed terminal and a kill (SIGINT, SIGHUP, SIGTERM) in the
// middle of a run leave what a failure there leaves (a write that fails,
// the last row): a new output empty,
// an existing one whose old bytes are all still there (its tail written
// first) as it was, to the byte and the modification time, up to the
// first write over an old byte itself.  Once that write is made, nothing
// can bring them back: the output then holds exactly what was written.
// Either way the tool ends by the signal, with no message.  The signal
// comes right before the Nth write to the output (the preloaded shim of
// failing_calls.cpp sends it), or while the tool waits for a stream that
// has paused.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "harness.h"
#include "shim.h"

namespace {

constexpr long long PIECE = 1 << 20; // of the tool's writes

// A phase of the run, and what the output holds after a signal in it.
enum class Phase {
    new_output,       // a new output, its second piece about to go
    tail,             // an existing output of one piece, the second piece of its tail about to go
    edge,             // the same, its whole tail written and its first old byte about to go
    past_edge,        // the same, that write just returned
    overwriting,      // an existing output of two pieces, its second old piece about to go
    paused_stream,    // a new output, the stream it comes from paused
    paused_over_file, // an existing output, the stream taken in first paused
};

struct Job {
    const char* name;
    std::vector<std::string> args;
    std::string output;
};

const std::string OLD(PIECE, 'o');
const std::string OLD2(PIECE, 'O');
const std::string BIG(3 * PIECE - (LEAD.size() + MARKER.size() + 1 + CLOSING.size()), 'p');
const std::string CONTENT = container(LEAD, BIG); // 3 pieces: the packed output
const std::string PAYLOAD3(3 * PIECE, 'q');       // 3 pieces: the extracted output

const Job EXTRACT = {"extraction", {"game.cob", "out.bin"}, "out.bin"};
const Job PACK = {"packing", {"template.cob", "big.bin", "-c"}, "template.cob.cob"};
const Job EXTRACT_STREAM = {"extraction from a stream", {"game.fifo", "out.bin"}, "out.bin"};
const Job PACK_STREAM = {
    "packing a stream", {"template.cob", "big.fifo", "-c"}, "template.cob.cob"};

// What the output of JOB holds once it is whole.
const std::string& whole(const Job& job)
{
    return job.args.size() == 3 ? CONTENT : PAYLOAD3;
}

class Interrupts : public testing::TestWithParam<int> {};

TEST_P(Interrupts, LeaveWhatAFailureLeaves)
{
    SKIP_ON_WINDOWS("the signals are POSIX's");
    const int signal_number = GetParam();
    struct Row {
        const Job& job;
        Phase phase;
    };
    const Row rows[] = {
        {EXTRACT, Phase::new_output},
        {PACK, Phase::new_output},
        {EXTRACT, Phase::tail},
        {PACK, Phase::tail},
        {EXTRACT, Phase::edge},
        {PACK, Phase::edge},
        {EXTRACT, Phase::past_edge},
        {PACK, Phase::past_edge},
        {EXTRACT, Phase::overwriting},
        {PACK, Phase::overwriting},
        {EXTRACT_STREAM, Phase::paused_stream},
        {PACK_STREAM, Phase::paused_stream},
        {EXTRACT_STREAM, Phase::paused_over_file},
        {PACK_STREAM, Phase::paused_over_file},
    };
    for (const Row& row : rows) {
        const bool paused =
            row.phase == Phase::paused_stream || row.phase == Phase::paused_over_file;
        if (signal_number == 0 && (paused || row.phase == Phase::past_edge))
            continue; // a failure comes from the tool's own calls, not while it waits,
                      // nor from a write that has succeeded
        SCOPED_TRACE(std::string(row.job.name) + ", phase " +
                     std::to_string(static_cast<int>(row.phase)));
        Scratch scratch;
        const fs::path d = scratch.folder();
        write_file(d / "game.cob", container(LEAD, PAYLOAD3));
        write_file(d / "template.cob", GAME);
        write_file(d / "big.bin", BIG);
        const fs::path output = d / row.job.output;
        const bool existing = row.phase == Phase::tail || row.phase == Phase::edge ||
                              row.phase == Phase::past_edge || row.phase == Phase::overwriting ||
                              row.phase == Phase::paused_over_file;
        const std::string old = row.phase == Phase::overwriting ? OLD + OLD2 : OLD;
        if (existing) {
            write_file(output, old);
            const struct timespec old_time[2] = {{1000000000, 5}, {1000000000, 5}};
            ASSERT_EQ(utimensat(AT_FDCWD, output.c_str(), old_time, 0), 0);
        }
        const long long old_modified = modified(output);
        Options options;
        std::string expected;
        if (paused) {
            // Two pieces of the stream, then a pause.  The write returns
            // once the tool has taken in a piece of it at least: it has
            // opened its output by then, and waits for the rest.
            const bool packing = row.job.args.size() == 3;
            const fs::path fifo = d / (packing ? "big.fifo" : "game.fifo");
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            const std::string stream = packing ? BIG : container(LEAD, PAYLOAD3);
            options.alongside = [&, fifo, stream](int pid) {
                const int feed = open(fifo.c_str(), O_WRONLY);
                ASSERT_GE(feed, 0);
                const std::size_t part = 2 * PIECE;
                EXPECT_EQ(write(feed, stream.data(), part), static_cast<ssize_t>(part));
                kill(pid, signal_number);
                close(feed);
            };
            expected = existing ? OLD : "";
        } else {
            // The new output's second piece; the second piece of the tail,
            // after the first; the first of the old bytes, after the tail;
            // the second of two old pieces, after the tail and the first;
            // or right after the first of the old bytes.
            const int nth = row.phase == Phase::new_output || row.phase == Phase::tail ? 2 : 3;
            const char* after = row.phase == Phase::past_edge ? " after" : "";
            options = with_shim({{"TAMLIX_INTERRUPT", std::to_string(signal_number) + " " +
                                                          std::to_string(nth) + after}});
            // Once the old bytes go, the output holds what was written: the
            // tail of the new content, which went out before them, and the
            // new bytes over them up to the write not made.
            const std::string& content = whole(row.job);
            expected = row.phase == Phase::overwriting
                           ? content.substr(0, PIECE) + OLD2 + content.substr(2 * PIECE)
                       : row.phase == Phase::past_edge ? content
                       : existing                      ? old
                                                       : "";
        }
        const Outcome outcome = run_tool(scratch, row.job.args, options);
        if (signal_number == 0) {
            EXPECT_EQ(outcome.status, FAILED);
            EXPECT_EQ(outcome.out, BANNER + cannot_write(row.job.output));
        } else {
            EXPECT_EQ(outcome.status, 128 + signal_number);
            // Not even the banner: into a file, it waits in the standard
            // output's buffer, which a signal's end does not write.
            EXPECT_EQ(outcome.out, "");
        }
        EXPECT_EQ(outcome.err, "");
        ASSERT_TRUE(fs::exists(output));
        EXPECT_TRUE(read_file(output) == expected)
            << "the output holds " << fs::file_size(output) << " bytes";
        const bool going = row.phase == Phase::overwriting || row.phase == Phase::past_edge;
        if (existing && !going) {
            EXPECT_EQ(modified(output), old_modified) << "the time moved";
        }
    }
}

// 0: no signal, but the write fails, as on a disk that another program
// fills: an interrupt must leave what this leaves.
INSTANTIATE_TEST_SUITE_P(Signals, Interrupts, testing::Values(SIGINT, SIGTERM, SIGHUP, 0),
                         [](const testing::TestParamInfo<int>& param) {
                             return param.param == 0 ? std::string("a_failing_write")
                                                     : std::string(sigabbrev_np(param.param));
                         });

} // namespace
