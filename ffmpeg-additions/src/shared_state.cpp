#include "ffmpeg_additions/shared_state.h"

#include <atomic>
#include <mutex>

#include "platform/log.h"

namespace {

// Written by whichever pipeline's input opened last and read by the controller's message thread;
// plain "last writer wins" values, so relaxed atomics are enough.
std::atomic<int> g_cdn_ip{0};
std::atomic<int> g_cur_idx{0};
std::atomic<int> g_status_code{0};

std::mutex& user_agent_mutex() {
  static std::mutex m;
  return m;
}
std::string& user_agent() {
  static std::string s;
  return s;
}

}  // namespace

void ff_set_cdn_ip(int ip) {
  g_cdn_ip.store(ip, std::memory_order_relaxed);
  platform::log_info("set cdn ip %d", ip);
}

int ff_get_cdn_ip() { return g_cdn_ip.load(std::memory_order_relaxed); }

void ff_set_cur_idx(int idx) {
  if (idx < 0) return;
  g_cur_idx.store(idx, std::memory_order_relaxed);
  platform::log_info("set cur idx %d", idx);
}

int ff_get_cur_idx() { return g_cur_idx.load(std::memory_order_relaxed); }

void ff_set_status_code(int code) { g_status_code.store(code, std::memory_order_relaxed); }

int ff_get_status_code() { return g_status_code.load(std::memory_order_relaxed); }

void ff_http_set_user_agent(const char* agent) {
  std::lock_guard<std::mutex> lock(user_agent_mutex());
  user_agent() = agent ? agent : "";
}

std::string ff_http_get_user_agent() {
  std::lock_guard<std::mutex> lock(user_agent_mutex());
  return user_agent();
}
