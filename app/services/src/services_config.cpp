#include "app/services/services_config.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "app/services/json_limits.h"
#include "platform/env.h"
#include "platform/paths.h"

namespace appservices {
namespace {

std::mutex g_mutex;
std::shared_ptr<const ServicesConfig> g_config;

std::string text_at(const apputils::Json& j, const char* a, const char* b) {
  if (!j.is_object() || !j.contains(a) || !j[a].is_object() || !j[a].contains(b)) return {};
  const auto& v = j[a][b];
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A whole number under a.b within [low, high]; `fallback` when the key is absent. Anything else
// (a fraction, a text, a number out of range) sets `error` naming the key: a port or a time-out
// that wrapped or read as 0 would quietly mean another server or no time-out at all.
int int_at(const apputils::Json& j, const char* a, const char* b, int fallback, int64_t low, int64_t high,
           const std::string& path, std::string& error) {
  if (!j.is_object() || !j.contains(a) || !j[a].is_object() || !j[a].contains(b)) return fallback;
  const auto& v = j[a][b];
  bool within = false;
  int64_t n = 0;
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    within = u <= static_cast<uint64_t>(high);
    n = within ? static_cast<int64_t>(u) : 0;
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
    within = true;
  }
  within = within && n >= low && n <= high;
  if (!within) {
    if (error.empty())
      error = "the services configuration " + path + " has \"" + a + "\".\"" + b +
              "\" that is not a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    return fallback;
  }
  return static_cast<int>(n);
}

// The file's bytes, or nothing when it cannot be read or is longer than the limit (at most one
// byte past the limit is ever read).
std::optional<std::string> read_at_most(const std::string& path, size_t limit, bool* too_long) {
  *too_long = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(limit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > limit) {
    *too_long = true;
    return std::nullopt;
  }
  return bytes;
}

// Where and why a text the bounded parse refused is not JSON, in the parser's words (its
// exception prefix dropped), so that a hand-edited file can be mended at the place named.
std::string json_failure_reason(const std::string& text, JsonReadFailure failure) {
  if (failure == JsonReadFailure::kTooDeep)
    return "it nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  try {
    const apputils::Json parsed = apputils::Json::parse(text);
    if (!parsed.is_discarded()) return "it could not be read as JSON";
  } catch (const apputils::Json::exception& e) {
    std::string what = e.what();
    if (what.rfind("[json.exception.", 0) == 0) {
      const size_t end = what.find("] ");
      if (end != std::string::npos) what.erase(0, end + 2);
    }
    return what;
  }
  return "it could not be read as JSON";
}

}  // namespace

std::vector<std::string> services_config_candidates() {
  if (auto env = platform::get_env("ZIZEZER_SERVICES_CONFIG"); env && !env->empty()) return {*env};
  return {(std::filesystem::path(platform::app_data_dir()) / "services.json").string(),
          ZZ_SERVICES_DEFAULT_CONFIG};
}

std::string services_config_path() {
  const auto candidates = services_config_candidates();
  std::error_code ec;
  for (const auto& c : candidates)
    if (std::filesystem::exists(c, ec)) return c;
  return candidates.back();
}

ServicesConfig read_services_config(const std::string& path) {
  ServicesConfig c;
  c.path = path;
  bool too_long = false;
  const std::optional<std::string> text = read_at_most(path, kServicesConfigMaxBytes, &too_long);
  if (!text) {
    c.error = too_long ? "the services configuration " + path + " is longer than " +
                             std::to_string(kServicesConfigMaxBytes) + " bytes"
                       : "cannot open the services configuration " + path;
    return c;
  }
  JsonReadFailure failure = JsonReadFailure::kNone;
  apputils::Json doc = appservices::parseBoundedJson(*text, &failure).value_or(apputils::Json());
  if (!doc.is_object()) {
    c.error = "the services configuration " + path + " is not a JSON object";
    if (failure != JsonReadFailure::kNone) c.error += ": " + json_failure_reason(*text, failure);
    return c;
  }
  std::string numbers;  // the first number out of its range
  c.backend_host = text_at(doc, "backend", "host");
  c.backend_port = int_at(doc, "backend", "port", 8080, 1, 65535, path, numbers);
  c.play_host = text_at(doc, "play_service", "host");
  c.play_partner_id = text_at(doc, "play_service", "partner_id");
  c.answer_key = text_at(doc, "play_service", "answer_key");
  c.ep_key = text_at(doc, "play_service", "ep_key");
  c.signing_secret = text_at(doc, "play_service", "signing_secret");
  c.media_host = text_at(doc, "media", "host");
  c.media_port = int_at(doc, "media", "port", 8082, 1, 65535, path, numbers);
  c.aes256_passphrase = text_at(doc, "cipher", "aes256_passphrase");
  c.request_timeout_ms = int_at(doc, "http", "request_timeout_ms", 20000, kMinRequestTimeoutMs,
                                kMaxRequestTimeoutMs, path, numbers);
  c.wechat_app_id = text_at(doc, "wechat", "app_id");
  c.wechat_app_secret = text_at(doc, "wechat", "app_secret");
  c.qq_app_id = text_at(doc, "qq", "app_id");
  c.qq_app_key = text_at(doc, "qq", "app_key");
  c.analytics_app_key = text_at(doc, "analytics", "app_key");
  if (doc.contains("services") && doc["services"].is_object()) c.services = doc["services"];
  else c.services = apputils::Json::object();
  if (!numbers.empty()) c.error = numbers;
  return c;
}

// The configuration the lookup finds, its error naming every place looked at.
static std::shared_ptr<const ServicesConfig> look_up() {
  ServicesConfig c = read_services_config(services_config_path());
  if (!c.error.empty()) {
    std::string places;
    for (const auto& p : services_config_candidates()) places += (places.empty() ? "" : ", ") + p;
    c.error += " (looked at: " + places + ")";
  }
  return std::make_shared<const ServicesConfig>(std::move(c));
}

std::string services_config_unusable(const ServicesConfig& c, bool play) {
  if (!c.error.empty()) return c.error;
  if (play && c.play_host.empty()) return "the services configuration " + c.path + " names no play service host";
  if (play && c.signing_secret.empty())
    return "the services configuration " + c.path + " holds no play signing secret";
  if (!play && c.backend_host.empty())
    return "the services configuration " + c.path + " names no backend host";
  return {};
}

std::shared_ptr<const ServicesConfig> services_config() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_config) g_config = look_up();
  return g_config;
}

void reload_services_config() {
  auto fresh = look_up();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_config = std::move(fresh);
}

}  // namespace appservices
