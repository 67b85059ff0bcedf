// Runs a fuzz target once on every file of the folders (or files) it is
// given, for builds without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

static void run_one(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    // A copy of exactly the input's size, so that reading past it shows.
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(data.data(), data.size());
}

int main(int argc, char* argv[])
{
    int runs = 0;
    for (int i = 1; i < argc; i++) {
        const std::filesystem::path given = argv[i];
        if (!std::filesystem::is_directory(given)) {
            run_one(given);
            runs++;
            continue;
        }
        for (const auto& entry : std::filesystem::directory_iterator(given)) {
            run_one(entry.path());
            runs++;
        }
    }
    std::printf("ran %d inputs\n", runs);
    return runs > 0 ? 0 : 1;
}
