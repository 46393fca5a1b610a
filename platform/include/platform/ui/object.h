// The root of every view-layer object. Objects are made by `make<T>`, whose deleter moves the
// destruction to the main thread when the last reference drops elsewhere: a screen held by a motion
// handler or a loader completion is always destroyed where its views live. Every class made this
// way counts its live instances (`liveCount<T>()`), so tests find reference cycles.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "platform/run_loop.h"

namespace platform::ui {

class Object : public std::enable_shared_from_this<Object> {
 public:
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  template <class T>
  std::shared_ptr<T> self() {
    return std::static_pointer_cast<T>(shared_from_this());
  }
  template <class T>
  std::weak_ptr<T> weakSelf() {
    return self<T>();
  }

  // Runs once, right after `make` built the object: the first point where virtuals and
  // shared_from_this see the final class (constructors call no virtuals).
  virtual void objectDidMake() {}

 protected:
  Object() = default;
};

namespace detail {
std::atomic<long>& liveCounter(std::type_index type);
void destroyOnMain(Object* object, std::atomic<long>* counter);
// Called when the assertion below fails: logs, then aborts unless a test replaced the handler.
void offMainThread(const char* function);
}  // namespace detail

// Instances of exactly T now alive; `liveCount<Object>()` counts every object.
template <class T>
long liveCount() {
  return detail::liveCounter(typeid(T)).load();
}

template <class T, class... Args>
std::shared_ptr<T> make(Args&&... args) {
  T* p = new T(std::forward<Args>(args)...);
  std::atomic<long>* counter = &detail::liveCounter(typeid(T));
  counter->fetch_add(1);
  detail::liveCounter(typeid(Object)).fetch_add(1);
  std::shared_ptr<T> made(p, [counter](T* q) { detail::destroyOnMain(q, counter); });
  static_cast<Object*>(made.get())->objectDidMake();
  return made;
}

// The class's own name without namespaces ("NavigationController"), for console lines and logs.
std::string className(const Object& object);

// Replaces what happens when a main-thread-only call arrives on another thread (tests record it
// instead of aborting). Returns the previous handler.
using OffMainHandler = void (*)(const char* function);
OffMainHandler setOffMainHandler(OffMainHandler handler);

}  // namespace platform::ui

// Every mutator of a view-layer object begins with this, in every build (a thread-id compare kept
// per thread), so a view touched from a loader or engine thread fails loudly wherever the tests run.
#define PLATFORM_UI_ASSERT_MAIN()                                                 \
  do {                                                                            \
    if (!::platform::is_main_thread()) ::platform::ui::detail::offMainThread(__func__); \
  } while (0)
