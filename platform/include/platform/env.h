// Environment access with an in-process override layer, so tests can set variables such as
// "http_proxy" without touching the real environment of other threads.
#pragma once

#include <optional>
#include <string>

namespace platform {

std::optional<std::string> get_env(const std::string& name);
// Overrides `name` for this process's readers of get_env; std::nullopt makes it read as unset.
void set_env_override(const std::string& name, std::optional<std::string> value);
void clear_env_override(const std::string& name);

}  // namespace platform
