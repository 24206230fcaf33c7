/*
 * Starts test child programs and watches them until they end. The environment is the inherited
 * one, with names in the map replaced, or removed when their value is empty. A plain start uses
 * posix_spawn; when ChildStart sets resource limits, ignored signals or pending signals, fork and
 * execve are used. Standard input is /dev/null, standard error a file in a temporary directory,
 * and standard output a file or a pipe. ended_ and status_ are shared by all waits, so the child
 * is reaped only once, and the destructor kills and reaps a child still running.
 */
#include "run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "test_models.h"
#include "test_support.h"

extern char** environ;

namespace an::test {

namespace {

// posix_spawn file actions, released on every path.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// waitpid without EINTR; throws when the child cannot be waited for.
int waitFor(pid_t pid, int options) {
    int status = 0;
    while (waitpid(pid, &status, options) < 0) {
        if (errno != EINTR) throw std::runtime_error("waiting for a child program failed");
    }
    return status;
}

}  // namespace

namespace {

// Opens a file for the child, in this process, without passing it on to
// other children.
int openForChild(const std::string& path, int flags) {
    // O_CLOEXEC keeps other children started at the same time from inheriting this descriptor;
    // 0600 applies only when the file is created.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + path + " for a child program: " + std::strerror(errno));
    return fd;
}

// Starts the program with fork and exec, setting up `start` in the child in
// between, where only async-signal-safe calls may be made: this process may
// have other threads. in, out and err become the child's standard streams.
pid_t forkProgram(char* const argv[], char* const envp[], int in, int out, int err, const ChildStart& start) {
    // Limits and signal set are built before fork, because allocating in the child is not
    // async-signal-safe. Each limit gets the same soft and hard value.
    std::vector<rlimit> limits;
    for (const auto& [resource, value] : start.limits) limits.push_back({value, value});
    sigset_t pending;
    sigemptyset(&pending);
    for (int signal : start.pending) sigaddset(&pending, signal);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);

    // A failed fork returns -1, and the constructor turns that into an exception.
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The child.
    for (std::size_t i = 0; i < limits.size(); ++i) {
        // 126 marks a failed setup in the child, apart from 127 for a failed execve.
        if (::setrlimit(start.limits[i].first, &limits[i]) != 0) ::_exit(126);
    }
    for (int signal : start.ignored) {
        if (::sigaction(signal, &ignore, nullptr) != 0) ::_exit(126);
    }
    // Blocked, then sent: waiting, and kept across exec.
    if (::sigprocmask(SIG_BLOCK, &pending, nullptr) != 0) ::_exit(126);
    for (int signal : start.pending) {
        if (::kill(::getpid(), signal) != 0) ::_exit(126);
    }
    // The descriptors were opened with O_CLOEXEC, but dup2 copies do not keep it, so only streams
    // 0 to 2 reach the program.
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
        ::_exit(126);
    }
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

}  // namespace

ChildProgram::ChildProgram(const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& environment, Output output,
                           const ChildStart& start)
    : dir_(std::make_unique<TempDir>()) {
    if (args.empty()) throw std::runtime_error("runProgram: no program given");

    // Example: with {"HOME": nullopt, "X": "1"}, the inherited HOME and any X are dropped, then
    // X=1 is added.
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (environment.count(name) == 0) env.push_back(text);
    }
    for (const auto& [name, value] : environment) {
        if (value) env.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // Copies the arguments so that data() gives the mutable char* that exec expects.
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv;
    for (auto& arg : argStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Output goes to files: no pipe can fill up while the child runs.
    outPath_ = dir_->file("stdout");
    errPath_ = dir_->file("stderr");
    if (output == Output::Pipe) {
        int fds[2];
        // Both ends are close-on-exec; the child gets the write end only as its standard output.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for " + args[0]);
        outRead_ = fds[0];
        outWrite_ = fds[1];
    }
    if (!start.empty()) {
        const int in = openForChild("/dev/null", O_RDONLY);
        const int out = output == Output::Pipe ? -1 : openForChild(outPath_, O_WRONLY | O_CREAT | O_TRUNC);
        const int err = openForChild(errPath_, O_WRONLY | O_CREAT | O_TRUNC);
        pid_ = forkProgram(argv.data(), envp.data(), in, output == Output::Pipe ? outWrite_ : out, err, start);
        // Saved before close, which may overwrite errno.
        const int error = errno;
        // out is -1 in pipe mode and is skipped; the pipe's write end stays open for wait() to
        // close.
        for (int fd : {in, out, err}) {
            if (fd >= 0) ::close(fd);
        }
        if (pid_ < 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
        return;
    }
    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output == Output::Pipe) {
        posix_spawn_file_actions_adddup2(actions.get(), outWrite_, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, outPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // posix_spawn returns an error number instead of setting errno. Neither start path searches
    // PATH, so argv[0] must be a path.
    const int failed = posix_spawn(&pid_, argv[0], actions.get(), nullptr, argv.data(), envp.data());
    if (failed != 0) {
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(failed));
    }
}

ChildProgram::~ChildProgram() {
    // Killed and reaped so no zombie is left; a failed wait is swallowed, because a destructor
    // must not throw.
    if (!ended_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        try {
            waitFor(pid_, 0);
        } catch (const std::exception&) {
        }
    }
    for (int fd : {outRead_, outWrite_}) {
        if (fd >= 0) ::close(fd);
    }
}

void ChildProgram::signal(int signal) {
    if (ended_ || ::kill(pid_, signal) != 0) throw std::runtime_error("cannot signal the child program");
}

bool ChildProgram::waitStopped() {
    if (ended_) return false;
    // WUNTRACED also returns on a stop. Any other status means the child ended, and that status is
    // kept for wait().
    const int status = waitFor(pid_, WUNTRACED);
    if (WIFSTOPPED(status)) return true;
    ended_ = true;
    status_ = status;
    return false;
}

std::string ChildProgram::err() const { return readFileBytes(errPath_); }

bool ChildProgram::endedNow() {
    if (ended_) return true;
    int status = 0;
    pid_t got = 0;
    // WNOHANG returns 0 while the child runs, so anything but its pid means it has not ended.
    while ((got = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got != pid_) return false;
    ended_ = true;
    status_ = status;
    return true;
}

bool ChildProgram::waitForErr(const std::string& text, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Rereads the whole stderr file about every millisecond until the text appears or the deadline
    // passes.
    while (err().find(text) == std::string::npos) {
        if (ended_ || std::chrono::steady_clock::now() > deadline) return false;
        // A look at the child's state between two reads of its output.
        if (endedNow()) return err().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::optional<ProgramResult> ChildProgram::waitWithin(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!endedNow()) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The child has already been reaped, so wait() only collects its output and decodes the saved
    // status.
    return wait();
}

void ChildProgram::closeStandardOutput() {
    if (outRead_ < 0) throw std::runtime_error("closeStandardOutput: standard output is no pipe");
    for (int* fd : {&outRead_, &outWrite_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    // With closed_ set, wait() reports the empty output instead of reading the unused stdout file.
    closed_ = true;
}

void ChildProgram::fillStandardOutput() {
    if (outWrite_ < 0 || outRead_ < 0) throw std::runtime_error("fillStandardOutput: standard output is no pipe");
    int waiting = 0;
    // Example: capacity 65536 with 100 bytes unread means 65436 zero bytes are written, which
    // leaves the pipe exactly full.
    const int capacity = ::fcntl(outRead_, F_GETPIPE_SZ);
    if (capacity <= 0 || ::ioctl(outRead_, FIONREAD, &waiting) != 0) {
        throw std::runtime_error("fillStandardOutput: cannot measure the pipe");
    }
    // Exactly the room left: the write ends without waiting.
    const std::string filling(static_cast<std::size_t>(capacity - waiting), '\0');
    if (::write(outWrite_, filling.data(), filling.size()) != static_cast<ssize_t>(filling.size())) {
        throw std::runtime_error("fillStandardOutput: cannot fill the pipe");
    }
    int full = 0;
    if (::ioctl(outRead_, FIONREAD, &full) != 0 || full != capacity) {
        throw std::runtime_error("fillStandardOutput: the pipe holds " + std::to_string(full) + " of " +
                                 std::to_string(capacity) + " bytes after filling");
    }
    // Position and length of the zero filler in the output stream, so wait() can cut it out again.
    fillAt_ = static_cast<std::size_t>(waiting);
    filled_ = filling.size();
}

ProgramResult ChildProgram::wait() {
    std::string out;
    if (outRead_ >= 0) {
        // Read to the end while the child writes on, which it may wait for.
        if (outWrite_ >= 0) ::close(outWrite_);
        outWrite_ = -1;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(outRead_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        // The filler is removed only when all of it was read.
        if (filled_ > 0 && out.size() >= fillAt_ + filled_) out.erase(fillAt_, filled_);
    }
    if (!ended_) {
        status_ = waitFor(pid_, 0);
        ended_ = true;
    }
    ProgramResult result;
    // exitCode is set only on a normal exit, and signal only when a signal ended the child.
    if (WIFEXITED(status_)) result.exitCode = WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) result.signal = WTERMSIG(status_);
    // Output is taken from the pipe in pipe mode, including after closeStandardOutput; otherwise
    // it is read from the stdout file.
    result.out = outRead_ >= 0 || closed_ ? out : readFileBytes(outPath_);
    result.err = readFileBytes(errPath_);
    return result;
}

ProgramResult runProgram(const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& environment) {
    // Starts the program and blocks until it ends, then returns its output and how it ended.
    ChildProgram child(args, environment);
    return child.wait();
}

}  // namespace an::test
