// Intrusively counted objects of the stream library and their handle. The count lives in the object
// so that a raw pointer handed through a C-style interface can be turned back into a handle.
#pragma once

#include <mutex>
#include <new>
#include <utility>

namespace streamcache {

class shared_base_t {
 public:
  shared_base_t() = default;
  shared_base_t(const shared_base_t&) = delete;
  shared_base_t& operator=(const shared_base_t&) = delete;

  void add_ref() {
    std::lock_guard<std::mutex> lock(ref_mutex_);
    ++refs_;
  }
  // Drops one reference; the holder of the last one destroys the object.
  void release() {
    bool last;
    {
      std::lock_guard<std::mutex> lock(ref_mutex_);
      last = --refs_ == 0;
    }
    if (last) delete this;
  }
  int ref_count() const {
    std::lock_guard<std::mutex> lock(ref_mutex_);
    return refs_;
  }

 protected:
  virtual ~shared_base_t() = default;

 private:
  mutable std::mutex ref_mutex_;
  int refs_ = 0;
};

// Counted handle. A handle made from a raw pointer takes a reference of its own; an empty handle
// that is dereferenced throws std::bad_alloc (the library checks empty() first, so this only
// surfaces a programming error, and never crosses the C-style interface).
template <typename T>
class shared_obj_t {
 public:
  shared_obj_t() = default;
  explicit shared_obj_t(T* obj) : obj_(obj) {
    if (obj_) obj_->add_ref();
  }
  shared_obj_t(const shared_obj_t& other) : obj_(other.obj_) {
    if (obj_) obj_->add_ref();
  }
  shared_obj_t(shared_obj_t&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  template <typename U>
  shared_obj_t(const shared_obj_t<U>& other) : obj_(other.get()) {  // NOLINT: upcast
    if (obj_) obj_->add_ref();
  }
  shared_obj_t& operator=(shared_obj_t other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~shared_obj_t() { reset(); }

  void reset() {
    if (T* obj = std::exchange(obj_, nullptr)) obj->release();
  }
  T* get() const { return obj_; }
  bool empty() const { return obj_ == nullptr; }
  explicit operator bool() const { return obj_ != nullptr; }
  T* operator->() const {
    if (!obj_) throw std::bad_alloc();
    return obj_;
  }
  T& operator*() const {
    if (!obj_) throw std::bad_alloc();
    return *obj_;
  }
  friend bool operator==(const shared_obj_t& a, const shared_obj_t& b) { return a.obj_ == b.obj_; }

 private:
  T* obj_ = nullptr;
};

template <typename T, typename... Args>
shared_obj_t<T> make_shared_obj(Args&&... args) {
  return shared_obj_t<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}

}  // namespace streamcache
