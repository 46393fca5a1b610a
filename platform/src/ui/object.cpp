/*
 * Enforces main-thread use of UI objects: their destruction is moved to the main thread if needed,
 * live instances are counted per type, and calls from other threads go to a replaceable handler
 * that aborts by default.
 */
#include "platform/ui/object.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/log.h"

namespace platform::ui {
namespace {

void abortOffMain(const char* function) {
  log_error("ui: %s called off the main thread", function);
  std::fprintf(stderr, "ui: %s called off the main thread\n", function);  // the log may go to stdout
  std::abort();
}

std::atomic<OffMainHandler> g_handler{&abortOffMain};

}  // namespace

namespace detail {

std::atomic<long>& liveCounter(std::type_index type) {
  static std::mutex* m = new std::mutex;
  static auto* counters = new std::map<std::type_index, std::atomic<long>>;  // never destroyed
  std::lock_guard<std::mutex> lock(*m);
  // The first request for a type creates its counter at zero. Map nodes don't move, so the
  // reference stays valid after the lock is released.
  return (*counters)[type];
}

void destroyOnMain(Object* object, std::atomic<long>* counter) {
  auto destroy = [object, counter] {
    delete object;
    counter->fetch_sub(1);
    // The Object entry serves as the total across types.
    liveCounter(typeid(Object)).fetch_sub(1);
  };
  if (is_main_thread()) {
    destroy();
  } else {
    main_post(destroy, "destroy an object released off the main thread");
  }
}

void offMainThread(const char* function) { g_handler.load()(function); }

}  // namespace detail

std::string className(const Object& object) {
  const char* mangled = typeid(object).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  // Keeps what follows the last "::", so a::b::Label becomes Label.
  if (const auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

OffMainHandler setOffMainHandler(OffMainHandler handler) {
  // Null restores the aborting default, so g_handler is never empty; the previous handler is
  // returned for restoring later.
  return g_handler.exchange(handler ? handler : &abortOffMain);
}

}  // namespace platform::ui
