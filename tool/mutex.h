// A mutex, its scoped lock, a reader-writer mutex and a condition variable that clang's thread-safety
// analysis understands (the annotations below): fields marked GUARDED_BY(mu) are then checked at compile time to be used
// only with mu held. The library's std::mutex carries no annotations, so shared state of both programs
// uses these instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

// Annotations for clang's thread-safety analysis (-Wthread-safety): which mutex guards a field, which
// lock a function needs held or free, and the order in which two locks are taken. Other compilers see
// nothing.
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

namespace tool {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds the mutex (no check at run time).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` from construction to destruction; Unlock() and Lock() give it up and take it again in
// between.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_->Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_->Lock();
    held_ = true;
  }

 private:
  Mutex* const mu_;
  bool held_ = true;
};

// A mutex that many readers may hold at once (ReaderLock), or one writer alone (WriterLock).
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` alone from construction to destruction.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~WriterLock() RELEASE() { mu_->Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// Holds `mu` shared, beside other readers, from construction to destruction.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex* mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_->LockShared(); }
  ~ReaderLock() RELEASE() { mu_->UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// A condition variable waited on with a tool::Mutex held. The waits give the mutex up while they
// sleep and hold it again when they return; `ready` is called with the mutex held (annotate a lambda
// with REQUIRES(mu) when it reads guarded fields). A stop token that is never requested waits without
// end.
class CondVar {
 public:
  // Waits until ready() or `stop` is requested; returns ready().
  template <class Ready>
  bool Wait(Mutex& mu, const std::stop_token& stop, Ready ready) REQUIRES(mu) {
    return WaitLocked(mu, [&](std::unique_lock<std::mutex>& lock) { return cv_.wait(lock, stop, ready); });
  }
  // Waits until ready(), `stop` is requested or `deadline` has passed; returns ready().
  template <class Clock, class Duration, class Ready>
  bool WaitUntil(Mutex& mu, const std::stop_token& stop, std::chrono::time_point<Clock, Duration> deadline,
                 Ready ready)
      REQUIRES(mu) {
    return WaitLocked(
        mu, [&](std::unique_lock<std::mutex>& lock) { return cv_.wait_until(lock, stop, deadline, ready); });
  }
  // Waits until ready() or `limit` has passed; returns ready().
  template <class Rep, class Period, class Ready>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> limit, Ready ready) REQUIRES(mu) {
    return WaitLocked(mu, [&](std::unique_lock<std::mutex>& lock) { return cv_.wait_for(lock, limit, ready); });
  }

  void NotifyAll() { cv_.notify_all(); }
  void NotifyOne() { cv_.notify_one(); }

 private:
  // Lends the held mutex to the standard condition variable for one wait and takes it back.
  template <class WaitFn>
  bool WaitLocked(Mutex& mu, WaitFn wait) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool ready = wait(lock);
    lock.release();
    return ready;
  }

  std::condition_variable_any cv_;
};

}  // namespace tool
