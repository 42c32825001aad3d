#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "out/signal_cleanup.hpp"
#include "sys/system_calls.hpp"

class Logger;

// A new version of a file, made in full before it takes the old one's
// place, so that at every moment the file is either the previous version or
// the complete new one.
//
// The constructor opens the file as it is then (write-only, non-blocking,
// no controlling terminal, no truncation, following symbolic links as any
// open does, so the kernel's permission and link rules decide) and keeps
// that descriptor: the file replaced in the end is the one this open was
// allowed to write, and no other. A file that cannot be opened so (a
// read-only file, a directory in the way, a pipe with no reader) is
// reported by commit() and nothing is written anywhere. Opening never
// blocks.
//
// The new version is made mode 0600 (never more open than that until it
// takes the old one's place), unnamed (O_TMPFILE) where the file system
// allows, else as a hidden file (a name beginning with ".", which a walk
// never shows), in the directory that holds the opened file (found from the
// descriptor, not from the name), or for a pipe, a device or a directory
// that is not writable, in $TMPDIR (/tmp without one). commit() checks that
// the name still leads to the opened file (same device and inode) and:
//   - gives the new version the old file's owner and mode and renames it
//     over the old file, relative to the directory's descriptor; or
//   - where a rename cannot keep what the user has (not a regular file,
//     such as a pipe with a reader or a device; other hard links; an owner
//     that cannot be kept; the new version not in its directory), copies
//     the bytes into the opened file in place. For a regular file the space
//     is reserved first (fallocate) and the file-size limit checked, so a
//     full disk or a limit is found before the first old byte is
//     overwritten where the file system can reserve.
// Where there was no file at the start, the new one (0644 less the umask)
// is linked in under the name without replacing anything that appeared
// there meanwhile.
//
// Failures are reported through the logger, once, as "open NAME: ...",
// "write NAME: ...", "replace NAME: ..." (the name no longer leads to the
// opened file, or a file appeared where there was none), "rename NAME: ..."
// or "close NAME: ...", and leave the previous file as it was (except for
// an in-place copy that fails after it began). No new version is left
// behind on any path: also when SIGINT, SIGTERM, SIGHUP or SIGQUIT arrive
// while a hidden file exists (the process then dies of the signal as
// usual), when the object is destroyed without a commit, and after SIGKILL
// where the new version is unnamed. SIGXFSZ is ignored while the object
// lives, so that passing the file-size limit is a reported write failure.
// One object at a time per process; main thread only.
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
    void open();
    bool locateTarget();
    int makeNew(int directory);
    int stillTheTarget() const;
    bool takeOwnerAndMode(const struct stat& old);
    int linkUnder(const char* name);
    bool replaceTarget(Logger& logger);
    bool linkNew(Logger& logger);
    bool copyInto(Logger& logger);
    bool fail(Logger& logger, const char* operation, int code);
    void discard();

    std::string name_;       // as given, for messages and the final check
    Descriptor target_;      // the file as opened at the start; none if absent
    struct stat opened_ {};  // its status then
    Descriptor directory_;   // O_PATH: the directory that holds the target's name
    std::string base_;       // that name within directory_
    Descriptor elsewhere_;   // O_PATH: $TMPDIR, where the new version waits to be copied
    Descriptor temporary_;   // the new version
    std::string hidden_;     // its name in its directory; empty while unnamed
    bool besideTarget_ = false;
    mode_t newFileMode_ = 0644;
    off_t size_ = 0;     // bytes written
    int openError_ = 0;  // the target, or the new version, could not be opened
    int writeError_ = 0;
    signal_cleanup::FileSizeSignalIgnored fileSizeSignal_;
};
