#include "pool/listing_handoff.hpp"

bool ListingHandoff::await() {
    unsigned state = state_.load();
    if (state == word(State::making)) {
        // Nearly done, as often as not: watched for a moment before sleeping.
        const auto until = std::chrono::steady_clock::now() + awaitSpin;
        while ((state = state_.load()) == word(State::making) &&
               std::chrono::steady_clock::now() < until) {
        }
        if (state == word(State::making)) state = state_.sleep(word(State::making));
    }
    return state == word(State::made);
}
