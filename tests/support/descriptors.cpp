/*
 * Opens pipes and pseudo-terminals and hands out each end as an owning Fd. The ends are
 * close-on-exec, since a writing end left open in another program would keep a reader from seeing
 * the end of the data.
 */
#include "support/descriptors.hpp"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "support/system_error.hpp"

namespace e2e::detail {

// Setting -1 makes a second call, or the destructor after it, do nothing.
void Fd::reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::pair<Fd, Fd> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) systemError("pipe2");
    return {Fd(fds[0]), Fd(fds[1])};
}

std::pair<Fd, Fd> makeTerminal() {
    int master = -1;
    int slave = -1;
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) systemError("openpty");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    return {Fd(master), Fd(slave)};
}

std::pair<Fd, Fd> makeInteractiveTerminal() {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) systemError("openpty");
    // Owned before the calls below that can fail, so that an exception closes both ends.
    Fd masterFd(master);
    Fd slaveFd(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    termios mode{};
    if (::tcgetattr(slave, &mode) != 0) systemError("tcgetattr");
    // The flags are added to the terminal's present settings, which otherwise stay as they are.
    mode.c_lflag |= ISIG | ICANON | ECHO | ECHOCTL;
    mode.c_oflag |= OPOST | ONLCR;
    mode.c_cc[VINTR] = 0x03;
    mode.c_cc[VSUSP] = 0x1a;
    mode.c_cc[VQUIT] = 0x1c;
    if (::tcsetattr(slave, TCSANOW, &mode) != 0) systemError("tcsetattr");
    return {std::move(masterFd), std::move(slaveFd)};
}

}  // namespace e2e::detail
