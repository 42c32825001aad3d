#include "pool/kept_parents.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pool/pool_plan.hpp"
#include "sys/system_calls.hpp"

namespace {

// A path of `components` names.
std::string pathOf(std::size_t components) {
    std::string path = "d";
    for (std::size_t k = 1; k < components; ++k) path += "/d";
    return path;
}

// Opens `directory`, as the helper that listed it holds it.
void open(Descriptor& directory) {
    ASSERT_EQ(openAt(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY, directory), 0);
}

using Batch = std::vector<std::shared_ptr<PoolSlot>>;

Batch batchOf(std::size_t slots) {
    Batch batch;
    for (std::size_t k = 0; k < slots; ++k) batch.push_back(std::make_shared<PoolSlot>());
    return batch;
}

TEST(KeptParents, DeepEnoughFromSharedFromLevelsOn) {
    const struct {
        std::size_t components;
        bool deep;
    } cases[] = {{1, false},
                 {sharedFromLevels - 1, false},
                 {sharedFromLevels, true},
                 {sharedFromLevels + 40, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(KeptParents::deepEnough(pathOf(c.components)), c.deep) << c.components;
    }
}

// A directory is kept for its subdirectories only when it is open, deep
// enough and has some, and while fewer than `most` are kept: then it is
// taken from the caller and given to every slot of the batch. One that
// goes (its slots all claimed) makes room for the next.
TEST(KeptParents, SharesUpToMostAtOnce) {
    KeptParents parents;
    parents.reserve(2);
    const std::string deep = pathOf(sharedFromLevels);
    struct Case {
        const char* what;
        std::string path;
        bool open;
        std::size_t slots;
        bool shared;
    };
    const Case cases[] = {
        {"too shallow", pathOf(sharedFromLevels - 1), true, 2, false},
        {"not open", deep, false, 2, false},
        {"no subdirectory offered", deep, true, 0, false},
        {"the first", deep, true, 2, true},
        {"the second", deep, true, 1, true},
        {"one more than most", deep, true, 2, false},
    };
    std::vector<std::shared_ptr<KeptParent>> kept;
    std::vector<Batch> batches;
    for (const Case& c : cases) {
        Descriptor directory;
        if (c.open) open(directory);
        const int fd = directory.get();
        Batch batch = batchOf(c.slots);
        std::shared_ptr<KeptParent> parent = parents.share(c.path, directory, batch);
        ASSERT_EQ(parent != nullptr, c.shared) << c.what;
        if (!c.shared) {
            EXPECT_EQ(directory.get(), fd) << c.what << ": the caller keeps its directory";
            for (const auto& slot : batch) EXPECT_EQ(slot->from, nullptr) << c.what;
            continue;
        }
        EXPECT_FALSE(directory) << c.what << ": taken from the caller";
        EXPECT_EQ(parent->directory.get(), fd) << c.what;
        for (const auto& slot : batch) EXPECT_EQ(slot->from, parent) << c.what;
        kept.push_back(std::move(parent));
        batches.push_back(std::move(batch));
    }
    // The first goes once its slots and the pool let it go.
    kept.erase(kept.begin());
    batches.erase(batches.begin());
    Descriptor directory;
    open(directory);
    EXPECT_NE(parents.share(deep, directory, batchOf(1)), nullptr) << "room once one went";
}

// closeAll() closes every directory kept that still lives; those gone
// before are pruned from its record as others are enlisted, within the
// room reserved, and never touched.
TEST(KeptParents, CloseAllClosesEveryOneAliveAmongThoseEnlisted) {
    KeptParents parents;
    parents.reserve(2);
    const std::string deep = pathOf(sharedFromLevels);
    const auto share = [&](Batch& batch) {
        Descriptor directory;
        open(directory);
        std::shared_ptr<KeptParent> parent = parents.share(deep, directory, batch);
        EXPECT_NE(parent, nullptr);
        parents.enlist(parent);
        return parent;
    };
    Batch first = batchOf(1), second = batchOf(1), third = batchOf(1);
    std::shared_ptr<KeptParent> gone = share(first);
    const std::shared_ptr<KeptParent> alive = share(second);
    gone.reset();
    first.clear();  // the first is gone, its directory closed with it
    // An open that may take the number the one gone had: not the pool's.
    Descriptor other;
    open(other);
    const std::shared_ptr<KeptParent> later = share(third);  // prunes the one gone
    parents.enlist(nullptr);                                 // nothing shared: nothing recorded
    const int aliveFd = alive->directory.get(), laterFd = later->directory.get();
    ASSERT_TRUE(descriptorIsOpen(aliveFd) && descriptorIsOpen(laterFd));
    parents.closeAll();
    EXPECT_FALSE(alive->directory);
    EXPECT_FALSE(later->directory);
    EXPECT_FALSE(descriptorIsOpen(aliveFd));
    EXPECT_FALSE(descriptorIsOpen(laterFd));
    EXPECT_TRUE(descriptorIsOpen(other.get())) << "closed a descriptor that was not kept";
}

}  // namespace
