// find_marker against glibc's memmem and a plain byte loop, over 256 MiB:
// random bytes with the marker at the end; a flood of 'C', the marker's
// first byte, so that every position is a candidate; and the marker's
// first 20 bytes over and over, each a partial match that fails last.
#include <string.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "container/container.h"

namespace {

constexpr std::size_t SIZE = std::size_t{256} << 20;

std::string random_bytes()
{
    std::string data(SIZE, '\0');
    std::mt19937_64 random(1);
    for (std::size_t i = 0; i + 8 <= SIZE; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(&data[i], &word, 8);
    }
    return data;
}

std::string flood()
{
    return std::string(SIZE, 'C');
}

std::string partial_matches()
{
    std::string data;
    data.reserve(SIZE);
    while (data.size() + 20 <= SIZE)
        data.append(HEADER_MARKER, 20);
    data.resize(SIZE, 'x');
    return data;
}

// DATA with its last bytes replaced by the marker, so that every search
// runs to the end.
std::string ending_with_marker(std::string data)
{
    data.replace(SIZE - HEADER_MARKER_LENGTH, HEADER_MARKER_LENGTH, HEADER_MARKER);
    return data;
}

const std::string& data_set(int which)
{
    static const std::string sets[] = {ending_with_marker(random_bytes()),
                                       ending_with_marker(flood()),
                                       ending_with_marker(partial_matches())};
    return sets[which];
}

const char* naive(const char* buffer, std::size_t size, const char* pattern, std::size_t length)
{
    for (std::size_t at = 0; at + length <= size; at++) {
        std::size_t i = 0;
        while (i < length && buffer[at + i] == pattern[i])
            i++;
        if (i == length)
            return buffer + at;
    }
    return nullptr;
}

const char* glibc_memmem(const char* buffer, std::size_t size, const char* pattern,
                         std::size_t length)
{
    return static_cast<const char*>(memmem(buffer, size, pattern, length));
}

template <const char* (*search)(const char*, std::size_t, const char*, std::size_t)>
void run(benchmark::State& state)
{
    const std::string& data = data_set(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const char* found = search(data.data(), data.size(), HEADER_MARKER, HEADER_MARKER_LENGTH);
        if (found != data.data() + SIZE - HEADER_MARKER_LENGTH)
            state.SkipWithError("wrong result");
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(SIZE));
    static const char* names[] = {"random", "flood of C", "partial matches"};
    state.SetLabel(names[state.range(0)]);
}

BENCHMARK(run<find_marker>)->Name("find_marker")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(run<glibc_memmem>)->Name("memmem")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(run<naive>)->Name("naive")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
