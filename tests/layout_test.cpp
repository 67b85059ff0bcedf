// The marker search and the layout arithmetic, in-process.
#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "container/container.h"
#include "fixture.h"

namespace {

std::optional<std::size_t> find(const std::string& buffer, const std::string& pattern)
{
    const char* found = find_marker(buffer.data(), buffer.size(), pattern.data(), pattern.size());
    if (found == nullptr)
        return std::nullopt;
    return static_cast<std::size_t>(found - buffer.data());
}

constexpr std::nullopt_t NONE = std::nullopt;

struct SearchCase {
    const char* what;
    std::string buffer;
    std::string pattern;
    std::optional<std::size_t> expected;
};

TEST(FindMarker, Cases)
{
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
        for (unsigned bits = 0; bits < (1u << size); bits++) {
            std::string buffer;
            for (std::size_t i = 0; i < size; i++)
                buffer += (bits >> i & 1u) ? 'b' : 'a';
            for (const std::string& pattern : patterns) {
                const auto at =
                    std::search(buffer.begin(), buffer.end(), pattern.begin(), pattern.end());
                const std::optional<std::size_t> expected =
                    at == buffer.end() ? NONE : std::optional<std::size_t>(at - buffer.begin());
                ASSERT_EQ(find(buffer, pattern), expected) << buffer << " / " << pattern;
            }
        }
    }
}

struct SpanCase {
    const char* what;
    std::string container;
    std::optional<std::string> payload;
};

TEST(PayloadSpan, Cases)
{
    const std::string lead = "From: x\r\n\r\n";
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
        ASSERT_EQ(span.has_value(), c.payload.has_value()) << c.what;
        if (span) {
            ASSERT_LE(span->offset + span->length, c.container.size()) << c.what;
            EXPECT_EQ(c.container.substr(span->offset, span->length), *c.payload) << c.what;
        }
    }
}

struct AssembleCase {
    const char* what;
    std::string model;
    std::string payload;
    std::optional<std::string> expected;
};

// The new container packing makes of MODEL and PAYLOAD, or nothing.
std::optional<std::string> assemble(const std::string& model, const std::string& payload)
{
    const std::optional<std::size_t> head = header_end(model.data(), model.size());
    if (!head)
        return std::nullopt;
    EXPECT_LE(*head, model.size());
    std::string block = model.substr(0, *head) + payload + std::string(TRAILER_LENGTH, '\xEE');
    EXPECT_EQ(close_container(block.data(), *head, payload.size()), block.size());
    return block;
}

TEST(AssembleContainer, Cases)
{
    const std::string lead = "lead\r\n";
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
        EXPECT_EQ(assemble(c.model, c.payload), c.expected) << c.what;
}

// Packing a container with its own payload gives it back, and extracting
// a packed container gives back the payload.
TEST(AssembleContainer, RoundTripsWithPayloadSpan)
{
    std::string every_byte;
    for (int i = 0; i < 256; i++)
        every_byte += static_cast<char>(i);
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

} // namespace
