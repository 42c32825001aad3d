#pragma once

#include <sys/types.h>

// Writing a file in place: the bytes of a finished new version copied into
// the file that was opened, for a target that a rename would not keep.

// The step that failed, and its error code; code 0 for none.
struct CopyFailure {
    const char* step = nullptr;  // "write" or "copy" (reading the new version)
    int code = 0;
};

// Copies the first `size` bytes of `from` into `target`, which is made
// blocking first, so that a pipe with a reader gets the whole document. A
// regular target (`regular`) is written from its first byte and then cut
// to `size`, and before the first old byte is overwritten the file-size
// limit is checked and the space reserved (reserveSpace), so that the limit
// and a full disk leave the old contents whole where the file system can
// reserve; anything else gets the bytes as a stream. Needs no large stack.
CopyFailure copyInPlace(int target, bool regular, int from, off_t size);
