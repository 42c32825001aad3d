#pragma once

#include <algorithm>
#include <cstddef>

// The stacks of the pool's threads, which are started with a size of
// their own.

// The stack of each helper thread. The pool and the listing hold no
// recursion over the tree, so a small fixed stack serves any depth, whatever
// RLIMIT_STACK says (threads would otherwise take it as their size).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FRESHTREE_SANITIZED_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FRESHTREE_SANITIZED_STACKS 1
#endif
#endif
#ifdef FRESHTREE_SANITIZED_STACKS
inline constexpr std::size_t helperStackBytes = std::size_t{4} << 20;  // the runtimes' own frames
#else
inline constexpr std::size_t helperStackBytes = std::size_t{256} << 10;
#endif
// The stack of each proxy thread of the remote helpers, which calls into
// their own messaging library.
inline constexpr std::size_t proxyStackBytes = std::max(std::size_t{1} << 20, helperStackBytes);
