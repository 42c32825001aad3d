// End-to-end tests of a start with standard descriptors closed: nothing
// the program opens may take their numbers, so error lines never reach
// output.json and a closed standard output still fails as one.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/error_lines.hpp"
#include "support/file_content.hpp"
#include "support/program_run.hpp"
#include "support/temp_tree.hpp"

namespace {

using e2e::areErrorLines;
using e2e::readFile;
using e2e::run;
using e2e::RunOptions;
using e2e::RunResult;
using e2e::TempTree;

const std::string loopLine = "open tree/sub/up: too many levels of symbolic links";

// A tree whose walk writes one error line (a link to an ancestor) and an
// old output.json, so that a document spoilt by error lines, or an old one
// overwritten, shows.
void makeTree(TempTree& tree) {
    tree.dir("tree").dir("tree/sub").file("tree/sub/f").symlink("tree/sub/up", "..");
    tree.file("output.json", "old document\n");
}

TEST(StandardStreams, ClosedStreamsNeverReceiveTheProgramsFiles) {
    struct Case {
        std::vector<int> closed;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {{2}, {"-j", "tree"}}, {{0, 2}, {"-j", "tree"}},      {{0, 1, 2}, {"-j", "tree"}},
        {{1}, {"-j", "tree"}}, {{0}, {"tree", "2021-01-01"}}, {{2}, {"tree", "2021-01-01"}},
    };
    for (const Case& c : cases) {
        const auto isClosed = [&](int fd) {
            return std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
        };
        SCOPED_TRACE(::testing::Message()
                     << "closed 0/1/2: " << isClosed(0) << isClosed(1) << isClosed(2)
                     << "; args: " << c.args[0] << " " << c.args[1]);

        TempTree reference;
        makeTree(reference);
        const RunResult expected = run(c.args, RunOptions{.cwd = reference.root()});
        ASSERT_TRUE(areErrorLines(expected.err, {loopLine}));

        TempTree tree;
        makeTree(tree);
        RunOptions options{.cwd = tree.root()};
        options.closedStreams = c.closed;
        const RunResult r = run(c.args, options);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(readFile(tree.path("output.json")), readFile(reference.path("output.json")));
        if (!isClosed(1)) {
            EXPECT_EQ(r.out, expected.out);
        }
        if (!isClosed(2)) {
            std::vector<std::string> lines = {loopLine};
            if (isClosed(1)) lines.push_back("write standard output: bad file descriptor");
            EXPECT_TRUE(areErrorLines(r.err, lines));
        }
    }
}

}  // namespace
