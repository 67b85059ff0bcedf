// Running the tool as a process in a folder of its own, and what it prints.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"

namespace fs = std::filesystem;

// Whether the tests, and so the tool they run, are built with
// AddressSanitizer, which reserves terabytes of address space and answers
// malloc itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// The status -1 as a POSIX parent sees it.
constexpr int FAILED = 255;

// Whether the program under test is a Windows build (TAMLIX_TARGET=windows),
// run through a launcher such as wine.
bool windows_build();

// Skips a test that has no meaning for a Windows build, saying WHY.
#define SKIP_ON_WINDOWS(why)                                                                       \
    if (windows_build())                                                                           \
    GTEST_SKIP() << why

// TEXT as the tool's standard output carries it: on Windows standard output
// is in text mode, so each line feed goes out as CR LF.
std::string as_printed(const std::string& text);

// NAME with every character but letters and digits made '_': the name
// GoogleTest takes for a case of a table.
std::string case_name(const char* name);

std::string read_file(const fs::path& path);
// The modification time of PATH, to the nanosecond, or -1.
long long modified(const fs::path& path);
// Whether the files at A and B hold the same bytes, read piece by piece:
// for files too large to hold in memory.
bool same_content(const fs::path& a, const fs::path& b);
void write_file(const fs::path& path, const std::string& content);

// Every entry below a folder, by name: a file by its content (one too large
// to read by its size alone), a folder, a link or a FIFO by its kind.
using Files = std::map<std::string, std::string>;
Files snapshot(const fs::path& root);

// A fresh folder for one run, removed afterwards; the tool's standard
// output and error are kept beside it, outside it.
class Scratch {
  public:
    // In the system's temporary folder, or in BASE.
    Scratch();
    explicit Scratch(const fs::path& base);
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    fs::path folder() const
    {
        return root_ / "run";
    }
    // The folder around folder(), outside every snapshot: the tool's
    // standard output and error, and a copy of the tool for another user.
    fs::path root() const
    {
        return root_;
    }

  private:
    fs::path root_;
};

// Where the tool's standard output goes: a log beside the scratch folder;
// STDOUT_FILE inside it; a pipe that the harness reads; a pipe whose reader
// is gone before the tool starts; /dev/null.
enum class Stdout { log, file, pipe, broken_pipe, null };
inline const std::string STDOUT_FILE = "stdout.txt";

struct Options {
    std::string input; // fed to standard input through a pipe
    std::string locale = "C";
    std::vector<std::pair<std::string, std::string>> environment; // set for this run only
    Stdout stdout_to = Stdout::log;
    int user = -1;                      // run as this user and group ID, when root, from a copy
    std::function<void()> meanwhile;    // called while the tool runs
    std::function<void(int)> alongside; // the same, with the tool's process ID
    unsigned seconds = 120;             // the tool is ended by SIGALRM after this long
    std::string hang;                   // what a tool that runs that long is waiting for
    long long file_size_limit = -1;     // RLIMIT_FSIZE in bytes, when not negative
    long long address_space_limit = -1; // RLIMIT_AS in bytes, when not negative
    std::vector<int> closed;            // standard descriptors the tool starts with closed
    std::string logs = "run";           // names the logs beside the folder, for runs at once
};

struct Outcome {
    std::string out; // empty where standard output is a broken pipe or /dev/null
    std::string err;
    int status; // the exit status, or 128 + the signal that ended it
};

// Runs the program named by TAMLIX in the scratch folder with ARGS, through
// the command in TAMLIX_LAUNCHER (words split at blanks) when that is set.
Outcome run_tool(const Scratch& scratch, const std::vector<std::string>& args,
                 const Options& options = {});
