#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "list/status.hpp"
#include "sys/instant.hpp"
#include "sys/system_calls.hpp"

// The listing of one directory: what the walk needs of it before any of its
// entries is shown. Listings are values: made on any thread by a Lister,
// then handed over whole to the thread that shows them.

// Which visible entries are shown: those modified at or after `since`. A
// plain value, read by every thread that makes listings.
struct ShowRule {
    Instant since{std::numeric_limits<std::int64_t>::min(), 0};

    bool shows(const Status& status) const { return !(status.modified < since); }
};

// Where a directory lives on the disk; two paths to one directory share it.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;

    friend bool operator==(const Identity&, const Identity&) = default;
};

// One entry of a listing: shown, or a visible name whose status could not
// be read. 16 bytes, so a directory of a million entries costs little more
// than its names.
struct ListedEntry {
    std::uint32_t offset;  // of the name in Listing::names
    std::uint16_t length;
    FileType type;
    bool last;                // the last name of the whole sorted listing, hidden names included
    std::uint16_t statError;  // error code of the status query, or 0 (then the rest is unset)
    std::uint16_t openError;  // error code an open for reading would give, or 0
    std::uint32_t identity;   // a directory's index in Listing::identities
};

struct Listing {
    std::string names;                 // the visible names, each followed by a NUL
    std::vector<ListedEntry> entries;  // in byte order of the names
    std::vector<Identity> identities;  // of the directories among the entries
    Identity self{};                   // of the directory (the start's is read when it is opened)
    // The directory could not be opened (or, for the start, is not one that
    // can be walked): the error code of the "open" line, or 0. No entries.
    int openError = 0;
    // It was opened and read; false also for a start that is silently not
    // a directory (a readable file, a pipe, a device).
    bool opened = false;
    // Its path passes through a symbolic link (see ListRequest).
    bool throughLinks = false;
    // Per identity: the directory entry is itself a link, or of unknown kind.
    std::vector<bool> linked;
    // Some open in it failed for want of descriptors (EMFILE, ENFILE). Made
    // ahead on a helper thread, such a listing is remade by the thread that
    // shows it, so the want is reported as the one-thread walk would.
    bool descriptorShortage = false;
    // Given up as it grew, by the GrowthCheck of its maker (a helper thread
    // held to its bound on listings made ahead). Partial: it is made again
    // by the thread that shows it.
    bool givenUp = false;

    std::string_view name(const ListedEntry& entry) const {
        return std::string_view(names).substr(entry.offset, entry.length);
    }
    // Whether the path of the shown subdirectory `entry` passes through a
    // symbolic link: the request for its own listing says so.
    bool childThroughLinks(const ListedEntry& entry) const {
        return throughLinks || linked[entry.identity];
    }
    // The bytes the listing holds, for the bound on listings made ahead.
    std::size_t bytes() const;
};

// What to list.
struct ListRequest {
    // The directory, as it is opened and named in its "open" line. For the
    // start, the operand as typed; below it, the joined path.
    std::string_view path;
    // The cleaned path entries are joined to ("" for "."): decides which
    // joined paths reach the system's length limit.
    std::string_view joinBase;
    // The start of the walk: it may be anything. It is looked at through a
    // descriptor that opens nothing, and only a directory is then opened.
    bool isStart = false;
    // Query entries by their joined path instead of relative to the open
    // directory (the start's cleaning dropped a parent, see path.hpp).
    bool byPath = false;
    Identity self{};  // of the directory, when it is not the start
    // The path may pass through symbolic links (for the start: found by
    // looking; below it: a link on the way down). Then a subdirectory is
    // also looked up by its joined path, which may pass the system's limit
    // on links followed where the lookup relative to this directory does
    // not: by the status rule it is then a link that cannot be followed.
    bool throughLinks = false;
    // An open directory to open this one from, by `relative` (one or more
    // components below it, no "." or ".."), instead of by `path`: the cost
    // of the open is then that of `relative`, whatever the depth. The caller
    // vouches that both name the same directory. -1: by `path`.
    int from = -1;
    std::string_view relative{};
    // When given, an opened directory is left open in it (closed first if
    // it held one) instead of being closed, unless the listing reports a
    // shortage of descriptors; otherwise it is left holding none.
    Descriptor* keep = nullptr;
};

// Whether a component of `path`, resolved from the working directory, is a
// symbolic link (the start's ListRequest::throughLinks).
bool pathHasLink(std::string_view path);

// The request for the start of a walk, `typed` as the user gave it, below
// which paths are joined to `joinBase` (its cleaned form, "" for "."); it is
// looked at for links, and for a ".." that cleaning drops with the
// component before it (entries are then queried by their joined paths).
ListRequest startRequest(std::string_view typed, std::string_view joinBase);

// The request for the directory at the joined path `path` below the start,
// of identity `self`, whose path passes through a symbolic link when
// `throughLinks`; opened by its path.
ListRequest childRequest(std::string_view path, const Identity& self, bool throughLinks);

// Runs a job over index ranges, some of them on other threads. Implemented
// by the walk's thread pool.
class GrowthCheck;

class QuerySplitter {
public:
    using Job = std::function<void(std::size_t begin, std::size_t end, ReadCheck& readCheck)>;
    // Calls `job` once for every range of a partition of [0, count), each
    // with a ReadCheck of the thread that runs it, and returns when all are
    // done; the caller's own ranges use `own`. An exception from a range is
    // rethrown here after all are done. `growth` is the listing's (see
    // Lister::list), null for one the walk's thread makes itself.
    virtual void split(std::size_t count, const Job& job, ReadCheck& own,
                       const GrowthCheck* growth) = 0;

protected:
    ~QuerySplitter() = default;
};

// Bounds the memory of a listing while it is made: asked, as the listing
// and its maker's buffers grow, whether the bytes they hold may be held.
// Called on the thread that makes the listing.
class GrowthCheck {
public:
    // False gives the listing up (see Listing::givenUp).
    virtual bool allow(std::size_t bytes) = 0;
    // Any thread: whether the walk waits for the listing or enters it next.
    virtual bool awaited() const = 0;

protected:
    ~GrowthCheck() = default;
};

// Makes listings. One object per thread: it owns that thread's read buffer
// and readability check. It holds at most one directory descriptor, only
// during list(), plus at most one more for a moment (see ReadCheck); one
// asked to keep the directory open hands it to the caller.
class Lister {
public:
    // Between listings, the sort keys and status results of at most
    // `keptNames` names are kept for the next one; a larger directory's
    // are given back when it is done.
    explicit Lister(std::size_t keptNames = std::size_t{64} * 1024);

    // Lists `request` into `out`, whose buffers are reused: all names read
    // in large batches (see readDirectoryNames), hidden ones left out, sorted
    // byte-wise; one status query per visible name; for a shown regular
    // file or socket the readability check; for a shown directory its
    // identity. Entries that `rule` does not show are left out. The
    // directory is closed before it returns. A directory of many names has
    // its status queries split through `splitter` when one is given. With
    // `growth`, the bytes held are offered to it as the names are read and
    // the entries kept; when it refuses, the listing is given up at once.
    // The descriptor is closed also when an exception (std::bad_alloc)
    // leaves it.
    void list(const ListRequest& request, const ShowRule& rule, Listing& out,
              QuerySplitter* splitter = nullptr, GrowthCheck* growth = nullptr);

private:
    struct Key {
        std::uint64_t prefix;  // first eight name bytes, big-endian, zero-padded
        std::uint32_t offset;
        std::uint16_t length;
        bool maybeLink;  // the directory read says link, or does not say
    };
    // The result of one status query, before entries are kept.
    struct Probe {
        dev_t device;
        ino_t inode;
        FileType type;
        bool shown;
        std::uint16_t statError;
        std::uint16_t openError;
    };

    // Opens the directory; 0 and the descriptor in `fd`, or the listing's
    // open error (0 with fd < 0 for a start with nothing to walk).
    int open(const ListRequest& request, Listing& out, Descriptor& fd);
    // What an open of a start that is not a directory would report, or 0.
    int nonDirectoryStart(const std::string& path);
    // Reads the names into `out` and the sort keys, the greatest hidden one
    // into `maxHidden`. False when `growth` gave the listing up; otherwise
    // `readError` is the error that kept the directory from being read, or
    // read to the end, or 0.
    bool readNames(Listing& out, int fd, std::string& maxHidden, GrowthCheck* growth,
                   int& readError);
    // The bytes `out` and the keys and results being made for it hold.
    std::size_t held(const Listing& out) const;
    // Gives back the keys and results of a directory larger than keptNames_.
    void trim();
    void probe(const ListRequest& request, const ShowRule& rule, const Listing& out, int fd,
               std::size_t begin, std::size_t end, ReadCheck& readCheck, std::string& scratch);

    std::size_t keptNames_;
    std::vector<char> buffer_;  // directory reads
    ReadCheck readCheck_;
    std::vector<Key> keys_;
    std::vector<Probe> probes_;
    std::string scratch_;
    std::string openPath_;  // the NUL-terminated path of the open
};
