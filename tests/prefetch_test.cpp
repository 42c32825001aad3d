#include "prefetch.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "path.hpp"

namespace {

using e2e::TempTree;

// The walk's use of the pool, without the walk: every directory taken in
// depth-first order, made on this thread when the pool hands nothing back.
struct Visit {
    std::string path;
    bool taken;  // made ahead by a helper
    Listing listing;
};

std::vector<Visit> walkThrough(Prefetcher& pool, const std::string& start) {
    Lister lister;
    std::vector<Visit> visits;
    std::function<void(const std::string&, const std::shared_ptr<const Ancestry>&, const Listing&)>
        descend = [&](const std::string& path, const std::shared_ptr<const Ancestry>& chain,
                      const Listing& listing) {
            for (const ListedEntry& e : listing.entries) {
                if (e.statError != 0 || e.type != FileType::directory) continue;
                const Identity id = listing.identities[e.identity];
                std::string child = path;
                appendEntry(child, listing.name(e));
                Visit visit{child, false, {}};
                if (onChain(chain.get(), id)) {
                    EXPECT_FALSE(pool.take(child, visit.listing)) << child << " is a loop";
                    continue;
                }
                const auto own = std::make_shared<const Ancestry>(Ancestry{id, chain});
                visit.taken = pool.take(child, visit.listing);
                if (!visit.taken) {
                    lister.list(ListRequest{child, child, false, false, id}, ShowRule{},
                                visit.listing);
                    pool.offer(child, visit.listing, own);
                }
                visits.push_back(std::move(visit));
                const Listing copy = visits.back().listing;  // visits grows below
                descend(child, own, copy);
            }
        };
    Listing root;
    lister.list(ListRequest{start, start, true, false, {}}, ShowRule{}, root);
    const auto chain = std::make_shared<const Ancestry>(Ancestry{root.self, nullptr});
    pool.offer(start, root, chain);
    descend(start, chain, root);
    return visits;
}

void makeNested(TempTree& tree, const std::string& rel, int depth) {
    for (int i = 0; i < 4; ++i) {
        const std::string child = (rel.empty() ? "" : rel + "/") + "d" + std::to_string(i);
        tree.dir(child).file(child + "/f");
        if (depth > 0) makeNested(tree, child, depth - 1);
    }
    tree.symlink((rel.empty() ? "" : rel + "/") + "up", ".");  // a loop to itself
}

// With a cap of one byte the helpers may make one listing ahead at a time;
// the walk must still get every listing, right, and never wait forever.
TEST(Prefetcher, TinyCapStillHandsOverEveryListingInOrder) {
    TempTree tree;
    makeNested(tree, "", 3);
    Prefetcher pool(4, ShowRule{}, 1);
    ASSERT_GT(pool.helpers(), 0u);
    const std::vector<Visit> visits = walkThrough(pool, tree.root());
    ASSERT_EQ(visits.size(), 4u + 16 + 64 + 256);
    Lister lister;
    std::size_t taken = 0;
    for (const Visit& v : visits) {
        Listing direct;
        lister.list(ListRequest{v.path, v.path, false, false, {}}, ShowRule{}, direct);
        EXPECT_EQ(v.listing.names, direct.names) << v.path;
        EXPECT_EQ(v.listing.entries.size(), direct.entries.size()) << v.path;
        taken += v.taken;
    }
    RecordProperty("made_ahead", std::to_string(taken));
}

// A helper that runs out of descriptors must not hand over a listing that
// says so: the walk remakes it and reports what the one-thread walk would.
TEST(Prefetcher, ListingsShortOfDescriptorsAreLeftToTheWalk) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "SKIPPED: with every descriptor taken, the sanitizer runtime cannot make the "
                    "pipe it checks memory through and reports false errors; the plain and "
                    "ThreadSanitizer builds run this test";
#endif
    TempTree tree;
    makeNested(tree, "", 0);
    Lister lister;
    Listing root;
    lister.list(ListRequest{tree.root(), tree.root(), true, false, {}}, ShowRule{}, root);
    ASSERT_EQ(root.entries.size(), 5u);

    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor becomes the limit, so that every open fails.
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    {
        Prefetcher pool(2, ShowRule{});
        ASSERT_GT(pool.helpers(), 0u);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        pool.offer(tree.root(), root,
                   std::make_shared<const Ancestry>(Ancestry{root.self, nullptr}));
        // Give the helpers time to try (a slow machine only makes the test
        // weaker: a listing not started yet is left to the walk as well).
        ::usleep(200 * 1000);
        for (int i = 0; i < 4; ++i) {
            Listing listing;
            const std::string child = tree.root() + "/d" + std::to_string(i);
            EXPECT_FALSE(pool.take(child, listing)) << child << " was handed over";
        }
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
}

}  // namespace
