// Running the tool as a process, and what it prints.
#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

bool windows_build()
{
    // Read from the environment at each call; an unset variable counts as a build for another
    // system than Windows.
    const char* target = std::getenv("TAMLIX_TARGET");
    return target != nullptr && std::string(target) == "windows";
}

std::string as_printed(const std::string& text)
{
    if (!windows_build())
        return text;
    std::string printed;
    // Each '\n' gains a '\r', so "a\n" becomes "a\r\n"; a '\r' already standing before it is kept
    // as well.
    for (const char c : text)
        printed += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return printed;
}

std::string case_name(const char* name)
{
    std::string made;
    // GoogleTest takes only letters, digits and underscores in a case name: "ext4 through fuse2fs"
    // becomes "ext4_through_fuse2fs". Names that differ only in punctuation would collide. The
    // cast keeps bytes above 127 from reaching isalnum as negative values.
    for (; *name != '\0'; name++)
        made += std::isalnum(static_cast<unsigned char>(*name)) ? *name : '_';
    return made;
}

std::string read_file(const fs::path& path)
{
    // A file that cannot be opened reads as an empty string, so a caller cannot tell a missing
    // file from an empty one.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool same_content(const fs::path& a, const fs::path& b)
{
    std::ifstream one(a, std::ios::binary);
    std::ifstream two(b, std::ios::binary);
    std::vector<char> x(1 << 20);
    std::vector<char> y(1 << 20);
    while (one && two) {
        one.read(x.data(), static_cast<std::streamsize>(x.size()));
        two.read(y.data(), static_cast<std::streamsize>(y.size()));
        // The last chunk is usually short, so the counts are compared before the bytes; what lies
        // past gcount() is left from an earlier round.
        if (one.gcount() != two.gcount() ||
            !std::equal(x.begin(), x.begin() + one.gcount(), y.begin()))
            return false;
    }
    // Equal only if both streams stopped at their end. A file that never opened has failed without
    // reaching its end, and so equals nothing.
    return !one && !two && one.eof() && two.eof();
}

void write_file(const fs::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

Files snapshot(const fs::path& root)
{
    // Files above 1 GiB are recorded by size alone, so that a huge sparse file is not read into
    // memory.
    constexpr std::uintmax_t readable = 1 << 30;
    Files files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
        const std::string name = e.path().lexically_relative(root).string();
        // Links are tested first because the other tests follow them. A fifo must be caught before
        // the read below, which would wait for a writer.
        if (e.is_symlink())
            files[name] = "link to " + fs::read_symlink(e.path()).string();
        else if (e.is_directory())
            files[name] = "folder";
        else if (e.is_fifo())
            files[name] = "fifo";
        else if (e.file_size() > readable)
            files[name] = "file of " + std::to_string(e.file_size()) + " bytes";
        else
            files[name] = "file " + read_file(e.path());
    }
    return files;
}

Scratch::Scratch() : Scratch(fs::temp_directory_path()) {}

Scratch::Scratch(const fs::path& base)
{
    std::string pattern = (base / "tamlix-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern holds the real path afterwards. The folder
    // is open to its owner alone, which is why run_tool widens its permissions for another user.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a scratch folder in " + pattern);
    root_ = pattern;
    fs::create_directory(folder());
}

Scratch::~Scratch()
{
    std::error_code ignored;
    // The overload with an error code does not throw for a folder it cannot remove; an exception
    // leaving a destructor would end the whole test program.
    fs::remove_all(root_, ignored);
}

// A sanitized tool notes on standard error each allocation its allocator
// refused ("==PID==WARNING: AddressSanitizer failed to allocate 0x... bytes");
// the refusal itself is the memory failure the tool handles.
static std::string without_refusals(const std::string& err)
{
    std::istringstream lines(err);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t note = line.find("==WARNING: AddressSanitizer failed to allocate 0x");
        // All three marks must fit before a line is dropped, so other sanitizer reports stay
        // visible. The size test keeps the unsigned subtraction from wrapping on a short line.
        const bool refusal = line.rfind("==", 0) == 0 && note != std::string::npos &&
                             line.size() > 6 && line.compare(line.size() - 6, 6, " bytes") == 0;
        if (!refusal)
            kept += line + "\n";
    }
    return kept;
}

static std::vector<std::string> words(const char* text)
{
    std::vector<std::string> list;
    // Splits at white space only, without quoting; an unset variable gives an empty list.
    std::istringstream in(text != nullptr ? text : "");
    for (std::string word; in >> word;)
        list.push_back(word);
    return list;
}

// Where the child's standard output goes; -1 when it cannot be opened.
static int stdout_for(const Options& options, const fs::path& folder, const fs::path& root,
                      int pipe_end)
{
    const int create = O_WRONLY | O_CREAT | O_TRUNC;
    switch (options.stdout_to) {
    case Stdout::log:
        // The logs lie in the scratch root, outside the folder the tool works in, so a snapshot of
        // that folder does not show them.
        return open((root / (options.logs + ".stdout")).c_str(), create, 0644);
    case Stdout::file:
        return open((folder / STDOUT_FILE).c_str(), create, 0644);
    case Stdout::pipe:
    case Stdout::broken_pipe:
        return pipe_end;
    case Stdout::null:
        return open("/dev/null", O_WRONLY);
    }
    return -1;
}

long long modified(const fs::path& path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return -1;
    // Nanoseconds since the epoch, so two writes within one second can still differ: 2 s and 5 ns
    // give 2000000005.
    return static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
}

// Reads FD to its end.
static std::string drain(int fd)
{
    std::string text;
    char chunk[4096];
    // The read returns 0 only once every write end of the pipe is closed, so the caller must close
    // its own first.
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(got));
    return text;
}

// Writes INPUT into the tool's standard input.  A tool may end before it
// has read all of it (a failure it is made to meet, an input it refuses):
// the pipe then has no reader, and what is left of INPUT goes nowhere.
static void feed_input(int fd, const std::string& input)
{
    for (std::size_t fed = 0; fed < input.size();) {
        const ssize_t wrote = write(fd, input.data() + fed, input.size() - fed);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0) {
            if (errno != EPIPE)
                ADD_FAILURE() << "cannot feed standard input: " << std::strerror(errno);
            return;
        }
        // A pipe may take only part of what is offered; the next round goes on from there.
        fed += static_cast<std::size_t>(wrote);
    }
}

Outcome run_tool(const Scratch& scratch, const std::vector<std::string>& args,
                 const Options& options)
{
    const fs::path folder = scratch.folder();
    const fs::path outside = scratch.root();
    const char* program = std::getenv("TAMLIX");
    if (program == nullptr)
        ADD_FAILURE() << "TAMLIX does not name the program under test";
    std::vector<std::string> command = words(std::getenv("TAMLIX_LAUNCHER"));
    std::string tool = program != nullptr ? program : "Tamlix";
    const bool root = geteuid() == 0;
    if (options.user >= 0 && root) {
        // The other user may not reach the build tree: give it a copy of
        // the tool in the scratch root, which it may enter but not list.
        const fs::path copy = outside / "Tamlix";
        fs::copy_file(tool, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy,
                        fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(outside, fs::perms::owner_all | fs::perms::others_exec);
        tool = copy.string();
    }
    command.push_back(tool);
    command.insert(command.end(), args.begin(), args.end());
    // These pointers reach into the strings of the command, which must not change from here on.
    std::vector<char*> argv;
    for (std::string& word : command)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int feed[2];
    int printed[2];
    if (pipe(feed) != 0 || pipe(printed) != 0)
        return {"", "no pipe", -1};
    // Closed before the fork, so the child inherits no read end either and the pipe truly has no
    // reader.
    if (options.stdout_to == Stdout::broken_pipe)
        close(printed[0]); // gone before the tool prints anything
    const pid_t child = fork();
    if (child == 0) {
        // The logs are opened while the child still has the rights of this process, before it
        // changes user.
        const int out = stdout_for(options, folder, outside, printed[1]);
        const int err = open((outside / (options.logs + ".stderr")).c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(folder.c_str()) != 0 || out < 0 || err < 0 || dup2(feed[0], 0) < 0 ||
            dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        // While the child held this write end itself, the tool would never see the end of its
        // input.
        close(feed[1]);
        if (options.stdout_to == Stdout::pipe)
            close(printed[0]);
        // Groups go first and the user last: once setuid has given up root, the other two calls
        // would be refused.
        if (options.user >= 0 && root &&
            (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.user)) != 0 ||
             setuid(static_cast<uid_t>(options.user)) != 0))
            _exit(127);
        const rlimit limit = {static_cast<rlim_t>(options.file_size_limit),
                              static_cast<rlim_t>(options.file_size_limit)};
        // A negative limit means none. The limit passes through exec and also covers a log file
        // the tool prints to.
        if (options.file_size_limit >= 0 && setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(127);
        const rlimit room = {static_cast<rlim_t>(options.address_space_limit),
                             static_cast<rlim_t>(options.address_space_limit)};
        if (options.address_space_limit >= 0 && setrlimit(RLIMIT_AS, &room) != 0)
            _exit(127);
        // Done after the dup2 calls, so a test can start the tool without descriptor 0, 1 or 2.
        for (const int fd : options.closed)
            close(fd);
        setenv("LC_ALL", options.locale.c_str(), 1);
        // Set after LC_ALL, so an entry here can replace the locale too.
        for (const auto& [name, value] : options.environment)
            setenv(name.c_str(), value.c_str(), 1);
        signal(SIGPIPE, SIG_DFL); // as a shell starts it, whatever this process ignores
        alarm(options.seconds);   // a tool that hangs fails its case instead of the whole suite
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(feed[0]);
    // Without this, drain would wait forever on the write end held here.
    close(printed[1]);
    signal(SIGPIPE, SIG_IGN); // the tool may end before it reads what it is fed
    feed_input(feed[1], options.input);
    close(feed[1]);
    if (options.meanwhile)
        options.meanwhile();
    // The child has not been waited for yet, so its process number cannot have passed to another
    // process.
    if (options.alongside)
        options.alongside(child);
    std::string out;
    // Drained before waitpid: a tool that prints more than the pipe holds would otherwise block,
    // and neither side would go on.
    if (options.stdout_to == Stdout::pipe) {
        out = drain(printed[0]);
        close(printed[0]);
    } else if (options.stdout_to != Stdout::broken_pipe) {
        close(printed[0]);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A death by signal is told as a shell tells it: SIGKILL, number 9, gives 137.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        ADD_FAILURE() << "the tool was still running after " << options.seconds << " s"
                      << (options.hang.empty() ? "" : ": " + options.hang);
    // Read only after the tool has ended, so the text is complete. With null or a broken pipe the
    // output stays empty.
    if (options.stdout_to == Stdout::log)
        out = read_file(outside / (options.logs + ".stdout"));
    else if (options.stdout_to == Stdout::file)
        out = read_file(folder / STDOUT_FILE);
    return {out, without_refusals(read_file(outside / (options.logs + ".stderr"))), code};
}
