#include "walk/listing_source.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "list/path.hpp"
#include "support/temp_tree.hpp"

namespace {

// How long a step is held at most: never reached unless the pool is
// broken, so that a broken pool fails the test rather than hanging it.
constexpr auto holdAtMost = std::chrono::seconds(60);

// Holds each step of the walk and the helpers it is given ("asks NAME",
// "starts NAME", "made NAME", ... by the last component of the path) until
// every step it waits for has happened; the steps are "asks", "awaits"
// (the walk found a helper had it, and waits for its outcome), "starts",
// "made" and "gave up", each with its name, and those the test marks
// itself (mark()).
class Script final : public PoolProbe {
public:
    void hold(const std::string& step, std::vector<std::string> after) {
        holds_[step] = std::move(after);
    }
    void mark(const std::string& step) { at(step); }
    bool timedOut() {
        const std::lock_guard lock(mutex_);
        return timedOut_;
    }

    void walkAsks(const std::string& path) override { at("asks " + last(path)); }
    void walkWaits(const std::string& path) override { at("awaits " + last(path)); }
    void helperStarts(const std::string& path) override { at("starts " + last(path)); }
    void helperDone(const std::string& path, bool made) override {
        at((made ? "made " : "gave up ") + last(path));
    }

private:
    static std::string last(const std::string& path) { return path.substr(path.rfind('/') + 1); }
    void at(const std::string& step) {
        std::unique_lock lock(mutex_);
        happened_.insert(step);
        changed_.notify_all();
        const auto hold = holds_.find(step);
        if (hold == holds_.end()) return;
        if (!changed_.wait_for(lock, holdAtMost, [&] {
                for (const std::string& one : hold->second) {
                    if (happened_.count(one) == 0) return false;
                }
                return true;
            })) {
            timedOut_ = true;
        }
    }
    std::map<std::string, std::vector<std::string>> holds_;  // set before the walk
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> happened_;
    bool timedOut_ = false;
};

std::vector<std::string> namesOf(const Listing& listing) {
    std::vector<std::string> names;
    for (const ListedEntry& entry : listing.entries) names.emplace_back(listing.name(entry));
    return names;
}

// The door to listings, asked for the start and for each of its
// subdirectories a, b and c in walk order: every listing is the
// directory's, however it is had. It takes the one a helper made (the walk
// held until it is made), waits for the one a helper is making (the helper
// held until the walk waits), and makes the rest on the walk's thread: the
// first subdirectory (never offered), every one without helpers, one a
// helper gave up at the cap, and one no helper started (the only helper
// held until the walk has it).
TEST(ListingSource, TakesWaitsForOrMakesEachListing) {
    e2e::TempTree tree;
    const std::vector<std::string> subdirectories = {"a", "b", "c"};
    for (const std::string& name : subdirectories) {
        tree.dir(name).file(name + "/f" + name).file(name + "/g");
    }
    tree.file("top");
    struct Case {
        const char* what;
        unsigned helpers;
        std::size_t byteCap;  // 0: the default
        std::vector<std::pair<std::string, std::vector<std::string>>> holds;
        // Listings taken once a, b and c are entered; unset: any.
        std::optional<std::size_t> taken[3];
        std::size_t givenUp;  // at least
    };
    const Case cases[] = {
        {"without helpers, it makes every one", 0, 0, {}, {0, 0, 0}, 0},
        {"takes b made ahead", 1, 0, {{"asks b", {"made b"}}}, {0, 1, {}}, 0},
        {"waits for b being made",
         1,
         0,
         {{"asks b", {"starts b"}}, {"starts b", {"awaits b"}}},
         {0, 1, {}},
         0},
        {"makes b given up at the cap", 1, 1, {{"asks b", {"gave up b"}}}, {0, 0, {}}, 1},
        {"makes c, which no helper started",
         1,
         0,
         {{"asks b", {"starts b"}}, {"made b", {"entered c"}}},
         {0, 1, 1},
         0},
    };
    for (const Case& c : cases) {
        Script script;
        for (const auto& [step, after] : c.holds) script.hold(step, after);
        PoolPlan plan = PoolPlan::fixed(c.helpers);
        plan.probe = &script;
        if (c.byteCap != 0) plan.byteCap = c.byteCap;
        Lister lister;
        const std::string base = cleanPath(tree.root());
        {
            ListingSource source(lister, plan, tree.root(), ShowRule{});
            Listing root;
            const Ancestry chain = source.start(base, root);
            ASSERT_EQ(namesOf(root), (std::vector<std::string>{"a", "b", "c", "top"})) << c.what;
            EXPECT_EQ(source.statistics().listingsTaken, 0u) << c.what;
            for (std::size_t k = 0; k < subdirectories.size(); ++k) {
                const std::string& name = subdirectories[k];
                const ListedEntry& entry = root.entries[k];
                std::string path = base;
                appendEntry(path, name);
                Listing out;
                source.enter(1, path, Ancestry(root.identities[entry.identity], chain),
                             root.childThroughLinks(entry), out);
                if (name == "c") script.mark("entered c");
                EXPECT_EQ(namesOf(out), (std::vector<std::string>{"f" + name, "g"}))
                    << c.what << ": " << name;
                if (c.taken[k]) {
                    EXPECT_EQ(source.statistics().listingsTaken, *c.taken[k])
                        << c.what << ": taken once " << name << " is entered";
                }
                source.leave(1);
            }
            const PoolStatistics figures = source.statistics();
            EXPECT_GE(figures.listingsGivenUp, c.givenUp) << c.what;
            EXPECT_LE(figures.listingsTaken, figures.listingsMade) << c.what;
        }
        EXPECT_FALSE(script.timedOut()) << c.what;
    }
}

}  // namespace
