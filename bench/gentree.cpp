// gentree: builds the file trees that bench/run measures.
//
//   gentree [ROOT] [--scale F] [--quick] [--seed N] [--only KIND,...]
//           [--jobs N] [--force]
//
// Trees made under ROOT (default /tmp/freshtree-bench):
//   src   ~1,000,000 entries shaped like a large source tree
//   half  the same shape at half the size
//   wide  one directory holding 300,000 files
//   deep     a chain of 1,500 nested directories with one file at each level
//   deep750  the same chain, 750 levels long
//            (each directory is named "d", so the deepest path stays well
//            inside PATH_MAX and the whole chain is walked)
//   files50  50 directories holding 20,000 files each
//   tiny     200,000 tiny directories (0 to 2 files each), 20 to a parent
//   comb     a chain of 1,000 levels with three small directories (two
//            files each) and a file beside the next level ("d") at each
//   empty    an empty directory (but for the hidden stamp file)
// --scale F multiplies every size (trees go to ROOT/scale-F); --quick makes
// small versions (a few thousand entries, deep 50, deep750 25, files50 of
// 40 files each, tiny 2,000, comb 50) under ROOT/quick.
//
// Output is deterministic for a given seed and size: every directory draws
// from its own generator, seeded from its parent's, so the trees do not
// depend on the order in which worker threads fill them.
//
// Each tree is built under a temporary name and renamed into place once it
// is complete; a hidden stamp file inside it records the generator version,
// seed and size, and a tree whose stamp matches is reused as it is.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

constexpr const char* kVersion = "gentree 4";
constexpr std::uint64_t kDefaultSeed = 0x5eed2021;
constexpr const char* kStampName = ".gentree-stamp";

// Modification times are drawn uniformly from [2015-01-01, 2026-01-01) UTC.
constexpr std::int64_t kTimeLo = 1420070400;
constexpr std::int64_t kTimeHi = 1767225600;

// Shape of the source-like trees.
constexpr int kMaxLevel = 8;  // deepest entry is 8 levels below the root
constexpr int kMinFanout = 5;
constexpr int kMaxFanout = 40;
constexpr int kTypicalFanout = 32;  // upper end of a leaf directory's usual size
// Subtree sizes are shared out with Pareto-like weights (1-u)^-skew.
constexpr double kShareSkew = 0.8;
constexpr std::uint64_t kSoftBranch = 4;

[[noreturn]] void die(const char* what, const std::string& where) {
    std::fprintf(stderr, "gentree: %s %s: %s\n", what, where.c_str(), std::strerror(errno));
    std::fflush(stderr);
    _exit(1);
}

[[noreturn]] void usage_error(const std::string& msg) {
    std::fprintf(stderr, "gentree: %s\n", msg.c_str());
    std::fprintf(stderr,
                 "usage: gentree [ROOT] [--scale F] [--quick] [--seed N] "
                 "[--only src,half,wide,deep,deep750,files50,tiny,comb,empty] [--jobs N] "
                 "[--force]\n");
    std::exit(2);
}

// ---------------------------------------------------------------------------
// Random numbers: xoshiro256** seeded through splitmix64. All derived
// quantities use integer arithmetic or IEEE double operations whose results
// are fixed, so the trees are the same on every platform.

std::uint64_t splitmix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    std::uint64_t x = a ^ (b * 0xd1342543de82ef95ULL);
    return splitmix(x);
}

__extension__ typedef unsigned __int128 uint128;

class Rng {
public:
    explicit Rng(std::uint64_t seed) {
        for (auto& w : s_) w = splitmix(seed);
    }
    std::uint64_t next() {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    // Uniform in [0, n).
    std::uint64_t below(std::uint64_t n) {
        return static_cast<std::uint64_t>((static_cast<uint128>(next()) * n) >> 64);
    }
    // Uniform in [lo, hi].
    std::int64_t range(std::int64_t lo, std::int64_t hi) {
        return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo + 1)));
    }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return unit() < p; }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s_[4];
};

// Directories are dated after the benchmarks' cutoff (2021-01-01), as a
// directory that gains entries is: a date filter then walks the whole tree
// and keeps about half of the files, instead of pruning whole subtrees.
constexpr std::int64_t kRecentLo = 1609459200;

timespec recent_time(Rng& r) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(r.range(kRecentLo, kTimeHi - 1));
    t.tv_nsec = static_cast<long>(r.below(1000000000));
    return t;
}

timespec random_time(Rng& r) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(r.range(kTimeLo, kTimeHi - 1));
    t.tv_nsec = static_cast<long>(r.below(1000000000));
    return t;
}

// ---------------------------------------------------------------------------
// Names: 4 to 24 bytes, mostly [a-z0-9_.-], many files with an extension,
// a few capitalised, hidden ones starting with '.'.

constexpr std::string_view kExtensions[] = {
    ".c",   ".h",   ".cc",   ".cpp",   ".hpp",  ".py",     ".rs",  ".go",  ".js", ".ts",
    ".md",  ".txt", ".json", ".yml",   ".sh",   ".mk",     ".in",  ".o",   ".S",  ".html",
    ".css", ".xml", ".rst",  ".cmake", ".toml", ".tar.gz", ".png", ".svg", ".1",  ".java",
};

char stem_char(Rng& r) {
    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz";
    static constexpr std::string_view digits = "0123456789";
    const std::uint64_t k = r.below(100);
    if (k < 82) return letters[r.below(letters.size())];
    if (k < 93) return digits[r.below(digits.size())];
    if (k < 97) return '_';
    if (k < 99) return '-';
    return '.';
}

std::string make_name(Rng& r, bool is_dir, bool hidden) {
    // Lengths cluster around 14 bytes.
    const std::size_t len = 4 + (r.below(21) + r.below(21)) / 2;
    std::string_view ext;
    if (!is_dir && r.chance(0.65)) {
        ext = kExtensions[r.below(std::size(kExtensions))];
        if (ext.size() + (hidden ? 1 : 0) + 2 > len) ext = {};
    }
    std::string name;
    name.reserve(len);
    if (hidden) name.push_back('.');
    const std::size_t stem = len - name.size() - ext.size();
    for (std::size_t i = 0; i < stem; ++i) {
        char c = stem_char(r);
        // No name starts with '.' or '-' unless it is meant to be hidden.
        if (i == 0 && (c == '.' || c == '-')) c = 'a' + static_cast<char>(r.below(26));
        name.push_back(c);
    }
    name.append(ext);
    if (r.chance(0.03)) {
        const std::size_t first = hidden ? 1 : 0;
        if (name[first] >= 'a' && name[first] <= 'z')
            name[first] = static_cast<char>(name[first] - 32);
    }
    return name;
}

// A name not yet used in one directory.
std::string unique_name(Rng& r, bool is_dir, bool hidden, std::vector<std::string>& used) {
    for (;;) {
        std::string n = make_name(r, is_dir, hidden);
        if (n != kStampName && std::find(used.begin(), used.end(), n) == used.end()) {
            used.push_back(n);
            return n;
        }
    }
}

// ---------------------------------------------------------------------------
// File system helpers, all relative to directory descriptors so that depth
// and path length do not matter.

struct Counts {
    std::atomic<std::uint64_t> dirs{0}, files{0}, links{0}, hidden{0};
    std::atomic<int> max_level{0};

    void note_level(int level) {
        int cur = max_level.load();
        while (level > cur && !max_level.compare_exchange_weak(cur, level)) {
        }
    }
};

void make_file(int dfd, const std::string& name, const timespec& t, const std::string& where) {
    if (mknodat(dfd, name.c_str(), S_IFREG | 0644, 0) != 0)
        die("cannot create", where + "/" + name);
    const timespec ts[2] = {t, t};
    if (utimensat(dfd, name.c_str(), ts, 0) != 0) die("cannot set time of", where + "/" + name);
}

void make_link(int dfd, const std::string& name, const std::string& target, const timespec& t,
               const std::string& where) {
    if (symlinkat(target.c_str(), dfd, name.c_str()) != 0)
        die("cannot create link", where + "/" + name);
    const timespec ts[2] = {t, t};
    if (utimensat(dfd, name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
        die("cannot set time of", where + "/" + name);
}

void set_dir_time(int fd, const timespec& t, const std::string& where) {
    const timespec ts[2] = {t, t};
    if (futimens(fd, ts) != 0) die("cannot set time of", where);
}

int open_dir(int dfd, const std::string& name, const std::string& where) {
    const int fd = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) die("cannot open", where);
    return fd;
}

// Removes NAME under DFD and everything below it. Keeps one descriptor per
// level, which the raised descriptor limit covers for the deep tree.
void remove_tree(int dfd, const std::string& name, const std::string& where) {
    const int fd = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) {
            if (unlinkat(dfd, name.c_str(), 0) != 0) die("cannot remove", where);
            return;
        }
        if (errno == ENOENT) return;
        die("cannot open", where);
    }
    DIR* d = fdopendir(fd);
    if (!d) die("cannot read", where);
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) die("cannot stat", where);
            is_dir = S_ISDIR(st.st_mode);
        }
        entries.emplace_back(e->d_name, is_dir);
    }
    for (const auto& [n, is_dir] : entries) {
        if (is_dir) {
            remove_tree(fd, n, where.size() < 512 ? where + "/" + n : where);
        } else if (unlinkat(fd, n.c_str(), 0) != 0) {
            die("cannot remove", where + "/" + n);
        }
    }
    closedir(d);
    if (unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0) die("cannot remove", where);
}

// ---------------------------------------------------------------------------
// Work queue for filling the source-like trees in parallel.

struct Job {
    std::string relpath;  // relative to the tree's root descriptor
    std::uint64_t seed;
    std::uint64_t budget;
    int level;
};

class Pool {
public:
    void push(Job j) {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(j));
        ++pending_;
        cv_.notify_one();
    }
    std::optional<Job> take() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || pending_ == 0; });
        if (queue_.empty()) return std::nullopt;
        Job j = std::move(queue_.front());
        queue_.pop_front();
        return j;
    }
    void done() {
        std::lock_guard lock(mu_);
        if (--pending_ == 0) cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    std::size_t pending_ = 0;
};

// Largest number of entries a directory at LEVEL can hold below it.
std::uint64_t capacity(int level) {
    if (level >= kMaxLevel) return 0;
    if (level == kMaxLevel - 1) return kMaxFanout;
    const std::uint64_t below = capacity(level + 1);
    return kMaxFanout + kMaxFanout * below;
}

// A subtree size that a directory at LEVEL holds without crowding its
// deepest levels; subtrees larger than this get split more.
std::uint64_t soft_capacity(int level) {
    if (level >= kMaxLevel) return 0;
    if (level == kMaxLevel - 1) return kMaxFanout;
    return kMaxFanout + kSoftBranch * soft_capacity(level + 1);
}

struct SrcTree {
    int root_fd;
    std::string root_name;
    Counts counts;
    Pool pool;
    std::uint64_t job_threshold;

    // Fills the directory open as FD (at LEVEL, named RELPATH) with BUDGET
    // entries in total below it. Sets its time once its own entries exist;
    // entries made further down do not touch it.
    void fill(int fd, const std::string& relpath, std::uint64_t seed, std::uint64_t budget,
              int level) {
        Rng r(seed);
        const std::string where = root_name + (relpath.empty() ? "" : "/" + relpath);

        // How many entries go directly here, and how many of them are
        // directories with what share of the rest.
        std::uint64_t fanout;
        std::vector<std::uint64_t> sub;  // budget of each subdirectory
        const std::uint64_t cap_child = capacity(level + 1);
        if (budget <= kMaxFanout) {
            fanout = budget;
            // Small directories sometimes still hold one small subdirectory.
            if (cap_child > 0 && budget >= 2 * kMinFanout + 1 && r.chance(0.15)) {
                const std::uint64_t b = static_cast<std::uint64_t>(
                    r.range(kMinFanout, static_cast<std::int64_t>(budget) - kMinFanout - 1));
                fanout = budget - b;
                sub.push_back(b);
            }
        } else {
            // The subdirectories take the rest: enough of them to hold it
            // within their capacity, each with at least kMinFanout entries,
            // no more than the fan-out here.
            auto smin_for = [&](std::uint64_t f) {
                return std::max<std::uint64_t>(1, (budget - f + cap_child - 1) / cap_child);
            };
            auto smax_for = [&](std::uint64_t f) {
                return std::min<std::uint64_t>(f, (budget - f) / kMinFanout);
            };
            fanout = static_cast<std::uint64_t>(r.range(kMinFanout, kMaxFanout));
            if (smin_for(fanout) > smax_for(fanout)) {
                std::uint64_t f = kMaxFanout;
                while (f >= kMinFanout && smin_for(f) > smax_for(f)) --f;
                if (f < kMinFanout) {
                    errno = 0;
                    die("internal error: budget does not fit at", where);
                }
                fanout = f;
            }
            const std::uint64_t rest = budget - fanout;
            const std::uint64_t soft = soft_capacity(level + 1);
            const std::uint64_t smin =
                std::min(std::max(smin_for(fanout), (rest + soft - 1) / soft), smax_for(fanout));
            // Room for each subdirectory to hold a typical fan-out itself.
            const std::uint64_t smax = std::max(smin, std::min(smax_for(fanout), rest / 18));
            // Any number of subdirectories in the allowed range.
            const double u = r.unit();
            std::uint64_t s =
                smin + static_cast<std::uint64_t>(u * static_cast<double>(smax - smin + 1));
            s = std::min(s, smax);
            // Each subdirectory gets a base of its own fan-out, then a share
            // of what is left, with uneven (Pareto-like) weights: a few large
            // subtrees beside many small ones.
            std::vector<std::uint64_t> base(s);
            std::uint64_t base_sum = 0;
            for (auto& b : base) {
                b = static_cast<std::uint64_t>(r.range(kMinFanout, kTypicalFanout));
                base_sum += b;
            }
            while (base_sum > rest) {
                for (auto& b : base) {
                    if (base_sum > rest && b > kMinFanout) {
                        --b;
                        --base_sum;
                    }
                }
            }
            std::vector<double> w(s);
            double wsum = 0;
            for (auto& x : w) {
                x = std::pow(1.0 - r.unit(), -kShareSkew);
                wsum += x;
            }
            const std::uint64_t excess = rest - base_sum;
            std::uint64_t left = rest;
            for (std::uint64_t i = 0; i < s; ++i) {
                const std::uint64_t k = s - i;  // subdirectories still to size
                const std::uint64_t lo = std::max<std::uint64_t>(
                    kMinFanout, left > (k - 1) * cap_child ? left - (k - 1) * cap_child : 0);
                const std::uint64_t hi =
                    std::min<std::uint64_t>(cap_child, left - (k - 1) * kMinFanout);
                std::uint64_t b =
                    k == 1 ? left
                           : base[i] + static_cast<std::uint64_t>(
                                           std::llround(static_cast<double>(excess) * w[i] / wsum));
                b = std::clamp(b, lo, hi);
                left -= b;
                sub.push_back(b);
            }
        }

        // Names of the subdirectories, then the files (a few of them
        // symbolic links to a sibling file). The root always gets a hidden
        // file and, when it has two or more subdirectories, makes its
        // smallest one hidden.
        std::vector<std::string> used;
        used.reserve(fanout);
        std::vector<std::string> sub_names;
        sub_names.reserve(sub.size());
        std::size_t root_hidden = sub.size();
        if (level == 0 && sub.size() >= 2) {
            root_hidden =
                static_cast<std::size_t>(std::min_element(sub.begin(), sub.end()) - sub.begin());
        }
        for (std::size_t i = 0; i < sub.size(); ++i) {
            const bool hidden =
                (level == 0 && i == root_hidden) || (sub[i] <= 200 && r.chance(0.02));
            sub_names.push_back(unique_name(r, true, hidden, used));
            if (hidden) counts.hidden++;
        }
        const std::uint64_t nfiles = fanout - sub.size();
        std::vector<std::string> regular;
        for (std::uint64_t i = 0; i < nfiles; ++i) {
            const bool hidden = r.chance(0.02) || (level == 0 && i == 0);
            const bool link = !regular.empty() && r.chance(0.015);
            const std::string name = unique_name(r, false, hidden, used);
            const timespec t = random_time(r);
            if (link) {
                const std::string& target = regular[r.below(regular.size())];
                make_link(fd, name, target, t, where);
                counts.links++;
            } else {
                make_file(fd, name, t, where);
                regular.push_back(name);
                counts.files++;
            }
            if (hidden) counts.hidden++;
        }
        for (const auto& n : sub_names) {
            if (mkdirat(fd, n.c_str(), 0755) != 0) die("cannot create", where + "/" + n);
        }
        counts.dirs += sub.size();
        if (fanout > 0) counts.note_level(level + 1);
        set_dir_time(fd, recent_time(r), where);

        for (std::size_t i = 0; i < sub.size(); ++i) {
            const std::uint64_t child_seed = mix(seed, i + 1);
            const std::string child_rel =
                relpath.empty() ? sub_names[i] : relpath + "/" + sub_names[i];
            if (sub[i] > job_threshold) {
                pool.push(Job{child_rel, child_seed, sub[i], level + 1});
            } else {
                const int cfd = open_dir(fd, sub_names[i], where + "/" + sub_names[i]);
                fill(cfd, child_rel, child_seed, sub[i], level + 1);
                close(cfd);
            }
        }
    }

    void run_worker() {
        while (auto j = pool.take()) {
            const int fd = open_dir(root_fd, j->relpath.empty() ? "." : j->relpath,
                                    root_name + "/" + j->relpath);
            fill(fd, j->relpath, j->seed, j->budget, j->level);
            close(fd);
            pool.done();
        }
    }
};

struct Result {
    std::uint64_t dirs = 0, files = 0, links = 0, hidden = 0;
    int max_level = 0;
};

Result make_src(int fd, const std::string& where, std::uint64_t seed, std::uint64_t entries,
                unsigned jobs) {
    SrcTree t{fd, where, {}, {}, 0};
    t.job_threshold = std::max<std::uint64_t>(2000, entries / (jobs * 16 + 1));
    t.pool.push(Job{"", seed, entries, 0});
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < jobs; ++i) workers.emplace_back([&] { t.run_worker(); });
    for (auto& w : workers) w.join();
    return Result{t.counts.dirs, t.counts.files, t.counts.links, t.counts.hidden,
                  t.counts.max_level};
}

Result make_wide(int fd, const std::string& where, std::uint64_t seed, std::uint64_t files) {
    Rng r(seed);
    std::unordered_set<std::string> used;
    used.reserve(files * 2);
    Result res;
    for (std::uint64_t i = 0; i < files; ++i) {
        const bool hidden = r.chance(0.01);
        std::string name;
        do {
            name = make_name(r, false, hidden);
        } while (name == kStampName || !used.insert(name).second);
        make_file(fd, name, random_time(r), where);
        res.files++;
        if (hidden) res.hidden++;
    }
    res.max_level = files > 0 ? 1 : 0;
    set_dir_time(fd, recent_time(r), where);
    return res;
}

Result make_deep(int fd, const std::string& where, std::uint64_t seed, std::uint64_t levels) {
    Rng r(seed);
    Result res;
    int cur = dup(fd);
    if (cur < 0) die("cannot duplicate descriptor for", where);
    for (std::uint64_t i = 0; i <= levels; ++i) {
        std::vector<std::string> used;
        const std::string file = unique_name(r, false, false, used);
        make_file(cur, file, random_time(r), where);
        res.files++;
        // One byte, so that 1,500 levels stay under PATH_MAX; file names
        // are never shorter than four.
        const std::string dir = "d";
        if (i < levels) {
            if (mkdirat(cur, dir.c_str(), 0755) != 0) die("cannot create directory in", where);
            res.dirs++;
        }
        // This directory is complete: later levels do not change its time.
        set_dir_time(cur, recent_time(r), where);
        if (i == levels) break;
        const int next = open_dir(cur, dir, where);
        close(cur);
        cur = next;
    }
    close(cur);
    res.max_level = static_cast<int>(levels) + 1;
    return res;
}

Result make_files50(int fd, const std::string& where, std::uint64_t seed, std::uint64_t files) {
    Rng r(seed);
    Result res;
    for (int d = 0; d < 50; ++d) {
        const std::string dir = "dir" + std::to_string(d);
        if (mkdirat(fd, dir.c_str(), 0755) != 0) die("cannot create directory in", where);
        res.dirs++;
        const int sub = open_dir(fd, dir, where);
        for (std::uint64_t i = 0; i < files; ++i) {
            make_file(sub, "f" + std::to_string(i), random_time(r), where + "/" + dir);
            res.files++;
        }
        set_dir_time(sub, recent_time(r), where + "/" + dir);
        close(sub);
    }
    res.max_level = 2;
    set_dir_time(fd, recent_time(r), where);
    return res;
}

// Makes `count` directories below `fd`, at most 20 in each, each holding
// 0 to 2 files; the first levels fill before the deeper ones.
void fill_tiny(int fd, const std::string& where, Rng& r, std::uint64_t count, int level,
               Result& res) {
    const std::uint64_t here = std::min<std::uint64_t>(count, 20);
    const std::uint64_t below = count - here;
    for (std::uint64_t k = 0; k < here; ++k) {
        const std::string dir = "t" + std::to_string(k);
        if (mkdirat(fd, dir.c_str(), 0755) != 0) die("cannot create directory in", where);
        res.dirs++;
        const int sub = open_dir(fd, dir, where);
        for (std::uint64_t f = r.below(3); f > 0; --f) {
            make_file(sub, "f" + std::to_string(f), random_time(r), where + "/" + dir);
            res.files++;
        }
        const std::uint64_t share = below / here + (k < below % here ? 1 : 0);
        if (share > 0) fill_tiny(sub, where + "/" + dir, r, share, level + 1, res);
        set_dir_time(sub, recent_time(r), where + "/" + dir);
        close(sub);
    }
    res.max_level = std::max(res.max_level, level);
}

Result make_tiny(int fd, const std::string& where, std::uint64_t seed, std::uint64_t dirs) {
    Rng r(seed);
    Result res;
    fill_tiny(fd, where, r, dirs, 1, res);
    set_dir_time(fd, recent_time(r), where);
    return res;
}

Result make_comb(int fd, const std::string& where, std::uint64_t seed, std::uint64_t levels) {
    Rng r(seed);
    Result res;
    int cur = dup(fd);
    if (cur < 0) die("cannot duplicate descriptor for", where);
    for (std::uint64_t i = 0; i <= levels; ++i) {
        make_file(cur, "file", random_time(r), where);
        res.files++;
        for (int t = 0; t < 3; ++t) {
            const std::string tooth = "t" + std::to_string(t);
            if (mkdirat(cur, tooth.c_str(), 0755) != 0) die("cannot create directory in", where);
            res.dirs++;
            const int sub = open_dir(cur, tooth, where);
            for (int f = 0; f < 2; ++f) {
                make_file(sub, "f" + std::to_string(f), random_time(r), where);
                res.files++;
            }
            set_dir_time(sub, recent_time(r), where);
            close(sub);
        }
        if (i < levels) {
            if (mkdirat(cur, "d", 0755) != 0) die("cannot create directory in", where);
            res.dirs++;
        }
        set_dir_time(cur, recent_time(r), where);
        if (i == levels) break;
        const int next = open_dir(cur, "d", where);
        close(cur);
        cur = next;
    }
    close(cur);
    res.max_level = static_cast<int>(levels) + 2;
    return res;
}

// ---------------------------------------------------------------------------

struct Options {
    std::string root = "/tmp/freshtree-bench";
    double scale = 1.0;
    bool quick = false;
    bool force = false;
    std::uint64_t seed = kDefaultSeed;
    unsigned jobs = 0;
    std::vector<std::string> only;
};

std::string read_file_at(int dfd, const std::string& path) {
    const int fd = openat(dfd, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return out;
}

void write_file_at(int dfd, const std::string& name, const std::string& text,
                   const std::string& where) {
    const int fd = openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create", where);
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        die("cannot write", where);
    if (close(fd) != 0) die("cannot write", where);
}

void make_dirs(const std::string& path) {
    std::string cur;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty()) continue;
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) die("cannot create", cur);
    }
}

std::string format_scale(double s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

// Makes (or reuses) one tree. Returns its stamp text.
std::string build(int base_fd, const std::string& base, const std::string& kind, std::uint64_t size,
                  const Options& opt, unsigned jobs) {
    std::uint64_t kind_hash = 0xcbf29ce484222325ULL;  // FNV-1a
    for (const char c : kind)
        kind_hash = (kind_hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    const std::uint64_t seed = mix(opt.seed, kind_hash);
    std::string header = std::string(kVersion) + "\nkind=" + kind +
                         "\nseed=" + std::to_string(opt.seed) + "\nsize=" + std::to_string(size) +
                         "\n";
    const std::string where = base + "/" + kind;

    if (!opt.force) {
        const std::string stamp = read_file_at(base_fd, kind + "/" + kStampName);
        if (!stamp.empty() && stamp.rfind(header, 0) == 0) {
            std::printf("%-7s reused  %s\n", kind.c_str(), where.c_str());
            return stamp;
        }
    }
    struct stat st {};
    if (fstatat(base_fd, kind.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Stale or from another version: move it aside, then delete it.
        const std::string old = ".old-" + kind + "-" + std::to_string(getpid());
        if (renameat(base_fd, kind.c_str(), base_fd, old.c_str()) != 0)
            die("cannot move aside", where);
        remove_tree(base_fd, old, base + "/" + old);
    }

    const auto t0 = std::chrono::steady_clock::now();
    const std::string tmp = ".tmp-" + kind + "-" + std::to_string(getpid());
    if (mkdirat(base_fd, tmp.c_str(), 0755) != 0) die("cannot create", base + "/" + tmp);
    const int fd = open_dir(base_fd, tmp, base + "/" + tmp);
    Result res;
    if (kind == "src" || kind == "half") {
        res = make_src(fd, base + "/" + tmp, seed, size, jobs);
    } else if (kind == "wide") {
        res = make_wide(fd, base + "/" + tmp, seed, size);
    } else if (kind == "files50") {
        res = make_files50(fd, base + "/" + tmp, seed, size);
    } else if (kind == "tiny") {
        res = make_tiny(fd, base + "/" + tmp, seed, size);
    } else if (kind == "comb") {
        res = make_comb(fd, base + "/" + tmp, seed, size);
    } else if (kind == "empty") {
        // Nothing: the stamp is its one entry.
    } else {  // deep, deep750: chains told apart by their length
        res = make_deep(fd, base + "/" + tmp, seed, size);
    }
    const std::uint64_t entries = res.dirs + res.files + res.links;
    std::string stamp =
        header + "entries=" + std::to_string(entries) + "\ndirs=" + std::to_string(res.dirs) +
        "\nfiles=" + std::to_string(res.files) + "\nlinks=" + std::to_string(res.links) +
        "\nhidden=" + std::to_string(res.hidden) + "\nmaxdepth=" + std::to_string(res.max_level) +
        "\n";
    // The stamp's own entry changes the root's time: put the root's time back.
    struct stat root_st {};
    if (fstat(fd, &root_st) != 0) die("cannot stat", base + "/" + tmp);
    write_file_at(fd, kStampName, stamp, where + "/" + kStampName);
    // An old time, so that no date cutoff in the benchmarks picks the stamp up.
    const timespec stamp_ts[2] = {{kTimeLo, 0}, {kTimeLo, 0}};
    if (utimensat(fd, kStampName, stamp_ts, 0) != 0)
        die("cannot set time of", where + "/" + kStampName);
    const timespec ts[2] = {root_st.st_mtim, root_st.st_mtim};
    if (futimens(fd, ts) != 0) die("cannot set time of", base + "/" + tmp);
    close(fd);
    if (renameat(base_fd, tmp.c_str(), base_fd, kind.c_str()) != 0)
        die("cannot rename into place", where);
    if (utimensat(base_fd, kind.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
        die("cannot set time of", where);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf(
        "%-7s made    %s: %llu entries (%llu dirs, %llu files, %llu links, %llu hidden, depth %d) "
        "in %.1f s\n",
        kind.c_str(), where.c_str(), static_cast<unsigned long long>(entries),
        static_cast<unsigned long long>(res.dirs), static_cast<unsigned long long>(res.files),
        static_cast<unsigned long long>(res.links), static_cast<unsigned long long>(res.hidden),
        res.max_level, secs);
    std::fflush(stdout);
    return stamp;
}

// True if PATH, or the nearest existing directory above it, lies inside a
// git work tree: generated trees must never land in a repository.
bool inside_repository(const std::string& path) {
    std::string p = path;
    char resolved[PATH_MAX];
    while (realpath(p.c_str(), resolved) == nullptr) {
        const std::size_t slash = p.find_last_of('/');
        if (slash == std::string::npos) {
            p = ".";
            break;
        }
        p = slash == 0 ? "/" : p.substr(0, slash);
    }
    if (realpath(p.c_str(), resolved) == nullptr) return false;
    std::string dir = resolved;
    for (;;) {
        if (access((dir + "/.git").c_str(), F_OK) == 0) return true;
        if (dir == "/" || dir.empty()) return false;
        const std::size_t slash = dir.find_last_of('/');
        dir = slash == 0 ? "/" : dir.substr(0, slash);
    }
}

Options parse(int argc, char** argv) {
    Options o;
    bool root_set = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* flag) -> std::string {
            if (i + 1 >= argc) usage_error(std::string(flag) + " needs a value");
            return argv[++i];
        };
        if (a == "--scale") {
            const std::string v = value("--scale");
            char* end = nullptr;
            o.scale = std::strtod(v.c_str(), &end);
            if (*end != '\0' || !(o.scale > 0) || o.scale > 100) usage_error("bad --scale: " + v);
        } else if (a == "--quick") {
            o.quick = true;
        } else if (a == "--force") {
            o.force = true;
        } else if (a == "--seed") {
            o.seed = std::strtoull(value("--seed").c_str(), nullptr, 0);
        } else if (a == "--jobs") {
            o.jobs = static_cast<unsigned>(std::strtoul(value("--jobs").c_str(), nullptr, 10));
        } else if (a == "--only") {
            std::string v = value("--only");
            std::size_t p = 0;
            while (p <= v.size()) {
                const std::size_t q = std::min(v.find(',', p), v.size());
                const std::string k = v.substr(p, q - p);
                if (k != "src" && k != "half" && k != "wide" && k != "deep" && k != "deep750" &&
                    k != "files50" && k != "tiny" && k != "comb" && k != "empty")
                    usage_error("unknown tree: " + k);
                o.only.push_back(k);
                p = q + 1;
            }
        } else if (a == "-h" || a == "--help") {
            usage_error("makes benchmark trees");
        } else if (!a.empty() && a[0] == '-') {
            usage_error("unknown option: " + a);
        } else if (!root_set) {
            o.root = a;
            root_set = true;
        } else {
            usage_error("more than one ROOT");
        }
    }
    while (o.root.size() > 1 && o.root.back() == '/') o.root.pop_back();
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);

    // The deep tree is removed one descriptor per level.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }

    if (inside_repository(opt.root))
        usage_error("refusing to make trees inside a git repository: " + opt.root);

    std::string base = opt.root;
    if (opt.quick) base += "/quick";
    if (opt.scale != 1.0) base += "/scale-" + format_scale(opt.scale);
    make_dirs(base);
    const int base_fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base_fd < 0) die("cannot open", base);
    if (flock(base_fd, LOCK_EX) != 0) die("cannot lock", base);

    // Leftovers of an interrupted run.
    {
        DIR* d = opendir(base.c_str());
        if (!d) die("cannot read", base);
        std::vector<std::string> stale;
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind(".tmp-", 0) == 0 || n.rfind(".old-", 0) == 0) stale.push_back(n);
        }
        closedir(d);
        for (const auto& n : stale) remove_tree(base_fd, n, base + "/" + n);
    }

    unsigned jobs =
        opt.jobs ? opt.jobs : std::max(1u, std::min(16u, std::thread::hardware_concurrency()));

    const auto scaled = [&](double n, std::uint64_t min) {
        return std::max<std::uint64_t>(min,
                                       static_cast<std::uint64_t>(std::llround(n * opt.scale)));
    };
    struct Want {
        const char* kind;
        std::uint64_t size;
    };
    const Want wants[] = {
        {"src", scaled(opt.quick ? 4000 : 1000000, 50)},
        {"half", scaled(opt.quick ? 2000 : 500000, 25)},
        {"wide", scaled(opt.quick ? 3000 : 300000, 10)},
        {"deep", scaled(opt.quick ? 50 : 1500, 5)},
        {"deep750", scaled(opt.quick ? 25 : 750, 3)},
        {"files50", scaled(opt.quick ? 40 : 20000, 4)},
        {"tiny", scaled(opt.quick ? 2000 : 200000, 20)},
        {"comb", scaled(opt.quick ? 50 : 1000, 3)},
        {"empty", 0},
    };
    for (const auto& w : wants) {
        if (!opt.only.empty() &&
            std::find(opt.only.begin(), opt.only.end(), w.kind) == opt.only.end())
            continue;
        build(base_fd, base, w.kind, w.size, opt, jobs);
    }
    close(base_fd);
    return 0;
}
