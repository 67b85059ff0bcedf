// Cases that only a Windows build has, run against Tamlix.exe under wine
// (tests/windows): names in every script under two ANSI code pages, the
// console, the null device, and outputs that Windows itself keeps from
// being written.  Wine takes its ANSI code page from the locale: zh_CN.UTF-8
// gives 936 (GBK), en_US.UTF-8 gives 1252.  On the Linux side every name
// is UTF-8, which wine maps to and from the UTF-16 names the program sees.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "harness.h"

namespace {

const char* const CP936 = "zh_CN.UTF-8";
const char* const CP1252 = "en_US.UTF-8";

#define NEEDS_WINDOWS_BUILD()                                                                      \
    if (!windows_build())                                                                          \
    GTEST_SKIP() << "cases of the Windows build, for tests/windows"

// One run, and what a file or pipe on standard output receives after the
// banner: the GBK text, each name in the ANSI code page, CR LF line ends.
struct NameCase {
    const char* name;
    const char* locale;
    std::vector<std::string> args;
    Files files; // made before the run, by name and content
    std::string out;
    int status = 0;
    Files made = {}; // files the run creates, with their content
    std::vector<std::string> folders = {};
};

// The GBK bytes of the names below, as code page 936 holds them.
const std::string GBK_GAME = "\xD3\xCE\xCF\xB7";             // 游戏
const std::string GBK_NEW_FILE = "\xD0\xC2\xCE\xC4\xBC\xFE"; // 新文件

const std::string KOREAN = "게임";
const std::string EMOJI = "😀";

// clang-format off
const NameCase NAME_CASES[] = {
    // Code page 936 holds Chinese, not Korean or emoji: those print as '?',
    // one for each character, and still reach their files.
    {.name = "korean_source", .locale = CP936, .args = {KOREAN + ".cob", "out.bin"},
     .files = {{KOREAN + ".cob", GAME}}, .out = created("out.bin"),
     .made = {{"out.bin", PAYLOAD}}},
    {.name = "korean_destination", .locale = CP936, .args = {"game.cob", KOREAN + ".bas"},
     .files = {{"game.cob", GAME}}, .out = created("??.bas"),
     .made = {{KOREAN + ".bas", PAYLOAD}}},
    {.name = "korean_template", .locale = CP936, .args = {KOREAN + ".cob", "new.bin", "-c"},
     .files = {{KOREAN + ".cob", GAME}, {"new.bin", NEW}}, .out = created("??.cob.cob"),
     .made = {{KOREAN + ".cob.cob", container(LEAD, NEW)}}},
    {.name = "korean_missing", .locale = CP936, .args = {KOREAN + ".cob", "out.bin"},
     .files = {}, .out = not_found("??.cob"), .status = FAILED},
    {.name = "emoji_source", .locale = CP936, .args = {EMOJI + ".cob", "out.bin"},
     .files = {{EMOJI + ".cob", GAME}}, .out = created("out.bin"),
     .made = {{"out.bin", PAYLOAD}}},
    {.name = "emoji_destination", .locale = CP936, .args = {"game.cob", EMOJI + ".bas"},
     .files = {{"game.cob", GAME}}, .out = created("?.bas"), .made = {{EMOJI + ".bas", PAYLOAD}}},
    {.name = "emoji_template", .locale = CP936, .args = {EMOJI + ".cob", "new.bin", "-c"},
     .files = {{EMOJI + ".cob", GAME}, {"new.bin", NEW}}, .out = created("?.cob.cob"),
     .made = {{EMOJI + ".cob.cob", container(LEAD, NEW)}}},

    // Names that code page 936 holds print as the GBK bytes they always did.
    {.name = "chinese_names_in_936", .locale = CP936, .args = {"游戏.cob", "新文件.bas"},
     .files = {{"游戏.cob", GAME}}, .out = created(GBK_NEW_FILE + ".bas"),
     .made = {{"新文件.bas", PAYLOAD}}},
    {.name = "chinese_template_in_936", .locale = CP936, .args = {"游戏.cob", "新文件.bas", "-c"},
     .files = {{"游戏.cob", GAME}, {"新文件.bas", NEW}}, .out = created(GBK_GAME + ".cob.cob"),
     .made = {{"游戏.cob.cob", container(LEAD, NEW)}}},
    {.name = "chinese_missing_in_936", .locale = CP936, .args = {"游戏.cob", "out.bin"},
     .files = {}, .out = not_found(GBK_GAME + ".cob"), .status = FAILED},
    {.name = "accent_in_936", .locale = CP936, .args = {"café.cob", "out.bin"},
     .files = {}, .out = not_found("caf\xA8\xA6.cob"), .status = FAILED},

    // Code page 1252 holds no Chinese.
    {.name = "chinese_source_in_1252", .locale = CP1252, .args = {"游戏.cob", "out.bin"},
     .files = {{"游戏.cob", GAME}}, .out = created("out.bin"), .made = {{"out.bin", PAYLOAD}}},
    {.name = "chinese_destination_in_1252", .locale = CP1252, .args = {"game.cob", "游戏.bas"},
     .files = {{"game.cob", GAME}}, .out = created("??.bas"), .made = {{"游戏.bas", PAYLOAD}}},
    {.name = "chinese_template_in_1252", .locale = CP1252, .args = {"游戏.cob", "new.bin", "-c"},
     .files = {{"游戏.cob", GAME}, {"new.bin", NEW}}, .out = created("??.cob.cob"),
     .made = {{"游戏.cob.cob", container(LEAD, NEW)}}},

    // The ANSI conversion would fold these to look-alikes: ł to l, the
    // division slash and the full-width solidus to a path separator.  The
    // wide calls open or create exactly the name typed.
    {.name = "l_with_stroke_opens_no_l", .locale = CP1252, .args = {"łodz.cob", "out.bin"},
     .files = {{"lodz.cob", GAME}}, .out = not_found("?odz.cob"), .status = FAILED},
    {.name = "division_slash_is_no_separator", .locale = CP1252, .args = {"game.cob", "x∕y.bas"},
     .files = {{"game.cob", GAME}}, .out = created("x?y.bas"), .made = {{"x∕y.bas", PAYLOAD}},
     .folders = {"x"}},
    {.name = "fullwidth_solidus_is_no_separator", .locale = CP1252,
     .args = {"game.cob", "x／y.bas"}, .files = {{"game.cob", GAME}}, .out = created("x?y.bas"),
     .made = {{"x／y.bas", PAYLOAD}}, .folders = {"x"}},

    // Names that code page 1252 holds print as the bytes they always did.
    {.name = "accent_in_1252", .locale = CP1252, .args = {"café.cob", "new.bin", "-c"},
     .files = {{"café.cob", GAME}, {"new.bin", NEW}}, .out = created("caf\xE9.cob.cob"),
     .made = {{"café.cob.cob", container(LEAD, NEW)}}},
    {.name = "accent_missing_in_1252", .locale = CP1252, .args = {"café.cob", "out.bin"},
     .files = {}, .out = not_found("caf\xE9.cob"), .status = FAILED},
    {.name = "percent_sign", .locale = CP1252, .args = {"100%.cob", "new.bin", "-c"},
     .files = {{"100%.cob", GAME}, {"new.bin", NEW}}, .out = created("100%.cob.cob"),
     .made = {{"100%.cob.cob", container(LEAD, NEW)}}},
};
// clang-format on

void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.name;
}

class WindowsNames : public testing::TestWithParam<NameCase> {};

TEST_P(WindowsNames, ReachTheirFilesAndPrintInTheAnsiCodePage)
{
    NEEDS_WINDOWS_BUILD();
    const NameCase& c = GetParam();
    Scratch scratch;
    for (const std::string& folder : c.folders)
        fs::create_directory(scratch.folder() / folder);
    for (const auto& [name, content] : c.files)
        write_file(scratch.folder() / name, content);
    Files expected = snapshot(scratch.folder());
    for (const auto& [name, content] : c.made)
        expected[name] = "file " + content;

    Options options;
    options.locale = c.locale;
    const Outcome outcome = run_tool(scratch, c.args, options);

    EXPECT_EQ(outcome.out, as_printed(BANNER + c.out));
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(snapshot(scratch.folder()), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsNames, testing::ValuesIn(NAME_CASES),
                         [](const testing::TestParamInfo<NameCase>& param) {
                             return param.param.name;
                         });

// The command that runs a Windows program: TAMLIX_LAUNCHER, or wine.
std::string launcher()
{
    const char* set = std::getenv("TAMLIX_LAUNCHER");
    return set != nullptr ? set : "wine";
}

// NAME in single quotes for sh.
std::string quoted(const std::string& name)
{
    return "'" + name + "'";
}

// TEXT with the blanks at each line's end taken out: a terminal shows none,
// and wine draws the banner's last blank as an erasure to the line's end.
std::string without_trailing_blanks(const std::string& text)
{
    std::string kept;
    for (const char c : text) {
        if (c == '\n')
            kept.erase(kept.find_last_not_of(' ') + 1);
        kept += c;
    }
    return kept;
}

// TEXT without carriage returns and the terminal's control sequences
// (ESC [, parameters, a final letter).
std::string without_escapes(const std::string& text)
{
    std::string kept;
    for (std::size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\x1B' && i + 1 < text.size() && text[i + 1] == '[') {
            for (i += 2; i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]));)
                i++;
        } else if (text[i] != '\r') {
            kept += text[i];
        }
    }
    return kept;
}

// What a terminal shows of the tool run with ARGS in SCRATCH's folder, on a
// console that wine makes for it under script(1)'s pseudo-terminal; wine's
// cursor escapes and carriage returns taken out.
std::string on_console(const Scratch& scratch, const char* locale,
                       const std::vector<std::string>& args)
{
    std::string command = quoted(launcher()) + " " + quoted(std::getenv("TAMLIX"));
    for (const std::string& arg : args)
        command.append(" ").append(quoted(arg));
    const fs::path script = scratch.root() / "console.sh";
    write_file(script, "cd " + quoted(scratch.folder().string()) + " && " + command + "\n");
    const std::string run = "LC_ALL=" + std::string(locale) + " script -qec 'sh " +
                            script.string() + "' /dev/null </dev/null";
    std::string shown;
    if (FILE* terminal = popen(run.c_str(), "r")) {
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, terminal)) > 0;)
            shown.append(chunk, got);
        pclose(terminal);
    }
    return without_trailing_blanks(without_escapes(shown));
}

// Wine's console draws each half of a surrogate pair as U+FFFD, so no name
// here lies beyond the Basic Multilingual Plane.
TEST(WindowsConsole, ShowsEveryMessageAndNameAsTyped)
{
    NEEDS_WINDOWS_BUILD();
    struct Run {
        std::vector<std::string> args;
        std::string shown;
    };
    const Run runs[] = {
        {{}, USAGE_UTF8},
        {{"游戏.cob", "游戏.bas"}, "已建立文件：游戏.bas\n"},
        {{"游戏.cob", "new.bin", "-c"}, "已建立文件：游戏.cob.cob\n"},
        {{KOREAN + ".cob", "out.bin"}, "找不到文件 " + KOREAN + ".cob\n"},
        {{"game.cob", KOREAN + ".bas"}, "已建立文件：" + KOREAN + ".bas\n"},
        {{"a", "b", "-x"}, "未知的参数：-x\n"},
    };
    for (const char* locale : {CP936, CP1252}) {
        for (const Run& run : runs) {
            Scratch scratch;
            write_file(scratch.folder() / "游戏.cob", GAME);
            write_file(scratch.folder() / "game.cob", GAME);
            write_file(scratch.folder() / "new.bin", NEW);
            const std::string shown = on_console(scratch, locale, run.args);
            EXPECT_EQ(shown, without_trailing_blanks(BANNER + run.shown)) << "under " << locale;
        }
    }
}

// The null device takes the output as /dev/null does on POSIX.
TEST(WindowsOutputs, NulIsAllowed)
{
    NEEDS_WINDOWS_BUILD();
    Scratch scratch;
    write_file(scratch.folder() / "game.cob", GAME);
    const Files before = snapshot(scratch.folder());
    const Outcome outcome = run_tool(scratch, {"game.cob", "NUL"});
    EXPECT_EQ(outcome.out, as_printed(BANNER + created("NUL")));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(snapshot(scratch.folder()), before);
}

// cmd's own redirection hands the program a standard output that tells its
// identity, which a POSIX shell's redirection under wine does not.
TEST(WindowsOutputs, TheRedirectedStandardOutputIsRefused)
{
    NEEDS_WINDOWS_BUILD();
    Scratch scratch;
    write_file(scratch.folder() / "game.cob", GAME);
    std::string tool = "Z:" + std::string(std::getenv("TAMLIX"));
    std::replace(tool.begin(), tool.end(), '/', '\\');
    const std::string run = "cd " + quoted(scratch.folder().string()) + " && " +
                            quoted(launcher()) + " cmd /c " +
                            quoted(tool + " game.cob out.txt > out.txt");
    const int status = std::system(run.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == FAILED) << status;
    EXPECT_EQ(read_file(scratch.folder() / "out.txt"),
              as_printed(BANNER + cannot_write("out.txt")));
    EXPECT_EQ(read_file(scratch.folder() / "game.cob"), GAME);
}

// Another Windows program that holds a file open, as hold_open.exe does
// with HOLD (see there), until the run is over.
Outcome run_while_held(const Scratch& scratch, const std::string& held, const char* hold,
                       const std::vector<std::string>& args)
{
    const char* helper = std::getenv("TAMLIX_HOLD_OPEN");
    const std::string wine = launcher();
    const fs::path ready = scratch.root() / "held";
    const pid_t holder = fork();
    if (holder == 0) {
        if (chdir(scratch.folder().c_str()) != 0)
            _exit(127);
        execlp(wine.c_str(), wine.c_str(), helper, held.c_str(), ready.c_str(), hold,
               static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int waited = 0; waited < 300 && !fs::exists(ready); waited++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(fs::exists(ready)) << "hold_open.exe never held " << held;
    const Outcome outcome = run_tool(scratch, args);
    fs::remove(ready);
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "hold_open.exe failed";
    return outcome;
}

// The tool opens its output letting others read it but not write it.  A
// holder that writes the file is refused that way whatever it shares: one
// that lets others write too ("shared-write") is refused only by the tool
// denying write sharing itself, as another run of the tool must be.
TEST(WindowsOutputs, AFileOthersWriteIsNotWritten)
{
    NEEDS_WINDOWS_BUILD();
    ASSERT_NE(std::getenv("TAMLIX_HOLD_OPEN"), nullptr) << "TAMLIX_HOLD_OPEN names no helper";
    for (const char* hold : {"read", "write", "shared-write"}) {
        SCOPED_TRACE(hold);
        Scratch scratch;
        write_file(scratch.folder() / "game.cob", GAME);
        write_file(scratch.folder() / "out.bin", "kept");
        const Files before = snapshot(scratch.folder());
        const Outcome outcome = run_while_held(scratch, "out.bin", hold, {"game.cob", "out.bin"});
        EXPECT_EQ(outcome.out, as_printed(BANNER + cannot_write("out.bin")));
        EXPECT_EQ(outcome.status, FAILED);
        EXPECT_EQ(snapshot(scratch.folder()), before);
    }
}

// An input that another program holds without sharing cannot be opened,
// which the tool tells as a file it cannot find, and nothing changes.
TEST(WindowsInputs, AFileHeldWithoutSharingIsNotFound)
{
    NEEDS_WINDOWS_BUILD();
    ASSERT_NE(std::getenv("TAMLIX_HOLD_OPEN"), nullptr) << "TAMLIX_HOLD_OPEN names no helper";
    struct Held {
        std::string name;
        std::vector<std::string> args;
    };
    const Held runs[] = {
        {"game.cob", {"game.cob", "out.bin"}},
        {"game.cob", {"game.cob", "new.bin", "-c"}},
        {"new.bin", {"game.cob", "new.bin", "-c"}},
    };
    for (const Held& run : runs) {
        SCOPED_TRACE(run.name + " held, " + std::to_string(run.args.size()) + " arguments");
        Scratch scratch;
        write_file(scratch.folder() / "game.cob", GAME);
        write_file(scratch.folder() / "new.bin", NEW);
        const Files before = snapshot(scratch.folder());
        const Outcome outcome = run_while_held(scratch, run.name, "exclusive", run.args);
        EXPECT_EQ(outcome.out, as_printed(BANNER + not_found(run.name)));
        EXPECT_EQ(outcome.status, FAILED);
        EXPECT_EQ(snapshot(scratch.folder()), before);
    }
}

// An input that another program has open for writing, as a run of the
// tool has its output, may be half written: it is not read, and nothing
// changes, whatever the writer shares.
TEST(WindowsInputs, AFileOthersWriteIsNotRead)
{
    NEEDS_WINDOWS_BUILD();
    ASSERT_NE(std::getenv("TAMLIX_HOLD_OPEN"), nullptr) << "TAMLIX_HOLD_OPEN names no helper";
    for (const char* hold : {"write", "shared-write"}) {
        for (const std::string held : {"game.cob", "new.bin"}) {
            SCOPED_TRACE(held + " held for " + hold);
            Scratch scratch;
            write_file(scratch.folder() / "game.cob", GAME);
            write_file(scratch.folder() / "new.bin", NEW);
            write_file(scratch.folder() / "game.cob.cob", "kept");
            const Files before = snapshot(scratch.folder());
            const Outcome outcome =
                run_while_held(scratch, held, hold, {"game.cob", "new.bin", "-c"});
            EXPECT_EQ(outcome.out, as_printed(BANNER + cannot_read(held)));
            EXPECT_EQ(outcome.status, FAILED);
            EXPECT_EQ(snapshot(scratch.folder()), before);
        }
    }
}

// Root writes a read-only file on wine as on Linux, so the run is another
// user's, in a wine prefix of that user's own (TAMLIX_OTHER_WINEPREFIX).
TEST(WindowsOutputs, AReadOnlyFileIsNotWritten)
{
    NEEDS_WINDOWS_BUILD();
    const char* prefix = std::getenv("TAMLIX_OTHER_WINEPREFIX");
    if (geteuid() != 0 || prefix == nullptr)
        GTEST_SKIP() << "needs root and a wine prefix of user 65534 (TAMLIX_OTHER_WINEPREFIX)";
    Scratch scratch;
    fs::permissions(scratch.folder(), fs::perms::all);
    write_file(scratch.folder() / "game.cob", GAME);
    write_file(scratch.folder() / "out.bin", "kept");
    fs::permissions(scratch.folder() / "out.bin",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const Files before = snapshot(scratch.folder());
    Options options;
    options.user = 65534;
    options.environment = {{"WINEPREFIX", prefix}, {"HOME", prefix}};
    const Outcome outcome = run_tool(scratch, {"game.cob", "out.bin"}, options);
    EXPECT_EQ(outcome.out, as_printed(BANNER + cannot_write("out.bin")));
    EXPECT_EQ(outcome.status, FAILED);
    EXPECT_EQ(snapshot(scratch.folder()), before);
}

// Ctrl-Break while the tool writes a new output from a stream that has
// paused ends the run as a failure would: the output is emptied, and the
// tool ends as Ctrl-C ends a program (STATUS_CONTROL_C_EXIT).  Where the
// console does not deliver the event (wine without a console of its
// own), the case says so and skips.
TEST(WindowsInterrupts, CtrlBreakLeavesANewOutputEmpty)
{
    NEEDS_WINDOWS_BUILD();
    const char* helper = std::getenv("TAMLIX_CONSOLE_BREAK");
    ASSERT_NE(helper, nullptr) << "TAMLIX_CONSOLE_BREAK names no helper";
    Scratch scratch;
    const std::string line = "cd " + quoted(scratch.folder().string()) + " && " +
                             quoted(launcher()) + " " + quoted(helper) + " " +
                             quoted(std::getenv("TAMLIX")) + " out.bin > said.txt";
    const int status = std::system(line.c_str());
    const std::string said = read_file(scratch.folder() / "said.txt");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "the console does not deliver Ctrl-Break here: " << said;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_EQ(said.substr(0, said.find_first_of("\r\n")), "c000013a");
    EXPECT_EQ(read_file(scratch.folder() / "out.bin"), "");
}

} // namespace
