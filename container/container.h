// The container format, the marker search, and the two jobs built on them.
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

// The size of an open binary STREAM, its position left where it was; -1
// when the stream cannot tell (a pipe, for one) or a seek fails.
std::int64_t stream_size(std::FILE* stream);

// The jobs.  Each returns only when its output is written and closed; any
// failure prints its message and ends the process with STATUS_FAILURE.
// Names are as the command line gave them, in the system's own form
// (see platform.h).
void extract_payload(const char* source, const char* destination);
void pack_container(const char* template_name, const char* payload_name);
