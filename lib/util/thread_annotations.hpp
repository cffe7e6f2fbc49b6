#pragma once
// Lock marks that clang's -Wthread-safety checks: a mutex type names itself a
// CAPABILITY, a member says which mutex GUARDED_BY, a function what it
// REQUIRES held, what it ACQUIREs or RELEASEs, or what it EXCLUDES (must not be
// held on entry). On other compilers every mark expands to nothing.
//
// NO_THREAD_SAFETY_ANALYSIS turns the check off for one function; use it only
// where the lock is taken on a path the analysis cannot follow, with a line
// saying why.

#if defined(__clang__)
#define ZW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZW_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZW_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZW_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZW_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZW_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ZW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ZW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) ZW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ZW_THREAD_ANNOTATION(no_thread_safety_analysis)
