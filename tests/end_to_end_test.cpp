// Runs the tool as a process in a fresh folder, one case a line, and checks
// byte for byte what it prints, its status, and every file it leaves: the
// files a case names as made must hold exactly what it says, and every other
// file, the inputs among them, must be as it was before the run.
#include <locale.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "harness.h"

namespace {

// A reader that trusts the reported size of this one comes up short, which the short_read cases
// expect to end in cannot_read. CPUINFO and ZERO give the opposite trouble: more arrives than was
// claimed, and with ZERO a loop that reads until the end would never return.
const std::string SHORT_FILE = "/sys/devices/system/cpu/online"; // claims 4096 bytes, holds a few
const std::string CPUINFO = "/proc/cpuinfo";                     // claims 0 bytes, holds more
const std::string ZERO = "/dev/zero";                            // claims 0 bytes, never ends
// One mebibyte, 1 << 20 = 1,048,576 bytes. As a payload it makes the tool move far more than the
// short texts do. As an old output, in extract_truncates_destination, it is meant to be longer
// than the new content, so a destination that was not cut to length would show a tail of 'b'.
const std::string BIG(1 << 20, 'b');

// A file, folder or link to make before the run.
struct Entry {
    // The kind decides how make reads data: the content of a file, nothing for a folder, the
    // target of either sort of link, and for sparse the size in decimal digits.
    enum Kind { file, folder, symlink, hardlink, sparse } kind;
    std::string name;
    std::string data; // content, link target, or size
};
Entry file(const std::string& name, const std::string& content)
{
    return {Entry::file, name, content};
}
Entry folder(const std::string& name)
{
    return {Entry::folder, name, ""};
}
// The target is stored in the link as written and need not exist. A relative one is resolved from
// the folder that holds the link, so "new.bin" means the file beside it, while "/dev/full" leads
// out of the scratch folder to the device.
Entry symlink(const std::string& name, const std::string& target)
{
    return {Entry::symlink, name, target};
}
// Unlike a symbolic link, this needs its target to be there already, so a case must list the
// target's entry first, as in {GAME_COB, hardlink("copy.cob", "game.cob")}. The target is a name
// within the scratch folder.
Entry hardlink(const std::string& name, const std::string& target)
{
    return {Entry::hardlink, name, target};
}
// A file of 8 TiB that takes no room: larger than any memory or disk.
Entry huge(const std::string& name)
{
    // 1 << 43 is 8 times 2^40, or 8,796,093,022,208 bytes. The ull suffix matters, because
    // shifting a 32-bit int by 43 is undefined. The size travels as text since Entry has one
    // string for data, and make turns it back with std::stoull.
    return {Entry::sparse, name, std::to_string(1ull << 43)};
}
// These constants are built at run time, in the order they stand in the file. CASES copies them,
// so they have to stay above it: a table placed earlier would copy strings not yet constructed.
const Entry GAME_COB = file("game.cob", GAME);
const Entry NEW_BIN = file("new.bin", NEW);

// What a case needs of the machine, beyond a folder of its own.
enum class Need {
    // The default. Such a case can still be skipped on a Windows build, because windows_lacks also
    // looks at where its output goes and at its locale.
    nothing,
    dev_full,    // /dev/full, a disk that is always full
    dev_null,    // /dev/null
    dev_stdio,   // /dev/stdin and /dev/stdout
    // Also claimed by the case that writes to /proc/self/fd/1, which needs /proc for its name
    // rather than for a file that lies about its size.
    linux_files, // files of /sys and /proc, and /dev/zero
    // Whether the file system can hold such a file is not asked beforehand: missing lets the case
    // through on a POSIX build, and the test skips it when make fails to set the size.
    holes,       // a file of 8 TiB made of one hole, which the tool skips
};

// One run: the arguments, the files made before it, what it prints after
// the banner, its status, and the files it creates or rewrites with their
// content.  Every other file must be as it was.
struct Case {
    // Becomes part of the test's name, so it must be unique in CASES and made of ASCII letters,
    // digits and underscores, or GoogleTest rejects it. The table sets fields by designated
    // initializers, which must follow the order of declaration: moving a field here means
    // reordering the cases that use it.
    const char* name;
    std::vector<std::string> args;
    // Made in the order listed, so a folder comes before what lies in it: {folder("sub"),
    // file("sub/game", GAME), NEW_BIN}.
    std::vector<Entry> files = {};
    // Without the banner, which the test puts in front. Cases whose output goes to Stdout::null or
    // Stdout::broken_pipe fill this in too, but there the text is not compared.
    std::string out = "";
    int status = 0;
    // Keyed by name, with the bare content; the test adds the "file " that snapshot puts before
    // it. A failure that leaves a new empty output must say so, as {{"out.bin", ""}}. A failure
    // that must keep an old output leaves this empty, and the file is then held to its content
    // from before the run.
    Files made = {};
    Need need = Need::nothing;
    std::string input = ""; // fed to standard input through a pipe
    // Picks the language encoding the case has to expect: under "C" the usage text is USAGE, under
    // a UTF-8 locale USAGE_UTF8. The field only sets the run up, so out must be written to match
    // it.
    std::string locale = "C";
    // Stdout::file changes what the folder must hold as well: the redirected output then counts
    // among the files checked after the run.
    Stdout stdout_to = Stdout::log;
};

// Why case C cannot exist for a Windows program, or nothing.  What Windows
// has in place of these is tested in windows_test.cpp.
std::string windows_lacks(const Case& c)
{
    // The need is judged first and, when there is one, settles the answer; only a case with
    // Need::nothing goes on to the checks of output and locale below. There is no default label,
    // so a compiler that warns about unhandled enumerators will point here when Need grows.
    switch (c.need) {
    case Need::dev_full:
        return "Windows has no device that is always full, like /dev/full";
    case Need::dev_null:
        return "Windows names its null device NUL, not /dev/null";
    case Need::dev_stdio:
        return "Windows has no names for the standard streams, like /dev/stdin";
    case Need::linux_files:
        return "Windows has no files like those of /sys and /proc, which lie about their size";
    case Need::holes:
        return "the Windows build reads a hole as the zeros it holds, 8 TiB of them here";
    case Need::nothing:
        break;
    }
    // Stdout::null and Stdout::broken_pipe are let through, because those cases do not depend on
    // telling whether the output file and standard output are the same. So
    // extract_with_stdout_broken runs on Windows, while extract_onto_redirected_stdout is skipped.
    if (c.stdout_to == Stdout::file || c.stdout_to == Stdout::pipe)
        return "wine hands over a POSIX shell's redirection with no file identity to compare";
    // An exact comparison: any name but "C" skips the case, including xx_YY.GBK, whose expected
    // text is the same USAGE as under "C".
    if (c.locale != "C")
        return "on Windows the locale does not choose the encoding";
    return "";
}

// Why this machine, or the platform under test, cannot run case C, or nothing.
std::string missing(const Case& c)
{
    // This goes first because the paths probed below belong to the machine that runs the tests,
    // and finding them says nothing about a Windows program. A Windows case that gets past it has
    // Need::nothing, since windows_lacks gives a reason for each other need.
    if (windows_build()) {
        if (std::string why = windows_lacks(c); !why.empty())
            return why;
    }
    switch (c.need) {
    case Need::nothing:
    // Passed without a probe: only trying to make the file tells whether it fits, and the test
    // does that through make.
    case Need::holes:
        return "";
    // The three needs share one list, so a machine without /dev/full also skips the cases that
    // want only /dev/null or the standard streams. fs::exists follows links, so where /dev/stdin
    // is a link to a descriptor the answer concerns this test process, whose own standard input
    // must be open.
    case Need::dev_full:
    case Need::dev_null:
    case Need::dev_stdio:
        for (const char* path : {"/dev/full", "/dev/null", "/dev/stdin", "/dev/stdout"})
            if (!fs::exists(path))
                return std::string("no ") + path;
        return "";
    case Need::linux_files:
        for (const std::string& path : {SHORT_FILE, CPUINFO, ZERO})
            if (!fs::exists(path))
                return "no " + path;
        return "";
    }
    // Each enumerator has returned by now. This line gives the function a result on the path the
    // compiler must still assume, a value outside the enumeration.
    return "";
}

// Makes ENTRY in FOLDER; false where the file system cannot hold it.
bool make(const fs::path& folder, const Entry& entry)
{
    // An absolute entry.name would replace the folder instead of being joined to it, and the entry
    // would land outside the scratch folder. Names of entries must therefore be relative; only
    // link targets may be absolute.
    const fs::path path = folder / entry.name;
    // The overloads that take an error code report failure here instead of throwing, so a file
    // system without links, or with a lower limit on file size, leads to a skipped case and not a
    // failed one. An ordinary file leaves it clear.
    std::error_code error;
    switch (entry.kind) {
    case Entry::file:
        write_file(path, entry.data);
        break;
    case Entry::folder:
        // Makes missing parents as well, and a folder that is already there is no error.
        fs::create_directories(path, error);
        break;
    case Entry::symlink:
        // The target is not joined to the folder, as it is for a hard link: the text goes into the
        // link unchanged. A link may thus point at STDOUT_FILE before that file exists.
        fs::create_symlink(entry.data, path, error);
        break;
    case Entry::hardlink:
        // The target is joined to the folder because the call looks it up at once, from this
        // process's current directory, which need not be the scratch folder.
        fs::create_hard_link(folder / entry.data, path, error);
        break;
    case Entry::sparse:
        // resize_file works only on a file that exists, so an empty one is made first. Growing it
        // from 0 bytes writes no data: on a file system with sparse files the whole length is one
        // hole. Where the size is too large, the error makes the case a skip.
        write_file(path, "");
        fs::resize_file(path, std::stoull(entry.data), error);
        break;
    }
    return !error;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Case. Without it a failing case would be shown as a dump of the struct's bytes in place of its
// name.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// Holds no state: the folder and the expectations are locals of the test body, so nothing passes
// from one case to the next, and a case that missing rules out never gets a folder.
class EndToEnd : public testing::TestWithParam<Case> {};

TEST_P(EndToEnd, Run)
{
    const Case& c = GetParam();
    if (const std::string why = missing(c); !why.empty())
        GTEST_SKIP() << why;
    Scratch scratch;
    // A case whose files cannot all be made is given up before the tool starts, since its expected
    // result assumes the complete set.
    for (const Entry& entry : c.files)
        if (!make(scratch.folder(), entry))
            GTEST_SKIP() << "this file system cannot hold " << entry.name;
    // Taken after the inputs are made and before the tool runs. This is what holds the tool to
    // leaving files alone: whatever the case does not list as made is later compared with its
    // state here.
    Files expected = snapshot(scratch.folder());
    // Assignment through [] covers both outcomes: a new name is added, an existing one replaced.
    // In extract_truncates_destination the snapshot has out.bin with the content of BIG, and this
    // step changes the expectation to PAYLOAD.
    for (const auto& [name, content] : c.made)
        expected[name] = "file " + content;
    // The redirected output lies in the scratch folder but does not exist at the time of the
    // snapshot, so it is added by hand. For extract_onto_redirected_stdout this proves the
    // refusal: the file may hold the banner and the message and no byte of payload.
    if (c.stdout_to == Stdout::file)
        expected[STDOUT_FILE] = "file " + BANNER + c.out;

    Options options;
    options.input = c.input;
    options.locale = c.locale;
    options.stdout_to = c.stdout_to;
    const Outcome outcome = run_tool(scratch, c.args, options);

    // With the null device or a broken pipe there is no output to read back, so an empty string is
    // expected whatever the case says. The status still counts: extract_with_stdout_broken expects
    // 0, so a message that reaches nobody must not turn a finished extraction into a failure.
    const bool seen = c.stdout_to != Stdout::null && c.stdout_to != Stdout::broken_pipe;
    EXPECT_EQ(outcome.out, seen ? as_printed(BANNER + c.out) : "");
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, "") << "nothing may go to standard error";
    // Comparing the whole maps catches more than wrong content: a leftover temporary file, a
    // deleted input or a link replaced by a plain file would each make them differ.
    EXPECT_EQ(snapshot(scratch.folder()), expected);
}

// clang-format off
const Case CASES[] = {
    // The command line.
    {.name = "usage_without_names", .args = {}, .out = USAGE, .status = FAILED},
    {.name = "usage_with_one_name", .args = {"game.cob"}, .files = {GAME_COB}, .out = USAGE,
     .status = FAILED},
    {.name = "unknown_option_in_other_case", .args = {"game.cob", "new.bin", "-C"},
     .files = {GAME_COB}, .out = unknown("-C"), .status = FAILED},
    {.name = "unknown_option_empty", .args = {"game.cob", "new.bin", ""}, .files = {GAME_COB},
     .out = unknown(""), .status = FAILED},
    {.name = "unknown_option_longer", .args = {"game.cob", "new.bin", "-cx"}, .files = {GAME_COB},
     .out = unknown("-cx"), .status = FAILED},
    {.name = "unknown_option_prefixed", .args = {"game.cob", "new.bin", "x-c"},
     .files = {GAME_COB}, .out = unknown("x-c"), .status = FAILED},
    {.name = "unknown_option_then_more", .args = {"game.cob", "new.bin", "-x", "-c"},
     .files = {GAME_COB}, .out = unknown("-x"), .status = FAILED},
    {.name = "option_first", .args = {"-c", "game.cob", "new.bin"}, .files = {GAME_COB, NEW_BIN},
     .out = unknown("new.bin"), .status = FAILED},
    {.name = "option_as_second_name_extracts", .args = {"game.cob", "-c"}, .files = {GAME_COB},
     .out = created("-c"), .made = {{"-c", PAYLOAD}}},
    {.name = "pack_ignores_later_arguments", .args = {"game.cob", "new.bin", "-c", "more"},
     .files = {GAME_COB, NEW_BIN}, .out = created("game.cob.cob"),
     .made = {{"game.cob.cob", container(LEAD, NEW)}}},
    {.name = "percent_in_created_name", .args = {"game.cob", "%s%n%d.bin"}, .files = {GAME_COB},
     .out = created("%s%n%d.bin"), .made = {{"%s%n%d.bin", PAYLOAD}}},
    {.name = "percent_in_missing_name", .args = {"%s%n.cob", "out.bin"},
     .out = not_found("%s%n.cob"), .status = FAILED},

    // Extraction.
    {.name = "extract", .args = {"game.cob", "out.bin"}, .files = {GAME_COB},
     .out = created("out.bin"), .made = {{"out.bin", PAYLOAD}}},
    {.name = "extract_empty_payload", .args = {"game.cob", "out.bin"},
     .files = {file("game.cob", container("", ""))}, .out = created("out.bin"),
     .made = {{"out.bin", ""}}},
    {.name = "extract_marker_first", .args = {"game.cob", "out.bin"},
     .files = {file("game.cob", container("", PAYLOAD))}, .out = created("out.bin"),
     .made = {{"out.bin", PAYLOAD}}},
    {.name = "extract_later_marker_is_payload", .args = {"game.cob", "out.bin"},
     .files = {file("game.cob", container(LEAD, GAME))}, .out = created("out.bin"),
     .made = {{"out.bin", GAME}}},
    {.name = "extract_ignores_line_end_and_trailer", .args = {"game.cob", "out.bin"},
     .files = {file("game.cob", LEAD + MARKER + "X" + PAYLOAD + "not-a-trailer!!")},
     .out = created("out.bin"), .made = {{"out.bin", PAYLOAD}}},
    {.name = "extract_truncates_destination", .args = {"game.cob", "out.bin"},
     .files = {GAME_COB, file("out.bin", BIG)}, .out = created("out.bin"),
     .made = {{"out.bin", PAYLOAD}}},
    {.name = "extract_into_subfolder", .args = {"game.cob", "sub/out.bin"},
     .files = {GAME_COB, folder("sub")}, .out = created("sub/out.bin"),
     .made = {{"sub/out.bin", PAYLOAD}}},
    {.name = "extract_missing_source", .args = {"missing.cob", "out.bin"},
     .files = {file("out.bin", "kept")}, .out = not_found("missing.cob"), .status = FAILED},
    {.name = "extract_missing_source_creates_nothing", .args = {"missing.cob", "out.bin"},
     .out = not_found("missing.cob"), .status = FAILED},
    {.name = "extract_from_folder", .args = {"dir", "out.bin"}, .files = {folder("dir")},
     .out = not_found("dir"), .status = FAILED},
    {.name = "extract_into_missing_folder", .args = {"game.cob", "nodir/out.bin"},
     .files = {GAME_COB}, .out = cannot_write("nodir/out.bin"), .status = FAILED},
    {.name = "extract_onto_folder", .args = {"game.cob", "out"},
     .files = {GAME_COB, folder("out")}, .out = cannot_write("out"), .status = FAILED},
    {.name = "extract_onto_source", .args = {"game.cob", "game.cob"}, .files = {GAME_COB},
     .out = cannot_write("game.cob"), .status = FAILED},
    {.name = "extract_onto_hard_link_of_source", .args = {"game.cob", "copy.cob"},
     .files = {GAME_COB, hardlink("copy.cob", "game.cob")}, .out = cannot_write("copy.cob"),
     .status = FAILED},
    {.name = "extract_onto_symlink_to_source", .args = {"game.cob", "link.cob"},
     .files = {GAME_COB, symlink("link.cob", "game.cob")}, .out = cannot_write("link.cob"),
     .status = FAILED},
    {.name = "extract_without_marker", .args = {"game.cob", "out.bin"},
     .files = {file("game.cob", LEAD + PAYLOAD + CLOSING)}, .out = no_payload("game.cob"),
     .status = FAILED, .made = {{"out.bin", ""}}},
    {.name = "extract_empty_source", .args = {"game.cob", "out.bin"},
     .files = {file("game.cob", "")}, .out = no_payload("game.cob"), .status = FAILED,
     .made = {{"out.bin", ""}}},
    {.name = "extract_36_bytes_from_marker", .args = {"game.cob", "out.bin"},
     .files = {file("game.cob", LEAD + MARKER + "\n" + CLOSING.substr(1))},
     .out = no_payload("game.cob"), .status = FAILED, .made = {{"out.bin", ""}}},
    {.name = "extract_to_full_disk", .args = {"game.cob", "/dev/full"}, .files = {GAME_COB},
     .out = cannot_write("/dev/full"), .status = FAILED, .need = Need::dev_full},
    {.name = "extract_large_to_full_disk", .args = {"game.cob", "/dev/full"},
     .files = {file("game.cob", container(LEAD, BIG))}, .out = cannot_write("/dev/full"),
     .status = FAILED, .need = Need::dev_full},
    {.name = "extract_short_read", .args = {SHORT_FILE, "out.bin"}, .out = cannot_read(SHORT_FILE),
     .status = FAILED, .made = {{"out.bin", ""}}, .need = Need::linux_files},
    {.name = "extract_from_pipe", .args = {"/dev/stdin", "out.bin"}, .out = created("out.bin"),
     .made = {{"out.bin", PAYLOAD}}, .need = Need::dev_stdio, .input = GAME},
    {.name = "extract_sparse_without_marker", .args = {"huge.cob", "out.bin"},
     .files = {huge("huge.cob")}, .out = no_payload("huge.cob"), .status = FAILED,
     .made = {{"out.bin", ""}}, .need = Need::holes},
    {.name = "extract_from_growing_file", .args = {CPUINFO, "out.bin"},
     .out = cannot_read(CPUINFO), .status = FAILED, .made = {{"out.bin", ""}},
     .need = Need::linux_files},
    {.name = "extract_from_endless_file", .args = {ZERO, "out.bin"}, .out = cannot_read(ZERO),
     .status = FAILED, .made = {{"out.bin", ""}}, .need = Need::linux_files},
    {.name = "extract_to_null_device", .args = {"game.cob", "/dev/null"}, .files = {GAME_COB},
     .out = created("/dev/null"), .need = Need::dev_null, .stdout_to = Stdout::null},
    {.name = "extract_with_stdout_broken", .args = {"game.cob", "out.bin"}, .files = {GAME_COB},
     .out = created("out.bin"), .made = {{"out.bin", PAYLOAD}}, .stdout_to = Stdout::broken_pipe},
    {.name = "extract_failing_with_stdout_broken", .args = {"missing.cob", "out.bin"},
     .out = not_found("missing.cob"), .status = FAILED, .stdout_to = Stdout::broken_pipe},
    {.name = "extract_onto_redirected_stdout", .args = {"game.cob", STDOUT_FILE},
     .files = {GAME_COB}, .out = cannot_write(STDOUT_FILE), .status = FAILED,
     .stdout_to = Stdout::file},
    {.name = "extract_onto_dev_stdout_file", .args = {"game.cob", "/dev/stdout"},
     .files = {GAME_COB}, .out = cannot_write("/dev/stdout"), .status = FAILED,
     .need = Need::dev_stdio, .stdout_to = Stdout::file},
    {.name = "extract_onto_dev_stdout_pipe", .args = {"game.cob", "/dev/stdout"},
     .files = {GAME_COB}, .out = cannot_write("/dev/stdout"), .status = FAILED,
     .need = Need::dev_stdio, .stdout_to = Stdout::pipe},
    {.name = "extract_onto_proc_fd_1_pipe", .args = {"game.cob", "/proc/self/fd/1"},
     .files = {GAME_COB}, .out = cannot_write("/proc/self/fd/1"), .status = FAILED,
     .need = Need::linux_files, .stdout_to = Stdout::pipe},
    {.name = "extract_onto_stdin_pipe", .args = {"game.cob", "/dev/stdin"}, .files = {GAME_COB},
     .out = cannot_write("/dev/stdin"), .status = FAILED, .need = Need::dev_stdio, .input = "x"},

    // A run that fails before its write leaves an existing output as it was.
    {.name = "extract_swapped_names_keeps_container", .args = {"game.bas", "game.cob"},
     .files = {file("game.bas", PAYLOAD), GAME_COB}, .out = no_payload("game.bas"),
     .status = FAILED},
    {.name = "extract_without_marker_keeps_output", .args = {"game.cob", "out.bin"},
     .files = {file("game.cob", LEAD + PAYLOAD), file("out.bin", "kept")},
     .out = no_payload("game.cob"), .status = FAILED},
    {.name = "extract_short_read_keeps_output", .args = {SHORT_FILE, "out.bin"},
     .files = {file("out.bin", "kept")}, .out = cannot_read(SHORT_FILE), .status = FAILED,
     .need = Need::linux_files},
    {.name = "extract_growing_file_keeps_output", .args = {ZERO, "out.bin"},
     .files = {file("out.bin", "kept")}, .out = cannot_read(ZERO), .status = FAILED,
     .need = Need::linux_files},
    {.name = "extract_from_pipe_over_output", .args = {"/dev/stdin", "out.bin"},
     .files = {file("out.bin", "an older and longer output")}, .out = created("out.bin"),
     .made = {{"out.bin", PAYLOAD}}, .need = Need::dev_stdio, .input = GAME},
    {.name = "extract_from_pipe_without_marker_keeps_output", .args = {"/dev/stdin", "out.bin"},
     .files = {file("out.bin", "kept")}, .out = no_payload("/dev/stdin"), .status = FAILED,
     .need = Need::dev_stdio, .input = LEAD + PAYLOAD},
    {.name = "extract_sparse_without_marker_keeps_output", .args = {"huge.cob", "out.bin"},
     .files = {huge("huge.cob"), file("out.bin", "kept")}, .out = no_payload("huge.cob"),
     .status = FAILED, .need = Need::holes},
    {.name = "extract_onto_link_to_redirected_stdout", .args = {"game.cob", "out.txt"},
     .files = {GAME_COB, symlink("out.txt", STDOUT_FILE)}, .out = cannot_write("out.txt"),
     .status = FAILED, .stdout_to = Stdout::file},

    // Packing.
    {.name = "pack", .args = {"game.cob", "new.bin", "-c"}, .files = {GAME_COB, NEW_BIN},
     .out = created("game.cob.cob"), .made = {{"game.cob.cob", container(LEAD, NEW)}}},
    {.name = "pack_own_payload_reproduces_container", .args = {"game.cob", "p.bin", "-c"},
     .files = {GAME_COB, file("p.bin", PAYLOAD)}, .out = created("game.cob.cob"),
     .made = {{"game.cob.cob", GAME}}},
    {.name = "pack_name_without_suffix", .args = {"sub/game", "new.bin", "-c"},
     .files = {folder("sub"), file("sub/game", GAME), NEW_BIN}, .out = created("sub/game.cob"),
     .made = {{"sub/game.cob", container(LEAD, NEW)}}},
    {.name = "pack_empty_payload", .args = {"game.cob", "new.bin", "-c"},
     .files = {GAME_COB, file("new.bin", "")}, .out = created("game.cob.cob"),
     .made = {{"game.cob.cob", container(LEAD, "")}}},
    {.name = "pack_template_ends_with_header_line", .args = {"game.cob", "new.bin", "-c"},
     .files = {file("game.cob", LEAD + MARKER + "\n"), NEW_BIN}, .out = created("game.cob.cob"),
     .made = {{"game.cob.cob", container(LEAD, NEW)}}},
    {.name = "pack_first_marker_decides", .args = {"game.cob", "new.bin", "-c"},
     .files = {file("game.cob", container(LEAD, "old" + MARKER + "\nold")), NEW_BIN},
     .out = created("game.cob.cob"), .made = {{"game.cob.cob", container(LEAD, NEW)}}},
    {.name = "pack_copies_header_line_end", .args = {"game.cob", "new.bin", "-c"},
     .files = {file("game.cob", container(LEAD, "old", 'X')), NEW_BIN},
     .out = created("game.cob.cob"), .made = {{"game.cob.cob", container(LEAD, NEW, 'X')}}},
    {.name = "pack_container_as_payload", .args = {"game.cob", "new.bin", "-c"},
     .files = {GAME_COB, file("new.bin", container("x", "y"))}, .out = created("game.cob.cob"),
     .made = {{"game.cob.cob", container(LEAD, container("x", "y"))}}},
    {.name = "pack_payload_larger_than_template", .args = {"game.cob", "new.bin", "-c"},
     .files = {GAME_COB, file("new.bin", BIG)}, .out = created("game.cob.cob"),
     .made = {{"game.cob.cob", container(LEAD, BIG)}}},
    {.name = "pack_template_as_payload", .args = {"game.cob", "game.cob", "-c"},
     .files = {GAME_COB}, .out = created("game.cob.cob"),
     .made = {{"game.cob.cob", container(LEAD, GAME)}}},
    {.name = "pack_replaces_existing_output", .args = {"game.cob", "new.bin", "-c"},
     .files = {GAME_COB, NEW_BIN, file("game.cob.cob", BIG)}, .out = created("game.cob.cob"),
     .made = {{"game.cob.cob", container(LEAD, NEW)}}},
    {.name = "pack_both_missing", .args = {"a.cob", "b.bin", "-c"}, .out = not_found("a.cob"),
     .status = FAILED},
    {.name = "pack_template_missing", .args = {"a.cob", "new.bin", "-c"}, .files = {NEW_BIN},
     .out = not_found("a.cob"), .status = FAILED},
    {.name = "pack_payload_missing", .args = {"game.cob", "b.bin", "-c"}, .files = {GAME_COB},
     .out = not_found("b.bin"), .status = FAILED},
    {.name = "pack_template_folder", .args = {"game.cob", "new.bin", "-c"},
     .files = {folder("game.cob"), NEW_BIN}, .out = not_found("game.cob"), .status = FAILED},
    {.name = "pack_payload_folder", .args = {"game.cob", "new", "-c"},
     .files = {GAME_COB, folder("new")}, .out = not_found("new"), .status = FAILED},
    {.name = "pack_onto_folder", .args = {"game.cob", "new.bin", "-c"},
     .files = {GAME_COB, NEW_BIN, folder("game.cob.cob")}, .out = cannot_write("game.cob.cob"),
     .status = FAILED},
    {.name = "pack_onto_payload_by_symlink", .args = {"game.cob", "new.bin", "-c"},
     .files = {GAME_COB, NEW_BIN, symlink("game.cob.cob", "new.bin")},
     .out = cannot_write("game.cob.cob"), .status = FAILED},
    {.name = "pack_onto_payload_by_hard_link", .args = {"game.cob", "new.bin", "-c"},
     .files = {GAME_COB, NEW_BIN, hardlink("game.cob.cob", "new.bin")},
     .out = cannot_write("game.cob.cob"), .status = FAILED},
    {.name = "pack_onto_template_by_symlink", .args = {"game.cob", "new.bin", "-c"},
     .files = {GAME_COB, NEW_BIN, symlink("game.cob.cob", "game.cob")},
     .out = cannot_write("game.cob.cob"), .status = FAILED},
    {.name = "pack_template_without_marker", .args = {"game.cob", "new.bin", "-c"},
     .files = {file("game.cob", LEAD + PAYLOAD), NEW_BIN}, .out = no_payload("game.cob"),
     .status = FAILED, .made = {{"game.cob.cob", ""}}},
    {.name = "pack_marker_ends_template", .args = {"game.cob", "new.bin", "-c"},
     .files = {file("game.cob", LEAD + MARKER), NEW_BIN}, .out = no_payload("game.cob"),
     .status = FAILED, .made = {{"game.cob.cob", ""}}},
    {.name = "pack_empty_template", .args = {"game.cob", "new.bin", "-c"},
     .files = {file("game.cob", ""), NEW_BIN}, .out = no_payload("game.cob"), .status = FAILED,
     .made = {{"game.cob.cob", ""}}},
    {.name = "pack_to_full_disk", .args = {"game.cob", "new.bin", "-c"},
     .files = {GAME_COB, NEW_BIN, symlink("game.cob.cob", "/dev/full")},
     .out = cannot_write("game.cob.cob"), .status = FAILED, .need = Need::dev_full},
    {.name = "pack_large_to_full_disk", .args = {"game.cob", "new.bin", "-c"},
     .files = {GAME_COB, file("new.bin", BIG), symlink("game.cob.cob", "/dev/full")},
     .out = cannot_write("game.cob.cob"), .status = FAILED, .need = Need::dev_full},
    {.name = "pack_short_read_of_template", .args = {"online", "new.bin", "-c"},
     .files = {symlink("online", SHORT_FILE), NEW_BIN}, .out = cannot_read("online"),
     .status = FAILED, .made = {{"online.cob", ""}}, .need = Need::linux_files},
    {.name = "pack_short_read_of_payload", .args = {"game.cob", SHORT_FILE, "-c"},
     .files = {GAME_COB}, .out = cannot_read(SHORT_FILE), .status = FAILED,
     .made = {{"game.cob.cob", ""}}, .need = Need::linux_files},
    {.name = "pack_payload_from_pipe", .args = {"game.cob", "/dev/stdin", "-c"},
     .files = {GAME_COB}, .out = created("game.cob.cob"),
     .made = {{"game.cob.cob", container(LEAD, NEW)}}, .need = Need::dev_stdio, .input = NEW},
    {.name = "pack_beyond_free_space", .args = {"game.cob", "huge.bin", "-c"},
     .files = {GAME_COB, huge("huge.bin")}, .out = cannot_write("game.cob.cob"), .status = FAILED,
     .made = {{"game.cob.cob", ""}}, .need = Need::holes},
    {.name = "pack_growing_payload", .args = {"game.cob", CPUINFO, "-c"}, .files = {GAME_COB},
     .out = cannot_read(CPUINFO), .status = FAILED, .made = {{"game.cob.cob", ""}},
     .need = Need::linux_files},
    {.name = "pack_endless_payload", .args = {"game.cob", ZERO, "-c"}, .files = {GAME_COB},
     .out = cannot_read(ZERO), .status = FAILED, .made = {{"game.cob.cob", ""}},
     .need = Need::linux_files},
    {.name = "pack_onto_stdout_by_symlink", .args = {"game.cob", "new.bin", "-c"},
     .files = {GAME_COB, NEW_BIN, symlink("game.cob.cob", "/dev/stdout")},
     .out = cannot_write("game.cob.cob"), .status = FAILED, .need = Need::dev_stdio,
     .stdout_to = Stdout::pipe},
    {.name = "pack_onto_stdin_by_symlink", .args = {"game.cob", "new.bin", "-c"},
     .files = {GAME_COB, NEW_BIN, symlink("game.cob.cob", "/dev/stdin")},
     .out = cannot_write("game.cob.cob"), .status = FAILED, .need = Need::dev_stdio, .input = "x"},
    {.name = "pack_without_marker_keeps_output", .args = {"game.cob", "new.bin", "-c"},
     .files = {file("game.cob", LEAD + PAYLOAD), NEW_BIN, file("game.cob.cob", "kept")},
     .out = no_payload("game.cob"), .status = FAILED},
    {.name = "pack_short_read_of_template_keeps_output", .args = {"online", "new.bin", "-c"},
     .files = {symlink("online", SHORT_FILE), NEW_BIN, file("online.cob", "kept")},
     .out = cannot_read("online"), .status = FAILED, .need = Need::linux_files},
    {.name = "pack_short_read_of_payload_keeps_output", .args = {"game.cob", SHORT_FILE, "-c"},
     .files = {GAME_COB, file("game.cob.cob", "kept")}, .out = cannot_read(SHORT_FILE),
     .status = FAILED, .need = Need::linux_files},
    {.name = "pack_payload_from_pipe_over_output", .args = {"game.cob", "/dev/stdin", "-c"},
     .files = {GAME_COB, file("game.cob.cob", "an older and longer output, " + GAME)},
     .out = created("game.cob.cob"), .made = {{"game.cob.cob", container(LEAD, NEW)}},
     .need = Need::dev_stdio, .input = NEW},
    {.name = "pack_beyond_free_space_keeps_output", .args = {"game.cob", "huge.bin", "-c"},
     .files = {GAME_COB, huge("huge.bin"), file("game.cob.cob", "kept")},
     .out = cannot_write("game.cob.cob"), .status = FAILED, .need = Need::holes},

    // A UTF-8 locale gets the same texts in UTF-8; file names stay as given.
    {.name = "utf8_usage", .args = {}, .out = USAGE_UTF8, .status = FAILED, .locale = "C.UTF-8"},
    {.name = "utf8_created", .args = {"game.cob", "out.bin"}, .files = {GAME_COB},
     .out = created_utf8("out.bin"), .made = {{"out.bin", PAYLOAD}}, .locale = "C.UTF-8"},
    {.name = "utf8_created_packed", .args = {"game.cob", "new.bin", "-c"},
     .files = {GAME_COB, NEW_BIN}, .out = created_utf8("game.cob.cob"),
     .made = {{"game.cob.cob", container(LEAD, NEW)}}, .locale = "C.UTF-8"},
    {.name = "utf8_not_found_keeps_name_bytes", .args = {"\xB2\xE2.cob", "out.bin"},
     .out = "找不到文件 \xB2\xE2.cob\n", .status = FAILED, .locale = "C.UTF-8"},
    {.name = "utf8_unknown_option", .args = {"a", "b", "-x"}, .out = "未知的参数：-x\n",
     .status = FAILED, .locale = "C.UTF-8"},

    // A locale that is named but not installed: its name tells the character set.
    {.name = "uninstalled_utf8_locale", .args = {}, .out = USAGE_UTF8, .status = FAILED,
     .locale = "xx_YY.UTF-8"},
    {.name = "uninstalled_utf8_locale_lower_case", .args = {}, .out = USAGE_UTF8, .status = FAILED,
     .locale = "xx_YY.utf8"},
    {.name = "uninstalled_utf8_locale_with_modifier", .args = {}, .out = USAGE_UTF8,
     .status = FAILED, .locale = "xx_YY.Utf-8@euro"},
    {.name = "uninstalled_locale_without_codeset", .args = {}, .out = USAGE, .status = FAILED,
     .locale = "xx_YY"},
    {.name = "uninstalled_gbk_locale", .args = {}, .out = USAGE, .status = FAILED,
     .locale = "xx_YY.GBK"},
    {.name = "uninstalled_locale_codeset_only_begins_utf8", .args = {}, .out = USAGE,
     .status = FAILED, .locale = "xx_YY.UTF-80"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& param) {
                             // Names each test after its case in place of a running number, so one
                             // can be run alone with
                             // --gtest_filter=Cases/EndToEnd.Run/pack_empty_payload. The outer
                             // param is GoogleTest's description of the parameter, the inner one
                             // the Case itself.
                             return param.param.name;
                         });

// Each job undoes the other: chained runs on the same files.
TEST(RoundTrip, PackThenExtractGivesThePayloadBack)
{
    // All 256 byte values once, from 0 to 255. Among them are NUL, which would cut the payload
    // short if it were handled as a C string, and CR, LF and 0x1A, which a stream in text mode may
    // change or take for the end on Windows.
    std::string every_byte;
    for (int i = 0; i < 256; i++)
        every_byte += static_cast<char>(i);
    // Four payloads: nothing at all, every byte value, a whole container with a marker of its own,
    // and one mebibyte. The third comes back whole only if extraction stops at the first marker
    // and leaves the later one in the payload.
    for (const std::string& payload : {std::string(), every_byte, GAME, BIG}) {
        // A new folder for each payload, so that an output left by the round before cannot pass
        // for the result of this one.
        Scratch scratch;
        write_file(scratch.folder() / "game.cob", GAME);
        write_file(scratch.folder() / "new.bin", payload);
        const std::vector<std::string> pack = {"game.cob", "new.bin", "-c"};
        // Reads what the first command wrote: packing appends ".cob" to the template's name, so
        // game.cob gives game.cob.cob. The two runs cannot change places.
        const std::vector<std::string> extract = {"game.cob.cob", "back.bin"};
        EXPECT_EQ(run_tool(scratch, pack).status, 0);
        EXPECT_EQ(run_tool(scratch, extract).status, 0);
        EXPECT_EQ(read_file(scratch.folder() / "back.bin"), payload);
        // Both inputs of the packing run must survive it, the template here and the payload below.
        EXPECT_EQ(read_file(scratch.folder() / "game.cob"), GAME);
        EXPECT_EQ(read_file(scratch.folder() / "new.bin"), payload);
    }
}

TEST(RoundTrip, ExtractThenPackGivesTheContainerBack)
{
    // The way back is exact because container builds these with the usual closing: extraction
    // drops the closing and packing writes its own, so a source with other bytes there would not
    // return unchanged. The second has neither lead nor payload. The third has a payload ending in
    // CR LF, which must be kept as payload and not be trimmed as a line end.
    for (const std::string& game : {GAME, container("", ""), container(LEAD, BIG + "\r\n")}) {
        Scratch scratch;
        write_file(scratch.folder() / "game.cob", game);
        const std::vector<std::string> extract = {"game.cob", "p.bin"};
        // The original serves as the template, so its lead is reused and its payload gives way to
        // p.bin, which holds the same bytes. The result goes to game.cob.cob, leaving the original
        // to compare with.
        const std::vector<std::string> pack = {"game.cob", "p.bin", "-c"};
        EXPECT_EQ(run_tool(scratch, extract).status, 0);
        EXPECT_EQ(run_tool(scratch, pack).status, 0);
        EXPECT_EQ(read_file(scratch.folder() / "game.cob.cob"), game);
        EXPECT_EQ(read_file(scratch.folder() / "game.cob"), game);
    }
}

// Chinese file names, as the tool's users give them.  Under a Chinese
// locale a Linux build gets them as UTF-8 bytes and prints UTF-8; a Windows
// build gets them in its ANSI code page, GBK, and prints GBK.
struct Name {
    // The form used for the files on disk and for the arguments on either platform; gbk serves
    // only for the text a Windows build is expected to print.
    std::string utf8;
    std::string gbk;
};
// Both members must spell the same name. GBK takes two bytes for each of these characters, so 游戏
// is four bytes there and six in UTF-8. A \x escape swallows every hex digit after it; here the
// dot ends the last one, where a letter such as 'c' would be drawn in.
const Name GAME_NAME = {"游戏.cob", "\xD3\xCE\xCF\xB7.cob"};
const Name LINK_NAME = {"新文件.cob", "\xD0\xC2\xCE\xC4\xBC\xFE.cob"};
const Name NEW_NAME = {"源文件.bin", "\xD4\xB4\xCE\xC4\xBC\xFE.bin"};
// Must remain GAME_NAME with ".cob" appended, the output name the tool derives when packing.
// Otherwise the link made under this name would not lie in the tool's way.
const Name PACKED_NAME = {"游戏.cob.cob", "\xD3\xCE\xCF\xB7.cob.cob"};

// Returns the complete output, banner included. The two branches take the message from different
// places: gbk_message builds the whole GBK line for Windows, while elsewhere utf8_words is the
// UTF-8 text up to the name. A caller must pass words and function for the same message.
std::string printed(const Name& name, const char* utf8_words,
                    std::string (*gbk_message)(const std::string&))
{
    if (windows_build())
        return as_printed(BANNER + gbk_message(name.gbk));
    return BANNER + utf8_words + name.utf8 + "\n";
}

TEST(ChineseNames, KeepTheSameFileGuardAndReachTheFiles)
{
    const char* chinese = "zh_CN.UTF-8";
    // Only a probe: the locale is never made current in this process, and the tool gets its name
    // through options.locale. A null result means it is not installed, and the test is skipped.
    locale_t available = newlocale(LC_ALL_MASK, chinese, nullptr);
    if (available == nullptr)
        GTEST_SKIP() << "no " << chinese << " locale on this machine";
    freelocale(available);

    struct Run {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    // The first three runs aim the output at an input: by the same name, by a hard link to the
    // container, and by a symbolic link from the packed name to the payload. Each must be refused.
    // The fourth has an output of its own and succeeds, which shows that the Chinese name does
    // reach its file.
    const Run runs[] = {
        {{GAME_NAME.utf8, GAME_NAME.utf8},
         printed(GAME_NAME, "无法写入文件 ", cannot_write),
         FAILED},
        {{GAME_NAME.utf8, LINK_NAME.utf8},
         printed(LINK_NAME, "无法写入文件 ", cannot_write),
         FAILED},
        {{GAME_NAME.utf8, NEW_NAME.utf8, "-c"},
         printed(PACKED_NAME, "无法写入文件 ", cannot_write),
         FAILED},
        {{GAME_NAME.utf8, "out.bin"}, printed({"out.bin", "out.bin"}, "已建立文件：", created), 0},
    };
    for (const Run& run : runs) {
        Scratch scratch;
        write_file(scratch.folder() / GAME_NAME.utf8, GAME);
        write_file(scratch.folder() / NEW_NAME.utf8, NEW);
        fs::create_hard_link(scratch.folder() / GAME_NAME.utf8, scratch.folder() / LINK_NAME.utf8);
        // The target is the bare name, resolved beside the link. With the scratch folder in front,
        // a relative folder path would be applied twice.
        fs::create_symlink(NEW_NAME.utf8, scratch.folder() / PACKED_NAME.utf8);
        Files expected = snapshot(scratch.folder());
        // Holds for the extraction to out.bin alone. After a refused run the folder must equal the
        // snapshot, both links included.
        if (run.status == 0)
            expected["out.bin"] = "file " + PAYLOAD;

        Options options;
        options.locale = chinese;
        const Outcome outcome = run_tool(scratch, run.args, options);

        // Adds the two names to the failure messages that follow, since the loop's four runs share
        // the same checks. Each run has at least two arguments, so args[1] exists.
        SCOPED_TRACE(run.args[0] + " " + run.args[1]);
        // Compared as it stands: printed has already added the banner and, for a Windows build,
        // applied as_printed.
        EXPECT_EQ(outcome.out, run.out);
        EXPECT_EQ(outcome.status, run.status);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(snapshot(scratch.folder()), expected);
    }
}

} // namespace
