/*
 * Keeps a new version of a file out of sight until it is complete, then gives it its final name.
 * It is made without a name where the system supports that, else under a hidden name. The caller
 * makes it, appends to it, and then links it in, renames it over the old file or discards it.
 * While a hidden name exists, hidden_ and the armed signal cleanup both hold it, so they are set
 * and cleared together.
 */
#include "out/new_version.hpp"

#include <fcntl.h>
#include <limits.h>

#include <cstdio>

#include "out/signal_cleanup.hpp"
#include "sys/platform.hpp"

namespace {

constexpr int hiddenNameAttempts = 100;

// A fresh random value for each hidden name.
std::uint64_t nextRandom() {
    static std::uint64_t seed = 0;
    if (seed == 0) {
        const struct timespec now = wallClock();
        seed = static_cast<std::uint64_t>(now.tv_nsec) ^
               (static_cast<std::uint64_t>(processId()) << 32) ^ 1;
    }
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat soonest, so 16 are dropped; the 48 left fill the
    // twelve hex digits of a hidden name.
    return seed >> 16;
}

}  // namespace

std::string hiddenNameFor(std::string_view fileName, std::uint64_t random) {
    const auto slash = fileName.rfind('/');
    if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%012llx.tmp",
                  static_cast<unsigned long long>(random & 0xffffffffffffULL));
    const std::string_view tail(suffix);
    // The suffix takes 17 bytes, so with a NAME_MAX of 255 the room is 237: a 250-byte name is cut
    // to 237, and dot, name and suffix make exactly 255.
    const std::size_t room = NAME_MAX - 1 - tail.size();
    std::string name = ".";
    name.append(fileName.substr(0, room));
    name.append(tail);
    return name;
}

int NewVersion::make(int directory, std::string_view fileName) {
    discard();
    directory_ = directory;
    fileName_.assign(fileName);
    size_ = 0;
    const int unnamed = createUnnamedFile(directory, 0600, file_);
    // Only missing support leads on to a hidden name; success and every other error end here.
    if (unnamed != EOPNOTSUPP) return unnamed;
    // The cleanup signals wait while the hidden file is made and its
    // removal armed, so that none can leave it behind.
    signal_cleanup::Blocked blocked;
    for (int attempt = 0; attempt < hiddenNameAttempts; ++attempt) {
        std::string name = hiddenNameFor(fileName_, nextRandom());
        const int code =
            openAt(directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY, file_, 0600);
        if (code == 0) {
            hidden_.swap(name);  // no allocation: nothing may fail before discard() can find it
            signal_cleanup::arm(directory, hidden_);
            return 0;
        }
        if (code != EEXIST) return code;
    }
    return EEXIST;
}

int NewVersion::append(std::string_view bytes) {
    const int code = writeAll(file_.get(), bytes);
    // Counts complete appends only; after a failure the file may hold more than size_ says.
    if (code == 0) size_ += static_cast<off_t>(bytes.size());
    return code;
}

int NewVersion::linkIn(const char* name, const char*& step) {
    // Set ahead of each operation, so that a failure is reported under the right step.
    step = "rename";
    int code = 0;
    if (hidden_.empty()) {
        code = linkUnnamedFile(file_.get(), directory_, name);
    } else {
        code = renameNoReplace(directory_, hidden_.c_str(), name);
        if (code == 0) {
            hidden_.clear();
            signal_cleanup::disarm();
        }
    }
    if (code != 0) return code;
    step = "close";
    return file_.close();
}

// Gives the unnamed file a hidden name (a rename needs one) and arms its
// removal. Returns 0, or the error code.
int NewVersion::nameHidden() {
    // A version that already has a hidden name skips the loop and returns 0.
    for (int attempt = 0; hidden_.empty() && attempt < hiddenNameAttempts; ++attempt) {
        std::string name = hiddenNameFor(fileName_, nextRandom());
        signal_cleanup::Blocked blocked;
        const int code = linkUnnamedFile(file_.get(), directory_, name.c_str());
        if (code == 0) {
            hidden_.swap(name);  // no allocation: nothing may fail before discard() can find it
            signal_cleanup::arm(directory_, hidden_);
        } else if (code != EEXIST) {
            return code;
        }
    }
    return hidden_.empty() ? EEXIST : 0;
}

int NewVersion::renameOver(const char* name, const char*& step) {
    step = "rename";
    if (const int code = nameHidden(); code != 0) return code;
    step = "close";
    // Closed before the rename, so that an error that shows only at close leaves the old file in
    // place.
    if (const int code = file_.close(); code != 0) return code;
    step = "rename";
    if (const int code = renameAt(directory_, hidden_.c_str(), directory_, name); code != 0) {
        return code;
    }
    // The hidden name is gone after the rename, so discard() must no longer try to unlink it.
    hidden_.clear();
    signal_cleanup::disarm();
    return 0;
}

// An unnamed file that was never linked vanishes with its descriptor, so only a hidden name needs
// unlinking.
void NewVersion::discard() {
    file_.close();
    if (!hidden_.empty()) {
        unlinkAt(directory_, hidden_.c_str());
        hidden_.clear();
        signal_cleanup::disarm();
    }
}
