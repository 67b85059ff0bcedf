// Extraction and packing.  Each job opens and checks its inputs before it
// opens its output, then streams through one buffer of fixed size: no input
// is ever held whole.  A failure is reported where it is found: its message
// (or none, when memory runs out or an input tells no size), the output
// left as below, the streams closed, and the end of the process.
//
// What a failed run leaves depends on the output.  A regular file that is
// empty when opened, a new one mostly, is written as the inputs are read,
// and any failure cuts it back to empty.  Any other output cannot be taken
// back: a file with content, a FIFO, a device.  Before its first byte is
// written, every input still to be copied is read through to its measured
// end, and a file gets room for its new length within the limits; only then
// is it written over from its start and cut at the new length.  So every
// failure that a read or a check can foresee leaves it as it was.  No file
// is ever removed or renamed.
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

// What the buffer holds of an input: COUNT bytes from offset START.
struct Held {
    std::int64_t start;
    std::size_t count;
};

static std::int64_t end_of(const Held& held)
{
    return held.start + static_cast<std::int64_t>(held.count);
}

// What a run holds, so that a failure can give it back.
struct Job {
    Input inputs[2] = {};
    std::FILE* out = nullptr;
    const char* out_name = nullptr;
    OutputKind out_kind = OutputKind::other; // until the output is known to be the job's
    char* buffer = nullptr;
    char* name_memory = nullptr;
};

// Closes the inputs and gives back the memory.  Every byte needed of an
// input has been read, or the run has failed already: a close of one can
// lose nothing.
static void release(Job& job)
{
    for (const Input& in : {job.inputs[1], job.inputs[0]})
        if (in.stream != nullptr)
            (void)std::fclose(in.stream);
    std::free(job.buffer);
    std::free(job.name_memory);
}

// On a failure the run is lost already: a close that fails as well changes
// nothing the user is told.
[[noreturn]] static void give_up(Job& job)
{
    if (job.out != nullptr)
        (void)std::fclose(job.out);
    release(job);
    std::exit(STATUS_FAILURE);
}

// Whether the output can lose nothing: a failure cuts it back to empty.
static bool output_is_new(const Job& job)
{
    return job.out_kind == OutputKind::empty_file;
}

// An output that was empty is left empty again, before the message.
static void empty_new_output(Job& job)
{
    if (job.out != nullptr && output_is_new(job))
        (void)cut_output(job.out, 0);
}

[[noreturn]] static void fail(Job& job)
{
    empty_new_output(job);
    give_up(job);
}

[[noreturn]] static void fail(Job& job, Message message, const char* name)
{
    empty_new_output(job);
    print_message(message, name);
    give_up(job);
}

std::int64_t stream_size(std::FILE* stream)
{
    const std::int64_t here = tell_stream(stream);
    if (here < 0 || !seek_stream(stream, 0, SEEK_END))
        return -1;
    const std::int64_t size = tell_stream(stream);
    return seek_stream(stream, here, SEEK_SET) ? size : -1;
}

// An input that cannot tell its size (a pipe) cannot be checked against
// it, and fails as memory does, silently.
static void measure(Job& job, Input& in)
{
    in.size = stream_size(in.stream);
    if (in.size < 0)
        fail(job);
}

// The part of LEFT bytes that fits in ROOM.
static std::size_t piece_of(std::int64_t left, std::size_t room = BUFFER_SIZE)
{
    return left < static_cast<std::int64_t>(room) ? static_cast<std::size_t>(left) : room;
}

// COUNT bytes of IN into PLACE: an input that fails to read or ends
// before its measured size cannot be read.
static void read_exactly(Job& job, const Input& in, char* place, std::size_t count)
{
    if (std::fread(place, 1, count, in.stream) != count)
        fail(job, MSG_CANNOT_READ, in.name);
}

// An input that holds more than it was measured at has changed, or tells
// a size it does not have (/proc, /dev/zero): it cannot be read whole.
static void expect_end(Job& job, const Input& in)
{
    char beyond;
    if (std::fread(&beyond, 1, 1, in.stream) != 0 || !std::feof(in.stream))
        fail(job, MSG_CANNOT_READ, in.name);
}

static void seek_input(Job& job, const Input& in, std::int64_t offset)
{
    if (!seek_stream(in.stream, offset, SEEK_SET))
        fail(job, MSG_CANNOT_READ, in.name);
}

// Where IN goes on from AT, which lies before its measured end: at the
// next data behind a hole there.  Where no data follows, the file may end
// in a hole or may have shrunk: its last byte, read next, tells which.
// The header marker holds no zero byte, so none lies in or across a hole,
// and a hole cannot fail to read.
static std::int64_t past_hole(Job& job, const Input& in, std::int64_t at)
{
    const std::int64_t data = next_data(in.stream, at);
    if (data == at)
        return at;
    const std::int64_t next = data < 0 || data >= in.size ? in.size - 1 : data;
    if (next != at)
        seek_input(job, in, next);
    return next;
}

// Reads IN from AT, where it stands, through its measured end, which must
// be its end: whatever would fail to read fails now.
static void read_through(Job& job, const Input& in, std::int64_t at)
{
    while (at < in.size) {
        at = past_hole(job, in, at);
        const std::size_t piece = piece_of(in.size - at);
        read_exactly(job, in, job.buffer, piece);
        at += static_cast<std::int64_t>(piece);
    }
    expect_end(job, in);
}

struct Header {
    std::int64_t marker; // the offset of the first header marker, or -1
    Held held;           // what the buffer holds; the stream stands behind it
};

// Reads IN from its start until the first header marker, or through its
// measured size.  Each piece is searched together with the last
// HEADER_MARKER_LENGTH - 1 bytes of the piece before, so that a marker
// split between two reads is found, and only the first one counts.
static Header find_header(Job& job, const Input& in)
{
    constexpr std::size_t KEPT = HEADER_MARKER_LENGTH - 1;
    Held held = {0, 0};
    while (end_of(held) < in.size) {
        const std::int64_t next = past_hole(job, in, end_of(held));
        if (next != end_of(held))
            held = {next, 0}; // what was kept cannot start a marker across a hole
        const std::size_t piece = piece_of(in.size - next, BUFFER_SIZE - held.count);
        read_exactly(job, in, job.buffer + held.count, piece);
        held.count += piece;
        const char* marker =
            find_marker(job.buffer, held.count, HEADER_MARKER, HEADER_MARKER_LENGTH);
        if (marker != nullptr)
            return {held.start + (marker - job.buffer), held};
        const std::size_t kept = std::min(held.count, KEPT);
        std::memmove(job.buffer, job.buffer + held.count - kept, kept);
        held = {end_of(held) - static_cast<std::int64_t>(kept), kept};
    }
    return {-1, held};
}

static void write_out(Job& job, const char* bytes, std::size_t count)
{
    if (count != 0 && std::fwrite(bytes, 1, count, job.out) != count)
        fail(job, MSG_CANNOT_WRITE, job.out_name);
}

// Reads COUNT bytes of IN, from where it stands, into the buffer behind
// the STAGED bytes there, writing the buffer out whenever it is full;
// returns how many bytes are staged at the end.
static std::size_t stage(Job& job, const Input& in, std::int64_t count, std::size_t staged)
{
    while (count > 0) {
        if (staged == BUFFER_SIZE) {
            write_out(job, job.buffer, staged);
            staged = 0;
        }
        const std::size_t piece = piece_of(count, BUFFER_SIZE - staged);
        read_exactly(job, in, job.buffer + staged, piece);
        staged += piece;
        count -= static_cast<std::int64_t>(piece);
    }
    return staged;
}

static void open_output_for(Job& job, const char* name)
{
    job.out_name = name;
    job.out = open_output(name);
    if (job.out == nullptr)
        fail(job, MSG_CANNOT_WRITE, name);
}

// Called once the output is known to be one the job may write.
static void note_output_kind(Job& job)
{
    const std::optional<OutputKind> kind = output_kind(job.out);
    if (!kind)
        fail(job, MSG_CANNOT_WRITE, job.out_name);
    job.out_kind = *kind;
}

static void reserve(Job& job, std::int64_t length)
{
    if (!reserve_output(job.out, length))
        fail(job, MSG_CANNOT_WRITE, job.out_name);
}

// Ends the output at LENGTH and closes it.  A file that had content may
// have been longer; a file that was empty is not cut, for ext4 takes a cut
// to zero as a file being replaced and writes it all back at the close.
// The close comes before the inputs', as only it can still fail the run.
static void finish(Job& job, std::int64_t length)
{
    if (job.out_kind == OutputKind::file && !cut_output(job.out, length))
        fail(job, MSG_CANNOT_WRITE, job.out_name);
    std::FILE* out = job.out;
    job.out = nullptr;
    if (!close_output(out, output_is_new(job)))
        fail(job, MSG_CANNOT_WRITE, job.out_name);
    release(job);
}

static void obtain_buffer(Job& job)
{
    job.buffer = static_cast<char*>(std::malloc(BUFFER_SIZE));
    if (job.buffer == nullptr)
        fail(job);
}

// Writes the payload of IN, which lies from START up to END, and reads the
// closing line behind it up to the input's end.  HELD is what the buffer
// holds of IN, the stream standing right behind it.
static void copy_payload(Job& job, const Input& in, Held held, std::int64_t start, std::int64_t end)
{
    std::size_t staged = 0;
    std::int64_t next = end_of(held);
    if (held.start <= start && start <= next) {
        staged = static_cast<std::size_t>(std::min(next, end) - start);
        std::memmove(job.buffer, job.buffer + (start - held.start), staged);
    } else {
        seek_input(job, in, start);
        next = start;
    }
    staged = stage(job, in, end - std::min(next, end), staged);
    write_out(job, job.buffer, staged);
    read_through(job, in, std::max(next, end));
}

void extract_payload(const char* source, const char* destination)
{
    Job job;
    Input& in = job.inputs[0];
    in = {open_input(source), source, 0};
    if (in.stream == nullptr)
        fail(job, MSG_NOT_FOUND, source);

    open_output_for(job, destination);
    // Writing would replace the source with its own payload, or mix the
    // payload into the tool's messages.
    if (is_same_file(job.out, in.stream) || is_standard_stream(job.out))
        fail(job, MSG_CANNOT_WRITE, destination);
    note_output_kind(job);
    measure(job, in);
    obtain_buffer(job);

    const Header header = find_header(job, in);
    if (header.marker < 0 || in.size - header.marker < std::int64_t{CONTAINER_OVERHEAD}) {
        read_through(job, in, end_of(header.held)); // a read failure is told first
        fail(job, MSG_NO_PAYLOAD, source);
    }
    const std::int64_t start = header.marker + std::int64_t{HEADER_LINE_LENGTH};
    const std::int64_t end = in.size - std::int64_t{TRAILER_LENGTH};
    Held held = header.held;
    if (!output_is_new(job)) {
        const bool all_held = end_of(held) == in.size;
        read_through(job, in, end_of(held));
        if (!all_held)
            held = {in.size, 0}; // the buffer holds the last piece now
    }
    reserve(job, end - start);
    copy_payload(job, in, held, start, end);
    finish(job, end - start);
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

void pack_container(const char* template_name, const char* payload_name)
{
    Job job;
    Input& template_file = job.inputs[0];
    Input& payload = job.inputs[1];
    template_file = {open_input(template_name), template_name, 0};
    payload = {open_input(payload_name), payload_name, 0};
    job.name_memory = output_name_for(template_name);
    if (template_file.stream == nullptr)
        fail(job, MSG_NOT_FOUND, template_name);
    if (payload.stream == nullptr)
        fail(job, MSG_NOT_FOUND, payload_name);
    if (job.name_memory == nullptr)
        fail(job);

    open_output_for(job, job.name_memory);
    // Through a link the output name can lead to either input.
    if (is_same_file(job.out, template_file.stream) || is_same_file(job.out, payload.stream) ||
        is_standard_stream(job.out))
        fail(job, MSG_CANNOT_WRITE, job.out_name);
    note_output_kind(job);
    measure(job, template_file);
    measure(job, payload);
    obtain_buffer(job);

    // Where the template holds no whole header line the payload is still
    // read through, so that a failure to read it is told first.
    const Header header = find_header(job, template_file);
    if (header.marker < 0 ||
        template_file.size - header.marker < std::int64_t{HEADER_LINE_LENGTH}) {
        read_through(job, template_file, end_of(header.held));
        read_through(job, payload, 0);
        fail(job, MSG_NO_PAYLOAD, template_name);
    }
    const std::int64_t head = header.marker + std::int64_t{HEADER_LINE_LENGTH};
    if (payload.size > INT64_MAX - head - std::int64_t{TRAILER_LENGTH})
        fail(job);
    const std::int64_t length = head + payload.size + std::int64_t{TRAILER_LENGTH};
    bool head_held = header.held.start == 0 && end_of(header.held) >= head;
    if (!output_is_new(job)) {
        read_through(job, payload, 0);
        seek_input(job, payload, 0);
        head_held = false;
    }
    reserve(job, length);

    // The head, as the search left it in the buffer or read once more; then
    // the payload behind it; then the closing line.
    std::size_t staged = 0;
    if (head_held) {
        staged = static_cast<std::size_t>(head);
    } else {
        seek_input(job, template_file, 0);
        staged = stage(job, template_file, head, 0);
    }
    staged = stage(job, payload, payload.size, staged);
    expect_end(job, payload);
    if (staged > BUFFER_SIZE - TRAILER_LENGTH) {
        write_out(job, job.buffer, staged);
        staged = 0;
    }
    std::memcpy(job.buffer + staged, TRAILER, TRAILER_LENGTH);
    write_out(job, job.buffer, staged + TRAILER_LENGTH);
    finish(job, length);
}
