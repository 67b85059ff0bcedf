// The container format, the marker search, where packing places a new
// container in memory, and the two jobs built on them.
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
std::optional<std::size_t> header_end(const char* template_bytes, std::size_t t);

// Packing builds the new container in one block of working memory: the
// template is read to the block's start, its head (leading part and header
// line, HEAD bytes) is moved to START, the payload of P bytes is read
// straight to PAYLOAD behind it, and the closing line goes to TRAILER.  The
// container is the LENGTH bytes from START.
struct PackLayout {
    std::size_t start;
    std::size_t payload;
    std::size_t trailer;
    std::size_t length;
};

// How far the head may move into the block.
inline constexpr std::size_t HEAD_SHIFT = 32;

// The working memory for a template of T bytes and a payload of P bytes:
// both inputs, the closing line the container may need beyond them, and
// the head's shift.  Nothing when the sum does not fit in a size.
std::optional<std::size_t> working_size(std::size_t t, std::size_t p);

// Where a head of HEAD bytes and a payload of P bytes go in the block.
PackLayout pack_layout(std::size_t head, std::size_t p);

// Moves the head, the HEAD bytes at BLOCK's start, to where LAYOUT puts it.
void place_head(char* block, std::size_t head, const PackLayout& layout);

// Places the closing line in BLOCK where LAYOUT puts it.
void append_trailer(char* block, const PackLayout& layout);

// The size of an open binary STREAM, its position left where it was; -1
// when the stream cannot tell (a pipe, for one) or a seek fails.
std::int64_t stream_size(std::FILE* stream);

// The alignment of every whole-file buffer: a page.
inline constexpr std::size_t BUFFER_ALIGNMENT = 4096;

// The jobs.  Each returns only when its output is written and closed; any
// failure prints its message and ends the process with STATUS_FAILURE.
// Names are as the command line gave them, in the system's own form
// (see platform.h).
void extract_payload(const char* source, const char* destination);
void pack_container(const char* template_name, const char* payload_name);
