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

const std::string SHORT_FILE = "/sys/devices/system/cpu/online"; // claims 4096 bytes, holds a few
const std::string CPUINFO = "/proc/cpuinfo";                     // claims 0 bytes, holds more
const std::string ZERO = "/dev/zero";                            // claims 0 bytes, never ends
const std::string LEAD = "From: game\r\n\r\n";
const std::string PAYLOAD = "10 PRINT \"HI\"\r\n";
const std::string GAME = container(LEAD, PAYLOAD);
const std::string NEW = "20 GOTO 10\r\n";
const std::string BIG(1 << 20, 'b');

// A file, folder or link to make before the run.
struct Entry {
    enum Kind { file, folder, symlink, hardlink, sparse, fifo } kind;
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
Entry symlink(const std::string& name, const std::string& target)
{
    return {Entry::symlink, name, target};
}
Entry hardlink(const std::string& name, const std::string& target)
{
    return {Entry::hardlink, name, target};
}
Entry fifo(const std::string& name)
{
    return {Entry::fifo, name, ""};
}
// A file of 8 TiB that takes no room: larger than any memory.
Entry huge(const std::string& name)
{
    return {Entry::sparse, name, std::to_string(1ull << 43)};
}

// What a case needs of the machine, beyond a folder of its own.
enum class Need { nothing, dev_full, linux_files, pipe, fifo, bounded_memory };

struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<Entry> files;
    std::string out; // after the banner
    int status;
    Files made; // files the run creates or rewrites, with their content
    Need need = Need::nothing;
    std::string input = ""; // fed to standard input through a pipe
    std::string locale = "C";
    Stdout stdout_to = Stdout::log;
};

// Why this machine, or the platform under test, cannot run case C, or nothing.
std::string missing(const Case& c)
{
    if (windows_build()) {
        if (c.need == Need::dev_full || c.need == Need::linux_files || c.need == Need::pipe ||
            c.need == Need::fifo || c.stdout_to != Stdout::log)
            return "uses a Linux device or FIFO, which a Windows program does not see";
        if (c.locale != "C")
            return "on Windows the tool prints GBK in every locale";
    }
    switch (c.need) {
    case Need::nothing:
    case Need::pipe:
    case Need::fifo:
        return "";
    case Need::dev_full:
        return fs::exists("/dev/full") ? "" : "no /dev/full";
    case Need::linux_files:
        for (const std::string& path : {SHORT_FILE, CPUINFO, ZERO})
            if (!fs::exists(path))
                return "no " + path;
        return "";
    case Need::bounded_memory:
        // Where every allocation is granted, the tool would try to read 8 TiB.
        return read_file("/proc/sys/vm/overcommit_memory") == "1\n"
                   ? "memory overcommit is unbounded"
                   : "";
    }
    return "";
}

// Makes ENTRY in FOLDER; false where the file system cannot hold it.
bool make(const fs::path& folder, const Entry& entry)
{
    const fs::path path = folder / entry.name;
    std::error_code error;
    switch (entry.kind) {
    case Entry::file:
        write_file(path, entry.data);
        break;
    case Entry::folder:
        fs::create_directories(path, error);
        break;
    case Entry::symlink:
        fs::create_symlink(entry.data, path, error);
        break;
    case Entry::hardlink:
        fs::create_hard_link(folder / entry.data, path, error);
        break;
    case Entry::sparse:
        write_file(path, "");
        fs::resize_file(path, std::stoull(entry.data), error);
        break;
    case Entry::fifo:
        return mkfifo(path.c_str(), 0644) == 0;
    }
    return !error;
}

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class EndToEnd : public testing::TestWithParam<Case> {};

TEST_P(EndToEnd, Run)
{
    const Case& c = GetParam();
    if (const std::string why = missing(c); !why.empty())
        GTEST_SKIP() << why;
    Scratch scratch;
    for (const Entry& entry : c.files)
        if (!make(scratch.folder(), entry))
            GTEST_SKIP() << "this file system cannot hold " << entry.name;
    Files expected = snapshot(scratch.folder());
    for (const auto& [name, content] : c.made)
        expected[name] = "file " + content;
    if (c.stdout_to == Stdout::file)
        expected[STDOUT_FILE] = "file " + BANNER + c.out;

    Options options;
    options.input = c.input;
    options.locale = c.locale;
    options.stdout_to = c.stdout_to;
    const Outcome outcome = run_tool(scratch, c.args, options);

    const bool seen = c.stdout_to != Stdout::null && c.stdout_to != Stdout::broken_pipe;
    EXPECT_EQ(outcome.out, seen ? as_printed(BANNER + c.out) : "");
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, "") << "nothing may go to standard error";
    EXPECT_EQ(snapshot(scratch.folder()), expected);
}

// clang-format off
const Case CASES[] = {
    // The command line.
    {"usage_without_names", {}, {}, USAGE, FAILED, {}},
    {"usage_with_one_name", {"game.cob"}, {file("game.cob", GAME)}, USAGE, FAILED, {}},
    {"unknown_option_in_other_case", {"game.cob", "new.bin", "-C"}, {file("game.cob", GAME)}, unknown("-C"), FAILED, {}},
    {"unknown_option_empty", {"game.cob", "new.bin", ""}, {file("game.cob", GAME)}, unknown(""), FAILED, {}},
    {"unknown_option_longer", {"game.cob", "new.bin", "-cx"}, {file("game.cob", GAME)}, unknown("-cx"), FAILED, {}},
    {"unknown_option_prefixed", {"game.cob", "new.bin", "x-c"}, {file("game.cob", GAME)}, unknown("x-c"), FAILED, {}},
    {"unknown_option_then_more", {"game.cob", "new.bin", "-x", "-c"}, {file("game.cob", GAME)}, unknown("-x"), FAILED, {}},
    {"option_first", {"-c", "game.cob", "new.bin"}, {file("game.cob", GAME), file("new.bin", NEW)}, unknown("new.bin"), FAILED, {}},
    {"option_as_second_name_extracts", {"game.cob", "-c"}, {file("game.cob", GAME)}, created("-c"), 0, {{"-c", PAYLOAD}}},
    {"pack_ignores_later_arguments", {"game.cob", "new.bin", "-c", "more"}, {file("game.cob", GAME), file("new.bin", NEW)}, created("game.cob.cob"), 0, {{"game.cob.cob", container(LEAD, NEW)}}},
    {"percent_in_created_name", {"game.cob", "%s%n%d.bin"}, {file("game.cob", GAME)}, created("%s%n%d.bin"), 0, {{"%s%n%d.bin", PAYLOAD}}},
    {"percent_in_missing_name", {"%s%n.cob", "out.bin"}, {}, not_found("%s%n.cob"), FAILED, {}},

    // Extraction.
    {"extract", {"game.cob", "out.bin"}, {file("game.cob", GAME)}, created("out.bin"), 0, {{"out.bin", PAYLOAD}}},
    {"extract_empty_payload", {"game.cob", "out.bin"}, {file("game.cob", container("", ""))}, created("out.bin"), 0, {{"out.bin", ""}}},
    {"extract_marker_first", {"game.cob", "out.bin"}, {file("game.cob", container("", PAYLOAD))}, created("out.bin"), 0, {{"out.bin", PAYLOAD}}},
    {"extract_later_marker_is_payload", {"game.cob", "out.bin"}, {file("game.cob", container(LEAD, GAME))}, created("out.bin"), 0, {{"out.bin", GAME}}},
    {"extract_ignores_line_end_and_trailer", {"game.cob", "out.bin"}, {file("game.cob", LEAD + MARKER + "X" + PAYLOAD + "not-a-trailer!!")}, created("out.bin"), 0, {{"out.bin", PAYLOAD}}},
    {"extract_truncates_destination", {"game.cob", "out.bin"}, {file("game.cob", GAME), file("out.bin", BIG)}, created("out.bin"), 0, {{"out.bin", PAYLOAD}}},
    {"extract_into_subfolder", {"game.cob", "sub/out.bin"}, {file("game.cob", GAME), folder("sub")}, created("sub/out.bin"), 0, {{"sub/out.bin", PAYLOAD}}},
    {"extract_missing_source", {"missing.cob", "out.bin"}, {file("out.bin", "kept")}, not_found("missing.cob"), FAILED, {}},
    {"extract_missing_source_creates_nothing", {"missing.cob", "out.bin"}, {}, not_found("missing.cob"), FAILED, {}},
    {"extract_from_folder", {"dir", "out.bin"}, {folder("dir")}, not_found("dir"), FAILED, {}},
    {"extract_into_missing_folder", {"game.cob", "nodir/out.bin"}, {file("game.cob", GAME)}, cannot_write("nodir/out.bin"), FAILED, {}},
    {"extract_onto_folder", {"game.cob", "out"}, {file("game.cob", GAME), folder("out")}, cannot_write("out"), FAILED, {}},
    {"extract_onto_source", {"game.cob", "game.cob"}, {file("game.cob", GAME)}, cannot_write("game.cob"), FAILED, {}},
    {"extract_onto_hard_link_of_source", {"game.cob", "copy.cob"}, {file("game.cob", GAME), hardlink("copy.cob", "game.cob")}, cannot_write("copy.cob"), FAILED, {}},
    {"extract_onto_symlink_to_source", {"game.cob", "link.cob"}, {file("game.cob", GAME), symlink("link.cob", "game.cob")}, cannot_write("link.cob"), FAILED, {}},
    {"extract_without_marker", {"game.cob", "out.bin"}, {file("game.cob", LEAD + PAYLOAD + CLOSING)}, no_payload("game.cob"), FAILED, {{"out.bin", ""}}},
    {"extract_empty_source", {"game.cob", "out.bin"}, {file("game.cob", "")}, no_payload("game.cob"), FAILED, {{"out.bin", ""}}},
    {"extract_36_bytes_from_marker", {"game.cob", "out.bin"}, {file("game.cob", LEAD + MARKER + "\n" + CLOSING.substr(1))}, no_payload("game.cob"), FAILED, {{"out.bin", ""}}},
    {"extract_to_full_disk", {"game.cob", "/dev/full"}, {file("game.cob", GAME)}, cannot_write("/dev/full"), FAILED, {}, Need::dev_full},
    {"extract_large_to_full_disk", {"game.cob", "/dev/full"}, {file("game.cob", container(LEAD, BIG))}, cannot_write("/dev/full"), FAILED, {}, Need::dev_full},
    {"extract_short_read", {SHORT_FILE, "out.bin"}, {}, cannot_read(SHORT_FILE), FAILED, {{"out.bin", ""}}, Need::linux_files},
    {"extract_from_pipe", {"/dev/stdin", "out.bin"}, {}, "", FAILED, {{"out.bin", ""}}, Need::pipe, GAME},
    {"extract_beyond_memory", {"huge.cob", "out.bin"}, {huge("huge.cob")}, "", FAILED, {{"out.bin", ""}}, Need::bounded_memory},
    {"extract_from_growing_file", {CPUINFO, "out.bin"}, {}, cannot_read(CPUINFO), FAILED, {{"out.bin", ""}}, Need::linux_files},
    {"extract_from_endless_file", {ZERO, "out.bin"}, {}, cannot_read(ZERO), FAILED, {{"out.bin", ""}}, Need::linux_files},
    {"extract_from_fifo_without_writer", {"f", "out.bin"}, {fifo("f")}, "", FAILED, {{"out.bin", ""}}, Need::fifo},
    {"extract_to_null_device", {"game.cob", "/dev/null"}, {file("game.cob", GAME)}, created("/dev/null"), 0, {}, Need::linux_files, "", "C", Stdout::null},
    {"extract_with_stdout_broken", {"game.cob", "out.bin"}, {file("game.cob", GAME)}, created("out.bin"), 0, {{"out.bin", PAYLOAD}}, Need::pipe, "", "C", Stdout::broken_pipe},
    {"extract_failing_with_stdout_broken", {"missing.cob", "out.bin"}, {}, not_found("missing.cob"), FAILED, {}, Need::pipe, "", "C", Stdout::broken_pipe},
    {"extract_onto_redirected_stdout", {"game.cob", STDOUT_FILE}, {file("game.cob", GAME)}, cannot_write(STDOUT_FILE), FAILED, {}, Need::pipe, "", "C", Stdout::file},
    {"extract_onto_dev_stdout_file", {"game.cob", "/dev/stdout"}, {file("game.cob", GAME)}, cannot_write("/dev/stdout"), FAILED, {}, Need::pipe, "", "C", Stdout::file},
    {"extract_onto_dev_stdout_pipe", {"game.cob", "/dev/stdout"}, {file("game.cob", GAME)}, cannot_write("/dev/stdout"), FAILED, {}, Need::pipe, "", "C", Stdout::pipe},
    {"extract_onto_proc_fd_1_pipe", {"game.cob", "/proc/self/fd/1"}, {file("game.cob", GAME)}, cannot_write("/proc/self/fd/1"), FAILED, {}, Need::pipe, "", "C", Stdout::pipe},
    {"extract_onto_stdin_pipe", {"game.cob", "/dev/stdin"}, {file("game.cob", GAME)}, cannot_write("/dev/stdin"), FAILED, {}, Need::pipe, "x"},

    // A run that fails before its write leaves an existing output as it was.
    {"extract_swapped_names_keeps_container", {"game.bas", "game.cob"}, {file("game.bas", PAYLOAD), file("game.cob", GAME)}, no_payload("game.bas"), FAILED, {}},
    {"extract_without_marker_keeps_output", {"game.cob", "out.bin"}, {file("game.cob", LEAD + PAYLOAD), file("out.bin", "kept")}, no_payload("game.cob"), FAILED, {}},
    {"extract_short_read_keeps_output", {SHORT_FILE, "out.bin"}, {file("out.bin", "kept")}, cannot_read(SHORT_FILE), FAILED, {}, Need::linux_files},
    {"extract_growing_file_keeps_output", {ZERO, "out.bin"}, {file("out.bin", "kept")}, cannot_read(ZERO), FAILED, {}, Need::linux_files},
    {"extract_from_pipe_keeps_output", {"/dev/stdin", "out.bin"}, {file("out.bin", "kept")}, "", FAILED, {}, Need::pipe, GAME},
    {"extract_beyond_memory_keeps_output", {"huge.cob", "out.bin"}, {huge("huge.cob"), file("out.bin", "kept")}, "", FAILED, {}, Need::bounded_memory},
    {"extract_onto_stdout_keeps_it", {"game.cob", "/dev/stdout"}, {file("game.cob", GAME)}, cannot_write("/dev/stdout"), FAILED, {}, Need::pipe, "", "C", Stdout::file},

    // Packing.
    {"pack", {"game.cob", "new.bin", "-c"}, {file("game.cob", GAME), file("new.bin", NEW)}, created("game.cob.cob"), 0, {{"game.cob.cob", container(LEAD, NEW)}}},
    {"pack_own_payload_reproduces_container", {"game.cob", "p.bin", "-c"}, {file("game.cob", GAME), file("p.bin", PAYLOAD)}, created("game.cob.cob"), 0, {{"game.cob.cob", GAME}}},
    {"pack_name_without_suffix", {"sub/game", "new.bin", "-c"}, {folder("sub"), file("sub/game", GAME), file("new.bin", NEW)}, created("sub/game.cob"), 0, {{"sub/game.cob", container(LEAD, NEW)}}},
    {"pack_empty_payload", {"game.cob", "new.bin", "-c"}, {file("game.cob", GAME), file("new.bin", "")}, created("game.cob.cob"), 0, {{"game.cob.cob", container(LEAD, "")}}},
    {"pack_template_ends_with_header_line", {"game.cob", "new.bin", "-c"}, {file("game.cob", LEAD + MARKER + "\n"), file("new.bin", NEW)}, created("game.cob.cob"), 0, {{"game.cob.cob", container(LEAD, NEW)}}},
    {"pack_first_marker_decides", {"game.cob", "new.bin", "-c"}, {file("game.cob", container(LEAD, "old" + MARKER + "\nold")), file("new.bin", NEW)}, created("game.cob.cob"), 0, {{"game.cob.cob", container(LEAD, NEW)}}},
    {"pack_copies_header_line_end", {"game.cob", "new.bin", "-c"}, {file("game.cob", container(LEAD, "old", 'X')), file("new.bin", NEW)}, created("game.cob.cob"), 0, {{"game.cob.cob", container(LEAD, NEW, 'X')}}},
    {"pack_container_as_payload", {"game.cob", "new.bin", "-c"}, {file("game.cob", GAME), file("new.bin", container("x", "y"))}, created("game.cob.cob"), 0, {{"game.cob.cob", container(LEAD, container("x", "y"))}}},
    {"pack_payload_larger_than_template", {"game.cob", "new.bin", "-c"}, {file("game.cob", GAME), file("new.bin", BIG)}, created("game.cob.cob"), 0, {{"game.cob.cob", container(LEAD, BIG)}}},
    {"pack_template_as_payload", {"game.cob", "game.cob", "-c"}, {file("game.cob", GAME)}, created("game.cob.cob"), 0, {{"game.cob.cob", container(LEAD, GAME)}}},
    {"pack_replaces_existing_output", {"game.cob", "new.bin", "-c"}, {file("game.cob", GAME), file("new.bin", NEW), file("game.cob.cob", BIG)}, created("game.cob.cob"), 0, {{"game.cob.cob", container(LEAD, NEW)}}},
    {"pack_both_missing", {"a.cob", "b.bin", "-c"}, {}, not_found("a.cob"), FAILED, {}},
    {"pack_template_missing", {"a.cob", "new.bin", "-c"}, {file("new.bin", NEW)}, not_found("a.cob"), FAILED, {}},
    {"pack_payload_missing", {"game.cob", "b.bin", "-c"}, {file("game.cob", GAME)}, not_found("b.bin"), FAILED, {}},
    {"pack_template_folder", {"game.cob", "new.bin", "-c"}, {folder("game.cob"), file("new.bin", NEW)}, not_found("game.cob"), FAILED, {}},
    {"pack_payload_folder", {"game.cob", "new", "-c"}, {file("game.cob", GAME), folder("new")}, not_found("new"), FAILED, {}},
    {"pack_onto_folder", {"game.cob", "new.bin", "-c"}, {file("game.cob", GAME), file("new.bin", NEW), folder("game.cob.cob")}, cannot_write("game.cob.cob"), FAILED, {}},
    {"pack_onto_payload_by_symlink", {"game.cob", "new.bin", "-c"}, {file("game.cob", GAME), file("new.bin", NEW), symlink("game.cob.cob", "new.bin")}, cannot_write("game.cob.cob"), FAILED, {}},
    {"pack_onto_payload_by_hard_link", {"game.cob", "new.bin", "-c"}, {file("game.cob", GAME), file("new.bin", NEW), hardlink("game.cob.cob", "new.bin")}, cannot_write("game.cob.cob"), FAILED, {}},
    {"pack_onto_template_by_symlink", {"game.cob", "new.bin", "-c"}, {file("game.cob", GAME), file("new.bin", NEW), symlink("game.cob.cob", "game.cob")}, cannot_write("game.cob.cob"), FAILED, {}},
    {"pack_template_without_marker", {"game.cob", "new.bin", "-c"}, {file("game.cob", LEAD + PAYLOAD), file("new.bin", NEW)}, no_payload("game.cob"), FAILED, {{"game.cob.cob", ""}}},
    {"pack_marker_ends_template", {"game.cob", "new.bin", "-c"}, {file("game.cob", LEAD + MARKER), file("new.bin", NEW)}, no_payload("game.cob"), FAILED, {{"game.cob.cob", ""}}},
    {"pack_empty_template", {"game.cob", "new.bin", "-c"}, {file("game.cob", ""), file("new.bin", NEW)}, no_payload("game.cob"), FAILED, {{"game.cob.cob", ""}}},
    {"pack_to_full_disk", {"game.cob", "new.bin", "-c"}, {file("game.cob", GAME), file("new.bin", NEW), symlink("game.cob.cob", "/dev/full")}, cannot_write("game.cob.cob"), FAILED, {}, Need::dev_full},
    {"pack_large_to_full_disk", {"game.cob", "new.bin", "-c"}, {file("game.cob", GAME), file("new.bin", BIG), symlink("game.cob.cob", "/dev/full")}, cannot_write("game.cob.cob"), FAILED, {}, Need::dev_full},
    {"pack_short_read_of_template", {"online", "new.bin", "-c"}, {symlink("online", SHORT_FILE), file("new.bin", NEW)}, cannot_read("online"), FAILED, {{"online.cob", ""}}, Need::linux_files},
    {"pack_short_read_of_payload", {"game.cob", SHORT_FILE, "-c"}, {file("game.cob", GAME)}, cannot_read(SHORT_FILE), FAILED, {{"game.cob.cob", ""}}, Need::linux_files},
    {"pack_payload_from_pipe", {"game.cob", "/dev/stdin", "-c"}, {file("game.cob", GAME)}, "", FAILED, {{"game.cob.cob", ""}}, Need::pipe, NEW},
    {"pack_beyond_memory", {"game.cob", "huge.bin", "-c"}, {file("game.cob", GAME), huge("huge.bin")}, "", FAILED, {{"game.cob.cob", ""}}, Need::bounded_memory},
    {"pack_growing_payload", {"game.cob", CPUINFO, "-c"}, {file("game.cob", GAME)}, cannot_read(CPUINFO), FAILED, {{"game.cob.cob", ""}}, Need::linux_files},
    {"pack_endless_payload", {"game.cob", ZERO, "-c"}, {file("game.cob", GAME)}, cannot_read(ZERO), FAILED, {{"game.cob.cob", ""}}, Need::linux_files},
    {"pack_payload_fifo_without_writer", {"game.cob", "f", "-c"}, {file("game.cob", GAME), fifo("f")}, "", FAILED, {{"game.cob.cob", ""}}, Need::fifo},
    {"pack_onto_stdout_by_symlink", {"game.cob", "new.bin", "-c"}, {file("game.cob", GAME), file("new.bin", NEW), symlink("game.cob.cob", "/dev/stdout")}, cannot_write("game.cob.cob"), FAILED, {}, Need::pipe, "", "C", Stdout::pipe},
    {"pack_onto_stdin_by_symlink", {"game.cob", "new.bin", "-c"}, {file("game.cob", GAME), file("new.bin", NEW), symlink("game.cob.cob", "/dev/stdin")}, cannot_write("game.cob.cob"), FAILED, {}, Need::pipe, "x"},
    {"pack_without_marker_keeps_output", {"game.cob", "new.bin", "-c"}, {file("game.cob", LEAD + PAYLOAD), file("new.bin", NEW), file("game.cob.cob", "kept")}, no_payload("game.cob"), FAILED, {}},
    {"pack_short_read_of_template_keeps_output", {"online", "new.bin", "-c"}, {symlink("online", SHORT_FILE), file("new.bin", NEW), file("online.cob", "kept")}, cannot_read("online"), FAILED, {}, Need::linux_files},
    {"pack_short_read_of_payload_keeps_output", {"game.cob", SHORT_FILE, "-c"}, {file("game.cob", GAME), file("game.cob.cob", "kept")}, cannot_read(SHORT_FILE), FAILED, {}, Need::linux_files},
    {"pack_payload_from_pipe_keeps_output", {"game.cob", "/dev/stdin", "-c"}, {file("game.cob", GAME), file("game.cob.cob", "kept")}, "", FAILED, {}, Need::pipe, NEW},
    {"pack_beyond_memory_keeps_output", {"game.cob", "huge.bin", "-c"}, {file("game.cob", GAME), huge("huge.bin"), file("game.cob.cob", "kept")}, "", FAILED, {}, Need::bounded_memory},

    // A UTF-8 locale gets the same texts in UTF-8; file names stay as given.
    {"utf8_usage", {}, {}, "用法： Tamlix <源文件> <新文件>\n", FAILED, {}, Need::nothing, "", "C.UTF-8"},
    {"utf8_created", {"game.cob", "out.bin"}, {file("game.cob", GAME)}, "已建立文件：out.bin\n", 0, {{"out.bin", PAYLOAD}}, Need::nothing, "", "C.UTF-8"},
    {"utf8_created_packed", {"game.cob", "new.bin", "-c"}, {file("game.cob", GAME), file("new.bin", NEW)}, "已建立文件：game.cob.cob\n", 0, {{"game.cob.cob", container(LEAD, NEW)}}, Need::nothing, "", "C.UTF-8"},
    {"utf8_not_found_keeps_name_bytes", {"\xB2\xE2.cob", "out.bin"}, {}, "找不到文件 \xB2\xE2.cob\n", FAILED, {}, Need::nothing, "", "C.UTF-8"},
    {"utf8_unknown_option", {"a", "b", "-x"}, {}, "未知的参数：-x\n", FAILED, {}, Need::nothing, "", "C.UTF-8"},

    // A locale that is named but not installed: its name tells the character set.
    {"uninstalled_utf8_locale", {}, {}, "用法： Tamlix <源文件> <新文件>\n", FAILED, {}, Need::nothing, "", "xx_YY.UTF-8"},
    {"uninstalled_utf8_locale_lower_case", {}, {}, "用法： Tamlix <源文件> <新文件>\n", FAILED, {}, Need::nothing, "", "xx_YY.utf8"},
    {"uninstalled_utf8_locale_with_modifier", {}, {}, "用法： Tamlix <源文件> <新文件>\n", FAILED, {}, Need::nothing, "", "xx_YY.Utf-8@euro"},
    {"uninstalled_locale_without_codeset", {}, {}, USAGE, FAILED, {}, Need::nothing, "", "xx_YY"},
    {"uninstalled_gbk_locale", {}, {}, USAGE, FAILED, {}, Need::nothing, "", "xx_YY.GBK"},
    {"uninstalled_locale_codeset_only_begins_utf8", {}, {}, USAGE, FAILED, {}, Need::nothing, "", "xx_YY.UTF-80"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& param) {
                             return param.param.name;
                         });

// Each job undoes the other: chained runs on the same files.
TEST(RoundTrip, PackThenExtractGivesThePayloadBack)
{
    std::string every_byte;
    for (int i = 0; i < 256; i++)
        every_byte += static_cast<char>(i);
    for (const std::string& payload : {std::string(), every_byte, GAME, BIG}) {
        Scratch scratch;
        write_file(scratch.folder() / "game.cob", GAME);
        write_file(scratch.folder() / "new.bin", payload);
        const std::vector<std::string> pack = {"game.cob", "new.bin", "-c"};
        const std::vector<std::string> extract = {"game.cob.cob", "back.bin"};
        EXPECT_EQ(run_tool(scratch, pack).status, 0);
        EXPECT_EQ(run_tool(scratch, extract).status, 0);
        EXPECT_EQ(read_file(scratch.folder() / "back.bin"), payload);
        EXPECT_EQ(read_file(scratch.folder() / "game.cob"), GAME);
        EXPECT_EQ(read_file(scratch.folder() / "new.bin"), payload);
    }
}

TEST(RoundTrip, ExtractThenPackGivesTheContainerBack)
{
    for (const std::string& game : {GAME, container("", ""), container(LEAD, BIG + "\r\n")}) {
        Scratch scratch;
        write_file(scratch.folder() / "game.cob", game);
        const std::vector<std::string> extract = {"game.cob", "p.bin"};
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
    std::string utf8;
    std::string gbk;
};
const Name GAME_NAME = {"游戏.cob", "\xD3\xCE\xCF\xB7.cob"};
const Name LINK_NAME = {"新文件.cob", "\xD0\xC2\xCE\xC4\xBC\xFE.cob"};
const Name NEW_NAME = {"源文件.bin", "\xD4\xB4\xCE\xC4\xBC\xFE.bin"};
const Name PACKED_NAME = {"游戏.cob.cob", "\xD3\xCE\xCF\xB7.cob.cob"};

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
    locale_t available = newlocale(LC_ALL_MASK, chinese, nullptr);
    if (available == nullptr)
        GTEST_SKIP() << "no " << chinese << " locale on this machine";
    freelocale(available);

    struct Run {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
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
        fs::create_symlink(NEW_NAME.utf8, scratch.folder() / PACKED_NAME.utf8);
        Files expected = snapshot(scratch.folder());
        if (run.status == 0)
            expected["out.bin"] = "file " + PAYLOAD;

        Options options;
        options.locale = chinese;
        const Outcome outcome = run_tool(scratch, run.args, options);

        SCOPED_TRACE(run.args[0] + " " + run.args[1]);
        EXPECT_EQ(outcome.out, run.out);
        EXPECT_EQ(outcome.status, run.status);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(snapshot(scratch.folder()), expected);
    }
}

} // namespace
