#pragma once

// The descriptors a run hands its child as standard streams: pipes and
// pseudo-terminals, each end closed when its owner goes. Both makers open
// their descriptors close-on-exec and throw if the system refuses.

#include <utility>

namespace e2e::detail {

// Owns one descriptor (or none, -1) and closes it.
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
    void reset();
};

// A pipe: the reading end, then the writing end.
std::pair<Fd, Fd> makePipe();

// A pseudo-terminal in raw mode, so that the bytes written are the bytes
// read: the master, then the slave.
std::pair<Fd, Fd> makeTerminal();

// A pseudo-terminal as a user's: lines edited before they are read, typed
// keys echoed (control keys as "^C"), Ctrl-C, Ctrl-Z and Ctrl-\ sending
// their signals, line feeds written as carriage return and line feed.
std::pair<Fd, Fd> makeInteractiveTerminal();

}  // namespace e2e::detail
