#pragma once

#include <atomic>

// The count-then-look rule, which every thread of the program that sleeps
// until another changes something follows, and every thread that changes
// it, so that no wake is lost:
//
//   the sleeper first counts itself as one that may sleep (a count, a flag,
//   its bell on a list), then looks at what it waits on, and sleeps only
//   if that is unchanged; the changer first changes it, then looks for
//   sleepers, and wakes one if it finds any.
//
// The count and the change, and the two looks, are sequentially
// consistent: of the two threads, the one whose look comes second in the
// single order of those operations sees the other's write, so either the
// sleeper sees the change and does not sleep, or the changer sees the
// sleeper and wakes it. A release store and an acquire load would not do:
// each store may wait in its CPU's store buffer while the later load goes
// ahead, and each thread reads the other's old value. Each part that
// follows the rule names it, at the counts and the looks that make its
// pair.
//
// A WakeWord is the rule in one word, for the pool's bells and listing
// hand-offs: a word one thread sleeps on until another changes it. The C++
// library's wait and notify leave out the system call when it counts no
// sleeper, a count it reads after the store that changed the word; so
// every change here is a sequentially consistent exchange, and every look
// at the word by a sleeper is sequentially consistent, the library's count
// of sleepers being the count. With a store that only released, a sleeper
// went to sleep on the old value and was never woken (a walk under an
// address-space limit waited for ever on a listing made long before).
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
