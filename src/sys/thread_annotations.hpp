#pragma once

// The locking rules the compiler checks: clang's thread-safety analysis
// (-Wthread-safety) reads these attributes and warns where a member is
// touched without the lock that guards it, or a call is made without the
// lock it requires, or with one it must not hold. They change nothing in
// the code generated; on a compiler without them they are empty.
//
//   CAPABILITY(name)        a class is a lock (Mutex, BriefMutex)
//   SCOPED_CAPABILITY       a class holds a lock from its construction to
//                           its destruction (ScopedLock)
//   GUARDED_BY(lock)        a member is read and written only holding `lock`
//   PT_GUARDED_BY(lock)     what a pointer points to, likewise
//   REQUIRES(lock...)       a call is made only holding each `lock`
//   EXCLUDES(lock...)       a call is made only not holding them (it takes
//                           them itself)
//   ACQUIRE / RELEASE       a call takes / gives back a lock (none: the
//                           object itself)
//   TRY_ACQUIRE(ok)         a call takes the lock when it returns `ok`
//   RETURN_CAPABILITY(lock) a call returns a reference to `lock`, so that
//                           the lock taken through it is known to be that one
//
// The analysis names a lock by the expression that reaches it and knows no
// aliases: a part that is handed its owner's lock by reference names the
// lock by its reference, and gives it out with RETURN_CAPABILITY, so that
// the owner takes it by that name before it calls what requires it.

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define FRESHTREE_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef FRESHTREE_THREAD_ANNOTATION
#define FRESHTREE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) FRESHTREE_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY FRESHTREE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(lock) FRESHTREE_THREAD_ANNOTATION(guarded_by(lock))
#define PT_GUARDED_BY(lock) FRESHTREE_THREAD_ANNOTATION(pt_guarded_by(lock))
#define REQUIRES(...) FRESHTREE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) FRESHTREE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) FRESHTREE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FRESHTREE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) FRESHTREE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(lock) FRESHTREE_THREAD_ANNOTATION(lock_returned(lock))
// For a call made before any other thread can reach what it touches (a
// reserve() before the threads start): the analysis is not told of it.
#define NO_THREAD_SAFETY_ANALYSIS FRESHTREE_THREAD_ANNOTATION(no_thread_safety_analysis)
