#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

struct Counter;
class Progress;

// The JSON walk: writes the document of directory `base` and everything
// below it, in the indented layout, while the walk goes on, handing it to
// `sink` in pieces of about a megabyte (the last piece may be shorter). The
// root folder's Name is `base` as typed; every visible entry becomes a File
// or, when it is a directory (also through a symbolic link), a folder with
// its own contents, in byte order of the names, and adds one to `counter`.
// Hidden names are left out. Failures are written to the error logger as
// they are met; a directory that cannot be listed is an empty folder.
//
// Memory: only the listings on the current path and one piece are held,
// whatever the size of the tree. A folder's Files are all in its own
// listing and its child folders follow one after the other, each complete
// before the next, so the document is written in order.
//
// Each entry is also reported to `progress` when one is given.
// The size of the pieces the document is handed over in.
inline constexpr std::size_t jsonPieceBytes = std::size_t{1} << 20;

void jsontree(std::string_view base, Counter& counter,
              const std::function<void(std::string_view)>& sink, Progress* progress = nullptr);
