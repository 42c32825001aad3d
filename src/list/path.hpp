#pragma once

#include <string>
#include <string_view>

// Cleans a slash-separated path lexically, without looking at the file
// system: runs of "/" become one, "." components go, ".." removes the
// component before it (kept at the front of a relative path, dropped at the
// root), no trailing "/" except for the root itself, and "." when nothing is
// left. A cleaned path cleans to itself.
std::string cleanPath(std::string_view path);

// The path of entry `name` inside `base`: `name` alone when `base` is
// empty, otherwise base + "/" + name, cleaned.
std::string joinPath(std::string_view base, std::string_view name);

// The walk's join: appends entry `name` to `path` in place, so that `path`
// becomes joinPath(path, name), at the cost of one append. Holds for a
// `path` that is empty or already clean (cleanPath(path) == path) and a
// `name` that is one component: not empty, no "/", neither "." nor "..".
// Other inputs give an unspecified result.
void appendEntry(std::string& path, std::string_view name);

// True when cleaning `path` removes a ".." together with a real component
// before it ("a/.." or "x/y/../z"). Such a path may name another directory
// on the disk than its cleaned form does (the removed component can be a
// symbolic link), so paths built from the cleaned form must be resolved
// from the start rather than relative to the opened directory.
bool cleaningDropsParent(std::string_view path);
