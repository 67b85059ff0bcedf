// Packing then extracting: the first two bytes of the input give the
// template's length, the template follows, the rest is the payload.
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

    const std::optional<std::size_t> head = header_end(model, t);
    const std::optional<std::size_t> m = naive_find(model, t, HEADER_MARKER, HEADER_MARKER_LENGTH);
    if (!m || t - *m < HEADER_LINE_LENGTH) {
        CHECK(!head);
        return 0;
    }
    CHECK(head && *head == *m + HEADER_LINE_LENGTH);

    // The block is exactly as large as the new container, so that any
    // access beyond it is caught.
    const std::size_t room = *head + p + TRAILER_LENGTH;
    std::unique_ptr<char[]> block(new char[room]);
    std::memcpy(block.get(), model, *head);
    std::memcpy(block.get() + *head, payload, p);
    const std::size_t length = close_container(block.get(), *head, p);
    CHECK(length == *m + p + CONTAINER_OVERHEAD && length == room);
    CHECK(std::memcmp(block.get(), model, *head) == 0);
    CHECK(std::memcmp(block.get() + *head, payload, p) == 0);
    CHECK(std::memcmp(block.get() + *head + p, TRAILER, TRAILER_LENGTH) == 0);

    const std::optional<Span> span = payload_span(block.get(), length);
    CHECK(span && span->offset == *head && span->length == p);
    return 0;
}
