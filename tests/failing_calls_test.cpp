// Makes the Nth call of each library call the tool makes fail, for every N
// until a run no longer reaches a failure, in each job, once with no
// output file and once with an existing one.  Every run must end either in
// full success or in one of the tool's documented failures: one fitting
// message (or none), status 255, no "created" line, nothing on standard
// error, and every input as it was.  A new output is then missing or
// empty; an existing one is as it was, unless the failure came after the
// tool had begun to write it.  Each call must fail at least once.
//
// TAMLIX_FAIL_SHIM, set by the build, names the shared library that makes
// the calls fail.
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "harness.h"
#include "shim.h"

namespace {

struct Job {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> inputs;
    std::string output;
    std::string written;       // the output's content after a successful run
    std::string payload = NEW; // the payload file's content
    std::string piped = "";    // fed to standard input through a pipe
};

// Names longer than a short string's inline room, so that any code that
// copies them into strings has to ask malloc for memory.
const std::string SOURCE = "the-game-container.cob";
const std::string PAYLOAD_FILE = "the-new-payload.bin";
// Several times the tool's buffer, so that every read and write of its
// copying loop is made to fail in turn.
const std::string LARGE(5 << 20, 'L');
const std::string LARGE_SOURCE = "the-large-container.cob";

const Job JOBS[] = {
    {"extract",
     {SOURCE, "the-extracted-payload.bin"},
     {SOURCE},
     "the-extracted-payload.bin",
     PAYLOAD},
    {"extract large",
     {LARGE_SOURCE, "the-extracted-payload.bin"},
     {LARGE_SOURCE},
     "the-extracted-payload.bin",
     LARGE},
    {"pack",
     {SOURCE, PAYLOAD_FILE, "-c"},
     {SOURCE, PAYLOAD_FILE},
     SOURCE + ".cob",
     container(LEAD, NEW)},
    {"pack large",
     {SOURCE, PAYLOAD_FILE, "-c"},
     {SOURCE, PAYLOAD_FILE},
     SOURCE + ".cob",
     container(LEAD, LARGE),
     LARGE},
    // Streams, which are written as they come into a new output and held
    // in a temporary file before an existing one is touched.  Small, so
    // that the pipe takes them whole before the tool reads a byte.
    {"extract from a pipe",
     {"/dev/stdin", "the-extracted-payload.bin"},
     {"/dev/stdin"},
     "the-extracted-payload.bin",
     PAYLOAD,
     NEW,
     GAME},
    {"pack from a pipe",
     {SOURCE, "/dev/stdin", "-c"},
     {SOURCE, "/dev/stdin"},
     SOURCE + ".cob",
     container(LEAD, NEW),
     NEW,
     NEW},
};

// What a failing call may lead to: which messages.
struct Call {
    const char* function;
    bool not_found;    // an input cannot be opened
    bool cannot_read;  // an input cannot be read whole
    bool cannot_write; // the output cannot be opened, checked, reserved, written or closed
    bool silent;       // memory or an input's size cannot be had
};

// Whether FOLDER lies on tmpfs, where the tool copies a new output's
// data inside the kernel.
bool on_tmpfs(const fs::path& folder)
{
    struct statfs status;
    return statfs(folder.c_str(), &status) == 0 && status.f_type == TMPFS_MAGIC;
}

// clang-format off
const Call CALLS[] = {
    // function     not_found cannot_read cannot_write silent
    {"open",        true,     false,      true,        false},
    {"fdopen",      true,     false,      true,        false},
    {"setvbuf",     true,     true,       true,        false},
    {"fstat",       true,     true,       true,        false},
    {"ftello",      false,    false,      false,       true},
    // An output is set where each part of it is written.
    {"fseeko",      false,    true,       true,        true},
    {"fread",       false,    true,       false,       false},
    {"flock",       false,    true,       true,        false},
    {"getrlimit",   false,    false,      true,        false},
    {"fstatvfs",    false,    false,      true,        false},
    {"fallocate",   false,    false,      true,        false},
    {"fwrite",      false,    true,       true,        false},
    {"ftruncate",   false,    false,      true,        false},
    {"fclose",      false,    false,      true,        false},
    {"malloc",      true,     true,       true,        true},
    // The output's holes are looked for before it is reserved, and it is
    // set back to its start after.
    {"lseek",       false,    false,      true,        false},
    // The kind of file system counts only for the room: without it the
    // whole new length must be free, as it is here.  A copy kept for
    // emptying a new output after a failed close is needed only then.
    // A descriptor's flags tell only whether a standard one is closed.
    // Runs whose fstatfs, dup or fcntl fails succeed.
    {"fstatfs",     false,    false,      false,       false},
    {"fcntl",       false,    false,      false,       false},
    {"dup",         false,    false,      false,       false},
    // The kernel's copy into a new output on tmpfs, refused as between two
    // file systems: the buffer copies the rest, and the run succeeds.
    {"copy_file_range", false, false,     false,       false},
};
// clang-format on

void PrintTo(const Call& call, std::ostream* os)
{
    *os << call.function;
}

// The messages a failing CALL may lead to in JOB.
std::set<std::string> outcomes_of(const Call& call, const Job& job)
{
    std::set<std::string> messages;
    for (const std::string& input : job.inputs) {
        if (call.not_found)
            messages.insert(not_found(input));
        if (call.cannot_read)
            messages.insert(cannot_read(input));
    }
    if (call.cannot_write)
        messages.insert(cannot_write(job.output));
    // A stream held in a temporary file that cannot be made, written or
    // read back names the folder where the room or the leave is missing.
    const char* temporary = std::getenv("TMPDIR");
    if (!job.piped.empty() && (call.cannot_write || call.cannot_read))
        messages.insert(
            cannot_write(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp"));
    if (call.silent)
        messages.insert("");
    return messages;
}

Options failing(const std::string& function, int nth, const fs::path& log)
{
    return with_shim(
        {{"TAMLIX_FAIL", function + " " + std::to_string(nth)}, {"TAMLIX_FAIL_LOG", log.string()}});
}

// An output the run finds in place: longer than either job writes, so that
// a stale tail would show.
const std::string OLD_OUTPUT = "an earlier output, longer than any the jobs write here\n";

class FailingCalls : public testing::TestWithParam<Call> {};

TEST_P(FailingCalls, EndInSuccessOrADocumentedFailure)
{
    const Call& call = GetParam();
    int failed_runs = 0;
    for (const Job& job : JOBS) {
        const std::set<std::string> allowed = outcomes_of(call, job);
        for (const bool existing : {false, true}) {
            int runs = 0;
            for (int nth = 1;; nth++) {
                ASSERT_LT(nth, 10000) << "the calls never run out";
                Scratch scratch;
                write_file(scratch.folder() / SOURCE, GAME);
                write_file(scratch.folder() / LARGE_SOURCE, container(LEAD, LARGE));
                write_file(scratch.folder() / PAYLOAD_FILE, job.payload);
                if (existing)
                    write_file(scratch.folder() / job.output, OLD_OUTPUT);
                Files before = snapshot(scratch.folder());
                const fs::path log = scratch.root() / "calls.log";

                Options options = failing(call.function, nth, log);
                options.input = job.piped;
                const Outcome outcome = run_tool(scratch, job.args, options);

                const std::string calls = read_file(log);
                ASSERT_EQ(calls.rfind("loaded\n", 0), 0u) << "the shim was not loaded";
                const bool injected = calls.find("failed ") != std::string::npos;
                const bool after_output = calls.find(" after output\n") != std::string::npos;
                SCOPED_TRACE(job.name + std::string(existing ? " over an old output" : "") +
                             " with call " + std::to_string(nth) + " of " + call.function +
                             (injected ? " failing" : " not reached") +
                             (after_output ? " after the output was written to" : ""));
                EXPECT_EQ(outcome.err, "");
                Files after = snapshot(scratch.folder());
                const auto output = after.find(job.output);
                const std::string left = output != after.end() ? output->second : "none";
                if (outcome.status == 0) {
                    EXPECT_EQ(outcome.out, BANNER + created(job.output));
                    EXPECT_TRUE(left == "file " + job.written) << "the output is not the new one";
                } else {
                    EXPECT_EQ(outcome.status, FAILED);
                    ASSERT_EQ(outcome.out.rfind(BANNER, 0), 0u) << outcome.out;
                    EXPECT_EQ(allowed.count(outcome.out.substr(BANNER.size())), 1u) << outcome.out;
                    if (!existing) {
                        EXPECT_TRUE(left == "none" || left == "file ")
                            << "a new output not left empty";
                    } else if (!after_output) {
                        EXPECT_TRUE(left == "file " + OLD_OUTPUT) << "the old output was lost";
                    }
                }
                after.erase(job.output);
                before.erase(job.output);
                EXPECT_EQ(after, before) << "an input changed, or another file appeared";
                if (!injected) {
                    EXPECT_EQ(outcome.status, 0) << "a run with no failing call must succeed";
                    break;
                }
                runs++;
            }
            failed_runs += runs;
            std::cout << "[ injected ] " << job.name << (existing ? ", old output" : "") << ": "
                      << runs << " runs with a failing " << call.function << "\n";
        }
    }
    // A tool built by clang with AddressSanitizer carries the sanitizer's
    // allocator inside it, which answers malloc before any preloaded one.
    if (failed_runs == 0 && std::string(call.function) == "malloc" && SANITIZED)
        GTEST_SKIP() << "this sanitized build's own malloc is out of the shim's reach";
    if (failed_runs == 0 && std::string(call.function) == "copy_file_range" &&
        !on_tmpfs(fs::temp_directory_path()))
        GTEST_SKIP() << "the kernel copies into a new output on tmpfs alone, and "
                     << fs::temp_directory_path() << " is none";
    EXPECT_GT(failed_runs, 0) << call.function << " is listed but no job ever made it fail";
}

INSTANTIATE_TEST_SUITE_P(Calls, FailingCalls, testing::ValuesIn(CALLS),
                         [](const testing::TestParamInfo<Call>& param) {
                             return std::string(param.param.function);
                         });

// The bytes a reader of the FIFO at PATH receives while the tool runs, or
// -1 when the tool never came to it within ten seconds.
long long drain_fifo(const fs::path& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    long long received = 0;
    bool came = false;
    for (pollfd ready = {fd, POLLIN, 0}; poll(&ready, 1, 10000) == 1; ready.revents = 0) {
        char chunk[65536];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        came = true;
        if (got <= 0)
            break;
        received += got;
    }
    close(fd);
    return came ? received : -1;
}

// A copy inside the kernel that comes back short, as it does when a
// signal is pending (the shim makes every one stop at 1 MiB), goes on
// where it stopped: the output is the payload, every byte of it.  No copy
// is asked for more than 64 MiB at once, so that a signal is acted on
// within some 30 ms, as it is while the buffer copies.  Only on tmpfs
// does the tool copy so.
TEST(KernelCopies, ThatComeBackShortGoOnWhereTheyStoppedInPiecesOf64MiB)
{
    Scratch scratch;
    if (!on_tmpfs(scratch.folder()))
        GTEST_SKIP() << "the kernel copies into a new output on tmpfs alone";
    const std::string huge = std::string(150 << 20, 'h') + LARGE;
    write_file(scratch.folder() / LARGE_SOURCE, container(LEAD, huge));
    write_file(scratch.folder() / SOURCE, GAME);
    write_file(scratch.folder() / PAYLOAD_FILE, huge);
    const fs::path log = scratch.root() / "calls.log";
    const Options options = failing("none", 0, log);
    const Outcome extracted = run_tool(scratch, {LARGE_SOURCE, "out.bin"}, options);
    EXPECT_EQ(extracted.out, BANNER + created("out.bin"));
    EXPECT_TRUE(read_file(scratch.folder() / "out.bin") == huge);
    const Outcome packed = run_tool(scratch, {SOURCE, PAYLOAD_FILE, "-c"}, options);
    EXPECT_EQ(packed.out, BANNER + created(SOURCE + ".cob"));
    EXPECT_TRUE(read_file(scratch.folder() / (SOURCE + ".cob")) == container(LEAD, huge));
    std::istringstream calls(read_file(log));
    std::size_t copies = 0, most = 0;
    for (std::string word; calls >> word;) {
        std::size_t count = 0;
        if (word != "copy" || !(calls >> count))
            continue;
        copies++;
        most = std::max(most, count);
    }
    EXPECT_GT(copies, 2 * 150u) << "the kernel copied too little of both";
    EXPECT_LE(most, std::size_t{64} << 20) << "a copy asked for more than 64 MiB";
}

// Another program cuts or grows an input after the tool has measured it,
// before it reads a byte.  The tool reads every input through to its
// measured end before it writes to an output that cannot be taken back,
// so the change is told while such an output is as it was: an existing
// file keeps its bytes, a FIFO's reader gets none.  A new file is emptied.
TEST(ChangingInput, IsToldBeforeAnOutputIsTouched)
{
    struct Changed {
        const char* job;
        std::vector<std::string> args;
        std::string input; // the one that changes
        std::string output;
    };
    const Changed jobs[] = {
        {"extract", {LARGE_SOURCE, "out.bin"}, LARGE_SOURCE, "out.bin"},
        {"pack", {SOURCE, PAYLOAD_FILE, "-c"}, PAYLOAD_FILE, SOURCE + ".cob"},
    };
    enum class Output { none, file, fifo };
    for (const Changed& job : jobs) {
        for (const long long change : {-(3ll << 20), 1ll}) {
            for (const Output output : {Output::none, Output::file, Output::fifo}) {
                const std::string kind = output == Output::none   ? "a new output"
                                         : output == Output::file ? "an existing output"
                                                                  : "a FIFO";
                SCOPED_TRACE(std::string(job.job) + (change < 0 ? ", input cut" : ", input grown") +
                             ", into " + kind);
                Scratch scratch;
                write_file(scratch.folder() / SOURCE, GAME);
                write_file(scratch.folder() / LARGE_SOURCE, container(LEAD, LARGE));
                write_file(scratch.folder() / PAYLOAD_FILE, LARGE);
                const fs::path out = scratch.folder() / job.output;
                if (output == Output::file)
                    write_file(out, OLD_OUTPUT);
                if (output == Output::fifo) {
                    ASSERT_EQ(mkfifo(out.c_str(), 0644), 0);
                }
                const fs::path input = scratch.folder() / job.input;
                const long long size = static_cast<long long>(fs::file_size(input)) + change;

                Options options = failing("none", 0, scratch.root() / "calls.log");
                options.environment.emplace_back("TAMLIX_RESIZE",
                                                 input.string() + " " + std::to_string(size));
                long long received = 0;
                if (output == Output::fifo)
                    options.meanwhile = [&] { received = drain_fifo(out); };
                const Outcome outcome = run_tool(scratch, job.args, options);

                EXPECT_NE(read_file(scratch.root() / "calls.log").find("resized\n"),
                          std::string::npos)
                    << "the input was not changed";
                EXPECT_EQ(outcome.out, BANNER + cannot_read(job.input));
                EXPECT_EQ(outcome.status, FAILED);
                if (output == Output::fifo) {
                    EXPECT_EQ(received, 0) << "the FIFO's reader got bytes of a failed run";
                } else {
                    EXPECT_TRUE(read_file(out) == (output == Output::file ? OLD_OUTPUT : ""))
                        << "the output is not as the run found it";
                }
            }
        }
    }
}

} // namespace
