#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/instant.hpp"
#include "sys/system_calls.hpp"

// What differs between the systems the program builds on, named once. Two
// backends implement it, chosen when the build is configured
// (FRESHTREE_BACKEND): `linux` (platform_linux.cpp: getdents64, statfs
// magic numbers, the affinity mask, O_PATH) and `posix` (platform_posix.cpp:
// POSIX.1-2008 only, with what a system adds beyond it found by the build's
// checks). Both are part of the system-call layer (see system_calls.hpp):
// they retry interrupted calls and report failures as error codes. Nothing
// else in the program knows which one it runs on, and both give the same
// output, error lines and exit status. Every call is safe from any thread.

// The backend's name, as configured: "linux" or "posix".
extern const char* const platformName;

// The modification time of a status the system read.
Instant modificationTime(const struct stat& raw);

// What the readability check and the helper count need to know of a file
// system.
enum class FileSystemKind : std::uint8_t {
    // Permission bits decide opens (ext4, tmpfs, xfs, btrfs and the like).
    local,
    // A driver may refuse an open that the bits allow (proc, sysfs and the like).
    misleadingBits,
    // Every query may wait on a server or a user-space driver (FUSE, NFS,
    // SMB and the like); the bits may mislead there too.
    remote,
};

// The kind of the file system holding the open descriptor `fd`, or of
// `path`; nothing when it cannot be read. Where the system does not name
// its file systems, every one is `local`.
std::optional<FileSystemKind> fileSystemKindOf(int fd);
std::optional<FileSystemKind> fileSystemKindAt(const char* path);

// How many CPUs the process may run on: its affinity mask where the system
// has one, else the CPUs online. At least 1.
unsigned usableCpus();

// Lets the calling thread, and the threads it starts from now on, run on
// every CPU the system lets the process have (a cpuset's limit stays),
// whatever its affinity mask said; false when that cannot be set (no
// affinity mask: nothing to widen).
bool useEveryCpu();

// How many descriptors are open with numbers below `limit`, the ones a new
// descriptor competes with (the kernel gives the lowest free number and
// refuses from `limit` on); `limit` itself when none can be opened to look.
unsigned long descriptorsInUse(unsigned long limit);

// The bytes of address space the process has mapped now; 0 when the
// system does not say.
std::size_t mappedBytes();

// Makes every thread share one allocator arena from now on, where the C
// library keeps one per thread (each reserving address space); elsewhere
// nothing.
void useOneAllocatorArena();

// Receives the names of a directory as they are read: `take(context,
// name, maybeLink)`, where `name` is valid during the call and followed by
// a NUL in memory, and `maybeLink` says that the directory read calls the
// entry a symbolic link, or does not say what it is; false stops the
// reading. A plain function, so that a listing made short of descriptors
// needs nothing of the runtime.
struct NameSink {
    bool (*take)(void* context, std::string_view name, bool maybeLink);
    void* context;
};

// Reads every name of the open directory `fd` but "." and ".." into
// `sink`, in the order the system gives them, in large batches through
// `buffer` (its size is the batch; the posix backend reads one entry at a
// time). Returns 0, or the error code when the directory could not be read
// (the posix backend needs a second descriptor for its stream: EMFILE) or a
// read failed part-way, after the names before it were given to `sink`; a
// directory removed while it is read ends as if read to the end.
int readDirectoryNames(int fd, std::vector<char>& buffer, const NameSink& sink);

// Whether the system has descriptors that open nothing (Linux's O_PATH):
// the object behind a name can then be held and looked at without
// triggering or waiting on it, and opened for reading later only if it is
// what was looked at.
bool haveLookOnlyDescriptors();

// A descriptor that opens nothing, for `path` relative to `dirfd`
// (following links). Returns 0 and the descriptor in `fd`, or the error
// code: ENOTSUP where the system has none.
int openLookOnly(int dirfd, const char* path, Descriptor& fd);

// Opens the object held by the look-only descriptor `object` for reading
// (non-blocking, no controlling terminal) and closes it at once. Returns 0,
// or the error code; ENOENT when the system cannot reopen what it holds.
int openHeldForReading(int object);

// A handle on the directory `path` (relative to `dirfd`) for the *at
// calls, which reads nothing of it (Linux: O_PATH; elsewhere O_SEARCH
// where the system has it, else read-only). Returns 0 and the descriptor in
// `fd`, or the error code.
int openDirectoryHandle(int dirfd, const char* path, Descriptor& fd);

// The absolute path by which the kernel reaches the open file `fd` (Linux:
// /proc/self/fd). Returns 0, or the error code (ENOTSUP where the system
// cannot say). The path may be stale: check what it leads to.
int pathOfDescriptor(int fd, std::string& path);

// A new regular file with no name in `directory`, of mode `mode`
// (O_TMPFILE), that linkUnnamedFile can name later. Returns 0 and the
// descriptor in `fd`, or the error code: EOPNOTSUPP where the system or
// the file system has no such files.
int createUnnamedFile(int directory, mode_t mode, Descriptor& fd);

// Gives the unnamed file `fd` the name `name` in `directory`, never over an
// existing one. Returns 0, or the error code (EEXIST).
int linkUnnamedFile(int fd, int directory, const char* name);

// Renames `from` to `to` within `directory`, never over an existing name.
// Returns 0, or the error code (EEXIST).
int renameNoReplace(int directory, const char* from, const char* to);

// Reserves the blocks for the first `size` bytes of a regular file, so that
// writes within them cannot run out of space. The linux backend keeps the
// file's size; the posix one (posix_fallocate) lengthens a shorter file to
// `size` with zero bytes, for a caller that writes all of them next, and
// puts the old size back where the reservation fails. Returns 0, or the
// error code: EOPNOTSUPP where the system or the file system cannot
// reserve.
int reserveSpace(int fd, off_t size);

// Opens a stand-in for the closed standard descriptor with the lowest
// number: `path`, opened so that a write on it fails with EBADF as on a
// closed descriptor (and nothing is triggered or waited on), not
// close-on-exec. Returns 0 and the descriptor in `fd`, or the error code.
int openStandardPlaceholder(const char* path, int& fd);
