// The tool where one file shows under two names that no number ties
// together: FUSE views of a plain folder (bindfs, mergerfs, fuse-overlayfs,
// sshfs), devices and images under FUSE drives, loop devices stacked on
// loop devices and on views, an overlay whose lower layer is a view,
// container roots whose layers are named relatively, and a machine
// without /proc.  Each run that could change an input is refused with
// every input byte for byte as it was; each run that plainly can go on
// succeeds exactly.  Root alone can mount: as another user the tests skip.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "harness.h"
#include "mounts.h"

namespace {

// A run and what it must end in: refused, or the exact output.
struct Row {
    std::string name;
    std::vector<std::string> args;
    bool refused;
    std::string expected = {}; // where it succeeds: the output's content
};

std::string output_of(const std::vector<std::string>& args)
{
    return args.size() == 3 ? args[0] + ".cob" : args[1];
}

// Runs ROW; a refusal must leave every file under each of WATCHED as it
// was (but for a new output, left empty), a success the exact output.
void check(const Scratch& scratch, const Row& row, const std::vector<fs::path>& watched)
{
    SCOPED_TRACE(row.name);
    const std::string output = output_of(row.args);
    std::vector<Files> before;
    for (const fs::path& folder : watched)
        before.push_back(snapshot(folder));
    const Outcome outcome = run_tool(scratch, row.args);
    EXPECT_EQ(outcome.err, "");
    if (!row.refused) {
        EXPECT_EQ(outcome.out, BANNER + created(output));
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(read_file(output) == row.expected) << "not the new content: " << output;
        return;
    }
    EXPECT_EQ(outcome.out, BANNER + cannot_write(output));
    EXPECT_EQ(outcome.status, FAILED);
    for (std::size_t i = 0; i < watched.size(); i++) {
        Files after = snapshot(watched[i]);
        const std::string inside = fs::relative(output, watched[i]).string();
        if (before[i].count(inside) == 0 && after.count(inside) == 1 && after[inside] == "file ")
            after.erase(inside);
        EXPECT_EQ(after, before[i]) << "changed: " << watched[i];
    }
}

// Sets the modification time of PATH to SECONDS after the epoch.
void set_time(const fs::path& path, time_t seconds)
{
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A copy of FROM at TO with FROM's modification time, as cp -p makes it;
// where CHANGED, one byte of it is then changed in place, its time kept.
void timed_copy(const fs::path& from, const fs::path& to, bool changed)
{
    std::string bytes = read_file(from);
    if (changed)
        bytes[0] = bytes[0] == 'X' ? 'Y' : 'X';
    write_file(to, bytes);
    ASSERT_TRUE(shell("touch -r " + quoted(from) + " " + quoted(to)));
}

const ViewKind* const VIEWS[] = {&BINDFS, &MERGERFS, &FUSE_OVERLAYFS, &SSHFS};

class Views : public testing::TestWithParam<const ViewKind*> {};

// Each row runs both ways: the inputs through the view and the output in
// the folder behind it, and the reverse.  An output that is an input
// under its other name is refused; a new output, another file, and
// repacking, unchanged or after an edit, go through.
TEST_P(Views, RefuseAnInputUnderItsOtherNameAndLetOtherFilesThrough)
{
    SKIP_ON_WINDOWS("the views are mounted on this Linux machine");
    Scratch scratch;
    const std::string old_template = container(LEAD, "an older game\r\n");
    // Each way in a folder of its own: a view may keep what it has seen of
    // a name for a while.
    const auto fill = [&](const fs::path& root) {
        for (const char* way : {"in", "out"}) {
            const fs::path back = root / way;
            fs::create_directory(back);
            write_file(back / "game.cob", GAME);
            write_file(back / "game.cob.cob", container(LEAD, NEW));
            write_file(back / "other.bas", "an older payload, of another length\r\n");
            write_file(back / "new.bas", NEW);
            write_file(back / "t.cob", GAME);
            write_file(back / "fresh.cob", GAME);
            write_file(back / "fresh.bas", PAYLOAD);
            write_file(back / "old.cob", old_template);
            write_file(back / "old.bas", "an older game\r\n");
            set_time(back / "old.cob", 1000000000);
            timed_copy(back / "game.cob", back / "copy.cob", false);
            timed_copy(back / "game.cob", back / "changed.cob", true);
        }
    };
    View view(scratch, *GetParam(), fill);
    if (!view.ready())
        GTEST_SKIP() << view.why();
    for (const bool through_view : {true, false}) {
        SCOPED_TRACE(through_view ? "inputs through the view" : "output through the view");
        const std::string way = through_view ? "in" : "out";
        const fs::path back = view.back() / way;
        const fs::path seen = view.path() / way;
        const std::string in = (through_view ? seen : back).string() + "/";
        const std::string out = (through_view ? back : seen).string() + "/";
        const std::vector<Row> rows = {
            {"the input under its other name", {in + "game.cob", out + "game.cob"}, true},
            {"a packed output that is its payload under its other name",
             {in + "game.cob", out + "game.cob.cob", "-c"},
             true},
            {"a new output", {in + "game.cob", out + "new-out.bas"}, false, PAYLOAD},
            {"another file with other content",
             {in + "game.cob", out + "other.bas"},
             false,
             PAYLOAD},
            {"a new packed output",
             {out + "t.cob", in + "new.bas", "-c"},
             false,
             container(LEAD, NEW)},
            // The output, just written, holds the template's bytes and may
            // carry its time: writing it again changes nothing.
            {"a repack with an unchanged payload",
             {out + "fresh.cob", in + "fresh.bas", "-c"},
             false,
             GAME},
            {"the same repack again", {out + "fresh.cob", in + "fresh.bas", "-c"}, false, GAME},
            {"a repack of an old template",
             {in + "old.cob", out + "old.bas", "-c"},
             false,
             old_template},
            {"the same repack again", {in + "old.cob", out + "old.bas", "-c"}, false, old_template},
            // An unchanged copy with the input's time cannot be told from
            // the input itself: the price of the rule.
            {"a copy that keeps the input's bytes and time",
             {in + "game.cob", out + "copy.cob"},
             true},
            {"a copy changed in place, its time kept",
             {in + "game.cob", out + "changed.cob"},
             false,
             PAYLOAD},
        };
        for (const Row& row : rows)
            check(scratch, row, {back, seen});
        // The payload edited where the row names it, and packed with the
        // old template once more.
        write_file(out + "old.bas", NEW);
        check(scratch,
              {"a repack after an edit",
               {in + "old.cob", out + "old.bas", "-c"},
               false,
               container(LEAD, NEW)},
              {back, seen});
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Views, testing::ValuesIn(VIEWS),
                         [](const testing::TestParamInfo<const ViewKind*>& param) {
                             return case_name(param.param->name);
                         });

} // namespace
