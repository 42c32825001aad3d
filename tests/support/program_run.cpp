/*
 * Starts a program as a child process with chosen arguments, environment, streams and limits,
 * gathers what it writes, and reports how it ended. Whatever needs memory is prepared before the
 * fork; the child then only rewires descriptors, applies limits and calls execve. The parent
 * closes its copies of the child's ends, reads until both streams end or a limit is passed, and
 * then reaps the child. A setup error in the parent throws, while one in the child writes an
 * "e2e:" message to its standard error and exits with 126, or 127 when execve fails.
 */
#include "support/program_run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "support/cpu_mask.hpp"
#include "support/descriptors.hpp"
#include "support/error_lines.hpp"
#include "support/system_error.hpp"
#include "support/unprivileged.hpp"

#if !defined(FRESHTREE_BINARY) || !defined(FRESHTREE_STEPPED_CLOCK_BINARY)
#error "FRESHTREE_BINARY and FRESHTREE_STEPPED_CLOCK_BINARY must name the programs under test"
#endif

extern char** environ;

namespace e2e {

const char* const programPath = FRESHTREE_BINARY;
const char* const steppedClockProgramPath = FRESHTREE_STEPPED_CLOCK_BINARY;

Run run(const std::vector<std::string>& args, const RunOptions& options) {
    using detail::Fd;
    const std::string program = options.program.empty() ? programPath : options.program;
    // Without root there is no identity to drop, so asNobody then changes nothing here.
    const bool viaSetpriv = options.asNobody && isRoot();
    if (viaSetpriv && options.argv0) {
        throw std::runtime_error("argv0 cannot be chosen for a run through setpriv");
    }

    std::vector<std::string> argvText;
    if (viaSetpriv) {
        // The "--" ends setpriv's own options, so a program argument that starts with a dash is
        // passed on. setpriv replaces itself with the program, so the process id stays the one
        // forked here.
        argvText = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        argvText.emplace_back(program);
    } else {
        argvText.push_back(options.argv0 ? *options.argv0 : program);
    }
    argvText.insert(argvText.end(), args.begin(), args.end());
    // These pointers refer into the strings of argvText, which must not change or go away before
    // execve. The same holds for envp and envText.
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry = *e;
        bool replaced = false;
        for (const std::string& o : options.env) {
            const auto eq = o.find('=');
            // Compares whole names up to the '='. With LANG=C in the options, an inherited LANG=de
            // is dropped but LANGUAGE=de stays. Dropping it matters because a name present twice
            // would leave the choice to the program's lookup.
            if (entry.substr(0, entry.find('=')) == std::string_view(o).substr(0, eq))
                replaced = true;
        }
        if (!replaced) envText.emplace_back(entry);
    }
    envText.insert(envText.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    // execve does not search PATH, so setpriv needs a full path.
    const std::string executable =
        viaSetpriv ? (::access("/usr/bin/setpriv", X_OK) == 0 ? "/usr/bin/setpriv" : "/bin/setpriv")
                   : program;

    // Child's descriptors for 0, 1, 2, and what the parent reads.
    Fd in, outWrite, errWrite, outRead, errRead, outTerminal, errTerminal;
    // If this is off, `in` stays unset and the child keeps the runner's standard input.
    if (options.stdinNull) {
        in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (in.fd < 0) systemError("open /dev/null");
    }
    // A terminal wins over a file, and a file over a pipe. With a file, outRead stays unset, so
    // nothing is captured and result.out stays empty.
    if (options.stdoutTerminal) {
        auto [master, slave] = detail::makeTerminal();
        outRead = std::move(master);
        outTerminal = std::move(slave);
    } else if (!options.stdoutFile.empty()) {
        // Neither O_CREAT nor O_TRUNC is given: the file must exist, and old bytes past what the
        // program writes remain.
        outWrite = Fd(::open(options.stdoutFile.c_str(), O_WRONLY | O_CLOEXEC));
        if (outWrite.fd < 0) systemError("open " + options.stdoutFile);
    } else {
        auto [r, w] = detail::makePipe();
        outRead = std::move(r);
        outWrite = std::move(w);
        // With the only read end closed before the fork, the program's writes meet a broken pipe.
        // The read loop below skips the unset descriptor.
        if (options.stdoutNoReader) outRead.reset();
    }
    // Two terminals requested means one terminal shared by both streams, as in an interactive
    // session, so the text arrives interleaved in result.out.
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
    const int childErr =
        mergeIntoOut ? childOut : (options.stderrTerminal ? errTerminal.fd : errWrite.fd);

    // Worked out before the fork because the child must not allocate.
    const std::optional<cpu_set_t> cpus = childCpus(options.cpus);
    const pid_t pid = ::fork();
    if (pid < 0) systemError("fork");
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::setpgid(0, 0);
        ::signal(SIGPIPE, SIG_DFL);
        // The signal mask survives execve, as does an ignored SIGPIPE, so both are reset or the
        // program would inherit the runner's settings.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (in.fd >= 0) ::dup2(in.fd, STDIN_FILENO);
        // Move the sources above 2 first so that the dup2s cannot clobber them.
        const int o = ::fcntl(childOut, F_DUPFD, 10);
        // When merged, childErr equals childOut, so descriptors 1 and 2 share one open file
        // description and its offset.
        const int e = ::fcntl(childErr, F_DUPFD, 10);
        ::dup2(o, STDOUT_FILENO);
        ::dup2(e, STDERR_FILENO);
        ::close(o);
        ::close(e);
        // Must follow the dup2 calls, which would open these numbers again.
        for (const int closed : options.closedStreams) ::close(closed);
        if (options.umask) ::umask(*options.umask);
        if (cpus && ::sched_setaffinity(0, sizeof *cpus, &*cpus) != 0) {
            // write and _exit are used because exit would flush stdio buffers copied from the
            // parent and run its exit handlers in the child.
            static const char message[] = "e2e: sched_setaffinity failed\n";
            (void)!::write(STDERR_FILENO, message, sizeof message - 1);
            ::_exit(126);
        }
        if (options.inheritedUpTo) {
            // One descriptor on /dev/null above the range, copied into each
            // number of it (the copies are not closed on exec).
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            // Asking for a number above the range keeps the source out of it. With inheritedUpTo 5
            // the source is 6 or higher, and 3, 4 and 5 become copies of it.
            const int source =
                null < 0 ? -1 : ::fcntl(null, F_DUPFD_CLOEXEC, *options.inheritedUpTo + 1);
            if (null >= 0) ::close(null);
            // Whatever the child inherited at these numbers is replaced; its streams have already
            // been put in place on 0 to 2.
            for (int fd = 3; source >= 0 && fd <= *options.inheritedUpTo; ++fd) {
                if (::dup2(source, fd) != fd) {
                    static const char message[] = "e2e: dup2 failed\n";
                    (void)!::write(STDERR_FILENO, message, sizeof message - 1);
                    ::_exit(126);
                }
            }
            if (source < 0) {
                static const char message[] = "e2e: open /dev/null failed\n";
                (void)!::write(STDERR_FILENO, message, sizeof message - 1);
                ::_exit(126);
            }
            ::close(source);
        }
        // Setting the hard limit too keeps an unprivileged program from raising the soft one
        // again. `auto` takes the RLIMIT constants whatever type the C library gives them.
        const auto limit = [](auto resource, const std::optional<rlim_t>& value) {
            if (!value) return;
            const rlimit both{*value, *value};
            if (::setrlimit(resource, &both) != 0) {
                static const char message[] = "e2e: setrlimit failed\n";
                (void)!::write(STDERR_FILENO, message, sizeof message - 1);
                ::_exit(126);
            }
        };
        // Has to come after the descriptors are placed: under a limit of 8, for instance, the
        // F_DUPFD calls asking for 10 or more would fail. Descriptors already open stay open.
        limit(RLIMIT_NOFILE, options.openFilesLimit);
        limit(RLIMIT_FSIZE, options.fileSizeLimit);
        limit(RLIMIT_AS, options.addressSpaceLimit);
        // On Linux this limit also governs how much room execve grants to arguments and
        // environment.
        limit(RLIMIT_STACK, options.stackLimit);
        if (!options.cgroupProcs.empty()) {
            // "0": the process that writes it. Before setpriv, which leaves no
            // right to move.
            const int procs = ::open(options.cgroupProcs.c_str(), O_WRONLY | O_CLOEXEC);
            if (procs < 0 || ::write(procs, "0", 1) != 1) {
                static const char message[] = "e2e: joining the control group failed\n";
                (void)!::write(STDERR_FILENO, message, sizeof message - 1);
                ::_exit(126);
            }
            ::close(procs);
        }
        // Done last, so a relative cgroupProcs is resolved from the runner's directory, but a
        // relative program path from the new one. It also runs before setpriv changes identity, so
        // the runner's rights apply.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
            static const char message[] = "e2e: chdir failed\n";
            (void)!::write(STDERR_FILENO, message, sizeof message - 1);
            ::_exit(126);
        }
        ::execve(executable.c_str(), argv.data(), envp.data());
        // Reached only if execve failed. Under setpriv, a program that cannot be started is
        // reported by setpriv instead.
        static const char message[] = "e2e: exec failed\n";
        (void)!::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(127);
    }
    // The parent must let go of the write ends, or the pipes would never report their end and the
    // loop below would run into the timeout.
    in.reset();
    outWrite.reset();
    errWrite.reset();
    outTerminal.reset();
    errTerminal.reset();

    Run result;
    // One deadline covers both the reading and the later wait for the exit.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    std::string* sinks[2] = {&result.out, &result.err};
    Fd* sources[2] = {&outRead, &errRead};
    char buffer[65536];
    // Ends when both streams have closed, not when the program exits: a descendant still holding a
    // write end keeps it going.
    while (outRead.fd >= 0 || errRead.fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // The remainder is cut to whole milliseconds, so less than one left already counts as a
        // timeout.
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd fds[2];
        nfds_t count = 0;
        // `fds` holds only open sources, so `which` maps its slots back. After standard output
        // ends, slot 0 is standard error and which[0] is 1.
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (sources[i]->fd < 0) continue;
            fds[count] = pollfd{sources[i]->fd, POLLIN, 0};
            which[count++] = i;
        }
        // The cap keeps the value within poll's int however long the timeout is.
        const long long wait = std::min<long long>(left, 1000);
        const int ready = ::poll(fds, count, static_cast<int>(wait));
        if (ready < 0 && errno != EINTR) systemError("poll");
        for (nfds_t k = 0; ready > 0 && k < count; ++k) {
            // Hang-up and error events lead to a read as well: data may still be waiting, and
            // read's result tells it from the end.
            if (fds[k].revents == 0) continue;
            const int i = which[k];
            const ssize_t n = ::read(sources[i]->fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
                // Both streams count together. The check follows the append, so the text can pass
                // the limit by up to one buffer, 65536 bytes.
                if (result.out.size() + result.err.size() > options.outputLimit) {
                    result.outputOverflow = true;
                    outRead.reset();
                    errRead.reset();
                    // Both sources are closed now, so the remaining slot must not be read; the
                    // outer loop then ends too.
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
    // The child made itself a group leader, so the negative id reaches its descendants as well.
    // The second kill covers a child that has not got as far as setpgid.
    const auto killChild = [pid] {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    };
    if (result.timedOut || result.outputOverflow) killChild();
    for (;;) {
        // Waiting without blocking keeps the deadline in force for a program that has closed its
        // streams but runs on. wait4 also delivers this child's own resource usage.
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (done < 0) {
            if (errno == EINTR) continue;
            systemError("waitpid");
        }
        // The timedOut test makes the kill happen once; later rounds only wait for the child to be
        // reaped.
        if (!result.timedOut && std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            killChild();
        }
        ::usleep(2000);
    }
    result.maxRssKiB = usage.ru_maxrss;
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    // ADD_FAILURE does not throw or return, so the caller still gets the partial output.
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

void expectRun(const Run& r, const std::string& out, const std::vector<std::string>& errors,
               int exitCode) {
    EXPECT_EQ(r.out, out);
    EXPECT_TRUE(areErrorLines(r.err, errors));
    // A run ended by a signal has exit code -1, so it normally fails both here and on the next
    // check.
    EXPECT_EQ(r.exitCode, exitCode);
    EXPECT_EQ(r.signal, 0);
}

}  // namespace e2e
