/*
 * An interface derives from RefCountInterface and is wrapped in RefCountedObject, which supplies
 * the counter, while scoped_refptr pairs each pointer it holds with one AddRef and one Release. A
 * new RefCountedObject starts at zero, so its first scoped_refptr brings it to one and the last
 * Release deletes it.
 */
#pragma once
// Intrusive reference counting as the kit has it: AddRef/Release count
// atomically and Release deletes at zero.
#include <atomic>
#include <utility>

namespace talk_base {

class RefCountInterface {
 public:
  virtual int AddRef() = 0;
  virtual int Release() = 0;

 protected:
  virtual ~RefCountInterface() = default;
};

template <class T>
class RefCountedObject : public T {
 public:
  template <class... Args>
  explicit RefCountedObject(Args&&... args) : T(std::forward<Args>(args)...) {}

  int AddRef() override { return ref_count_.fetch_add(1) + 1; }
  int Release() override {
    int count = ref_count_.fetch_sub(1) - 1;
    if (count == 0) delete this;
    return count;
  }

 protected:
  // Protected, so outside code cannot delete the object directly; Release does it when the count
  // reaches zero.
  ~RefCountedObject() override = default;

 private:
  std::atomic<int> ref_count_{0};
};

template <class T>
class scoped_refptr {
 public:
  scoped_refptr() = default;
  scoped_refptr(T* p) : ptr_(p) {  // NOLINT: implicit as in the kit
    if (ptr_) ptr_->AddRef();
  }
  scoped_refptr(const scoped_refptr& r) : scoped_refptr(r.ptr_) {}
  template <class U>
  scoped_refptr(const scoped_refptr<U>& r) : scoped_refptr(r.get()) {}
  scoped_refptr(scoped_refptr&& r) noexcept : ptr_(std::exchange(r.ptr_, nullptr)) {}
  ~scoped_refptr() {
    if (ptr_) ptr_->Release();
  }

  // Takes the new reference before dropping the old one, so assigning the pointer already held
  // never deletes it in between.
  scoped_refptr& operator=(T* p) {
    if (p) p->AddRef();
    T* old = std::exchange(ptr_, p);
    if (old) old->Release();
    return *this;
  }
  scoped_refptr& operator=(const scoped_refptr& r) { return *this = r.ptr_; }
  scoped_refptr& operator=(scoped_refptr&& r) noexcept {
    if (this != &r) {
      T* old = std::exchange(ptr_, std::exchange(r.ptr_, nullptr));
      if (old) old->Release();
    }
    return *this;
  }

  T* get() const { return ptr_; }
  operator T*() const { return ptr_; }  // NOLINT
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }

  // Gives up the reference without releasing it.
  T* release() { return std::exchange(ptr_, nullptr); }

 private:
  T* ptr_ = nullptr;
};

}  // namespace talk_base
