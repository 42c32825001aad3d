#pragma once

#include <string>
#include <string_view>

#include "system_calls.hpp"

class Logger;

// A new version of a file, made in full before it takes the old one's
// place, so that at every moment the file is either the previous version or
// the complete new one.
//
// The bytes go first to a hidden temporary file (a name beginning with
// ".", which a walk never shows) in the directory of the final target (the
// target of a symbolic link, followed as an open would), or, when that
// directory is not writable or the target is a pipe or a device, in $TMPDIR
// (/tmp without one). commit() then looks at the target as an open for
// writing would, without truncating it, and:
//   - renames the temporary file over it, with the old file's mode and
//     owner (a new file: 0644 less the umask); or
//   - where a rename cannot keep what the user has (the target is not a
//     regular file, such as a pipe with a reader or a device; it has other
//     hard links; its owner cannot be kept; the temporary file is not in
//     its directory), copies the bytes into it in place.
// A target that cannot be opened for writing (a read-only file, a
// directory in the way, a pipe with no reader) is left untouched. Opening
// never blocks.
//
// Failures are reported through the logger, once, as "open NAME: ...",
// "write NAME: ...", "rename NAME: ..." or "close NAME: ...", and leave the
// previous file as it was (except for the in-place copy, which is in place
// by nature). The temporary file is removed on every path, also when
// SIGINT, SIGTERM or SIGHUP arrive while it exists (the process then dies
// of the signal as usual) and when the object is destroyed without a
// commit. One object at a time per process; main thread only.
class DocumentFile {
public:
    // `name`: the file to replace, relative to the working directory.
    explicit DocumentFile(std::string name);
    DocumentFile(const DocumentFile&) = delete;
    DocumentFile& operator=(const DocumentFile&) = delete;
    ~DocumentFile();

    // Appends bytes to the new version. The first failure is remembered and
    // later bytes are dropped; it is reported by commit().
    void write(std::string_view bytes);

    // Puts the new version in place, as above. Returns whether it was stored.
    bool commit(Logger& logger);

private:
    void create();
    void discard();
    bool takeOwnerAndMode(const struct stat& old);
    bool copyInto(Descriptor& target, bool regular, Logger& logger);

    std::string name_;       // as given, for messages
    std::string target_;     // after following symbolic links
    std::string temporary_;  // path of the temporary file, empty when none
    bool besideTarget_ = false;
    int fd_ = -1;        // the temporary file
    int openError_ = 0;  // the temporary file could not be made
    int writeError_ = 0;
};
