#include "pool/pool_pause.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "support/thread_state.hpp"
#include "sys/mutex.hpp"
#include "sys/scoped_lock.hpp"

namespace {

// How long a pause may take at most: never reached unless a wake is lost,
// so that a lost wake fails the test rather than hanging it.
constexpr auto waitAtMost = std::chrono::seconds(60);

// The pool's lock and condition variable, which the pause shares.
struct Pool {
    Mutex lock;
    std::condition_variable done;
    PoolPause pause{lock, done};
};

using Step = std::function<void(PoolPause&)>;

// pause() waits while a helper is busy or keeps a directory open, whatever
// it holds, and returns holding the pool's lock once the last of them lets
// go (on another thread than the pause's, as a helper does); meanwhile a
// proxy that asks to be busy is turned away, and once resumed it is not.
// The helpers let go one step at a time, each only once the walk's thread
// sleeps in pause(): so every step but the last must leave it asleep, and
// the last must wake it.
TEST(PoolPause, WaitsForEveryBusyAndKeepingHelperThenResumes) {
    struct Case {
        const char* what;
        Step before;              // what the helpers hold as the pause begins
        std::vector<Step> letGo;  // in turn, once the pause sleeps
    };
    const Step busy = [](PoolPause& p) { p.busy(); };
    const Step done = [](PoolPause& p) { p.done(); };
    const Step keeping = [](PoolPause& p) { p.keeping(); };
    const Step keepsNone = [](PoolPause& p) { p.keepsNone(); };
    const Case cases[] = {
        {"no helper holds anything", [](PoolPause&) {}, {}},
        {"a busy helper", busy, {done}},
        {"a helper keeping a directory open", keeping, {keepsNone}},
        {"a helper busy and keeping a directory open",
         [&](PoolPause& p) {
             busy(p);
             keeping(p);
         },
         {done, keepsNone}},
        {"a helper keeping a directory open and busy",
         [&](PoolPause& p) {
             keeping(p);
             busy(p);
         },
         {keepsNone, done}},
        {"two busy helpers",
         [&](PoolPause& p) {
             busy(p);
             busy(p);
         },
         {done, done}},
    };
    for (const Case& c : cases) {
        Pool pool;
        c.before(pool.pause);
        std::atomic<long> tid{0};
        auto pausing = std::async(std::launch::async, [&] {
            tid.store(e2e::threadId());
            // pause() returns holding the lock, which it requires.
            const ScopedLock lock(pool.pause.lock());
            pool.pause.pause();
            return true;
        });
        const auto returned = [&] {
            return pausing.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        while (tid.load() == 0) std::this_thread::yield();
        for (std::size_t step = 0; step < c.letGo.size(); ++step) {
            ASSERT_TRUE(e2e::awaitAsleep(tid.load(), returned))
                << c.what << ": pause() returned with " << c.letGo.size() - step
                << " still to let go";
            EXPECT_TRUE(pool.pause.paused()) << c.what;
            if (pool.pause.busyUnlessPaused()) {
                ADD_FAILURE() << c.what << ": a proxy started";
                pool.pause.done();
            }
            c.letGo[step](pool.pause);
        }
        if (pausing.wait_for(waitAtMost) != std::future_status::ready) {
            ADD_FAILURE() << c.what << ": the last to let go did not wake pause()";
            const ScopedLock lock(pool.lock);
            pool.done.notify_all();  // so that the test ends
        }
        EXPECT_TRUE(pausing.get()) << c.what << ": pause() returned without the pool's lock";
        EXPECT_TRUE(pool.pause.paused()) << c.what;
        pool.pause.resume();
        EXPECT_FALSE(pool.pause.paused()) << c.what;
        EXPECT_TRUE(pool.pause.busyUnlessPaused()) << c.what << ": resumed, a proxy goes on";
        pool.pause.done();
    }
}

}  // namespace
