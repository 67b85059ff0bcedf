// What the fuzz targets share: a check that stops the run loudly, and the
// plainest possible search to hold the real one against.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// The lowest offset at which the LENGTH bytes of PATTERN occur in the SIZE
// bytes of BUFFER, trying every offset in turn.
inline std::optional<std::size_t> naive_find(const char* buffer, std::size_t size,
                                             const char* pattern, std::size_t length)
{
    for (std::size_t at = 0; at + length <= size; at++)
        if (std::memcmp(buffer + at, pattern, length) == 0)
            return at;
    return std::nullopt;
}
