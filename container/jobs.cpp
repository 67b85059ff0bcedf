// Extraction and packing.  Each job opens and checks its inputs before it
// opens its output, holds each input whole in memory, writes its output
// with one write, and reports a failure where it finds it: a message (or
// none, when memory runs out), the streams closed output first, and the end
// of the process.  An existing output keeps its content until the new
// content is ready and is truncated only right before the write, so a run
// that fails before then leaves it as it was; a new output is left empty.
// No file is ever removed or renamed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "cli/console.h"
#include "container/container.h"
#include "container/platform.h"

// On a failure the run is lost already: a close that fails as well
// changes nothing the user is told.
static void close_streams(std::initializer_list<std::FILE*> streams)
{
    for (std::FILE* stream : streams)
        (void)std::fclose(stream);
}

[[noreturn]] static void fail(std::initializer_list<std::FILE*> streams)
{
    close_streams(streams);
    std::exit(STATUS_FAILURE);
}

[[noreturn]] static void fail(Message message, const char* name,
                              std::initializer_list<std::FILE*> streams)
{
    print_message(message, name);
    fail(streams);
}

std::int64_t stream_size(std::FILE* stream)
{
    const std::int64_t here = tell_stream(stream);
    if (here < 0 || !seek_stream(stream, 0, SEEK_END))
        return -1;
    const std::int64_t size = tell_stream(stream);
    return seek_stream(stream, here, SEEK_SET) ? size : -1;
}

// The size of an input as a length in memory, or nothing when it has none
// that memory could hold (a pipe cannot tell its size at all).
static std::optional<std::size_t> input_size(std::FILE* stream)
{
    const std::int64_t size = stream_size(stream);
    if (size < 0 || static_cast<std::uint64_t>(size) > SIZE_MAX)
        return std::nullopt;
    return static_cast<std::size_t>(size);
}

// Reads the whole of STREAM, SIZE bytes, into MEMORY; false when it
// delivers fewer bytes or more than it was measured at.  stream_size has
// left the stream at its start, where it was opened.
static bool read_whole(std::FILE* stream, char* memory, std::size_t size)
{
    char beyond;
    return std::fread(memory, 1, size, stream) == size && std::fread(&beyond, 1, 1, stream) == 0 &&
           std::feof(stream);
}

// Replaces the content of OUT with the LENGTH bytes at BYTES; false when
// any of it failed.  Only from here on can the old content be lost.
static bool write_whole(std::FILE* out, const char* bytes, std::size_t length)
{
    return truncate_output(out) && std::fwrite(bytes, 1, length, out) == length;
}

void extract_payload(const char* source, const char* destination)
{
    std::FILE* in = open_input(source);
    if (in == nullptr)
        fail(MSG_NOT_FOUND, source, {});

    std::FILE* out = open_output(destination);
    if (out == nullptr)
        fail(MSG_CANNOT_WRITE, destination, {in});
    // Writing would replace the source with its own payload, or mix the
    // payload into the tool's messages.
    if (is_same_file(out, in) || is_standard_stream(out))
        fail(MSG_CANNOT_WRITE, destination, {out, in});

    const std::optional<std::size_t> n = input_size(in);
    char* buffer = n ? obtain_buffer(*n) : nullptr;
    if (buffer == nullptr)
        fail({out, in});
    if (!read_whole(in, buffer, *n))
        fail(MSG_CANNOT_READ, source, {out, in});

    const std::optional<Span> payload = payload_span(buffer, *n);
    if (!payload)
        fail(MSG_NO_PAYLOAD, source, {out, in});
    if (!write_whole(out, buffer + payload->offset, payload->length))
        fail(MSG_CANNOT_WRITE, destination, {out, in});
    release_buffer(buffer);

    // Most of a small payload is still buffered: only the close shows
    // whether it reached the file.
    if (std::fclose(out) != 0)
        fail(MSG_CANNOT_WRITE, destination, {in});
    (void)std::fclose(in); // every byte of an input was read: its close can lose nothing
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

// Room for packing, or null when the sizes do not fit or memory runs out.
static char* obtain_working_memory(std::size_t t, std::size_t p)
{
    const std::optional<std::size_t> size = working_size(t, p);
    return size ? obtain_buffer(*size) : nullptr;
}

void pack_container(const char* template_name, const char* payload_name)
{
    std::FILE* template_file = open_input(template_name);
    std::FILE* payload = open_input(payload_name);
    char* output_name = output_name_for(template_name);
    if (template_file == nullptr)
        fail(MSG_NOT_FOUND, template_name, {});
    if (payload == nullptr)
        fail(MSG_NOT_FOUND, payload_name, {});
    if (output_name == nullptr)
        fail({payload, template_file});

    std::FILE* out = open_output(output_name);
    if (out == nullptr)
        fail(MSG_CANNOT_WRITE, output_name, {payload, template_file});
    // Through a link the output name can lead to either input.
    if (is_same_file(out, template_file) || is_same_file(out, payload) || is_standard_stream(out))
        fail(MSG_CANNOT_WRITE, output_name, {out, payload, template_file});

    const std::optional<std::size_t> t = input_size(template_file);
    const std::optional<std::size_t> p = input_size(payload);
    char* block = t && p ? obtain_working_memory(*t, *p) : nullptr;
    if (block == nullptr)
        fail({out, payload, template_file});
    if (!read_whole(template_file, block, *t))
        fail(MSG_CANNOT_READ, template_name, {out, payload, template_file});

    // Where the template holds no whole header line the payload is still
    // read, behind the template, so that a read failure is told first.
    const std::optional<std::size_t> head = header_end(block, *t);
    char* payload_place = block + *t;
    PackLayout layout{};
    if (head) {
        layout = pack_layout(*head, *p);
        place_head(block, *head, layout);
        payload_place = block + layout.payload;
    }
    if (!read_whole(payload, payload_place, *p))
        fail(MSG_CANNOT_READ, payload_name, {out, payload, template_file});
    if (!head)
        fail(MSG_NO_PAYLOAD, template_name, {out, payload, template_file});

    append_trailer(block, layout);
    if (!write_whole(out, block + layout.start, layout.length))
        fail(MSG_CANNOT_WRITE, output_name, {out, payload, template_file});
    release_buffer(block);

    // The name is kept until the close has shown the container is whole,
    // so that a failing close can still say which file it was.
    if (std::fclose(out) != 0)
        fail(MSG_CANNOT_WRITE, output_name, {payload, template_file});
    std::free(output_name);
    (void)std::fclose(payload); // inputs: see extract_payload
    (void)std::fclose(template_file);
}
