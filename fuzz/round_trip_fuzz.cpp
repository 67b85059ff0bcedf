// Packing then extracting: the first two bytes of the input give the
// template's length, the template follows, the rest is the payload.  The
// block is exactly as large as packing makes it, so that any access beyond
// it is caught.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "check.h"
#include "container/container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const char* bytes = reinterpret_cast<const char*>(data) + 2;
    size -= 2;
    const std::size_t t = std::min(std::size_t{data[0]} | std::size_t{data[1]} << 8, size);
    const std::size_t p = size - t;
    const char* model = bytes;
    const char* payload = bytes + t;

    const std::size_t room = t + p + TRAILER_LENGTH;
    std::unique_ptr<char[]> block(new char[room]);
    std::memcpy(block.get(), bytes, size);
    std::memset(block.get() + size, 0x5A, TRAILER_LENGTH);
    const std::optional<std::size_t> length = assemble_container(block.get(), t, p);

    const std::optional<std::size_t> m = naive_find(model, t, HEADER_MARKER, HEADER_MARKER_LENGTH);
    if (!m || t - *m < HEADER_LINE_LENGTH) {
        CHECK(!length);
        CHECK(std::memcmp(block.get(), bytes, size) == 0);
        return 0;
    }
    const std::size_t head = *m + HEADER_LINE_LENGTH;
    CHECK(length && *length == *m + p + CONTAINER_OVERHEAD && *length <= room);
    CHECK(std::memcmp(block.get(), model, head) == 0);
    CHECK(std::memcmp(block.get() + head, payload, p) == 0);
    CHECK(std::memcmp(block.get() + head + p, TRAILER, TRAILER_LENGTH) == 0);

    const std::optional<Span> span = payload_span(block.get(), *length);
    CHECK(span && span->offset == head && span->length == p);
    return 0;
}
