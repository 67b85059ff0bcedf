// The plain loop a tool like this one comes down to, for the benchmark to
// hold the tool against: LENGTH bytes of SOURCE from OFFSET into a new
// DESTINATION, read and written in pieces of 1 MiB; with --reserve, the
// destination's blocks asked for first, as the tool may.
//
//   copy_loop [--reserve] SOURCE OFFSET LENGTH DESTINATION
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv)
{
    const bool reserve = argc == 6 && std::strcmp(argv[1], "--reserve") == 0;
    if (argc != (reserve ? 6 : 5)) {
        std::fprintf(stderr, "usage: copy_loop [--reserve] SOURCE OFFSET LENGTH DESTINATION\n");
        return 2;
    }
    char** args = argv + (reserve ? 2 : 1);
    const int in = open(args[0], O_RDONLY);
    const off_t offset = std::strtoll(args[1], nullptr, 10);
    off_t left = std::strtoll(args[2], nullptr, 10);
    const int out = open(args[3], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0 || lseek(in, offset, SEEK_SET) != offset) {
        std::perror("copy_loop");
        return 1;
    }
    if (reserve && fallocate(out, FALLOC_FL_KEEP_SIZE, 0, left) != 0) {
        std::perror("copy_loop: fallocate");
        return 1;
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    while (left > 0) {
        const std::size_t piece = left < static_cast<off_t>(buffer.size())
                                      ? static_cast<std::size_t>(left)
                                      : buffer.size();
        const ssize_t got = read(in, buffer.data(), piece);
        if (got <= 0 || write(out, buffer.data(), static_cast<std::size_t>(got)) != got) {
            std::perror("copy_loop");
            return 1;
        }
        left -= got;
    }
    return close(out) == 0 ? 0 : 1;
}
