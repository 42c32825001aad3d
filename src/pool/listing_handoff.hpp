#pragma once

#include <atomic>
#include <chrono>

#include "sys/wake_word.hpp"

// The hand-off of one listing offered to the helpers: who makes it, and
// when the walk's thread may read it. One-shot; each move is made once, by
// the thread named, and `made` and `failed` are final:
//
//               claimForHelper()               finish(true)
//   queued ─────────────────────> making ─────────────────────> made
//     │          (a helper)         │      (that helper)
//     │ claimForWalk()              │ finish(false)
//     │ (the walk's thread)         │ (that helper)
//     v                             v
//   failed <────────────────────────┘
//
// queued:  offered, not started; whoever claims it first has it.
// making:  a helper is making it; the walk's thread, asking for it (or
//          taking the listing it enters before this one), marks it awaited
//          (the helper then keeps it whatever the byte cap: it is the
//          listing the walk needs next) and waits (await) rather than
//          making it anew. A listing marked while queued is kept past the
//          cap by whichever helper starts it.
// made:    the listing and what goes with it are the walk's thread's from
//          the moment it sees this state (finish releases them, await
//          acquires them).
// failed:  the walk's thread makes it itself: it claimed it first, or the
//          helper could not make it (descriptors, memory, the byte cap).
//
// Nothing is read by the walk's thread before it sees `made`, and nothing
// is written by the helper after finish(): that is the whole of the
// listing's synchronisation between them. The walk's thread sleeps in
// await() on the state word itself, and its wake is paired with the store
// of finish(): a WakeWord, whose change is fenced before the wait's count
// of sleepers is read, so that the walk either sees `made` or `failed` as
// it goes to sleep or is woken by that store.
class ListingHandoff {
public:
    // How long the walk's thread watches a listing being made before it
    // sleeps on it: a directory of a chain takes a helper a few
    // microseconds, less than going to sleep and being woken costs.
    static constexpr std::chrono::microseconds awaitSpin{50};

    // A helper: queued -> making; false when another thread claimed it.
    bool claimForHelper() { return state_.claim(word(State::queued), word(State::making)); }
    // The walk's thread: queued -> failed; true when it claimed it, and
    // then makes the listing itself.
    bool claimForWalk() { return state_.claim(word(State::queued), word(State::failed)); }
    // The helper that claimed it: making -> made when `made`, else failed;
    // wakes the walk's thread if it sleeps on it.
    void finish(bool made) { state_.set(word(made ? State::made : State::failed)); }
    // The walk's thread, once claimForWalk() returned false: waits while a
    // helper is making it; whether it was made (else the walk makes it).
    bool await();

    // Any thread, as a hint (relaxed): whether nobody has claimed it yet.
    bool queued() const { return state_.peek() == word(State::queued); }
    // Any thread, as a hint (relaxed): whether a helper is making it.
    bool making() const { return state_.peek() == word(State::making); }

    // The walk's thread, before it waits, or as it takes the listing
    // before this one: this is the listing it needs next. Read by the
    // helper making it: it orders nothing but whether the cap applies; a
    // change a helper waiting for room under the cap looks for, after
    // ByteCap counted it waiting: the count-then-look rule
    // (sys/wake_word.hpp, ByteCap::wake).
    void markAwaited() { awaited_.store(true); }
    bool awaited() const { return awaited_.load(); }

private:
    enum class State : unsigned { queued, making, made, failed };
    static constexpr unsigned word(State state) { return static_cast<unsigned>(state); }
    WakeWord state_{word(State::queued)};
    std::atomic<bool> awaited_{false};
};
