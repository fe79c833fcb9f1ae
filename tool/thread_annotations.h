// Annotations for clang's thread-safety analysis (-Wthread-safety): which mutex guards a field, which
// lock a function needs held or free, and the order in which two locks are taken. Other compilers see
// nothing. Use them with tool::Mutex (tool/mutex.h), which clang knows as a lock.
#pragma once

#if defined(__clang__)
#define THREAD_ANNOTATION_ATTRIBUTE_(x) __attribute__((x))
#else
#define THREAD_ANNOTATION_ATTRIBUTE_(x)
#endif

// A type that is a lock.
#define CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE_(capability(x))
// A type whose objects hold a lock for their lifetime (MutexLock).
#define SCOPED_CAPABILITY THREAD_ANNOTATION_ATTRIBUTE_(scoped_lockable)

// A field read or written only with the lock held.
#define GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE_(guarded_by(x))
// A pointer whose target is read or written only with the lock held.
#define PT_GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE_(pt_guarded_by(x))

// Lock order: this lock is taken before (after) the ones named, never while they are held.
#define ACQUIRED_BEFORE(...) THREAD_ANNOTATION_ATTRIBUTE_(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION_ATTRIBUTE_(acquired_after(__VA_ARGS__))

// The caller holds the locks named (REQUIRES), or does not (EXCLUDES).
#define REQUIRES(...) THREAD_ANNOTATION_ATTRIBUTE_(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION_ATTRIBUTE_(locks_excluded(__VA_ARGS__))

// The function takes (ACQUIRE) or gives back (RELEASE) the lock named, or its object's.
#define ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE_(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION_ATTRIBUTE_(release_capability(__VA_ARGS__))
// The function takes (ACQUIRE_SHARED) or gives back (RELEASE_SHARED) the lock named shared, alongside
// other readers; fields guarded by it may then be read, not written.
#define ACQUIRE_SHARED(...) THREAD_ANNOTATION_ATTRIBUTE_(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) THREAD_ANNOTATION_ATTRIBUTE_(release_shared_capability(__VA_ARGS__))
// The function checks at run time that the lock is held; the analysis then takes it as held.
#define ASSERT_CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE_(assert_capability(x))

// The function is not analysed: for the few places that hand a lock to the standard library.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION_ATTRIBUTE_(no_thread_safety_analysis)
