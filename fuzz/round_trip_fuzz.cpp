// Packing then extracting, in memory, through the same steps packing takes
// in its working memory: the first two bytes of the input give the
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
    const char* template_bytes = bytes;
    const char* payload = bytes + t;

    // The block is exactly as large as packing asks for, so that any
    // access beyond it is caught.
    const std::optional<std::size_t> room = working_size(t, p);
    CHECK(room);
    std::unique_ptr<char[]> block(new char[*room]);
    std::memcpy(block.get(), template_bytes, t);

    const std::optional<std::size_t> head = header_end(block.get(), t);
    const std::optional<std::size_t> m =
        naive_find(template_bytes, t, HEADER_MARKER, HEADER_MARKER_LENGTH);
    if (!m || t - *m < HEADER_LINE_LENGTH) {
        CHECK(!head);
        return 0;
    }
    CHECK(head && *head == *m + HEADER_LINE_LENGTH);

    const PackLayout layout = pack_layout(*head, p);
    place_head(block.get(), *head, layout);
    std::memcpy(block.get() + layout.payload, payload, p);
    append_trailer(block.get(), layout);

    const char* container = block.get() + layout.start;
    CHECK(layout.length == *m + p + CONTAINER_OVERHEAD);
    CHECK(layout.start + layout.length <= *room);
    CHECK(std::memcmp(container, template_bytes, *head) == 0);
    CHECK(std::memcmp(container + *head, payload, p) == 0);
    CHECK(std::memcmp(container + *head + p, TRAILER, TRAILER_LENGTH) == 0);

    const std::optional<Span> span = payload_span(container, layout.length);
    CHECK(span && span->offset == *head && span->length == p);
    return 0;
}
