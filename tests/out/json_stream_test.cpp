// The streamed JSON document against an independent walk's, on seeded
// generated trees: loops, unreadable directories (walked as an unprivileged
// user where the tests run as root), names with odd bytes, a wide directory.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "out/handler.hpp"
#include "out/json_writer.hpp"
#include "out/jsonhandler.hpp"
#include "support/shell.hpp"
#include "support/temp_tree.hpp"
#include "support/unprivileged.hpp"

namespace {

// Name pieces: plain, the bytes the escaper treats specially, ill-formed
// and well-formed UTF-8, and a leading dot for hidden names.
const std::vector<std::string> pieces = {"a",
                                         "B",
                                         "z9",
                                         "-",
                                         "_",
                                         "\x01",
                                         "\t",
                                         "\n",
                                         "\"",
                                         "\\",
                                         "<",
                                         "&",
                                         ">",
                                         "\x7f",
                                         "\xff",
                                         "\xc3\xa9",
                                         "\xe2\x80\xa8",
                                         "\xe9",
                                         "\xed\xa0\x80",
                                         "\xf0\x9f\x98\x80",
                                         " ",
                                         ":",
                                         ",",
                                         "]"};

class Generator {
public:
    Generator(e2e::TempTree& tree, std::uint32_t seed) : tree_(tree), random_(seed) {}

    void fill(const std::string& dir, int depth, std::vector<std::string> ancestors) {
        ancestors.push_back(dir);
        const int count = pick(depth == 0 ? 14 : 9);
        for (int i = 0; i < count; ++i) {
            const std::string path = (dir.empty() ? "" : dir + "/") + name(i);
            switch (pick(10)) {
                case 0:
                case 1:
                case 2:
                case 3: tree_.file(path); break;
                case 4:
                case 5:
                    if (depth < 4) {
                        tree_.dir(path);
                        fill(path, depth + 1, ancestors);
                        unreadable(path);
                    } else {
                        tree_.file(path);
                    }
                    break;
                case 6: {
                    // A link to this directory or an ancestor inside the
                    // tree: a loop.
                    std::string up;
                    for (int k = pick(static_cast<int>(ancestors.size())); k > 0; --k) up += "../";
                    tree_.symlink(path, up.empty() ? "." : up);
                    break;
                }
                case 7: tree_.symlink(path, pick(2) ? "nowhere" : "."); break;
                case 8: tree_.fifo(path); break;
                default:
                    if (!wideMade_ && depth == 1) {
                        wideMade_ = true;
                        tree_.dir(path);
                        for (int k = 0; k < 3000; ++k) tree_.file(path + "/w" + std::to_string(k));
                    } else {
                        tree_.file(path);
                    }
            }
        }
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    std::string name(int index) {
        std::string n = pick(8) == 0 ? "." : "";
        for (int k = pick(3); k >= 0; --k)
            n += pieces[static_cast<std::size_t>(pick(static_cast<int>(pieces.size())))];
        return n + std::to_string(index);  // distinct within a directory
    }

    // Some directories lose read or search permission once filled.
    void unreadable(const std::string& path) {
        static const mode_t modes[] = {0, 0300, 0444, 0100};
        if (pick(6) == 0) tree_.chmod(path, modes[pick(4)]);
    }

    e2e::TempTree& tree_;
    std::mt19937 random_;
    bool wideMade_ = false;
};

std::string streamed(const std::string& base, Counter& counter) {
    std::string text;
    jsontree(base, counter, [&](std::string_view piece) { text.append(piece); });
    return text;
}

#ifndef FRESHTREE_ORACLE_SCRIPT
#error "FRESHTREE_ORACLE_SCRIPT must name the property test's script"
#endif

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

bool asUnprivileged() { return e2e::isRoot() && e2e::unprivilegedUnavailable().empty(); }

// The document of `base` as an independent walk makes it: the property
// test's, in Python, sharing no code with the program. As the unprivileged
// user where the tests run as root, so that permission bits count; the
// script goes in on standard input, which the shell opens before the user
// changes.
std::string independent(const std::string& base) {
    const std::string command =
        std::string(asUnprivileged() ? "setpriv --reuid=65534 --regid=65534 --clear-groups -- "
                                     : "") +
        "/usr/bin/env python3 - --document " + hex(base) + " < " +
        e2e::shellQuote(FRESHTREE_ORACLE_SCRIPT);
    const e2e::CommandResult r = e2e::shell(command);
    if (r.exitCode != 0) return "the independent walk failed: status " + std::to_string(r.exitCode);
    return r.out;
}

// The streamed document of `base`, made as the unprivileged user where the
// tests run as root, in a child process; or what went wrong, with `made`
// false.
std::string streamedAsUnprivileged(const std::string& base, bool& made) {
    made = false;
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (asUnprivileged() &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
             ::setresuid(65534, 65534, 65534) != 0)) {
            ::_exit(3);
        }
        Counter counter;
        const std::string document = streamed(base, counter);
        (void)!::write(fds[1], document.data(), document.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string document;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        document.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed, status " + std::to_string(status);
    made = true;
    return document;
}

::testing::AssertionResult same(const std::string& streamed, const std::string& independent) {
    if (streamed == independent) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < streamed.size() && at < independent.size() && streamed[at] == independent[at]) {
        ++at;
    }
    const std::size_t from = at > 40 ? at - 40 : 0;
    return ::testing::AssertionFailure()
           << "documents differ at byte " << at << ": streamed [" << streamed.substr(from, 120)
           << "] independent [" << independent.substr(from, 120) << "]";
}

TEST(JsonStream, GeneratedTreesGiveTheIndependentDocumentByteForByte) {
    if (!e2e::haveTool("python3")) GTEST_SKIP() << "SKIPPED: python3 is not installed";
    if (e2e::isRoot() && !asUnprivileged()) {
        std::printf(
            "NOTE: unreadable directories are walked as root, whose reads always succeed\n");
    }
    for (std::uint32_t seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        e2e::TempTree tree;
        Generator(tree, seed).fill("", 0, {});
        bool made = false;
        const std::string document = streamedAsUnprivileged(tree.root(), made);
        ASSERT_TRUE(made) << document;
        EXPECT_NE(document.find("\"Folders\""), std::string::npos);
        EXPECT_TRUE(same(document, independent(tree.root())));
    }
}

}  // namespace
