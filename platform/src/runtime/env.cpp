/*
 * Looks up environment variables through a process-wide table of overrides that wins over the real
 * environment; one mutex guards the table.
 */
#include "platform/env.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace platform {
namespace {
std::mutex g_mutex;
std::map<std::string, std::optional<std::string>>& overrides() {
  static std::map<std::string, std::optional<std::string>> m;
  return m;
}
}  // namespace

std::optional<std::string> get_env(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = overrides().find(name);
    if (it != overrides().end()) return it->second;
  }
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// An override of nullopt makes get_env report the variable as unset even when the process has it;
// clear_env_override brings the real value back.
void set_env_override(const std::string& name, std::optional<std::string> value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  overrides()[name] = std::move(value);
}

void clear_env_override(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  overrides().erase(name);
}

}  // namespace platform
