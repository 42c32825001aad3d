/*
 * Copies a finished version over an opened target in pieces of at most 64 KiB, doing the checks
 * that can refuse a regular file before its first byte changes.
 */
#include "out/in_place_copy.hpp"

#include <sys/resource.h>

#include <memory>
#include <new>
#include <string_view>

#include "sys/platform.hpp"
#include "sys/system_calls.hpp"

CopyFailure copyInPlace(int target, bool regular, int from, off_t size) {
    makeBlocking(target);
    if (regular) {
        const rlim_t limit = softLimit(RLIMIT_FSIZE);
        if (limit != RLIM_INFINITY && static_cast<rlim_t>(size) > limit) return {"write", EFBIG};
        const int code = reserveSpace(target, size);
        // Without support for reserving, the copy goes on, and a full disk may then stop it
        // midway.
        if (code != 0 && code != EOPNOTSUPP) return {"write", code};
    }
    // On the heap: the copy must not need a large stack.
    constexpr std::size_t bufferSize = 64 * 1024;
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[bufferSize]);
    if (!buffer) return {"copy", ENOMEM};
    off_t at = 0;
    while (at < size) {
        std::size_t n = 0;
        if (const int code = readAt(from, buffer.get(), bufferSize, at, n); code != 0) {
            return {"copy", code};
        }
        // The source ended early; the loop would never finish without this.
        if (n == 0) break;
        const std::string_view piece(buffer.get(), n);
        const int code = regular ? writeAllAt(target, piece, at) : writeAll(target, piece);
        if (code != 0) return {"write", code};
        at += static_cast<off_t>(n);
    }
    if (regular) {
        // Removes the old tail: 100 new bytes over 250 old ones leave `at` at 100, and bytes 100
        // to 249 go.
        if (const int code = truncateFile(target, at); code != 0) return {"write", code};
    }
    return {};
}
