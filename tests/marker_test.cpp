// The marker search, in-process.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "container/container.h"
#include "fixture.h"

namespace {

// Holds find_marker against a table of chosen cases and then against std::search on small inputs.
// The wrapper here turns the returned pointer into an offset from the buffer's start, and null
// into nullopt, so both tests compare optional offsets. Lengths are handed over explicitly, so a
// NUL byte is searched like any other.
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
    // A match at offset 0 and no match at all stay two different values.
    std::optional<std::size_t> expected;
};

TEST(FindMarker, Cases)
{
    const std::string partial = MARKER.substr(0, 20);
    // In the last row the NUL at offset 1 is followed by b and the one at 3 by c, so 3 is
    // expected; the lengths 5 and 2 keep the strings from ending at their first NUL.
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
        // Each value of bits is one buffer: size 0 gives the empty one, size 12 gives 4096.
        for (unsigned bits = 0; bits < (1u << size); bits++) {
            std::string buffer;
            // Bit i picks byte i, lowest first: size 3 with bits 1 gives "baa".
            for (std::size_t i = 0; i < size; i++)
                buffer += (bits >> i & 1u) ? 'b' : 'a';
            for (const std::string& pattern : patterns) {
                const auto at =
                    std::search(buffer.begin(), buffer.end(), pattern.begin(), pattern.end());
                // The end iterator means no match only because no pattern here is empty: an empty
                // one would match at the end of an empty buffer.
                const std::optional<std::size_t> expected =
                    at == buffer.end() ? NONE : std::optional<std::size_t>(at - buffer.begin());
                ASSERT_EQ(find(buffer, pattern), expected) << buffer << " / " << pattern;
            }
        }
    }
}

} // namespace
