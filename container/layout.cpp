// Finding the header line, and where packing places the new container in
// its working memory.  Nothing here prints, allocates or touches a file, so
// every path can be driven in-process.
#include <cstdint>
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

std::optional<std::size_t> header_end(const char* template_bytes, std::size_t t)
{
    const std::optional<std::size_t> m = marker_offset(template_bytes, t);
    if (!m || t - *m < HEADER_LINE_LENGTH)
        return std::nullopt;
    return *m + HEADER_LINE_LENGTH;
}

std::optional<std::size_t> working_size(std::size_t t, std::size_t p)
{
    const std::size_t extra = TRAILER_LENGTH + HEAD_SHIFT;
    if (t > SIZE_MAX - extra || p > SIZE_MAX - extra - t)
        return std::nullopt;
    return t + p + extra;
}

// A payload read to 1 to 31 bytes into a page reads slowly (obtain_buffer),
// so the head then moves HEAD_SHIFT bytes in and the payload lands 33 to 63
// bytes in.  Anywhere else the head stays at the start of the block.
PackLayout pack_layout(std::size_t head, std::size_t p)
{
    const std::size_t into_page = head % BUFFER_ALIGNMENT;
    const std::size_t start = into_page != 0 && into_page < HEAD_SHIFT ? HEAD_SHIFT : 0;
    return {start, start + head, start + head + p, head + p + TRAILER_LENGTH};
}

void place_head(char* block, std::size_t head, const PackLayout& layout)
{
    if (layout.start != 0)
        std::memmove(block + layout.start, block, head);
}

void append_trailer(char* block, const PackLayout& layout)
{
    std::memcpy(block + layout.trailer, TRAILER, TRAILER_LENGTH);
}
