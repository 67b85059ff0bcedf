// Outputs that are not plain files the tool may read: a FIFO, whose reader
// must get every byte or see the run fail, and a file that may be written
// but not read.  Each runs the tool as a process with a partner at work
// while it runs.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "harness.h"

namespace {

// Larger than a pipe holds, so that the write waits for its reader.
const std::string LARGE(1 << 20, 'p');
const std::string LARGE_GAME = container(LEAD, LARGE);

// How long a FIFO case waits for the tool to come to its end of the FIFO.
constexpr int FIFO_WAIT_MS = 5000;
// How long the tool may run there: a tool that never finds its reader
// ends well within a few seconds.
constexpr unsigned FIFO_RUN_SECONDS = 10;

// A scratch folder with the container game.cob and the FIFO out.fifo.
struct FifoFolder : Scratch {
    FifoFolder()
    {
        write_file(folder() / "game.cob", LARGE_GAME);
        made = mkfifo(fifo().c_str(), 0644) == 0;
    }
    fs::path fifo() const
    {
        return folder() / "out.fifo";
    }
    bool made = false;
};

// The reader's end of FIFO, opened at once whether or not a writer came.
int open_reader(const fs::path& fifo)
{
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(fd, 0) << "cannot open " << fifo;
    return fd;
}

// Waits until the FIFO open as FD has bytes or has lost its writer; false
// when FIFO_WAIT_MS passed first, as when the tool never came to write.
bool wait_for_writer(int fd)
{
    pollfd ready = {fd, POLLIN, 0};
    const bool came = poll(&ready, 1, FIFO_WAIT_MS) == 1;
    EXPECT_TRUE(came) << "the tool, the FIFO's writer, did not write within " << FIFO_WAIT_MS
                      << " ms";
    return came;
}

// A tool that opened the FIFO for reading as well would not wait for the
// reader; WriteOnlyOutput shows that it opens for writing only.
TEST(FifoOutput, ReaderGetsTheWholePayload)
{
    SKIP_ON_WINDOWS("a Windows file system holds no FIFOs");
    FifoFolder scratch;
    ASSERT_TRUE(scratch.made) << "cannot make a FIFO here";
    const fs::path fifo = scratch.fifo();

    std::string received;
    Options options;
    options.seconds = FIFO_RUN_SECONDS;
    options.hang = "it never finished writing to the FIFO's reader";
    options.meanwhile = [&] {
        const int fd = open_reader(fifo);
        for (char chunk[65536]; wait_for_writer(fd);) {
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got == 0)
                break;
            if (got > 0)
                received.append(chunk, static_cast<std::size_t>(got));
        }
        close(fd);
    };
    const Outcome outcome = run_tool(scratch, {"game.cob", "out.fifo"}, options);

    EXPECT_EQ(outcome.out, BANNER + created("out.fifo"));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(received.size(), LARGE.size());
    EXPECT_TRUE(received == LARGE) << "the reader got other bytes than the payload";
}

TEST(FifoOutput, ReaderThatLeavesFailsTheWrite)
{
    SKIP_ON_WINDOWS("a Windows file system holds no FIFOs");
    FifoFolder scratch;
    ASSERT_TRUE(scratch.made) << "cannot make a FIFO here";
    const fs::path fifo = scratch.fifo();

    // The reader waits for the tool's open, lets the first bytes arrive
    // and leaves without reading them; the rest cannot be written.
    Options options;
    options.seconds = FIFO_RUN_SECONDS;
    options.hang = "it never saw the FIFO's reader leave";
    options.meanwhile = [&] {
        const int fd = open_reader(fifo);
        EXPECT_TRUE(wait_for_writer(fd));
        close(fd);
    };
    const Outcome outcome = run_tool(scratch, {"game.cob", "out.fifo"}, options);

    EXPECT_EQ(outcome.out, BANNER + cannot_write("out.fifo"));
    EXPECT_EQ(outcome.status, FAILED);
    EXPECT_EQ(outcome.err, "");
}

// Root may write any file, so the tool then runs as nobody.
TEST(WriteOnlyOutput, IsWritten)
{
    SKIP_ON_WINDOWS("a Windows file has no mode that lets it be written but not read");
    Scratch scratch;
    const bool root = geteuid() == 0;
    write_file(scratch.folder() / "game.cob", container("", "10 END\r\n"));
    write_file(scratch.folder() / "out.bin", "an older and longer payload");
    fs::permissions(scratch.folder() / "out.bin",
                    root ? fs::perms::others_write : fs::perms::owner_write);

    Options options;
    options.user = 65534;
    const Outcome outcome = run_tool(scratch, {"game.cob", "out.bin"}, options);

    fs::permissions(scratch.folder() / "out.bin", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(outcome.out, BANNER + created("out.bin"));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(read_file(scratch.folder() / "out.bin"), "10 END\r\n");
}

// Without LC_ALL the tool looks at LC_CTYPE, then LANG, as setlocale does.
TEST(UninstalledLocale, TakesTheFirstNameThatIsSet)
{
    if (windows_build())
        GTEST_SKIP() << "on Windows the locale does not choose the encoding";
    struct Names {
        const char* lc_ctype;
        const char* lang;
        std::string usage;
    };
    const Names runs[] = {
        {"", "xx_YY.UTF-8", USAGE_UTF8},
        {"xx_YY.UTF-8", "xx_YY", USAGE_UTF8},
        {"xx_YY", "xx_YY.UTF-8", USAGE},
        {"", "", USAGE},
    };
    for (const Names& run : runs) {
        Scratch scratch;
        Options options;
        options.locale = "";
        options.environment = {{"LC_CTYPE", run.lc_ctype}, {"LANG", run.lang}};
        const Outcome outcome = run_tool(scratch, {}, options);
        EXPECT_EQ(outcome.out, BANNER + run.usage)
            << "LC_CTYPE=" << run.lc_ctype << " LANG=" << run.lang;
    }
}

} // namespace
