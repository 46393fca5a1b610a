#include "platform/thread.h"

#include <pthread.h>

#include <memory>
#include <mutex>
#include <system_error>

namespace platform {
namespace {

std::mutex g_refusalMutex;
std::shared_ptr<const ThreadRefusal> g_refusal;

}  // namespace

void set_thread_refusal(ThreadRefusal refuse) {
  auto next = refuse ? std::make_shared<const ThreadRefusal>(std::move(refuse)) : nullptr;
  std::lock_guard<std::mutex> lock(g_refusalMutex);
  g_refusal = std::move(next);
}

bool threads_refused(const std::string& name, int count) {
  std::shared_ptr<const ThreadRefusal> refuse;
  {
    std::lock_guard<std::mutex> lock(g_refusalMutex);
    refuse = g_refusal;
  }
  return refuse && (*refuse)(name, count);
}

void set_current_thread_name(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

std::thread start_named_thread(std::string name, std::function<void()> body) {
  if (threads_refused(name, 1))
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread refused");
  return std::thread([name = std::move(name), body = std::move(body)] {
    set_current_thread_name(name);
    body();
  });
}

bool start_detached_thread(std::string name, std::function<void()> body) {
  try {
    start_named_thread(std::move(name), std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace platform
