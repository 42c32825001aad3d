#include "support/descriptors.hpp"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "support/system_error.hpp"

namespace e2e::detail {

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

}  // namespace e2e::detail
