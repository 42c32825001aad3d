/*
 * Watches a listing in `making` briefly, then sleeps until finish() moves it on; any other state
 * is answered at once.
 */
#include "walk/listing_handoff.hpp"

bool ListingHandoff::await() {
    State state = state_.load(std::memory_order_acquire);
    if (state == State::making) {
        // Nearly done, as often as not: watched for a moment before sleeping.
        const auto until = std::chrono::steady_clock::now() + awaitSpin;
        while ((state = state_.load(std::memory_order_acquire)) == State::making &&
               std::chrono::steady_clock::now() < until) {
        }
        while (state == State::making) {
            // Returns immediately if finish() came after the last load, so its wake cannot be
            // missed.
            state_.wait(State::making, std::memory_order_acquire);
            state = state_.load(std::memory_order_acquire);
        }
    }
    return state == State::made;
}
