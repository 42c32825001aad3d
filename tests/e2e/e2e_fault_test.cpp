// End-to-end fault and scale tests, in both modes: device nodes, the
// longest possible name, chains past the path length limit with few file
// descriptors, links to ancestors that would multiply a naive walk, a
// failing standard output, and a directory of a million entries.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/document_decoder.hpp"
#include "support/error_lines.hpp"
#include "support/file_content.hpp"
#include "support/json_expect.hpp"
#include "support/program_run.hpp"
#include "support/shell.hpp"
#include "support/system_error.hpp"
#include "support/temp_tree.hpp"
#include "support/text_expect.hpp"
#include "support/unprivileged.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define E2E_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define E2E_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

using e2e::areErrorLines;
using e2e::B;
using e2e::expectRun;
using e2e::jsonDocument;
using e2e::JsonFolder;
using e2e::L;
using e2e::P;
using e2e::readFile;
using e2e::run;
using e2e::Run;
using e2e::RunOptions;
using e2e::RunResult;
using e2e::summary;
using e2e::T;
using e2e::TempTree;

const std::string cutoff = "2021-01-01";

// Compares texts too large to print whole: on a difference, reports the
// sizes and where they part.
::testing::AssertionResult sameText(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    const auto around = [at](const std::string& s) {
        const std::size_t from = at < 40 ? 0 : at - 40;
        return s.substr(from, 120);
    };
    return ::testing::AssertionFailure()
           << actual.size() << " bytes where " << expected.size()
           << " were expected; they differ from byte " << at << ":\n[" << around(actual)
           << "]\nwhere this was expected:\n[" << around(expected) << "]";
}

// ---------------------------------------------------------------------------
// Device nodes

TEST(FaultDevices, DevicesAreListedAsFilesAndNeverOpened) {
    if (!e2e::isRoot()) GTEST_SKIP() << "SKIPPED: only root can make device nodes";
    TempTree tree;
    tree.dir("w");
    try {
        // Opening this block device fails (no such minor), so an open would
        // show as an error line; the character device is the null device.
        tree.device("w/blk", S_IFBLK, 1, 255).device("w/chr-null", S_IFCHR, 1, 3);
    } catch (const std::runtime_error& e) {
        GTEST_SKIP() << "SKIPPED: device nodes cannot be made here: " << e.what();
    }
    tree.symlink("w/link-to-blk", "blk").file("w/z");

    EXPECT_RUN(run({"w", cutoff}, {.cwd = tree.root()}),
               T + "blk\n" + T + "chr-null\n" + T + "link-to-blk\n" + L + "z\n" + summary(0, 4), {},
               0);
    EXPECT_RUN(run({"-j", "w"}, {.cwd = tree.root()}), summary(0, 4), {}, 0);
    EXPECT_EQ(readFile(tree.path("output.json")),
              jsonDocument({"w", {"blk", "chr-null", "link-to-blk", "z"}}));

    // As the starting operand.
    EXPECT_RUN(run({"w/blk", cutoff}, {.cwd = tree.root()}), summary(0, 0), {}, 0);
    EXPECT_RUN(run({"-j", "w/link-to-blk"}, {.cwd = tree.root()}), summary(0, 0), {}, 0);
    EXPECT_EQ(readFile(tree.path("output.json")), jsonDocument({"w/link-to-blk"}));
}

// ---------------------------------------------------------------------------
// Names

// 255 bytes, the most a name can hold, using every byte value that a name
// can hold: all from 0x01 to 0xff but "/", with a few well-formed UTF-8
// sequences among them and 0xe2 twice.
TEST(FaultNames, LongestNameWithEveryByteValue) {
    if (!e2e::haveTool("python3")) GTEST_SKIP() << "SKIPPED: python3 is not installed";
    if (!e2e::haveTool("jq")) GTEST_SKIP() << "SKIPPED: jq is not installed";
    const std::string sequences =
        "\xc3\xa9"
        "\xe2\x82\xac"
        "\xf0\x9f\x98\x81"
        "\xe2\x80\xa8";
    std::string ascii;
    for (int b = 0x01; b <= 0x7f; ++b) {
        if (b != '/') ascii += static_cast<char>(b);
    }
    std::string rest;  // each byte begins no well-formed sequence here
    for (int b = 0x80; b <= 0xff; ++b) {
        if (sequences.find(static_cast<char>(b)) == std::string::npos) rest += static_cast<char>(b);
    }
    const std::string name = ascii + sequences + rest;
    ASSERT_EQ(name.size(), 255u);
    std::string decoded = ascii + sequences;
    for (std::size_t i = 0; i < rest.size(); ++i) decoded += "\xef\xbf\xbd";

    // The name as a directory that holds a file of the same name.
    TempTree tree;
    tree.dir("w").dir("w/" + name).file("w/" + name + "/" + name);

    EXPECT_RUN(run({"w", cutoff}, {.cwd = tree.root()}),
               L + name + "\n" + B + L + name + "\n" + summary(1, 1), {}, 0);

    EXPECT_RUN(run({"-j", "w"}, {.cwd = tree.root()}), summary(1, 1), {}, 0);
    const e2e::CommandResult strings = e2e::decodeDocument(tree.path("output.json"));
    ASSERT_EQ(strings.exitCode, 0) << "a strict reader refuses the document";
    EXPECT_EQ(strings.out, "N " + e2e::hex("w") + "\nK " + e2e::hex(decoded) + "\nN " +
                               e2e::hex(decoded) + "\nF " + e2e::hex(decoded) + "\n");
    EXPECT_EQ(
        e2e::shell("jq -e . " + e2e::shellQuote(tree.path("output.json")) + " >/dev/null").exitCode,
        0)
        << "jq refuses the document";
}

// ---------------------------------------------------------------------------
// Depth

void makeFileAt(int fd, const std::string& name) {
    if (::mknodat(fd, name.c_str(), S_IFREG | 0644, 0) != 0) e2e::systemError("mknodat " + name);
}

// A chain of 30 directories with 200-byte names is twice as long as the
// longest path the system takes (4095 bytes). Paths are relative to the
// start ".": level k is 201k - 1 bytes long, so level 20 is the last one
// reached, and of its entries a 75-byte name (4095 bytes in all) is the
// longest that can be looked up. Each level also holds a file "z" after
// the chain. Eight descriptors are far fewer than one per level.
TEST(FaultDepth, ChainPastThePathLengthLimitWithFewDescriptors) {
    const std::string name(200, 'c');
    const std::string fits(75, 'y');
    const std::string tooLong(76, 'y');
    TempTree tree;
    tree.file("a").file("zz");
    e2e::directoryChain(tree, name, 30, [&](int fd, int level) {
        makeFileAt(fd, "z");
        if (level == 20) {
            makeFileAt(fd, fits);
            makeFileAt(fd, tooLong);
        }
    });
    std::string level20 = name;
    for (int level = 2; level <= 20; ++level) level20 += "/" + name;
    ASSERT_EQ(level20.size(), 4019u);
    const std::vector<std::string> errors = {
        "stat " + level20 + "/" + name + ": file name too long",
        "stat " + level20 + "/" + tooLong + ": file name too long"};

    std::string out = T + "a\n" + T + name + "\n";
    std::function<void(int, const std::string&)> contents = [&](int level,
                                                                const std::string& prefix) {
        if (level < 20) {
            out += prefix + T + name + "\n";
            contents(level + 1, prefix + P);
        } else {
            out += prefix + T + fits + "\n";
        }
        out += prefix + L + "z\n";
    };
    contents(1, P);
    out += L + "zz\n";

    JsonFolder deepest{name, {fits, "z"}};
    for (int level = 19; level >= 1; --level) deepest = JsonFolder{name, {"z"}, {deepest}};
    const std::string document = jsonDocument({".", {"a", "zz"}, {deepest}});

    const RunOptions options{.cwd = tree.root(), .openFilesLimit = 8};
    EXPECT_RUN(run({".", cutoff}, options), out + summary(20, 23), errors, 1);
    EXPECT_RUN(run({"-j"}, options), summary(20, 23), errors, 1);
    EXPECT_TRUE(sameText(readFile(tree.path("output.json")), document));
}

// Every level holds two links back up the walk path, to its parent and to
// the start. A walk that followed them would repeat the tree above every
// level, doubling with each level; here each is listed once and reported.
TEST(FaultLinks, TwoLinksToAncestorsOnEveryLevelStayLinear) {
    constexpr int levels = 20;
    TempTree tree;
    std::string path;
    for (int level = 1; level <= levels; ++level) {
        path += (level == 1 ? "d" : "/d");
        tree.dir(path).symlink(path + "/l", "..").symlink(path + "/r", tree.root());
    }

    std::string out;
    std::vector<std::string> errors;
    std::function<void(int, const std::string&, const std::string&, bool)> level =
        [&](int k, const std::string& prefix, const std::string& at, bool last) {
            out += prefix + (last ? L : T) + "d\n";
            const std::string inner = prefix + (last ? B : P);
            if (k < levels) level(k + 1, inner, at + "/d", false);
            out += inner + T + "l\n" + inner + L + "r\n";
            errors.push_back("open " + at + "/l: too many levels of symbolic links");
            errors.push_back("open " + at + "/r: too many levels of symbolic links");
        };
    level(1, "", "d", true);
    ASSERT_EQ(e2e::splitLines(out).size(), 60u);

    JsonFolder deepest{"d", {}, {{"l"}, {"r"}}};
    for (int k = levels - 1; k >= 1; --k) deepest = JsonFolder{"d", {}, {deepest, {"l"}, {"r"}}};

    // A walk that repeats itself is stopped long before it fills memory.
    const RunOptions options{.cwd = tree.root(), .outputLimit = 1 << 20};
    EXPECT_RUN(run({".", cutoff}, options), out + summary(60, 0), errors, 1);
    EXPECT_RUN(run({"-j"}, options), summary(60, 0), errors, 1);
    EXPECT_EQ(readFile(tree.path("output.json")), jsonDocument({".", {}, {deepest}}));
}

// ---------------------------------------------------------------------------
// Standard output

TEST(FaultOutput, JsonModeStoresTheDocumentBeforeStandardOutputFails) {
    TempTree tree;
    tree.file("a");
    EXPECT_RUN(run({"-j"}, {.cwd = tree.root(), .stdoutFile = "/dev/full"}), "",
               {"write standard output: no space left on device"}, 1);
    EXPECT_EQ(readFile(tree.path("output.json")), jsonDocument({".", {"a"}}));
}

// ---------------------------------------------------------------------------
// Scale

constexpr long millionEntries = 1000000;

// Free inodes and bytes of the file system holding `dir`, if it can be asked.
bool hasRoom(const std::string& dir, unsigned long inodes, unsigned long long bytes) {
    struct statvfs fs;
    if (::statvfs(dir.c_str(), &fs) != 0) return false;
    return fs.f_favail >= inodes &&
           static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize >= bytes;
}

unsigned long long availableMemory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    unsigned long long kib = 0;
    std::string unit;
    while (meminfo >> key >> kib >> unit) {
        if (key == "MemAvailable:") return kib * 1024;
    }
    return 0;
}

// Where the million entries are made: a memory file system when one with
// room is at hand (making and removing them on a disk file system takes
// several times as long), else /tmp; empty when neither will do.
std::string scaleParent() {
    constexpr unsigned long inodes = millionEntries + 100000;
    if (hasRoom("/dev/shm", inodes, 64ULL << 20) && availableMemory() >= (3ULL << 30)) {
        return "/dev/shm";
    }
    if (hasRoom("/tmp", inodes, 1ULL << 30)) return "/tmp";
    return {};
}

// One directory of a million empty files, in text mode and JSON mode: the
// exact output, and the peak memory of each run, bounded loosely enough to
// catch only a blow-up (a copy of the listing per entry, the whole document
// held as text next to the tree).
TEST(FaultScale, MillionEntriesInOneDirectory) {
    const std::string parent = scaleParent();
    if (parent.empty()) {
        GTEST_SKIP() << "SKIPPED: neither /dev/shm nor /tmp has room for a million entries "
                        "(inodes, space or memory)";
    }
    if (!hasRoom("/tmp", 1000, 256ULL << 20)) {
        GTEST_SKIP() << "SKIPPED: /tmp has no room for a 52 MB output.json";
    }
    TempTree tree(parent);
    {
        const int fd = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char name[16];
        for (long i = 0; i < millionEntries; ++i) {
            std::snprintf(name, sizeof name, "f%07ld", i);
            if (::mknodat(fd, name, S_IFREG | 0644, 0) != 0) {
                const int code = errno;
                ::close(fd);
                FAIL() << "making " << name << ": " << std::strerror(code);
            }
        }
        ::close(fd);
    }
    TempTree work;  // the JSON run's working directory

    // A forked child starts with the parent's resident pages and its peak
    // counts them, so both runs come before the expected texts are built.
    const RunResult json = run({"-j", tree.root()}, {.cwd = work.root(), .timeoutSeconds = 300});
    const RunResult text = run({tree.root(), cutoff}, {.cwd = "/", .timeoutSeconds = 300});

    EXPECT_EQ(text.exitCode, 0);
    EXPECT_EQ(text.err, "");
    const std::vector<std::string> lines = e2e::splitLines(text.out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(millionEntries + 1));
    EXPECT_EQ(lines.front(), T + "f0000000\n");
    EXPECT_EQ(lines[millionEntries - 2], T + "f0999998\n");
    EXPECT_EQ(lines[millionEntries - 1], L + "f0999999\n");
    EXPECT_EQ(lines.back(), summary(0, millionEntries));
    {
        std::string expected;
        expected.reserve(text.out.size());
        char name[16];
        for (long i = 0; i < millionEntries; ++i) {
            std::snprintf(name, sizeof name, "f%07ld", i);
            expected += (i + 1 < millionEntries ? T : L) + name + "\n";
        }
        expected += summary(0, millionEntries);
        EXPECT_TRUE(sameText(text.out, expected));
    }

    EXPECT_EQ(json.exitCode, 0);
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(json.out, summary(0, millionEntries));
    {
        const std::string document = readFile(work.path("output.json"));
        JsonFolder root{tree.root()};
        root.files.reserve(millionEntries);
        char name[16];
        for (long i = 0; i < millionEntries; ++i) {
            std::snprintf(name, sizeof name, "f%07ld", i);
            root.files.emplace_back(name);
        }
        const std::string expected = jsonDocument(root);
        EXPECT_EQ(document.size(), expected.size());
        EXPECT_NE(document.find("\"Name\": \"f0000000\""), std::string::npos);
        EXPECT_NE(document.find("\"Name\": \"f0999999\""), std::string::npos);
        EXPECT_TRUE(sameText(document, expected));
    }

#ifdef E2E_ADDRESS_SANITIZER
    GTEST_SKIP()
        << "SKIPPED the peak-memory bounds (outputs were checked): a sanitizer's "
           "shadow memory and quarantine inflate them; the plain build checks them. Peaks: text "
        << text.maxRssKiB << " KiB, JSON " << json.maxRssKiB << " KiB";
#else
    EXPECT_LE(text.maxRssKiB, 100L * 1024) << "peak memory of the text run, KiB";
    EXPECT_LE(json.maxRssKiB, 160L * 1024) << "peak memory of the JSON run, KiB";
    RecordProperty("text_peak_kib", std::to_string(text.maxRssKiB));
    RecordProperty("json_peak_kib", std::to_string(json.maxRssKiB));
#endif
}

}  // namespace
