#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "sys/system_calls.hpp"

// The new version of a file while it is written: a regular file of mode
// 0600 made in a directory the caller holds open, unnamed (O_TMPFILE)
// where the system and the file system allow, else under a hidden name
// derived from the file's own (hiddenNameFor). A hidden name's removal is
// armed (signal_cleanup) from the moment it exists until the file takes
// its place or is discarded, so that no signal that ends the process
// leaves it behind; an unnamed file leaves nothing even after SIGKILL.
// Main thread only; one at a time per process (signal_cleanup arms one file).
class NewVersion {
public:
    NewVersion() = default;
    NewVersion(const NewVersion&) = delete;
    NewVersion& operator=(const NewVersion&) = delete;
    ~NewVersion() { discard(); }

    // Makes the file in `directory`, which the caller keeps open while
    // this object holds the file. `fileName`: the name of the file it is
    // to replace. Returns 0, or the error code.
    int make(int directory, std::string_view fileName);

    explicit operator bool() const { return file_.operator bool(); }
    int descriptor() const { return file_.get(); }
    off_t size() const { return size_; }

    // Appends `bytes`. Returns 0, or the error code.
    int append(std::string_view bytes);

    // Names the file `name` in its directory, never over an existing name
    // (EEXIST), and closes it. Returns 0, or the error code; `step` tells
    // which step failed ("rename" or "close").
    int linkIn(const char* name, const char*& step);

    // Gives the file a hidden name where it has none, closes it and
    // renames it over `name` in its directory. Returns 0, or the error
    // code; `step` tells which step failed ("rename" or "close").
    int renameOver(const char* name, const char*& step);

    // Closes the file and removes its hidden name, if any.
    void discard();

private:
    int nameHidden();

    Descriptor file_;
    int directory_ = -1;
    std::string fileName_;
    std::string hidden_;  // empty while unnamed
    off_t size_ = 0;
};

// The hidden name for a new version of `fileName` (its last component,
// cut so that the whole fits in NAME_MAX bytes): ".NAME.XXXXXXXXXXXX.tmp",
// twelve hexadecimal digits of `random`. Pure.
std::string hiddenNameFor(std::string_view fileName, std::uint64_t random);
