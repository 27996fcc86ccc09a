/*
 * Puts the kit's lock interfaces on std::recursive_mutex and std::shared_mutex, with scope types
 * that take the lock when constructed and release it when destroyed. The scope types hold only a
 * pointer or a reference, so the lock must outlive them, and none of them can be copied.
 */
#pragma once
// The kit's locks on the standard library: a recursive critical section and
// a reader-writer lock (not recursive; never held across a call into another
// subsystem).
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace talk_base {

class CriticalSection {
 public:
  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  // True at once when the section is free or already held by this thread; each success needs its
  // own Leave.
  bool TryEnter() { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

class CritScope {
 public:
  // cs must not be null. It is entered here and left when the scope ends.
  explicit CritScope(CriticalSection* cs) : cs_(cs) { cs_->Enter(); }
  ~CritScope() { cs_->Leave(); }
  CritScope(const CritScope&) = delete;
  CritScope& operator=(const CritScope&) = delete;

 private:
  CriticalSection* cs_;
};

}  // namespace talk_base

namespace webrtc {

class RWLockWrapper {
 public:
  // The caller owns the returned lock and must delete it.
  static RWLockWrapper* CreateRWLock() { return new RWLockWrapper(); }

  void AcquireLockExclusive() { mutex_.lock(); }
  void ReleaseLockExclusive() { mutex_.unlock(); }
  void AcquireLockShared() { mutex_.lock_shared(); }
  void ReleaseLockShared() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

class ReadLockScoped {
 public:
  explicit ReadLockScoped(RWLockWrapper& lock) : lock_(lock) { lock_.AcquireLockShared(); }
  ~ReadLockScoped() { lock_.ReleaseLockShared(); }
  ReadLockScoped(const ReadLockScoped&) = delete;
  ReadLockScoped& operator=(const ReadLockScoped&) = delete;

 private:
  RWLockWrapper& lock_;
};

class WriteLockScoped {
 public:
  explicit WriteLockScoped(RWLockWrapper& lock) : lock_(lock) { lock_.AcquireLockExclusive(); }
  ~WriteLockScoped() { lock_.ReleaseLockExclusive(); }
  WriteLockScoped(const WriteLockScoped&) = delete;
  WriteLockScoped& operator=(const WriteLockScoped&) = delete;

 private:
  RWLockWrapper& lock_;
};

}  // namespace webrtc
