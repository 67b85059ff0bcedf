// Measuring streams, and telling files apart by what they show.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "container/container.h"
#include "system/platform.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

struct SizeCase {
    const char* what;
    std::string content;
    long position;
};

TEST(StreamSize, TellsWholeSizeAndLeavesPositionAlone)
{
    // Mid-file, 7 of the 12 bytes lie behind position 5, so a size counted from there on would
    // fail.
    const SizeCase cases[] = {
        {"empty file", "", 0},
        {"at the start", "hello, world", 0},
        {"mid-file", "hello, world", 5},
        {"at the end", "hello, world", 12},
        {"beyond a buffer", std::string(70000, 'x'), 65537},
    };
    for (const SizeCase& c : cases) {
        std::FILE* stream = std::tmpfile();
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(std::fwrite(c.content.data(), 1, c.content.size(), stream), c.content.size());
        // C requires a seek or a flush between writing a stream and reading it.
        ASSERT_EQ(std::fseek(stream, c.position, SEEK_SET), 0);
        EXPECT_EQ(stream_size(stream), static_cast<std::int64_t>(c.content.size())) << c.what;
        EXPECT_EQ(std::ftell(stream), c.position) << c.what;
        std::fclose(stream);
    }
}

#ifndef _WIN32
TEST(StreamSize, PipeHasNoSize)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::FILE* stream = fdopen(ends[0], "rb");
    ASSERT_NE(stream, nullptr);
    // A negative result means no size, as 0 is what an empty file gives.
    EXPECT_LT(stream_size(stream), 0);
    // This closes ends[0] too, which fdopen gave to the stream; ends[1] stays to be closed by
    // hand.
    std::fclose(stream);
    close(ends[1]);
}

TEST(OpenInput, RefusesAFolder)
{
    // On Linux fopen opens a folder for reading and only the reads fail, so null here takes a
    // further check.
    EXPECT_EQ(open_input("."), nullptr);
    EXPECT_EQ(open_input("/nonexistent/file"), nullptr);
}
#endif

} // namespace

// Two regular files that the numbers cannot tell apart, by what they show.
TEST(ByLook, TellsFilesApartBySizeOrATimeBeyondTheCoarsestClock)
{
    constexpr std::int64_t SECOND = 1'000'000'000;
    const struct {
        const char* what;
        Look a;
        Look b;
        Identity expected;
    } cases[] = {
        {"one size, one time", {10, 5 * SECOND}, {10, 5 * SECOND}, Identity::look_alike},
        {"sizes apart", {10, 5 * SECOND}, {11, 5 * SECOND}, Identity::other},
        {"whole seconds against nanoseconds",
         {10, 5 * SECOND + 999},
         {10, 5 * SECOND},
         Identity::look_alike},
        {"across a second's edge",
         {10, 5 * SECOND + SECOND / 2},
         {10, 6 * SECOND + SECOND / 5},
         Identity::look_alike},
        {"FAT's two seconds", {10, 6 * SECOND}, {10, 4 * SECOND}, Identity::look_alike},
        {"beyond them", {10, 6 * SECOND + 1}, {10, 4 * SECOND}, Identity::other},
        {"beyond them the other way", {10, 4 * SECOND}, {10, 6 * SECOND + 1}, Identity::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(by_look(c.a, c.b), c.expected) << c.what;
}
