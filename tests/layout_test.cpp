// The marker search and the layout arithmetic, in-process.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "container/container.h"
#include "fixture.h"

namespace {

// Turns the pointer that find_marker returns into an offset from the buffer's start, and null into
// an empty optional, so that results compare directly with a table's expected column. Lengths are
// passed explicitly, so NUL bytes in either string count as data.
std::optional<std::size_t> find(const std::string& buffer, const std::string& pattern)
{
    const char* found = find_marker(buffer.data(), buffer.size(), pattern.data(), pattern.size());
    if (found == nullptr)
        return std::nullopt;
    return static_cast<std::size_t>(found - buffer.data());
}

constexpr std::nullopt_t NONE = std::nullopt;

// A null result and offset 0 are different answers: expected is NONE for no match and 0 for a
// match at the start, which is also what an empty pattern gives.
struct SearchCase {
    const char* what;
    std::string buffer;
    std::string pattern;
    std::optional<std::size_t> expected;
};

TEST(FindMarker, Cases)
{
    // The marker is 21 bytes long, so this is all of it but the last byte. Followed by a whole
    // marker, it checks that a search failing at offset 0 still finds the match at 20.
    const std::string partial = MARKER.substr(0, 20);
    const SearchCase cases[] = {
        {"at offset 0", MARKER, MARKER, 0},
        {"at the very end", "lead" + MARKER, MARKER, 4},
        {"inside a failed partial match", partial + MARKER, MARKER, 20},
        {"first of two", "ab" + MARKER + "cd" + MARKER, MARKER, 2},
        {"one byte too short", MARKER.substr(0, 20), MARKER, NONE},
        {"empty buffer", "", MARKER, NONE},
        {"lines ended by LF alone", "Content-ID: <Game>\n\n\n", MARKER, NONE},
        {"other letter case", "Content-Id: <Game>\r\n\r\n", MARKER, NONE},
        {"a flood of first bytes", std::string(4096, 'C'), MARKER, NONE},
        {"a flood of last bytes", std::string(4096, '\r'), MARKER, NONE},
        {"last two bytes without the rest", std::string(40, 'x') + "\n\r", MARKER, NONE},
        {"first byte last in buffer", std::string(30, 'x') + "C", MARKER, NONE},
        {"empty pattern", "abc", "", 0},
        {"empty pattern, empty buffer", "", "", 0},
        {"one-byte pattern at the end", "abc", "c", 2},
        {"pattern longer than buffer", "ab", "abc", NONE},
        {"NUL bytes count", std::string("a\0b\0c", 5), std::string("\0c", 2), 3},
    };
    for (const SearchCase& c : cases)
        EXPECT_EQ(find(c.buffer, c.pattern), c.expected) << c.what;
}

// Every buffer of up to 12 bytes over {a, b} against every short pattern,
// compared with the standard library's plain search.
TEST(FindMarker, AgreesWithStdSearchOnEverySmallInput)
{
    const std::string patterns[] = {"a", "ab", "aab", "aba", "abab", "bbb", "aabab"};
    for (std::size_t size = 0; size <= 12; size++) {
        // Each value of bits is one buffer: size 12 gives 4096 of them, and size 0 gives one pass
        // with the empty buffer.
        for (unsigned bits = 0; bits < (1u << size); bits++) {
            std::string buffer;
            // Bit i picks byte i, lowest bit first: size 3 with bits 4 makes "aab".
            for (std::size_t i = 0; i < size; i++)
                buffer += (bits >> i & 1u) ? 'b' : 'a';
            for (const std::string& pattern : patterns) {
                const auto at =
                    std::search(buffer.begin(), buffer.end(), pattern.begin(), pattern.end());
                // std::search returns end for no match. That reading holds only while every
                // pattern is non-empty: an empty one in an empty buffer matches at begin, which
                // equals end, and would be taken for NONE.
                const std::optional<std::size_t> expected =
                    at == buffer.end() ? NONE : std::optional<std::size_t>(at - buffer.begin());
                ASSERT_EQ(find(buffer, pattern), expected) << buffer << " / " << pattern;
            }
        }
    }
}

// An empty payload string means a span of length zero; NONE means that there is no span at all.
struct SpanCase {
    const char* what;
    std::string container;
    std::optional<std::string> payload;
};

TEST(PayloadSpan, Cases)
{
    const std::string lead = "From: x\r\n\r\n";
    // The smallest container is 37 bytes: 21 of marker, one that ends the header line and 15 of
    // closing line. The end is found by counting back, not by searching: with CR LF after the
    // closing line, the last 15 bytes start two bytes late, so its leading "--" joins the payload.
    const SpanCase cases[] = {
        {"ordinary", container(lead, "10 PRINT\r\n"), "10 PRINT\r\n"},
        {"smallest container", container("", ""), ""},
        {"marker first", container("", "data"), "data"},
        {"any byte ends the header line", container(lead, "data", 'X'), "data"},
        {"a later marker is payload", container(lead, MARKER + "x"), MARKER + "x"},
        {"last 15 bytes dropped whatever they are",
         lead + MARKER + "\n" + "data" + "0123456789abcde", "data"},
        {"bytes after the closing line", container(lead, "data") + "\r\n", "data--"},
        {"36 bytes from the marker", lead + MARKER + std::string(15, 'x'), NONE},
        {"marker alone", MARKER, NONE},
        {"no marker", lead + "data" + CLOSING, NONE},
        {"empty", "", NONE},
    };
    for (const SpanCase& c : cases) {
        const std::optional<Span> span = payload_span(c.container.data(), c.container.size());
        // Must stop the test on a mismatch, because *c.payload is read below on the strength of
        // the span alone.
        ASSERT_EQ(span.has_value(), c.payload.has_value()) << c.what;
        if (span) {
            // Checked before substr, which would silently shorten a span that runs past the end.
            ASSERT_LE(span->offset + span->length, c.container.size()) << c.what;
            EXPECT_EQ(c.container.substr(span->offset, span->length), *c.payload) << c.what;
        }
    }
}

struct AssembleCase {
    const char* what;
    std::string template_bytes;
    std::string payload;
    std::optional<std::string> expected;
};

// The new container packing makes of TEMPLATE_BYTES and PAYLOAD, or
// nothing, built as packing builds it: in a block of the working size,
// with the head placed, the payload copied where it lands, and the closing
// line appended.  Bytes the steps leave alone are filled with 0xEE.
std::optional<std::string> assemble(const std::string& template_bytes, const std::string& payload)
{
    const std::optional<std::size_t> room = working_size(template_bytes.size(), payload.size());
    if (!room)
        return std::nullopt;
    // The filler makes a byte that no step wrote show up in the comparison with the expected
    // container.
    std::string block(*room, '\xEE');
    block.replace(0, template_bytes.size(), template_bytes);
    // The search is bounded by the template's length, not the block's. Any byte completes the
    // header line, so for a template that ends with its marker the first filler byte would
    // otherwise pass as that byte.
    const std::optional<std::size_t> head = header_end(block.data(), template_bytes.size());
    if (!head)
        return std::nullopt;
    // EXPECT, not ASSERT, here and below: GoogleTest's ASSERT macros return without a value, which
    // a function returning an optional cannot do.
    EXPECT_LE(*head, template_bytes.size());
    // For the "ordinary" case the head is 28 bytes and the payload 3: start is 32, the payload
    // lands at 60, the trailer at 63, and length is 28 + 3 + 15 = 46. The block has 54 + 3 + 15 +
    // 32 = 104 bytes, so the end at 78 fits.
    const PackLayout layout = pack_layout(*head, payload.size());
    place_head(block.data(), *head, layout);
    block.replace(layout.payload, payload.size(), payload);
    append_trailer(block.data(), layout);
    EXPECT_LE(layout.start + layout.length, block.size());
    EXPECT_EQ(layout.trailer, layout.payload + payload.size());
    // Cuts off the gap before a shifted head and whatever is left of the old template behind the
    // new trailer.
    return block.substr(layout.start, layout.length);
}

TEST(AssembleContainer, Cases)
{
    const std::string lead = "lead\r\n";
    // Longer than the whole 46-byte template it is packed into, so the payload runs far past the
    // old container's end.
    const std::string big(300, 'p');
    const AssembleCase cases[] = {
        {"ordinary", container(lead, "old payload"), "new", container(lead, "new")},
        {"empty payload", container(lead, "old"), "", container(lead, "")},
        {"payload longer than the old one", container(lead, "old"), big, container(lead, big)},
        {"template ends with its header line", lead + MARKER + "\n", "new", container(lead, "new")},
        {"header line byte copied", container(lead, "old", '!'), "new",
         container(lead, "new", '!')},
        {"first marker decides", container(lead, "old" + MARKER + "\n"), "new",
         container(lead, "new")},
        {"broken closing line is dropped", lead + MARKER + "\nold--KB", "new",
         container(lead, "new")},
        {"payload holding marker and closing line", container(lead, "old"), container("x", "y"),
         container(lead, container("x", "y"))},
        {"marker ends the template", lead + MARKER, "new", NONE},
        {"no marker", lead + "old" + CLOSING, "new", NONE},
        {"empty template", "", "new", NONE},
    };
    for (const AssembleCase& c : cases)
        EXPECT_EQ(assemble(c.template_bytes, c.payload), c.expected) << c.what;
}

// Packing a container with its own payload gives it back, and extracting
// a packed container gives back the payload.
TEST(AssembleContainer, RoundTripsWithPayloadSpan)
{
    std::string every_byte;
    for (int i = 0; i < 256; i++)
        every_byte += static_cast<char>(i);
    // The last payload is itself a container, so both directions must go by the first marker and
    // leave the inner one alone.
    const std::string payloads[] = {"", "x", "line\r\n", every_byte, container("a", "b")};
    for (const std::string& payload : payloads) {
        const std::string original = container("lead\r\n", payload);
        const std::optional<std::string> packed = assemble(original, payload);
        ASSERT_TRUE(packed);
        EXPECT_EQ(*packed, original);
        const std::optional<Span> span = payload_span(packed->data(), packed->size());
        ASSERT_TRUE(span);
        EXPECT_EQ(packed->substr(span->offset, span->length), payload);
    }
}

// The payload is read straight to where it lands, and a read into memory
// 1 to 31 bytes into a page is slow: the head moves HEAD_SHIFT bytes in then,
// and only then.
TEST(PackLayout, KeepsThePayloadOffTheFirstBytesOfAPage)
{
    struct ShiftCase {
        std::size_t head;
        std::size_t start;
    };
    // The rule depends on head modulo 4096: 4127 leaves 31 and is shifted, putting the payload 63
    // bytes into its page; 4128 leaves 32 and stays.
    const ShiftCase cases[] = {
        {22, 32},  {31, 32},   {32, 0},    {100, 0},  {4095, 0},
        {4096, 0}, {4097, 32}, {4127, 32}, {4128, 0}, {8192 + 1, 32},
    };
    for (const ShiftCase& c : cases) {
        const PackLayout layout = pack_layout(c.head, 1000);
        EXPECT_EQ(layout.start, c.start) << "head of " << c.head;
        EXPECT_EQ(layout.payload, c.start + c.head) << "head of " << c.head;
        EXPECT_EQ(layout.trailer, c.start + c.head + 1000) << "head of " << c.head;
        // The length leaves out the shift, so the finished container is the same size wherever its
        // head starts.
        EXPECT_EQ(layout.length, c.head + 1000 + TRAILER_LENGTH) << "head of " << c.head;
    }
    // Starts at the shortest possible head, a header line with nothing before it, and covers every
    // position in a page. The payload's size is 0 because only its offset matters here.
    for (std::size_t head = HEADER_LINE_LENGTH; head < 3 * BUFFER_ALIGNMENT; head++) {
        const std::size_t into_page = pack_layout(head, 0).payload % BUFFER_ALIGNMENT;
        ASSERT_TRUE(into_page == 0 || into_page >= HEAD_SHIFT) << "head of " << head;
    }
}

TEST(PackLayout, WorkingSizeRefusesSizesThatDoNotFit)
{
    const std::size_t extra = TRAILER_LENGTH + HEAD_SHIFT;
    EXPECT_EQ(working_size(10, 20), 30 + extra);
    // A total of exactly SIZE_MAX is still accepted; one byte more, on either side, is refused.
    EXPECT_EQ(working_size(SIZE_MAX - extra, 0), SIZE_MAX);
    EXPECT_EQ(working_size(0, SIZE_MAX - extra), SIZE_MAX);
    EXPECT_EQ(working_size(SIZE_MAX - extra, 1), std::nullopt);
    EXPECT_EQ(working_size(1, SIZE_MAX - extra), std::nullopt);
    // Unchecked, this sum would wrap round to 45, a small size that looks valid.
    EXPECT_EQ(working_size(SIZE_MAX, SIZE_MAX), std::nullopt);
}

} // namespace
