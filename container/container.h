// The container format and the two jobs built on it.
//
// A container is any bytes, then the header line, then the payload, then
// the closing line:
//
//   leading part | "Content-ID: <Game>\r\n\r" + 1 byte | payload | "--KBoundary--\r\n"
//
// Only the first header marker counts, the byte that completes the header
// line is never examined, and the last TRAILER_LENGTH bytes are taken to be
// the closing line whatever they hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

// Byte strings of the format; the NUL the literals end with is never used.
inline constexpr char HEADER_MARKER[] = "Content-ID: <Game>\r\n\r";
inline constexpr std::size_t HEADER_MARKER_LENGTH = 21;
inline constexpr std::size_t HEADER_LINE_LENGTH = HEADER_MARKER_LENGTH + 1;
inline constexpr char TRAILER[] = "--KBoundary--\r\n";
inline constexpr std::size_t TRAILER_LENGTH = 15;
inline constexpr std::size_t CONTAINER_OVERHEAD = HEADER_LINE_LENGTH + TRAILER_LENGTH;
inline constexpr char OUTPUT_SUFFIX[] = ".cob";

static_assert(sizeof HEADER_MARKER == HEADER_MARKER_LENGTH + 1);
static_assert(sizeof TRAILER == TRAILER_LENGTH + 1);

// The first occurrence of the LENGTH bytes at PATTERN among the SIZE bytes
// at BUFFER, or null.  An empty pattern matches at the start.
const char* find_marker(const char* buffer, std::size_t size, const char* pattern,
                        std::size_t length);

// Where the payload of a container lies within its N bytes.
struct Span {
    std::size_t offset;
    std::size_t length;
};

// The payload of the N bytes at CONTAINER, or nothing when they hold no
// header marker or too few bytes behind it for a header line and a closing line.
std::optional<Span> payload_span(const char* container, std::size_t n);

// The length of what a new container keeps of a template of T bytes: its
// leading part and its header line.  Nothing when the template holds no
// whole header line.
std::optional<std::size_t> header_end(const char* model, std::size_t t);

// Completes a new container that holds a template's first HEAD bytes and
// then a payload of P bytes by placing the closing line behind them, in
// room for TRAILER_LENGTH more bytes; returns the container's length.
std::size_t close_container(char* container, std::size_t head, std::size_t p);

// Memory for an input held whole: SIZE bytes that start at a page, or null
// when memory cannot be had.  A copy into memory that starts 1 to 31 bytes
// into a page runs at a third of full speed.  Large buffers are backed by
// huge pages where the system offers them.  An empty input still gets a
// block, so that null always means memory ran out.  Release it with
// release_buffer.
inline constexpr std::size_t BUFFER_ALIGNMENT = 4096;
char* obtain_buffer(std::size_t size);
void release_buffer(char* buffer);

// Opens an input file for reading; a folder counts as a file that cannot be
// opened.  A FIFO is opened without waiting for a writer.
std::FILE* open_input(const char* name);

// Opens an output file for writing only, creating it when missing and
// leaving an existing file's content as it is.
std::FILE* open_output(const char* name);

// Whether OUTPUT is, under any name or through any link, the file open as INPUT.
bool is_same_file(std::FILE* output, std::FILE* input);

// Whether OUTPUT is the regular file or pipe that is standard output, or
// the pipe that is standard input: writing it would mix the output with
// the tool's messages, or feed it to nobody.
bool is_standard_stream(std::FILE* output);

// Empties OUTPUT, when it is a regular file, so that the one write that
// follows leaves no stale tail; false when it cannot be emptied.
bool empty_output(std::FILE* output);

// The size of an open binary STREAM, its position left where it was; -1
// when the stream cannot tell (a pipe, for one) or a seek fails.
std::int64_t stream_size(std::FILE* stream);

// The jobs.  Each returns only when its output is written and closed; any
// failure prints its message and ends the process with STATUS_FAILURE.
void extract_payload(const char* source, const char* destination);
void pack_container(const char* template_name, const char* payload_name);
