// What the process around a run can do to it: a file-size limit, a full
// file system, standard descriptors that start closed, and other runs
// writing the same output at the same time.  None of them may turn a good run into a loss, or two
// runs into an output that is neither's.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "harness.h"

namespace {

// The two jobs over the same kind of files: what each is given, the
// output it writes and what it must hold.
struct Job {
    const char* name;
    std::vector<std::string> args;
    std::string output;
    std::string written;
};

// Both jobs write a container of LARGE_PAYLOAD's size or its payload.
const std::string LARGE_PAYLOAD(1 << 20, 'p');
const Job JOBS[] = {
    {"extract", {"game.cob", "out.bin"}, "out.bin", LARGE_PAYLOAD},
    {"pack", {"game.cob", "new.bin", "-c"}, "game.cob.cob", container(LEAD, LARGE_PAYLOAD)},
};

void prepare(const Scratch& scratch)
{
    write_file(scratch.folder() / "game.cob", container(LEAD, LARGE_PAYLOAD));
    write_file(scratch.folder() / "new.bin", LARGE_PAYLOAD);
}

const std::string OLD_OUTPUT(300 << 10, 'o');

// A write past RLIMIT_FSIZE raises SIGXFSZ, whose default action would end
// the run unannounced with a cut output.  The tool checks the limit before
// it writes: an existing output keeps every byte, a new one stays empty.
TEST(FileSizeLimit, BelowTheOutputIsAWriteFailure)
{
    SKIP_ON_WINDOWS("Windows has no file-size limit");
    for (const Job& job : JOBS) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(job.name) + (existing ? " over an existing output" : ""));
            Scratch scratch;
            prepare(scratch);
            if (existing)
                write_file(scratch.folder() / job.output, OLD_OUTPUT);
            Options options;
            options.file_size_limit = 100 << 10;
            const Outcome outcome = run_tool(scratch, job.args, options);
            EXPECT_EQ(outcome.out, BANNER + cannot_write(job.output));
            EXPECT_EQ(outcome.status, FAILED);
            EXPECT_EQ(outcome.err, "");
            EXPECT_TRUE(read_file(scratch.folder() / job.output) == (existing ? OLD_OUTPUT : ""))
                << "the output is not as the run found it";
        }
    }
}

TEST(FileSizeLimit, OfExactlyTheOutputIsEnough)
{
    SKIP_ON_WINDOWS("Windows has no file-size limit");
    for (const Job& job : JOBS) {
        SCOPED_TRACE(job.name);
        Scratch scratch;
        prepare(scratch);
        write_file(scratch.folder() / job.output, OLD_OUTPUT);
        Options options;
        options.file_size_limit = static_cast<long long>(job.written.size());
        const Outcome outcome = run_tool(scratch, job.args, options);
        EXPECT_EQ(outcome.out, BANNER + created(job.output));
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(read_file(scratch.folder() / job.output) == job.written);
    }
}

// A small tmpfs of its own inside the scratch folder, where root may mount
// one; unmounted before the folder goes.
struct SmallFileSystem {
    SmallFileSystem(const Scratch& scratch, const char* size) : path(scratch.folder() / "small")
    {
        fs::create_directory(path);
        const std::string options = std::string("size=") + size;
        if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0)
            mounted = true;
        else
            why = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    }
    ~SmallFileSystem()
    {
        if (mounted)
            (void)umount(path.c_str());
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    fs::path path;
    bool mounted = false;
    std::string why;
};

// A full disk is found before the first byte is written: the output's new
// length is held against the room the file system has, counting the
// blocks the old content frees.  A payload that fits still goes in.
TEST(FullFileSystem, NoRoomKeepsTheOldOutputAndLeavesANewOneEmpty)
{
    struct Run {
        const char* name;
        std::vector<std::string> args;
        std::string output;
        std::string payload;
        bool fits;
    };
    const std::string too_large(2 << 20, 'p');
    const std::string fits_with_old_room(1 << 20, 'p');
    const Run runs[] = {
        {"extract", {"game.cob", "small/out.bin"}, "small/out.bin", too_large, false},
        {"pack", {"small/game.cob", "new.bin", "-c"}, "small/game.cob.cob", too_large, false},
        {"extract into the old content's room",
         {"game.cob", "small/out.bin"},
         "small/out.bin",
         fits_with_old_room,
         true},
    };
    for (const Run& run : runs) {
        for (const bool existing : {false, true}) {
            if (run.fits && !existing)
                continue;
            SCOPED_TRACE(std::string(run.name) + (existing ? " over an existing output" : ""));
            Scratch scratch;
            SmallFileSystem small(scratch, "1536k");
            if (!small.mounted)
                GTEST_SKIP() << small.why;
            write_file(scratch.folder() / "game.cob", container(LEAD, run.payload));
            write_file(scratch.folder() / "small/game.cob", GAME);
            write_file(scratch.folder() / "new.bin", run.payload);
            const std::string old(run.fits ? 1 << 20 : 300 << 10, 'o');
            if (existing)
                write_file(scratch.folder() / run.output, old);
            const Outcome outcome = run_tool(scratch, run.args);
            const std::string left = read_file(scratch.folder() / run.output);
            if (run.fits) {
                EXPECT_EQ(outcome.out, as_printed(BANNER + created(run.output)));
                EXPECT_TRUE(left == run.payload) << "the output is not the new payload";
                continue;
            }
            EXPECT_EQ(outcome.out, as_printed(BANNER + cannot_write(run.output)));
            EXPECT_EQ(outcome.status, FAILED);
            EXPECT_TRUE(left == (existing ? old : "")) << "the output is not as the run found it";
        }
    }
}

// Daemons and cron may start a program with standard descriptors closed.
// The files the tool opens must not take their numbers: the output would
// pass for standard output, and the messages would land in it.
TEST(ClosedStandardDescriptors, CostNoGoodRun)
{
    SKIP_ON_WINDOWS("a Windows program gets handles, not descriptors 0 to 2");
    const std::vector<std::vector<int>> closings = {{0},    {1},    {2},      {0, 1},
                                                    {1, 2}, {0, 2}, {0, 1, 2}};
    for (const Job& job : JOBS) {
        for (const std::vector<int>& closed : closings) {
            std::string which;
            for (const int fd : closed)
                which.append(" ").append(std::to_string(fd));
            SCOPED_TRACE(std::string(job.name) + " with descriptors" + which + " closed");
            Scratch scratch;
            prepare(scratch);
            write_file(scratch.folder() / job.output, OLD_OUTPUT);
            Options options;
            options.closed = closed;
            const Outcome outcome = run_tool(scratch, job.args, options);
            const bool printed = std::find(closed.begin(), closed.end(), 1) == closed.end();
            EXPECT_EQ(outcome.out, printed ? BANNER + created(job.output) : "");
            EXPECT_EQ(outcome.status, 0);
            EXPECT_EQ(outcome.err, "");
            EXPECT_TRUE(read_file(scratch.folder() / job.output) == job.written)
                << "the output is not exactly the new content";
        }
    }
}

// With its descriptor closed, /dev/stdout or /dev/stdin leads to /dev/null.
TEST(ClosedStandardDescriptors, LeaveStandardNamesOnTheNullDevice)
{
    SKIP_ON_WINDOWS("a Windows program gets handles, not descriptors 0 to 2");
    for (const auto& [name, fd] :
         {std::pair<std::string, int>{"/dev/stdout", 1}, {"/dev/stdin", 0}}) {
        SCOPED_TRACE(name);
        Scratch scratch;
        write_file(scratch.folder() / "game.cob", GAME);
        const Files before = snapshot(scratch.folder());
        Options options;
        options.closed = {fd};
        const Outcome outcome = run_tool(scratch, {"game.cob", name}, options);
        EXPECT_EQ(outcome.out, fd == 1 ? "" : BANNER + created(name));
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(snapshot(scratch.folder()), before);
    }
}

// Runs ARGS into OUTCOME while this process holds FILE locked, as a run of
// the tool holds the file it writes; false where the file system has no
// locks, and nothing is run.
bool run_while_locked(const Scratch& scratch, const fs::path& file,
                      const std::vector<std::string>& args, Outcome& outcome)
{
    const int held = open(file.c_str(), O_WRONLY);
    EXPECT_GE(held, 0) << "cannot open " << file;
    if (held < 0 || flock(held, LOCK_EX | LOCK_NB) != 0) {
        close(held);
        return false;
    }
    outcome = run_tool(scratch, args);
    close(held);
    return true;
}

// Two runs into one output at once, a large payload and a small one: each
// run either succeeds or is refused, and the output is always one run's
// whole payload, never a mix.
TEST(OneWriter, TwoRunsAtOnceLeaveOneRunsOutput)
{
    const std::string large(32 << 20, 'L');
    Scratch scratch;
    write_file(scratch.folder() / "large.cob", container(LEAD, large));
    write_file(scratch.folder() / "small.cob", container(LEAD, PAYLOAD));
    int both = 0;
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Outcome small;
        Options second;
        second.logs = "second";
        Options options;
        options.meanwhile = [&] { small = run_tool(scratch, {"small.cob", "out.bin"}, second); };
        const Outcome big = run_tool(scratch, {"large.cob", "out.bin"}, options);
        const std::string success = as_printed(BANNER + created("out.bin"));
        const std::string refusal = as_printed(BANNER + cannot_write("out.bin"));
        for (const Outcome* run : std::vector<const Outcome*>{&big, &small}) {
            EXPECT_TRUE(run->out == success || run->out == refusal) << run->out;
            EXPECT_EQ(run->status, run->out == success ? 0 : FAILED);
        }
        const std::string out = read_file(scratch.folder() / "out.bin");
        EXPECT_TRUE(out == large || out == PAYLOAD)
            << "out.bin is neither run's payload: " << out.size() << " bytes";
        both += big.status == 0 && small.status == 0;
        fs::remove(scratch.folder() / "out.bin");
    }
    std::cout << "[ at once  ] both runs succeeded in " << both << " of 20 rounds\n";
}

// One output, one writer: while a run writes a file it holds it locked,
// half written perhaps.  Another run that would write it is refused, and so
// is one that would read it as an input, which would copy neither version;
// each before it reads or changes anything, over an existing output or not.
TEST(OneWriter, AFileLockedByAWritingRunIsNeitherWrittenNorRead)
{
    SKIP_ON_WINDOWS("Windows keeps writers apart by share mode, tested in windows_test.cpp");
    struct Held {
        std::vector<std::string> args;
        std::string held; // the file a writer holds
        bool existing;    // whether the output is there before the run
        std::string out;
    };
    const Held runs[] = {
        {{"game.cob", "out.bin"}, "out.bin", true, BANNER + cannot_write("out.bin")},
        {{"game.cob", "new.bin", "-c"},
         "game.cob.cob",
         true,
         BANNER + cannot_write("game.cob.cob")},
        {{"game.cob", "out.bin"}, "game.cob", false, BANNER + cannot_read("game.cob")},
        {{"game.cob", "out.bin"}, "game.cob", true, BANNER + cannot_read("game.cob")},
        {{"game.cob", "new.bin", "-c"}, "game.cob", false, BANNER + cannot_read("game.cob")},
        {{"game.cob", "new.bin", "-c"}, "game.cob", true, BANNER + cannot_read("game.cob")},
        {{"game.cob", "new.bin", "-c"}, "new.bin", false, BANNER + cannot_read("new.bin")},
        {{"game.cob", "new.bin", "-c"}, "new.bin", true, BANNER + cannot_read("new.bin")},
    };
    for (const Held& run : runs) {
        SCOPED_TRACE(run.args[1] + (run.args.size() == 3 ? " -c" : "") + " with " + run.held +
                     " held" + (run.existing ? ", over an existing output" : ""));
        Scratch scratch;
        prepare(scratch);
        const std::string output = run.args.size() == 3 ? "game.cob.cob" : "out.bin";
        if (run.existing)
            write_file(scratch.folder() / output, OLD_OUTPUT);
        const Files before = snapshot(scratch.folder());
        Outcome outcome;
        if (!run_while_locked(scratch, scratch.folder() / run.held, run.args, outcome))
            GTEST_SKIP() << "this file system has no locks";
        EXPECT_EQ(outcome.out, run.out);
        EXPECT_EQ(outcome.status, FAILED);
        EXPECT_EQ(snapshot(scratch.folder()), before) << "a file changed";
    }
}

// One run packs a container while another extracts from it: the reader
// either says "cannot read" and changes nothing, or gets one whole
// version's payload, never the start of one and the end of the other.
TEST(OneWriter, AReaderOfAnOutputBeingWrittenGetsOneWholeVersion)
{
    const std::string before(16 << 20, 'B');
    const std::string after(16 << 20, 'A');
    Scratch scratch;
    write_file(scratch.folder() / "game.cob", container(LEAD, "old"));
    write_file(scratch.folder() / "new.bin", after);
    int refused = 0;
    constexpr int ROUNDS = 40;
    for (int round = 0; round < ROUNDS; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        write_file(scratch.folder() / "game.cob.cob", container(LEAD, before));
        write_file(scratch.folder() / "out.bin", "an older output");
        Outcome reader;
        Options second;
        second.logs = "second";
        Options options;
        options.meanwhile = [&] { // a little later each round, to meet every step
            usleep(static_cast<useconds_t>(round * 250));
            reader = run_tool(scratch, {"game.cob.cob", "out.bin"}, second);
        };
        const Outcome writer = run_tool(scratch, {"game.cob", "new.bin", "-c"}, options);
        const std::string packed = read_file(scratch.folder() / "game.cob.cob");
        EXPECT_TRUE(packed == container(LEAD, before) || packed == container(LEAD, after))
            << "the packed output is neither version";
        const std::string packed_out = as_printed(BANNER + created("game.cob.cob"));
        EXPECT_TRUE(writer.out == packed_out ||
                    writer.out == as_printed(BANNER + cannot_write("game.cob.cob")))
            << writer.out;
        EXPECT_EQ(writer.status, writer.out == packed_out ? 0 : FAILED);
        const std::string out = read_file(scratch.folder() / "out.bin");
        if (reader.status == 0) {
            EXPECT_EQ(reader.out, as_printed(BANNER + created("out.bin")));
            EXPECT_TRUE(out == before || out == after)
                << "the reader copied a mix: " << out.size() << " bytes";
        } else {
            refused++;
            EXPECT_EQ(reader.out, as_printed(BANNER + cannot_read("game.cob.cob")));
            EXPECT_EQ(reader.status, FAILED);
            EXPECT_EQ(out, "an older output");
        }
    }
    std::cout << "[ at once  ] the reader was refused in " << refused << " of " << ROUNDS
              << " rounds\n";
}

// Devices take any number of writers: checking many containers at once
// into the null device must keep working.
TEST(OneWriter, RunsIntoTheNullDeviceAtOnceAllSucceed)
{
    const std::string null = windows_build() ? "NUL" : "/dev/null";
    const std::string large(8 << 20, 'L');
    Scratch scratch;
    write_file(scratch.folder() / "large.cob", container(LEAD, large));
    Outcome second;
    Options other;
    other.logs = "second";
    Options options;
    options.meanwhile = [&] { second = run_tool(scratch, {"large.cob", null}, other); };
    const Outcome first = run_tool(scratch, {"large.cob", null}, options);
    for (const Outcome* run : std::vector<const Outcome*>{&first, &second}) {
        EXPECT_EQ(run->out, as_printed(BANNER + created(null)));
        EXPECT_EQ(run->status, 0);
    }
}

} // namespace
