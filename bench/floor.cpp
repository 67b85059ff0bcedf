// The floor of extraction in the tool's design, with nothing else in the
// way: read the whole container with read() into a buffer that starts at a
// huge page, then write COUNT bytes from offset SKIP with write(), as the
// tool does, but with no search, no stdio and no checks of the file's
// kind.  bench/run times the tool against it.
//
//   floor CONTAINER OUTPUT SKIP COUNT
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static void fail(const char* what)
{
    std::perror(what);
    std::exit(1);
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: floor CONTAINER OUTPUT SKIP COUNT\n");
        return 2;
    }
    const size_t skip = std::strtoull(argv[3], nullptr, 10);
    const size_t count = std::strtoull(argv[4], nullptr, 10);
    const int in = open(argv[1], O_RDONLY);
    struct stat st {};
    if (in < 0 || fstat(in, &st) != 0)
        fail(argv[1]);
    const size_t n = static_cast<size_t>(st.st_size);
    if (skip > n || count > n - skip) {
        std::fprintf(stderr, "floor: SKIP + COUNT is past the end\n");
        return 2;
    }
    const size_t huge = size_t{2} << 20;
    const size_t rounded = (n + huge - 1) / huge * huge;
    void* memory = nullptr;
    if (posix_memalign(&memory, huge, rounded == 0 ? huge : rounded) != 0)
        fail("posix_memalign");
    char* buffer = static_cast<char*>(memory);
    (void)madvise(buffer, rounded, MADV_HUGEPAGE);
    for (size_t got = 0; got < n;) {
        const ssize_t k = read(in, buffer + got, n - got);
        if (k <= 0)
            fail(argv[1]);
        got += static_cast<size_t>(k);
    }
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0)
        fail(argv[2]);
    for (size_t done = 0; done < count;) {
        const ssize_t k = write(out, buffer + skip + done, count - done);
        if (k <= 0)
            fail(argv[2]);
        done += static_cast<size_t>(k);
    }
    if (close(out) != 0)
        fail(argv[2]);
    return 0;
}
