// Finding the header marker.  Nothing here prints, allocates or touches a
// file, so every path can be driven in-process.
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
