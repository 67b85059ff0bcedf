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

    // memchr skips to each place the first byte occurs; only those are compared.
    const char* last = buffer + (size - length);
    for (const char* p = buffer; p <= last; p++) {
        const std::size_t left = static_cast<std::size_t>(last - p) + 1;
        p = static_cast<const char*>(std::memchr(p, pattern[0], left));
        if (p == nullptr)
            return nullptr;
        if (std::memcmp(p + 1, pattern + 1, length - 1) == 0)
            return p;
    }
    return nullptr;
}

std::optional<Span> payload_span(const char* container, std::size_t n)
{
    const char* marker = find_marker(container, n, HEADER_MARKER, HEADER_MARKER_LENGTH);
    if (marker == nullptr)
        return std::nullopt;
    const auto m = static_cast<std::size_t>(marker - container);
    if (n - m < CONTAINER_OVERHEAD)
        return std::nullopt;
    return Span{m + HEADER_LINE_LENGTH, n - m - CONTAINER_OVERHEAD};
}

std::optional<std::size_t> assemble_container(char* block, std::size_t t, std::size_t p)
{
    const char* marker = find_marker(block, t, HEADER_MARKER, HEADER_MARKER_LENGTH);
    if (marker == nullptr)
        return std::nullopt;
    const auto m = static_cast<std::size_t>(marker - block);
    if (t - m < HEADER_LINE_LENGTH)
        return std::nullopt;

    // The payload moves towards the start of the block, over the template's
    // old payload and closing line; the two spans may overlap.
    char* payload = block + m + HEADER_LINE_LENGTH;
    std::memmove(payload, block + t, p);
    std::memcpy(payload + p, TRAILER, TRAILER_LENGTH);
    return m + p + CONTAINER_OVERHEAD;
}
