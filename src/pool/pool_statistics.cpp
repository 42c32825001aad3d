#include "pool/pool_statistics.hpp"

void PoolCounters::heldAhead(std::size_t bytes) {
    std::size_t peak = peakBytes_.load(std::memory_order_relaxed);
    while (bytes > peak &&
           !peakBytes_.compare_exchange_weak(peak, bytes, std::memory_order_relaxed)) {
    }
}

PoolStatistics PoolCounters::snapshot(unsigned helpers) const {
    PoolStatistics figures;
    figures.helpers = helpers;
    figures.listingsMade = made_.load(std::memory_order_relaxed);
    figures.listingsGivenUp = givenUp_.load(std::memory_order_relaxed);
    figures.listingsTaken = taken_.load(std::memory_order_relaxed);
    figures.listingsStolen = stolen_.load(std::memory_order_relaxed);
    figures.helpersRung = rung_.load(std::memory_order_relaxed);
    figures.openedFromKept = openedFromKept_.load(std::memory_order_relaxed);
    figures.listingsShared = shared_.load(std::memory_order_relaxed);
    figures.peakBytesAhead = peakBytes_.load(std::memory_order_relaxed);
    return figures;
}
