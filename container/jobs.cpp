// Extraction and packing.  Each job opens and checks its inputs, opens its
// output, finds the header, and names what the output is to hold as a
// plan: a few spans, each a range of an input or fixed bytes.  One routine,
// write_plan, then reads, checks, reserves and copies any plan through one
// buffer of fixed size: no input is ever held whole.  An input that tells
// no size (a pipe, a FIFO) is a stream: the source of an extraction into a
// new output streams straight through, and any other is first taken in
// whole by an anonymous temporary file, which then stands in for it.  A
// failure is reported where it is found: its message (or none, when memory
// runs out), the output left as below, and the end of the process.
//
// What a failed run leaves depends on the output.  A regular file that is
// empty when opened, a new one mostly, is written as the inputs are read,
// and any failure cuts it back to empty.  Any other output cannot be taken
// back: a file with content, a FIFO, a device.  Before its first byte is
// written, every span's input is read through to where the plan needs it,
// and a file or a device gets room for its new length within the limits.
// A file then gets first every part of its new content that lands where
// it holds no blocks (its holes, and past its old end), where a failure (a
// disk that another program fills meanwhile) or an interrupt can still
// take it back to its old bytes, length and time; only then are its old
// bytes written over, and it is cut at the new length.  So every failure
// that a read or a check can foresee leaves it as it was.  No file is ever
// removed or renamed.
//
// An output is written only where it is shown not to be an input
// (identity_of).  Where it only looks like one (where the numbers cannot
// tell, the same size and time), their bytes decide: two files that
// differ are two, and an output that holds its input's bytes may be that
// input, and is refused, unless it holds the new content already, when it
// is left untouched and the run succeeds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "cli/console.h"
#include "container/container.h"
#include "system/platform.h"

// Large enough that the calls cost nothing beside the copying, small
// enough to stay in the caches (bench/README.md).
static constexpr std::size_t BUFFER_SIZE = std::size_t{1} << 20;

struct Input {
    std::FILE* stream;
    const char* name;
    std::int64_t size; // as measured when the job began
};

// COUNT bytes of the output: those of FROM from offset START, or, where
// FROM is null, the fixed bytes at BYTES.  Where TO_END, FROM is read on to
// its measured end behind the span, which must be its end: the span's own
// end was placed by it (a payload that stops short of the closing line, a
// payload file copied whole).
struct Span {
    const Input* from;
    std::int64_t start;
    std::int64_t count;
    const char* bytes;
    bool to_end;
};

// What the output holds, in order, and its length.
struct Plan {
    Span spans[3];
    std::size_t count;
    std::int64_t length;
};

// The output of the one run, and what a failure must undo.  The inputs
// that the output looks like (the same size and time, where the numbers
// cannot tell) are told apart from it by their bytes, read through READER.
struct Run {
    std::FILE* output;
    const char* output_name;
    OutputState old; // the output as it was opened
    const Input* alike[2];
    std::size_t alike_count;
    std::FILE* reader; // the output opened to be read, once needed
    Filling filling;   // of a new output, as it is copied into: else nothing
    // The next hole of an input from an offset on, once asked: -1 where
    // none.  Asked once for each stretch of data, as tmpfs looks for a
    // hole page by page.
    struct {
        const Input* in;
        std::int64_t from;
        std::int64_t at;
    } hole;
};
static Run run = {nullptr,        nullptr, {OutputKind::other, 0, {0, 0}}, {}, 0, nullptr,
                  {false, false}, {}};

// The one buffer every byte of a run passes through.
static char* buffer;

// Whether a failure can cut the output back to the nothing it held.
static bool output_is_new()
{
    return run.old.kind == OutputKind::empty_file;
}

// Before the message, the output is taken back as far as it can be
// (take_back_output).  On a failure the run is lost already: a call there
// that fails as well changes nothing the user is told.  The process's end
// closes the inputs.
static void undo_output()
{
    if (run.output != nullptr)
        take_back_output();
}

[[noreturn]] static void end_run()
{
    if (run.output != nullptr)
        (void)std::fclose(run.output);
    std::exit(STATUS_FAILURE);
}

[[noreturn]] static void fail()
{
    undo_output();
    end_run();
}

[[noreturn]] static void fail(Message message, const char* name)
{
    undo_output();
    print_message(message, name);
    end_run();
}

std::int64_t stream_size(std::FILE* stream)
{
    const std::int64_t here = tell_stream(stream);
    if (here < 0 || !seek_stream(stream, 0, SEEK_END))
        return -1;
    const std::int64_t size = tell_stream(stream);
    return seek_stream(stream, here, SEEK_SET) ? size : -1;
}

static Input opened(std::FILE* stream, const char* name)
{
    if (stream == nullptr)
        fail(MSG_NOT_FOUND, name);
    return {stream, name, 0};
}

// Held from other runs' writes until it is closed: a run reading a
// file that another run is writing would copy neither version.  The
// tool's own standard output, a pipe, would only ever hold what the tool
// wrote into it.
static void hold(const Input& in)
{
    if (is_own_output(in.stream) || !hold_input(in.stream, in.name))
        fail(MSG_CANNOT_READ, in.name);
}

// An input that cannot seek (a pipe, a FIFO, a terminal) tells no size: it
// is a stream, and keeps the size -1.  One that can seek but not be
// measured fails as memory does, silently.
static void measure(Input& in)
{
    in.size = stream_size(in.stream);
    if (in.size < 0 && seek_stream(in.stream, 0, SEEK_CUR))
        fail();
}

static bool is_stream(const Input& in)
{
    return in.size < 0;
}

static void obtain_buffer()
{
    buffer = static_cast<char*>(std::malloc(BUFFER_SIZE));
    if (buffer == nullptr)
        fail();
}

// The part of LEFT bytes that fits in ROOM.
static std::size_t piece_of(std::int64_t left, std::size_t room = BUFFER_SIZE)
{
    return left < static_cast<std::int64_t>(room) ? static_cast<std::size_t>(left) : room;
}

// COUNT bytes of IN into PLACE: an input that fails to read or ends
// before its measured size cannot be read.
static void read_exactly(const Input& in, char* place, std::size_t count)
{
    if (std::fread(place, 1, count, in.stream) != count)
        fail(MSG_CANNOT_READ, in.name);
}

// An input that holds more than it was measured at has changed, or tells
// a size it does not have (/proc, /dev/zero): it cannot be read whole.
static void expect_end(const Input& in)
{
    char beyond;
    if (std::fread(&beyond, 1, 1, in.stream) != 0 || !std::feof(in.stream))
        fail(MSG_CANNOT_READ, in.name);
}

static void seek_input(const Input& in, std::int64_t offset)
{
    if (!seek_stream(in.stream, offset, SEEK_SET))
        fail(MSG_CANNOT_READ, in.name);
}

// Where IN goes on from AT, where it stands, before its measured end: at
// the next data behind a hole there.  Where no data follows, the file may
// end in a hole or may have shrunk: its last byte, read next, tells which.
// next_data leaves IN at AT when it answers AT; any other answer is sought
// through the stream.  The header marker holds no zero byte, so none lies
// in or across a hole, and a hole cannot fail to read.
static std::int64_t past_hole(const Input& in, std::int64_t at)
{
    const std::int64_t data = next_data(in.stream, at);
    if (data == at)
        return at;
    const std::int64_t next = data < 0 || data >= in.size ? in.size - 1 : data;
    if (next != at)
        seek_input(in, next);
    return next;
}

// Reads up to COUNT bytes of IN, a stream, into PLACE; returns how many
// came, fewer only at the stream's end.  A read that comes short before
// the end has failed.
static std::size_t read_stream(const Input& in, char* place, std::size_t count)
{
    const std::size_t got = std::fread(place, 1, count, in.stream);
    if (got < count && !std::feof(in.stream))
        fail(MSG_CANNOT_READ, in.name);
    return got;
}

// Reads IN, a stream, into the buffer behind its HELD bytes until the
// buffer is full or the stream has ended; returns whether it has ended.
static bool fill_buffer(const Input& in, std::size_t& held)
{
    const std::size_t room = BUFFER_SIZE - held;
    const std::size_t got = read_stream(in, buffer + held, room);
    held += got;
    return got < room;
}

// Every byte needed of an input has been read: a close of one can lose
// nothing.
static void close_input(const Input& in)
{
    (void)std::fclose(in.stream);
}

// Takes IN, a stream, in whole: its bytes go to an anonymous temporary file,
// which then stands in for it as a file of known size.  Whatever fails
// there means that IN cannot be read whole.
// A temporary file that cannot be made or written lacks room, or leave,
// in the temporary folder: that is the folder the message names.
static void spool(Input& in)
{
    std::FILE* spooled = open_spool();
    if (spooled == nullptr)
        fail(MSG_CANNOT_WRITE, spool_folder());
    std::int64_t size = 0;
    bool ended = false;
    while (!ended) {
        std::size_t got = 0;
        ended = fill_buffer(in, got);
        if (got != 0 && std::fwrite(buffer, 1, got, spooled) != got)
            fail(MSG_CANNOT_WRITE, spool_folder());
        size += static_cast<std::int64_t>(got);
    }
    if (!seek_stream(spooled, 0, SEEK_SET))
        fail(MSG_CANNOT_WRITE, spool_folder());
    close_input(in);
    in = {spooled, in.name, size};
}

struct Header {
    std::int64_t marker; // the offset of the first header marker, or -1
    std::int64_t read;   // how far the search has read; the stream stands there
};

// Looks for the header marker in the first HELD bytes of the buffer.  Where
// there is none, only the last HEADER_MARKER_LENGTH - 1 of them stay, moved
// to the buffer's start, as they may begin a marker that the next piece
// completes, and HELD becomes their count.
static const char* search_piece(std::size_t& held)
{
    constexpr std::size_t KEPT = HEADER_MARKER_LENGTH - 1;
    const char* marker = find_marker(buffer, held, HEADER_MARKER, HEADER_MARKER_LENGTH);
    if (marker == nullptr) {
        const std::size_t kept = held < KEPT ? held : KEPT;
        std::memmove(buffer, buffer + held - kept, kept);
        held = kept;
    }
    return marker;
}

// Reads IN from its start until the first header marker, or through its
// measured size.  Each piece is searched together with the last
// HEADER_MARKER_LENGTH - 1 bytes of the piece before, so that a marker
// split between two reads is found, and only the first one counts.
static Header find_header(const Input& in)
{
    std::int64_t start = 0; // the offset of the buffer's first byte
    std::size_t held = 0;
    while (start + static_cast<std::int64_t>(held) < in.size) {
        const std::int64_t at = start + static_cast<std::int64_t>(held);
        const std::int64_t next = past_hole(in, at);
        if (next != at) {
            start = next; // what was kept cannot start a marker across a hole
            held = 0;
        }
        const std::size_t piece = piece_of(in.size - next, BUFFER_SIZE - held);
        read_exactly(in, buffer + held, piece);
        held += piece;
        const std::size_t searched = held;
        const char* marker = search_piece(held);
        if (marker != nullptr)
            return {start + (marker - buffer), start + static_cast<std::int64_t>(held)};
        start += static_cast<std::int64_t>(searched - held);
    }
    return {-1, in.size};
}

// Opens NAME as the output of a run whose inputs are the COUNT at INPUTS,
// and refuses it where writing would change an input (the same file under
// another name, a device holding one) or mix the output into the tool's
// messages.  An input it only looks like is told apart by its bytes later.
static void open_output_for(const char* name, const Input* inputs, std::size_t count)
{
    run.output_name = name;
    bool created = false;
    run.output = open_output(name, created);
    if (run.output == nullptr)
        fail(MSG_CANNOT_WRITE, name);
    for (std::size_t i = 0; i < count; i++) {
        const Identity identity = identity_of(run.output, inputs[i].stream, created);
        if (identity == Identity::same)
            fail(MSG_CANNOT_WRITE, name);
        if (identity == Identity::look_alike)
            run.alike[run.alike_count++] = &inputs[i];
    }
    if (is_standard_stream(run.output))
        fail(MSG_CANNOT_WRITE, name);
    const std::optional<OutputState> state = output_state(run.output);
    if (!state)
        fail(MSG_CANNOT_WRITE, name);
    run.old = *state;
    guard_output(run.output, run.old);
}

static void seek_output(std::int64_t offset)
{
    if (!seek_stream(run.output, offset, SEEK_SET))
        fail(MSG_CANNOT_WRITE, run.output_name);
}

static void write_out(const char* bytes, std::size_t count)
{
    if (count != 0 && std::fwrite(bytes, 1, count, run.output) != count)
        fail(MSG_CANNOT_WRITE, run.output_name);
}

// Where a walk over a plan sends its bytes: nowhere, as the inputs are
// read through before an output that cannot be taken back is touched; out
// to the output where it stands; or beside the bytes the output holds
// where it stands, read through run.reader, to tell whether it holds them
// already.  A comparison stages its bytes in one half of the buffer and
// reads the output's into the other.
enum class Walk { read_through, copy, compare };

static std::size_t staging_room(Walk walk)
{
    return walk == Walk::compare ? BUFFER_SIZE / 2 : BUFFER_SIZE;
}

// Reads up to COUNT bytes of STREAM into PLACE; how many came.
static std::size_t read_some(std::FILE* stream, char* place, std::size_t count)
{
    return std::fread(place, 1, count, stream);
}

// Sends the COUNT bytes staged at the buffer's start where WALK sends
// them; false where compared bytes differ, or the output ends first.  An
// output that fails to read cannot be told apart from an input: the run
// is refused.
static bool deliver(Walk walk, std::size_t count)
{
    if (walk == Walk::copy)
        write_out(buffer, count);
    if (walk != Walk::compare || count == 0)
        return true;
    char* theirs = buffer + BUFFER_SIZE / 2;
    const std::size_t got = read_some(run.reader, theirs, count);
    if (got != count && std::ferror(run.reader))
        fail(MSG_CANNOT_WRITE, run.output_name);
    return got == count && std::memcmp(buffer, theirs, count) == 0;
}

static bool walk(const Plan& plan, std::int64_t begin, std::int64_t end, Walk walk, bool read_rest);

// Reads IN from AT up to END, holes stepped over; where END is its
// measured end, that must be its end.  Whatever would fail to read fails
// now.
static void read_through(const Input& in, std::int64_t at, std::int64_t end)
{
    const Plan plan = {{{&in, at, end - at, nullptr, end == in.size}}, 1, end - at};
    (void)walk(plan, 0, plan.length, Walk::read_through, true);
}

// A new output whose file system keeps holes keeps an input's hole from
// HERE, LENGTH bytes of it, as a hole at AT: what is staged goes first,
// and the output steps over it.  IN, moved past the hole, is set at its
// end.
static void step_over_hole(const Input& in, std::int64_t here, std::int64_t at, std::int64_t length)
{
    if (!skip_in_output(run.output, at, at + length))
        fail(MSG_CANNOT_WRITE, run.output_name);
    seek_input(in, here + length);
}

// How many of the LEFT bytes of IN from HERE, where data lies, come
// before its next hole; IN is left at HERE.
static std::int64_t data_within(const Input& in, std::int64_t here, std::int64_t left)
{
    const bool known =
        run.hole.in == &in && here >= run.hole.from && (run.hole.at < 0 || here < run.hole.at);
    if (!known) {
        run.hole = {&in, here, next_hole(in.stream, here)};
        seek_input(in, here);
    }
    const std::int64_t hole = run.hole.at;
    return hole > here && hole - here < left ? hole - here : left;
}

// The most one copy inside the kernel is asked for: some 30 ms of
// copying on tmpfs, after which a signal is acted on, and large enough
// that the calls cost nothing beside it (1 MiB pieces cost 5 %).
static constexpr std::int64_t KERNEL_PIECE = std::int64_t{64} << 20;

// Copies data of IN from HERE, up to LEFT bytes and KERNEL_PIECE at most,
// to AT in a new output inside the kernel: how many bytes went, or 0
// where the buffer must take this piece and the rest of the run.  A
// piece stops at the next hole, which stays one.  An input that ends
// before LEFT has shrunk.
static std::int64_t copy_directly(const Input& in, std::int64_t here, std::int64_t at,
                                  std::int64_t left)
{
    const std::int64_t count = data_within(in, here, std::min(left, KERNEL_PIECE));
    const std::int64_t copied = copy_in_kernel(in.stream, here, run.output, at, count);
    if (copied == 0)
        fail(MSG_CANNOT_READ, in.name);
    if (copied < 0)
        run.filling.in_kernel = false;
    const std::int64_t done = copied < 0 ? 0 : copied;
    seek_input(in, here + done);
    seek_output(at + done);
    return done;
}

// Fills a new output at AT from IN at HERE, where its data starts at
// DATA, up to LEFT bytes, as its file system does it best: a hole stepped
// over, data copied inside the kernel.  How many bytes were done; 0 where
// the buffer must take this piece.
static std::int64_t fill_directly(const Input& in, std::int64_t here, std::int64_t data,
                                  std::int64_t at, std::int64_t left)
{
    if (data == here)
        return copy_directly(in, here, at, left);
    const std::int64_t length = std::min(data - here, left);
    step_over_hole(in, here, at, length);
    return length;
}

// Walks the bytes of PLAN from output offset BEGIN to END.  They are
// staged in the buffer and delivered whenever it is full and at the end.
// A hole in an input is stepped over: its zeros are staged without a
// read, and a read-through stages nothing for it; a new output that is
// copied into keeps it as a hole where its file system can, and has the
// data copied inside the kernel where that is faster (run.filling), what
// is staged going first.  Where READ_REST, an input is read on to its
// measured end behind a span that reaches that end (to_end).  False where
// compared bytes differ.
static bool walk(const Plan& plan, std::int64_t begin, std::int64_t end, Walk walk, bool read_rest)
{
    const std::size_t room = staging_room(walk);
    std::size_t staged = 0;
    std::int64_t offset = 0; // of the span's first byte in the output
    for (std::size_t i = 0; i < plan.count; offset += plan.spans[i].count, i++) {
        const Span& span = plan.spans[i];
        const std::int64_t from = begin > offset ? begin - offset : 0; // within the span
        const std::int64_t to = end - offset < span.count ? end - offset : span.count;
        if (from > to)
            continue;
        if (span.from != nullptr)
            seek_input(*span.from, span.start + from);
        for (std::int64_t at = from; at < to;) {
            if (staged == room) {
                if (!deliver(walk, staged))
                    return false;
                staged = 0;
            }
            std::size_t piece = piece_of(to - at, room - staged);
            char* place = buffer + staged;
            if (span.from == nullptr) {
                std::memcpy(place, span.bytes + at, piece);
            } else {
                const Input& in = *span.from;
                const std::int64_t here = span.start + at;
                const std::int64_t data = past_hole(in, here);
                const bool hole = data > here;
                if (walk == Walk::copy && (hole ? run.filling.holes : run.filling.in_kernel)) {
                    write_out(buffer, staged);
                    staged = 0;
                    const std::int64_t done = fill_directly(in, here, data, offset + at, to - at);
                    at += done;
                    if (done != 0)
                        continue;
                    place = buffer;
                    piece = piece_of(to - at, room);
                }
                if (!hole && walk == Walk::copy && run.filling.holes)
                    piece = piece_of(data_within(in, here, to - at), piece);
                if (hole) {
                    piece = piece_of(data - here, piece);
                    if (walk != Walk::read_through)
                        std::memset(place, 0, piece);
                } else {
                    read_exactly(in, place, piece);
                }
            }
            staged += piece;
            at += static_cast<std::int64_t>(piece);
        }
        if (read_rest && span.from != nullptr && span.to_end && to == span.count) {
            // The reads take the buffer: what is staged goes first.
            if (!deliver(walk, staged))
                return false;
            staged = 0;
            const Input& in = *span.from;
            const std::int64_t rest = span.start + span.count;
            if (rest < in.size) {
                read_through(in, rest, in.size);
            } else {
                seek_input(in, rest);
                expect_end(in);
            }
        }
    }
    return deliver(walk, staged);
}

// Whether the output holds the bytes of PLAN and no more, read from its
// start.  An output that cannot be read cannot be told apart: refused.
static bool output_holds(const Plan& plan)
{
    char beyond;
    if (!seek_stream(run.reader, 0, SEEK_SET))
        fail(MSG_CANNOT_WRITE, run.output_name);
    return walk(plan, 0, plan.length, Walk::compare, false) &&
           read_some(run.reader, &beyond, 1) == 0;
}

// Where the output looks like an input, their bytes tell: where they
// differ, the two are two files, and the run goes on.  Where they agree,
// the output may be that input, and writing it would change that input
// as it is read: the run is refused, unless the output holds the new
// content already, when writing would change nothing and it is left as it
// is.  Returns whether it is.
static bool holds_plan_already(const Plan& plan)
{
    if (run.alike_count == 0)
        return false;
    run.reader = open_output_to_read(run.output, run.output_name);
    if (run.reader == nullptr)
        fail(MSG_CANNOT_WRITE, run.output_name);
    bool may_be_input = false;
    for (std::size_t i = 0; i < run.alike_count && !may_be_input; i++) {
        const Input& in = *run.alike[i];
        may_be_input = output_holds({{{&in, 0, in.size, nullptr, false}}, 1, in.size});
    }
    if (!may_be_input)
        return false;
    if (run.old.length != plan.length || !output_holds(plan))
        fail(MSG_CANNOT_WRITE, run.output_name);
    return true;
}

// Ends the output at LENGTH, where it is a file, and closes it.  A file
// that had content may have been longer; a new one has that length
// already, and its cut changes nothing.  The close can still fail the run,
// and comes before the inputs'.
static void finish(std::int64_t length)
{
    if (run.old.kind != OutputKind::other && !cut_output(run.output, length))
        fail(MSG_CANNOT_WRITE, run.output_name);
    if (run.reader != nullptr)
        (void)std::fclose(run.reader);
    run.reader = nullptr;
    release_output();
    std::FILE* out = run.output;
    run.output = nullptr;
    if (!close_output(out, output_is_new()))
        fail(MSG_CANNOT_WRITE, run.output_name);
    std::free(buffer);
    buffer = nullptr;
}

// Writes the bytes of PLAN from FROM to TO where they go in the output.
// Where OLD_BYTES, they go over old bytes: the guard is told once the
// output stands at FROM, so that its line falls at the write itself.
static void copy_range(const Plan& plan, std::int64_t from, std::int64_t to, bool old_bytes = false)
{
    if (from >= to)
        return;
    seek_output(from);
    if (old_bytes)
        overwriting_old_bytes(from);
    (void)walk(plan, from, to, Walk::copy, false);
}

// Writes PLAN over an output that cannot be taken back, once every input
// has been read through: its holes listed first, then room, then every
// part of the new content that lands where the old file holds no blocks
// (its holes, and past its old end), and only then its old bytes go, from
// the first write over them on.  A device has no old end, and no holes.
static void write_over(const Plan& plan)
{
    const bool file = run.old.kind == OutputKind::file;
    const std::int64_t kept = run.old.length < plan.length ? run.old.length : plan.length;
    Holes holes = {nullptr, 0};
    if (file && !list_old_holes(kept, holes))
        fail(MSG_CANNOT_WRITE, run.output_name);
    if (!reserve_output(run.output, plan.length))
        fail(MSG_CANNOT_WRITE, run.output_name);
    if (!file) {
        (void)walk(plan, 0, plan.length, Walk::copy, false);
        return;
    }
    for (std::size_t i = 0; i < holes.count; i++)
        copy_range(plan, holes.list[i].from, holes.list[i].to);
    copy_range(plan, kept, plan.length);
    std::int64_t at = 0;
    for (std::size_t i = 0; i < holes.count; at = holes.list[i].to, i++)
        copy_range(plan, at, holes.list[i].from, true);
    copy_range(plan, at, kept, true);
}

// Writes PLAN to the output and closes everything.  A new output is
// written as the inputs are read.  Any other is touched only once every
// input has been read through and the room is there (write_over).
static void write_plan(const Plan& plan)
{
    if (output_is_new()) {
        if (!holds_plan_already(plan)) {
            if (!reserve_output(run.output, plan.length))
                fail(MSG_CANNOT_WRITE, run.output_name);
            seek_output(0);
            run.filling = filling_of(run.output);
            (void)walk(plan, 0, plan.length, Walk::copy, true);
        }
    } else {
        (void)walk(plan, 0, plan.length, Walk::read_through, true);
        if (!holds_plan_already(plan))
            write_over(plan);
    }
    finish(plan.length);
    for (std::size_t i = 0; i < plan.count; i++)
        if (plan.spans[i].from != nullptr)
            close_input(*plan.spans[i].from);
}

// Writes the payload of IN, a stream, into a new output as it reads it:
// what follows the first header line, less the last TRAILER_LENGTH bytes
// of the stream, which are held back until it has ended.  The search is
// find_header's, piece by piece, without holes to step over.  A read that
// comes short has met the stream's end.
static void stream_payload(const Input& in)
{
    std::size_t held = 0;
    bool ended = false;
    const char* marker = nullptr;
    while (marker == nullptr && !ended) {
        ended = fill_buffer(in, held);
        marker = search_piece(held);
    }
    if (marker == nullptr)
        fail(MSG_NO_PAYLOAD, in.name);
    // The byte that completes the header line may not have come yet.
    const std::size_t start = static_cast<std::size_t>(marker - buffer) + HEADER_LINE_LENGTH;
    char last;
    if (start > held && (ended || read_stream(in, &last, 1) != 1))
        fail(MSG_NO_PAYLOAD, in.name);
    const std::size_t behind = start < held ? held - start : 0;
    std::memmove(buffer, buffer + held - behind, behind);
    held = behind;

    std::int64_t written = 0;
    while (!ended) {
        if (held > TRAILER_LENGTH) {
            write_out(buffer, held - TRAILER_LENGTH);
            written += static_cast<std::int64_t>(held - TRAILER_LENGTH);
            std::memmove(buffer, buffer + held - TRAILER_LENGTH, TRAILER_LENGTH);
            held = TRAILER_LENGTH;
        }
        ended = fill_buffer(in, held);
    }
    if (held < TRAILER_LENGTH)
        fail(MSG_NO_PAYLOAD, in.name);
    write_out(buffer, held - TRAILER_LENGTH);
    finish(written + static_cast<std::int64_t>(held - TRAILER_LENGTH));
    close_input(in);
}

void extract_payload(const char* source, const char* destination)
{
    Input in = opened(open_input(source), source);
    hold(in);
    open_output_for(destination, &in, 1);
    measure(in);
    obtain_buffer();
    if (is_stream(in)) {
        if (output_is_new()) {
            stream_payload(in);
            return;
        }
        spool(in); // nothing of the output changes before the stream has ended
    }

    const Header header = find_header(in);
    if (header.marker < 0 || in.size - header.marker < std::int64_t{CONTAINER_OVERHEAD}) {
        read_through(in, header.read, in.size); // a read failure is told first
        fail(MSG_NO_PAYLOAD, source);
    }
    const std::int64_t start = header.marker + std::int64_t{HEADER_LINE_LENGTH};
    const std::int64_t length = in.size - std::int64_t{TRAILER_LENGTH} - start;
    write_plan({{{&in, start, length, nullptr, true}}, 1, length});
}

// TEMPLATE_NAME with OUTPUT_SUFFIX appended to the whole name, in memory
// of its own, or null.
static char* output_name_for(const char* template_name)
{
    const std::size_t length = std::strlen(template_name);
    char* name = static_cast<char*>(std::malloc(length + sizeof OUTPUT_SUFFIX));
    if (name != nullptr) {
        std::memcpy(name, template_name, length);
        std::memcpy(name + length, OUTPUT_SUFFIX, sizeof OUTPUT_SUFFIX);
    }
    return name;
}

// Held for the run, so that the failure exit leaves it reachable.
static char* packed_name;

void pack_container(const char* template_name, const char* payload_name)
{
    // The template is told missing before the payload is opened: a FIFO
    // payload would wait for its writer first.
    Input inputs[2] = {opened(open_input(template_name), template_name), {}};
    inputs[1] = opened(open_input(payload_name), payload_name);
    Input& template_file = inputs[0];
    Input& payload = inputs[1];
    packed_name = output_name_for(template_name);
    if (packed_name == nullptr)
        fail();
    hold(template_file);
    hold(payload);

    open_output_for(packed_name, inputs, 2);
    measure(template_file);
    measure(payload);
    obtain_buffer();
    for (Input& in : inputs)
        if (is_stream(in))
            spool(in);

    // Where the template holds no whole header line the payload is still
    // read through, so that a failure to read it is told first.
    const Header header = find_header(template_file);
    if (header.marker < 0 ||
        template_file.size - header.marker < std::int64_t{HEADER_LINE_LENGTH}) {
        read_through(template_file, header.read, template_file.size);
        read_through(payload, 0, payload.size);
        fail(MSG_NO_PAYLOAD, template_name);
    }
    const std::int64_t head = header.marker + std::int64_t{HEADER_LINE_LENGTH};
    if (payload.size > INT64_MAX - head - std::int64_t{TRAILER_LENGTH})
        fail();
    write_plan({{{&template_file, 0, head, nullptr, false},
                 {&payload, 0, payload.size, nullptr, true},
                 {nullptr, 0, std::int64_t{TRAILER_LENGTH}, TRAILER, false}},
                3,
                head + payload.size + std::int64_t{TRAILER_LENGTH}});
    std::free(packed_name);
    packed_name = nullptr;
}
