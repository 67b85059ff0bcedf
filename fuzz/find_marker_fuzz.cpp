// find_marker against the plain search: the first byte of the input is the
// pattern's length, the pattern follows, the rest is the buffer; the header
// marker is also looked for in the whole input.
#include <cstdint>

#include "check.h"
#include "container/container.h"

static void agree(const char* buffer, std::size_t size, const char* pattern, std::size_t length)
{
    const char* found = find_marker(buffer, size, pattern, length);
    const std::optional<std::size_t> expected = naive_find(buffer, size, pattern, length);
    CHECK(found == nullptr ? !expected : expected && found == buffer + *expected);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    agree(bytes, size, HEADER_MARKER, HEADER_MARKER_LENGTH);
    if (size == 0)
        return 0;
    const std::size_t length = data[0] < size - 1 ? data[0] : size - 1;
    agree(bytes + 1 + length, size - 1 - length, bytes + 1, length);
    return 0;
}
