#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "out/new_version.hpp"
#include "out/signal_cleanup.hpp"
#include "out/write_strategy.hpp"
#include "sys/system_calls.hpp"

class Logger;

// A new version of a file, made in full before it takes the old one's
// place, so that at every moment the file is the previous version or the
// complete new one (where a rename can keep what the user has; see
// write_strategy.hpp for the two strategies and how one is chosen).
//
// Every open and every create of the file is the kernel's, by name, when
// it happens, so that its permission and link rules (protected_symlinks,
// protected_regular) decide; no path is resolved by hand. The constructor
// opens the file as it is then (write-only, non-blocking, no controlling
// terminal, no truncation, following a symbolic link as any open does) and
// keeps that descriptor: the file replaced in the end is the one this open
// was allowed to write, and no other. A file that cannot be opened so (a
// read-only file, a directory in the way, a pipe with no reader) is
// reported by commit() and nothing is written anywhere. Opening never
// blocks.
//
// The new version (out/new_version.hpp) waits beside an opened regular file
// whose directory can hold it: that directory is the one the kernel names
// for the open descriptor where the system can say, else the one of the
// name given, and is used only where the name in it leads to the opened
// file itself. A pipe, a device, a file whose directory is not found or not
// writable, and a symbolic link to nothing get theirs in $TMPDIR (/tmp
// without one). commit() checks that the name still leads to the opened
// file (same device and inode) and then, as planned:
//   - renames the new version over the old file, relative to the
//     directory's descriptor, after giving it the old file's owner and
//     mode; or
//   - copies the bytes into the opened file in place (out/in_place_copy.hpp).
// Where there was nothing under the name at the start, the new file (0644
// less the umask) is linked in, in the directory of the name, never over
// anything that appeared there meanwhile (a link included). Where the name
// was a symbolic link to nothing, the kernel's open (creating, following
// the link under its rules) makes the target at the end, and the document
// is copied into it.
//
// Failures are reported through the logger, once, as "STEP NAME: ...",
// STEP naming what failed: "open" (the file, or the new version), "write",
// "sync", "stat", "chmod" (the new file's mode), "replace" (the name no
// longer leads to the opened file, or a file appeared where there was
// none), "rename", "copy" (reading the new version back) or "close". They
// leave the previous file as it was (except for an in-place copy that fails
// after it began). No new version is left behind on any path (see
// new_version.hpp). SIGXFSZ is ignored while the object lives, so that
// passing the file-size limit is a reported write failure. One object at a
// time per process; main thread only.
class DocumentFile {
public:
    // `name`: the file to replace, relative to the working directory.
    explicit DocumentFile(std::string name);
    DocumentFile(const DocumentFile&) = delete;
    DocumentFile& operator=(const DocumentFile&) = delete;
    ~DocumentFile() = default;

    // Appends bytes to the new version. The first failure is remembered and
    // later bytes are dropped; it is reported by commit().
    void write(std::string_view bytes);

    // Puts the new version in place, as above. Returns whether it was stored.
    bool commit(Logger& logger);

private:
    void openExisting();
    void openWhereNoneIs();
    bool locateTarget();
    bool findIn(Descriptor& directory, const std::string& path);
    int makeNewVersion();
    int stillTheTarget() const;
    bool takeOwnerAndMode(const struct stat& old);
    bool linkIn(Logger& logger);
    bool replace(Logger& logger);
    bool writeInPlace(Logger& logger);
    bool fail(Logger& logger, const char* step, int code);

    std::string name_;       // as given, for messages and the final check
    Descriptor target_;      // the file as opened; none if absent
    struct stat opened_ {};  // its status then
    TargetFacts facts_;
    Descriptor directory_;   // O_PATH: the directory of the target's name, or of the name
    std::string base_;       // that name within directory_
    Descriptor elsewhere_;   // O_PATH: $TMPDIR, where the new version waits to be copied
    NewVersion newVersion_;  // declared after the directories it is made in
    mode_t newFileMode_ = 0644;
    int openError_ = 0;  // the target, or the new version, could not be opened
    int writeError_ = 0;
    signal_cleanup::FileSizeSignalIgnored fileSizeSignal_;
};
