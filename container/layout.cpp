// Finding the header line and placing the payload around it.  Nothing here
// prints, allocates or touches a file, so every path can be driven in-process.
#include <cstring>

#include "container/container.h"

const char* find_marker(const char* buffer, std::size_t size, const char* pattern,
                        std::size_t length)
{
    if (length > size)
        return nullptr;
    if (length == 0)
        return buffer;
    if (length == 1)
        return static_cast<const char*>(std::memchr(buffer, pattern[0], size));

    // memchr skips to each place the pattern's last byte occurs, and only
    // those are compared.  For the header marker that byte is CR, which text
    // holds far less often than the marker's first byte 'C'.  The candidates
    // come in increasing order, so the first whole match is the lowest.
    // Comparing the byte before the last inline spares most memcmp calls.
    const std::size_t rest = length - 1;
    const char* end = buffer + size;
    for (const char* p = buffer + rest; p < end; p++) {
        p = static_cast<const char*>(
            std::memchr(p, pattern[rest], static_cast<std::size_t>(end - p)));
        if (p == nullptr)
            return nullptr;
        if (p[-1] == pattern[rest - 1] && std::memcmp(p - rest, pattern, rest - 1) == 0)
            return p - rest;
    }
    return nullptr;
}

// The offset of the first header marker among the SIZE bytes at BYTES.
static std::optional<std::size_t> marker_offset(const char* bytes, std::size_t size)
{
    const char* marker = find_marker(bytes, size, HEADER_MARKER, HEADER_MARKER_LENGTH);
    if (marker == nullptr)
        return std::nullopt;
    return static_cast<std::size_t>(marker - bytes);
}

std::optional<Span> payload_span(const char* container, std::size_t n)
{
    const std::optional<std::size_t> m = marker_offset(container, n);
    if (!m || n - *m < CONTAINER_OVERHEAD)
        return std::nullopt;
    return Span{*m + HEADER_LINE_LENGTH, n - *m - CONTAINER_OVERHEAD};
}

std::optional<std::size_t> header_end(const char* model, std::size_t t)
{
    const std::optional<std::size_t> m = marker_offset(model, t);
    if (!m || t - *m < HEADER_LINE_LENGTH)
        return std::nullopt;
    return *m + HEADER_LINE_LENGTH;
}

std::size_t close_container(char* container, std::size_t head, std::size_t p)
{
    std::memcpy(container + head + p, TRAILER, TRAILER_LENGTH);
    return head + p + TRAILER_LENGTH;
}
