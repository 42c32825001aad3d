#pragma once

// Support for end-to-end tests: real temporary trees and runs of the built
// program with its streams captured. Header-only, so every *_test.cpp that
// needs it just includes it.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef FRESHTREE_BINARY
#error "FRESHTREE_BINARY must name the program under test"
#endif

extern char** environ;

namespace e2e {

inline const char* const programPath = FRESHTREE_BINARY;

[[noreturn]] inline void systemError(const std::string& what, int code = errno) {
    throw std::runtime_error(what + ": " + std::strerror(code));
}

// Seconds since the epoch of 00:00:00 UTC on the given day.
inline std::int64_t utcDay(int year, unsigned month, unsigned day) {
    const std::chrono::sys_days d{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
    return d.time_since_epoch().count() * 86400LL;
}

struct Time {
    std::int64_t seconds = 0;
    long nanoseconds = 0;
};

// A directory under /tmp, searchable by everyone (so that the program can
// also be run as an unprivileged user), removed with everything in it when
// the object goes, whatever permissions the test left behind.
class TempTree {
public:
    // Made in `parent`, /tmp unless told otherwise.
    explicit TempTree(const std::string& parent = "/tmp") {
        std::string pattern = parent + "/freshtree-e2e-XXXXXX";
        if (!::mkdtemp(pattern.data())) systemError("mkdtemp in " + parent);
        root_ = pattern;
        if (::chmod(root_.c_str(), 0755) != 0) systemError("chmod " + root_);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    ~TempTree() {
        const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            ::fchmod(fd, 0700);
            removeContents(fd);
            ::close(fd);
        }
        ::rmdir(root_.c_str());
    }

    const std::string& root() const { return root_; }
    // The absolute path of `rel`; the root itself for the empty text.
    std::string path(std::string_view rel = {}) const {
        return rel.empty() ? root_ : root_ + "/" + std::string(rel);
    }

    TempTree& dir(std::string_view rel, mode_t mode = 0755) {
        const std::string p = path(rel);
        if (::mkdir(p.c_str(), 0700) != 0) systemError("mkdir " + p);
        return chmod(rel, mode);
    }
    TempTree& file(std::string_view rel, std::string_view content = {}, mode_t mode = 0644) {
        const std::string p = path(rel);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) systemError("create " + p);
        while (!content.empty()) {
            const ssize_t n = ::write(fd, content.data(), content.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fd);
                systemError("write " + p);
            }
            content.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
        return chmod(rel, mode);
    }
    TempTree& symlink(std::string_view rel, const std::string& target) {
        const std::string p = path(rel);
        if (::symlink(target.c_str(), p.c_str()) != 0) systemError("symlink " + p);
        return *this;
    }
    TempTree& fifo(std::string_view rel, mode_t mode = 0644) {
        const std::string p = path(rel);
        if (::mkfifo(p.c_str(), 0600) != 0) systemError("mkfifo " + p);
        return chmod(rel, mode);
    }
    // A Unix-domain socket bound at `rel`; the socket file stays after the
    // descriptor is closed.
    TempTree& socket(std::string_view rel, mode_t mode = 0755) {
        const std::string p = path(rel);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (p.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + p);
        std::memcpy(address.sun_path, p.data(), p.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) systemError("socket");
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const int code = errno;
            ::close(fd);
            systemError("bind " + p, code);
        }
        ::close(fd);
        return chmod(rel, mode);
    }
    // A character (S_IFCHR) or block (S_IFBLK) device node; only root can
    // make one, and some containers refuse it even to root.
    TempTree& device(std::string_view rel, mode_t type, unsigned major, unsigned minor,
                     mode_t mode = 0644) {
        const std::string p = path(rel);
        if (::mknod(p.c_str(), type | 0600, ::makedev(major, minor)) != 0) systemError("mknod " + p);
        return chmod(rel, mode);
    }
    // Changes the owner of `rel` itself (only root can give files away).
    TempTree& chown(std::string_view rel, uid_t uid, gid_t gid) {
        const std::string p = path(rel);
        if (::lchown(p.c_str(), uid, gid) != 0) systemError("lchown " + p);
        return *this;
    }
    TempTree& chmod(std::string_view rel, mode_t mode) {
        const std::string p = path(rel);
        if (::chmod(p.c_str(), mode) != 0) systemError("chmod " + p);
        return *this;
    }
    // Sets the access and modification times of `rel` itself (a link, not
    // its target). Set a directory's time after its contents are made.
    TempTree& mtime(std::string_view rel, Time t) {
        const std::string p = path(rel);
        const timespec times[2] = {{static_cast<time_t>(t.seconds), t.nanoseconds},
                                   {static_cast<time_t>(t.seconds), t.nanoseconds}};
        if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
            systemError("utimensat " + p);
        }
        return *this;
    }
    TempTree& mtime(std::string_view rel, std::int64_t seconds, long nanoseconds = 0) {
        return mtime(rel, Time{seconds, nanoseconds});
    }

private:
    // Empties the directory open on `fd`, making every directory below it
    // writable and searchable first; works on paths of any length.
    static void removeContents(int fd) {
        const int copy = ::dup(fd);
        if (copy < 0) return;
        DIR* stream = ::fdopendir(copy);
        if (!stream) {
            ::close(copy);
            return;
        }
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(stream)) {
            const std::string_view name = e->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(stream);
        for (const std::string& name : names) {
            struct stat st;
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                ::fchmodat(fd, name.c_str(), 0700, 0);
                const int child =
                    ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child >= 0) {
                    removeContents(child);
                    ::close(child);
                }
                ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
            } else {
                ::unlinkat(fd, name.c_str(), 0);
            }
        }
    }

    std::string root_;
};

// How a run is set up. Designated initialisers keep the declaration order:
// cwd, asNobody, stdinNull, then the rest.
struct RunOptions {
    std::string cwd{};            // working directory of the child; empty: inherited
    bool asNobody = false;        // run as uid/gid 65534 (see requireUnprivileged)
    bool stdinNull = true;        // standard input from /dev/null; else inherited
    bool merge = false;           // standard error to standard output's destination
    std::string stdoutFile{};     // open this file for writing as standard output
    bool stdoutNoReader = false;  // standard output is a pipe whose reader is gone
    bool stdoutTerminal = false;  // standard output is a pseudo-terminal
    bool stderrTerminal = false;  // standard error is a pseudo-terminal
    std::optional<std::string> argv0{};  // argument 0; default: the program's path
    std::vector<std::string> env{};      // "NAME=value", added or replacing
    int timeoutSeconds = 20;
    std::optional<mode_t> umask{};           // file-creation mask of the child
    std::optional<rlim_t> openFilesLimit{};  // RLIMIT_NOFILE of the child, soft and hard
    // A run whose captured output grows past this many bytes is killed and
    // fails the calling test, so that a runaway walk cannot exhaust memory.
    std::size_t outputLimit = std::size_t{256} << 20;
    // The child may run on this many CPUs (the first ones of the test's own
    // affinity mask, as many as it has, at least one). Unset: the number in
    // the test runner's environment variable FRESHTREE_TEST_CPUS, which
    // ctest sets to run the whole suite on one CPU and on several; without
    // it the mask is inherited. The program itself reads no such variable.
    std::optional<unsigned> cpus{};
};

// The CPUs of the test's own affinity mask.
inline unsigned availableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) systemError("sched_getaffinity");
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// The affinity mask a child is started with, if the run sets one.
inline std::optional<cpu_set_t> childCpus(const RunOptions& options) {
    std::optional<unsigned> count = options.cpus;
    if (!count) {
        const char* text = std::getenv("FRESHTREE_TEST_CPUS");
        if (text == nullptr || *text == '\0') return std::nullopt;
        count = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    }
    cpu_set_t own;
    CPU_ZERO(&own);
    if (::sched_getaffinity(0, sizeof own, &own) != 0) systemError("sched_getaffinity");
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    unsigned taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < std::max(*count, 1u); ++cpu) {
        if (CPU_ISSET(cpu, &own)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    return chosen;
}

struct Run {
    int exitCode = -1;  // -1 unless the program exited normally
    int signal = 0;     // the signal that ended it, if one did
    bool timedOut = false;
    bool outputOverflow = false;  // killed for passing RunOptions::outputLimit
    std::string out;  // standard output; also standard error when merged, or
                      // when both streams go to one terminal
    std::string err;  // standard error, when it has a destination of its own
    long maxRssKiB = 0;  // peak resident set size of the child
};
// Inside a TEST body the name Run means testing::Test::Run; use this one there.
using RunResult = Run;

inline bool isRoot() { return ::geteuid() == 0; }

// Why the program cannot be run without privileges here, or empty when it
// can: as root through setpriv, otherwise directly.
inline std::string unprivilegedUnavailable() {
    if (!isRoot()) return {};
    if (::access("/usr/bin/setpriv", X_OK) == 0 || ::access("/bin/setpriv", X_OK) == 0) return {};
    return "running as root and setpriv (util-linux) is not installed, so permission bits "
           "cannot be tested";
}

#define E2E_REQUIRE_UNPRIVILEGED()                                          \
    do {                                                                    \
        const std::string e2eWhyNot = ::e2e::unprivilegedUnavailable();     \
        if (!e2eWhyNot.empty()) GTEST_SKIP() << "SKIPPED: " << e2eWhyNot;   \
    } while (0)

namespace detail {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd = std::exchange(o.fd, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

inline std::pair<Fd, Fd> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) systemError("pipe2");
    return {Fd(fds[0]), Fd(fds[1])};
}

// A pseudo-terminal in raw mode, so that the bytes written are the bytes read.
inline std::pair<Fd, Fd> makeTerminal() {
    int master = -1;
    int slave = -1;
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) systemError("openpty");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    return {Fd(master), Fd(slave)};
}

}  // namespace detail

// Runs the program with exactly `args` after argument 0, capturing standard
// output and standard error separately (or together, see RunOptions). A run
// that outlives the timeout is killed and fails the calling test.
inline Run run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    using detail::Fd;
    const bool viaSetpriv = options.asNobody && isRoot();
    if (viaSetpriv && options.argv0) {
        throw std::runtime_error("argv0 cannot be chosen for a run through setpriv");
    }

    std::vector<std::string> argvText;
    if (viaSetpriv) {
        argvText = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                    programPath};
    } else {
        argvText.push_back(options.argv0 ? *options.argv0 : std::string(programPath));
    }
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry = *e;
        bool replaced = false;
        for (const std::string& o : options.env) {
            const auto eq = o.find('=');
            if (entry.substr(0, entry.find('=')) == std::string_view(o).substr(0, eq)) replaced = true;
        }
        if (!replaced) envText.emplace_back(entry);
    }
    envText.insert(envText.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string executable = viaSetpriv
                                       ? (::access("/usr/bin/setpriv", X_OK) == 0 ? "/usr/bin/setpriv"
                                                                                  : "/bin/setpriv")
                                       : programPath;

    // Child's descriptors for 0, 1, 2, and what the parent reads.
    Fd in, outWrite, errWrite, outRead, errRead, outTerminal, errTerminal;
    if (options.stdinNull) {
        in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (in.fd < 0) systemError("open /dev/null");
    }
    if (options.stdoutTerminal) {
        auto [master, slave] = detail::makeTerminal();
        outRead = std::move(master);
        outTerminal = std::move(slave);
    } else if (!options.stdoutFile.empty()) {
        outWrite = Fd(::open(options.stdoutFile.c_str(), O_WRONLY | O_CLOEXEC));
        if (outWrite.fd < 0) systemError("open " + options.stdoutFile);
    } else {
        auto [r, w] = detail::makePipe();
        outRead = std::move(r);
        outWrite = std::move(w);
        if (options.stdoutNoReader) outRead.reset();
    }
    const bool mergeIntoOut = options.merge || (options.stderrTerminal && options.stdoutTerminal);
    if (!mergeIntoOut) {
        if (options.stderrTerminal) {
            auto [master, slave] = detail::makeTerminal();
            errRead = std::move(master);
            errTerminal = std::move(slave);
        } else {
            auto [r, w] = detail::makePipe();
            errRead = std::move(r);
            errWrite = std::move(w);
        }
    }
    const int childOut = options.stdoutTerminal ? outTerminal.fd : outWrite.fd;
    const int childErr = mergeIntoOut ? childOut : (options.stderrTerminal ? errTerminal.fd : errWrite.fd);

    const std::optional<cpu_set_t> cpus = childCpus(options);
    const pid_t pid = ::fork();
    if (pid < 0) systemError("fork");
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::setpgid(0, 0);
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (in.fd >= 0) ::dup2(in.fd, STDIN_FILENO);
        // Move the sources above 2 first so that the dup2s cannot clobber them.
        const int o = ::fcntl(childOut, F_DUPFD, 10);
        const int e = ::fcntl(childErr, F_DUPFD, 10);
        ::dup2(o, STDOUT_FILENO);
        ::dup2(e, STDERR_FILENO);
        ::close(o);
        ::close(e);
        if (options.umask) ::umask(*options.umask);
        if (cpus && ::sched_setaffinity(0, sizeof *cpus, &*cpus) != 0) {
            static const char message[] = "e2e: sched_setaffinity failed\n";
            (void)!::write(STDERR_FILENO, message, sizeof message - 1);
            ::_exit(126);
        }
        if (options.openFilesLimit) {
            const rlimit limit{*options.openFilesLimit, *options.openFilesLimit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                static const char message[] = "e2e: setrlimit failed\n";
                (void)!::write(STDERR_FILENO, message, sizeof message - 1);
                ::_exit(126);
            }
        }
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
            static const char message[] = "e2e: chdir failed\n";
            (void)!::write(STDERR_FILENO, message, sizeof message - 1);
            ::_exit(126);
        }
        ::execve(executable.c_str(), argv.data(), envp.data());
        static const char message[] = "e2e: exec failed\n";
        (void)!::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(127);
    }
    in.reset();
    outWrite.reset();
    errWrite.reset();
    outTerminal.reset();
    errTerminal.reset();

    Run result;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    std::string* sinks[2] = {&result.out, &result.err};
    Fd* sources[2] = {&outRead, &errRead};
    char buffer[65536];
    while (outRead.fd >= 0 || errRead.fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd fds[2];
        nfds_t count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (sources[i]->fd < 0) continue;
            fds[count] = pollfd{sources[i]->fd, POLLIN, 0};
            which[count++] = i;
        }
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) systemError("poll");
        for (nfds_t k = 0; ready > 0 && k < count; ++k) {
            if (fds[k].revents == 0) continue;
            const int i = which[k];
            const ssize_t n = ::read(sources[i]->fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
                if (result.out.size() + result.err.size() > options.outputLimit) {
                    result.outputOverflow = true;
                    outRead.reset();
                    errRead.reset();
                    break;
                }
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // End of a pipe; a terminal whose far side is closed reads EIO.
                sources[i]->reset();
            }
        }
    }
    int status = 0;
    rusage usage{};
    const auto killChild = [pid] {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    };
    if (result.timedOut || result.outputOverflow) killChild();
    for (;;) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (done < 0) {
            if (errno == EINTR) continue;
            systemError("waitpid");
        }
        if (!result.timedOut && std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            killChild();
        }
        ::usleep(2000);
    }
    result.maxRssKiB = usage.ru_maxrss;
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    if (result.timedOut) {
        ADD_FAILURE() << "the program ran longer than " << options.timeoutSeconds
                      << " s and was killed";
    }
    if (result.outputOverflow) {
        ADD_FAILURE() << "the program wrote more than " << options.outputLimit
                      << " bytes and was killed";
    }
    return result;
}

// The text split after every line feed; a last piece without one is kept.
inline std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
        lines.emplace_back(text.substr(0, take));
        text.remove_prefix(take);
    }
    return lines;
}

// The header of an error line: "ERROR: ", the local date as YYYY/MM/DD,
// the local time as hh:mm:ss, the short source location as FILE.cpp:LINE:,
// each followed by one blank.
struct ErrorHeader {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::string file;
    long line = 0;
    std::size_t length = 0;  // bytes of the line taken by the header
};

inline std::optional<ErrorHeader> parseErrorHeader(std::string_view line) {
    std::size_t at = 0;
    const auto literal = [&](std::string_view text) {
        if (line.substr(at, text.size()) != text) return false;
        at += text.size();
        return true;
    };
    // Reads at least `minDigits` (exactly, unless `more`) decimal digits.
    const auto number = [&](std::size_t minDigits, bool more, long& value) {
        std::size_t n = 0;
        value = 0;
        while (at + n < line.size() && line[at + n] >= '0' && line[at + n] <= '9' &&
               (more || n < minDigits)) {
            value = value * 10 + (line[at + n] - '0');
            ++n;
        }
        at += n;
        return n >= minDigits;
    };
    ErrorHeader h;
    long year, month, day, hour, minute, second;
    if (!literal("ERROR: ") || !number(4, true, year) || !literal("/") || !number(2, false, month) ||
        !literal("/") || !number(2, false, day) || !literal(" ") || !number(2, false, hour) ||
        !literal(":") || !number(2, false, minute) || !literal(":") ||
        !number(2, false, second) || !literal(" ")) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    const std::size_t fileStart = at;
    while (at < line.size() && line[at] != ':' && line[at] != '/' && line[at] != ' ' &&
           line[at] != '\n') {
        ++at;
    }
    h.file = std::string(line.substr(fileStart, at - fileStart));
    const bool sourceName = h.file.size() > 4 && (h.file.ends_with(".cpp") || h.file.ends_with(".hpp"));
    if (!sourceName || !literal(":") || !number(1, true, h.line) || h.line == 0 || !literal(": ")) {
        return std::nullopt;
    }
    h.year = static_cast<int>(year);
    h.month = static_cast<int>(month);
    h.day = static_cast<int>(day);
    h.hour = static_cast<int>(hour);
    h.minute = static_cast<int>(minute);
    h.second = static_cast<int>(second);
    h.length = at;
    return h;
}

// Whether `line` is one whole error line carrying exactly `message`.
inline ::testing::AssertionResult isErrorLine(std::string_view line, std::string_view message) {
    const std::optional<ErrorHeader> header = parseErrorHeader(line);
    if (!header) {
        return ::testing::AssertionFailure() << "no error-line header in [" << line << "]";
    }
    const std::string_view rest = line.substr(header->length);
    const std::string expected = std::string(message) + "\n";
    if (rest != expected) {
        return ::testing::AssertionFailure()
               << "message [" << rest << "] where [" << expected << "] was expected";
    }
    return ::testing::AssertionSuccess();
}

// Whether `text` consists of exactly these error lines, in this order.
inline ::testing::AssertionResult areErrorLines(std::string_view text,
                                                const std::vector<std::string>& messages) {
    const std::vector<std::string> lines = splitLines(text);
    if (lines.size() != messages.size()) {
        auto failure = ::testing::AssertionFailure();
        failure << lines.size() << " lines where " << messages.size() << " error lines were expected:\n"
                << text << "-- expected messages:\n";
        for (const std::string& m : messages) failure << m << "\n";
        return failure;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto one = isErrorLine(lines[i], messages[i]);
        if (!one) return ::testing::AssertionFailure() << "line " << i + 1 << ": " << one.message();
    }
    return ::testing::AssertionSuccess();
}

// The whole content of the file at `path`; throws if it cannot be read.
inline std::string readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) systemError("open " + path);
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            systemError("read " + path, code);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// `text` as one word of a shell command.
inline std::string shellQuote(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

struct CommandResult {
    int exitCode = -1;  // -1 unless the command exited normally
    std::string out;
};

// Runs a shell command (for the checking tools a test relies on), capturing
// its standard output; standard error is left to the test's own.
inline CommandResult shell(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "re");
    if (!pipe) systemError("popen");
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

// Whether a program of this name can be found on the search path.
inline bool haveTool(const std::string& name) {
    return shell("command -v " + shellQuote(name) + " >/dev/null 2>&1").exitCode == 0;
}

// An expected JSON document, for comparing output.json byte for byte: a
// folder with its Name, its Files' names and its child folders, every text
// already in its written (escaped) form and everything in document order.
struct JsonFolder {
    std::string name;
    std::vector<std::string> files{};
    std::vector<JsonFolder> folders{};
};

namespace detail {

inline void appendFolder(const JsonFolder& folder, std::size_t level, std::string& out) {
    const std::string outer(4 * level, ' ');
    const std::string inner(4 * (level + 1), ' ');
    out += "{\n" + inner + "\"Name\": \"" + folder.name + "\",\n" + inner + "\"Files\": ";
    if (folder.files.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < folder.files.size(); ++i) {
            out += inner + "    {\n" + inner + "        \"Name\": \"" + folder.files[i] + "\"\n" +
                   inner + "    }" + (i + 1 < folder.files.size() ? ",\n" : "\n");
        }
        out += inner + "]";
    }
    out += ",\n" + inner + "\"Folders\": ";
    if (folder.folders.empty()) {
        out += "{}";
    } else {
        out += "{\n";
        for (std::size_t i = 0; i < folder.folders.size(); ++i) {
            out += inner + "    \"" + folder.folders[i].name + "\": ";
            appendFolder(folder.folders[i], level + 2, out);
            out += i + 1 < folder.folders.size() ? ",\n" : "\n";
        }
        out += inner + "}";
    }
    out += "\n" + outer + "}";
}

}  // namespace detail

// The document of `root` in the indented layout of output.json.
inline std::string jsonDocument(const JsonFolder& root) {
    std::string out;
    detail::appendFolder(root, 0, out);
    return out;
}

// The bytes of `text` as lower-case hexadecimal digits.
inline std::string hex(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// A strict reading of a document, independent of the program's own code:
// the file must be well-formed UTF-8 and valid JSON without duplicate
// members, every folder exactly {Name, Files, Folders} and every file
// exactly {Name}. Its output lists every decoded string in document order,
// one line each, as a tag and the string's UTF-8 bytes in hexadecimal:
// "N" a folder's Name, "F" a file's Name, "K" a member name of Folders.
inline CommandResult decodeDocument(const std::string& path) {
    static const char script[] = R"(import json, sys
sys.setrecursionlimit(100000)
def members(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        sys.exit("duplicate member")
    return dict(pairs)
def constant(text):
    sys.exit("constant " + text)
with open(sys.argv[1], "rb") as f:
    raw = f.read()
doc = json.loads(raw.decode("utf-8"), object_pairs_hook=members, parse_constant=constant)
out = []
def text(value):
    if not isinstance(value, str):
        sys.exit("not a string: %r" % (value,))
    return value.encode("utf-8").hex()
def folder(f):
    if not isinstance(f, dict) or list(f) != ["Name", "Files", "Folders"]:
        sys.exit("folder members %r" % (f,))
    out.append("N " + text(f["Name"]))
    if not isinstance(f["Files"], list) or not isinstance(f["Folders"], dict):
        sys.exit("folder contents")
    for x in f["Files"]:
        if not isinstance(x, dict) or list(x) != ["Name"]:
            sys.exit("file members %r" % (x,))
        out.append("F " + text(x["Name"]))
    for k, v in f["Folders"].items():
        out.append("K " + text(k))
        folder(v)
folder(doc)
sys.stdout.write("".join(line + "\n" for line in out))
)";
    return shell("python3 -c " + shellQuote(script) + " " + shellQuote(path));
}

// The tree connectors and prefix pieces of text mode.
inline const std::string T = "├── ";
inline const std::string L = "└── ";
inline const std::string P = "│   ";
inline const std::string B = "    ";

// The summary line for these tallies.
inline std::string summary(long long directories, long long files) {
    return std::to_string(directories) + " directories, " + std::to_string(files) + " files\n";
}

// Standard output exactly, standard error as error lines with these
// messages, the exit status, and no signal.
inline void expectRun(const Run& r, const std::string& out,
                      const std::vector<std::string>& errors, int exitCode) {
    EXPECT_EQ(r.out, out);
    EXPECT_TRUE(areErrorLines(r.err, errors));
    EXPECT_EQ(r.exitCode, exitCode);
    EXPECT_EQ(r.signal, 0);
}

}  // namespace e2e

// expectRun, with the calling test's line in a failure's trace.
#define EXPECT_RUN(...)                    \
    do {                                   \
        SCOPED_TRACE("expected run here"); \
        e2e::expectRun(__VA_ARGS__);       \
    } while (0)

