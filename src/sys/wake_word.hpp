#pragma once

#include <atomic>

// A word one thread sleeps on until another changes it: the pool's bells
// and listing hand-offs. The C++ library's wait and notify leave out the
// system call when it counts no sleeper, and it reads that count after the
// store that changed the word; a store that only releases may then be
// seen by a sleeper after the count was read, so that the sleeper went to
// sleep on the old value and was never woken (a walk under an
// address-space limit waited for ever on a listing made long before). So
// every change here is a sequentially consistent exchange, which no later
// read passes (a full barrier, where a store may wait in a store buffer
// while later reads go ahead), and every look at the word by a sleeper is
// sequentially consistent: of the sleeper counting itself and the waker
// reading the count, one sees the other.
//
// set() and load() from any thread; sleep() from the one thread that
// waits on it (a second sleeper would need wakeAll).
class WakeWord {
public:
    explicit WakeWord(unsigned value = 0) : word_(value) {}
    WakeWord(const WakeWord&) = delete;
    WakeWord& operator=(const WakeWord&) = delete;

    // Changes the word to `value` and wakes its sleeper, if one sleeps.
    // What the caller wrote before is the sleeper's once it sees `value`.
    void set(unsigned value) {
        word_.exchange(value, std::memory_order_seq_cst);
        word_.notify_one();
    }
    // Sets it without waking anyone: for a word nobody can sleep on yet.
    // Relaxed: whoever may set() it next finds the word through a lock
    // the caller takes after this (a bell, through the sleeping list's).
    void reset(unsigned value) { word_.store(value, std::memory_order_relaxed); }
    // The word now; what set() published comes with it (this acquire pairs
    // with set()'s exchange).
    unsigned load() const { return word_.load(std::memory_order_acquire); }
    // Returns the word once it is no longer `old`.
    unsigned sleep(unsigned old) const {
        unsigned now = word_.load(std::memory_order_seq_cst);
        while (now == old) {
            word_.wait(old, std::memory_order_seq_cst);
            now = word_.load(std::memory_order_seq_cst);
        }
        return now;
    }
    // Hint only: the word without ordering anything else.
    unsigned peek() const { return word_.load(std::memory_order_relaxed); }
    // For the one-shot moves a hand-off makes (compare_exchange_strong):
    // acq_rel, paired with the other claims and set() of the same word, so
    // that one claim alone wins and the loser sees what the winner's move
    // published.
    bool claim(unsigned expected, unsigned value) {
        return word_.compare_exchange_strong(expected, value, std::memory_order_acq_rel);
    }

private:
    std::atomic<unsigned> word_;
};
