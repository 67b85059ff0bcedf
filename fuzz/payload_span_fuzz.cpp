// The payload span of arbitrary bytes: inside them, and missing exactly
// when there is no header marker or fewer than CONTAINER_OVERHEAD bytes
// from it to the end.
#include <cstdint>

#include "check.h"
#include "container/container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    const std::optional<Span> span = payload_span(bytes, size);
    const std::optional<std::size_t> m =
        naive_find(bytes, size, HEADER_MARKER, HEADER_MARKER_LENGTH);
    if (!m || size - *m < CONTAINER_OVERHEAD) {
        CHECK(!span);
        return 0;
    }
    CHECK(span);
    CHECK(span->offset == *m + HEADER_LINE_LENGTH);
    CHECK(span->length == size - *m - CONTAINER_OVERHEAD);
    CHECK(span->offset + span->length + TRAILER_LENGTH == size);
    return 0;
}
