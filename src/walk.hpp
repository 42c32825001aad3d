#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <deque>
#include <vector>

#include "status.hpp"

class Logger;
struct Counter;

// What a walk reports to the mode that runs it. Calls arrive depth first,
// in sorted order, an entry always before its contents.
class WalkVisitor {
public:
    virtual ~WalkVisitor() = default;
    // Whether a visible entry with this status is shown (and so counted and
    // walked into). Asked while its directory is being listed.
    virtual bool wanted(const Status& status) = 0;
    // A shown entry of type `type`. `last`: it is the last name of its
    // directory's whole sorted listing, hidden names included.
    virtual void entry(std::string_view name, FileType type, bool last) = 0;
    // The end of the contents of the directory entry most recently opened by
    // entry() (also when it could not be listed).
    virtual void leave() = 0;
};

// The depth-first walk shared by both modes. Each directory is opened, read
// in large batches, sorted byte-wise, every visible name's status queried
// relative to it, and closed before the walk goes on, so at most one
// directory is open at any moment. Failures are written through the logger
// at the point where the walk reaches the entry, in this order:
//   "stat PATH: ..."  the entry's status could not be read; it is skipped;
//   "open PATH: ..."  after the entry's own line, when it cannot be opened
//                     for reading (also "too many levels of symbolic links"
//                     for a directory that is already on the walk path).
// Named pipes and devices are never opened. The walk holds no recursion: its
// depth costs heap, not stack. Directories are read with Linux's getdents64.
class Walker {
public:
    explicit Walker(Logger& logger);

    // Walks the directory `start`, named as typed: it is opened and
    // reported by that text, and the paths below it are joined to its
    // cleaned form. Every shown entry adds one to `counter`.
    void walk(std::string_view start, Counter& counter, WalkVisitor& visitor);

private:
    struct Key {
        std::uint64_t prefix;  // first eight name bytes, big-endian, zero-padded
        std::uint32_t offset;
        std::uint32_t length;
    };
    // 16 bytes an entry: a directory of a million entries costs little
    // more than its names.
    struct Entry {
        std::uint32_t offset;
        std::uint16_t length;
        FileType type;
        bool last;
        std::uint16_t statError;  // error code of the status query, or 0
        std::uint16_t openError;  // error code an open for reading would give, or 0
        std::uint32_t identity;   // a directory's index in Frame::identities
    };
    struct Identity {
        dev_t device;
        ino_t inode;
    };
    struct Frame {
        std::string names;
        std::vector<Key> keys;
        std::vector<Entry> entries;
        std::vector<Identity> identities;  // of the directories among the entries
        std::size_t next = 0;
        std::size_t baseLength = 0;  // length of this directory's path
        bool separator = true;       // whether children need a "/" after it
        Identity self{};  // of this directory
    };

    // Lists the directory `openPath` into `frame`. The open descriptor is
    // closed before it returns.
    void opendirectory(Frame& frame, const std::string& openPath, bool isStart, bool byPath,
                       WalkVisitor& visitor);
    // Reads the visible names into `frame` and the greatest hidden name into
    // `maxHidden`.
    void readNames(Frame& frame, int fd, std::string& maxHidden);
    bool onWalkPath(const Identity& identity, std::size_t depth) const;
    template <typename Record>
    static std::string_view nameOf(const Frame& frame, const Record& record) {
        return std::string_view(frame.names).substr(record.offset, record.length);
    }
    static bool keyLess(const Frame& frame, const Key& a, const Key& b);

    Logger& logger_;
    ReadCheck readCheck_;
    std::deque<Frame> frames_;  // kept across levels so their buffers are reused
    std::vector<char> buffer_;   // directory reads
    std::string path_;
    std::string scratch_;
};
