// The settings file as it is found on disk at start: the store that reads it, the typed readers,
// the file the store writes back, and the application's settings read through the store. The same
// bytes are also read as the services configuration, whose numbers must come out within their
// ranges or refuse the file.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "app/services/rwzb_config.h"
#include "app/services/services_config.h"
#include "fuzz_check.h"
#include "fuzz_dir.h"
#include "platform/log.h"
#include "platform/settings_store.h"

namespace {

std::string g_dir;

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  FUZZ_CHECK(out.good());
}

// Keys the store holds, found by asking for each key the file names: every object key of the text is
// a candidate, so the readers are driven with the keys the fuzzer wrote.
void read_every_way(const platform::SettingsStore& store, const std::string& key) {
  (void)store.has_stored(key);
  (void)store.object(key);
  (void)store.string_value(key);
  (void)store.bool_value(key);
  (void)store.integer_value(key);
  (void)store.double_value(key);
  (void)store.date_value(key);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::set_log_to_stdout(false);
  g_dir = fuzz_private_dir("settings");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int turn = 0;
  // The process's store follows its file's path: a fresh home each turn makes it read this input.
  const std::string home = g_dir + "/home" + std::to_string(turn++ % 2);
  std::filesystem::create_directories(home);
  const std::string path = home + "/settings.json";
  write_file(path, data, size);

  platform::SettingsStore store(path);
  const apputils::Json doc =
      apputils::Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> keys;
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  }
  for (const std::string& key : keys) read_every_way(store, key);

  // What the store holds survives its own file: written by one store, read back by the next.
  if (keys.size() <= 8) {  // every set writes the file: a few keys keep the target fast
    const std::string copy_path = g_dir + "/copy.json";
    std::filesystem::remove(copy_path);
    {
      platform::SettingsStore copy(copy_path);
      for (const std::string& key : keys) {
        if (store.has_stored(key)) copy.set(key, *store.object(key));
      }
      FUZZ_CHECK(copy.synchronize());
    }
    platform::SettingsStore reread(copy_path);
    for (const std::string& key : keys) {
      FUZZ_CHECK(reread.has_stored(key) == store.has_stored(key));
      if (store.has_stored(key)) FUZZ_CHECK(*reread.object(key) == *store.object(key));
    }
  }

  // The services configuration: a file it takes holds no number outside its range.
  const appservices::ServicesConfig services = appservices::read_services_config(path);
  if (services.error.empty()) {
    FUZZ_CHECK(services.backend_port >= 1 && services.backend_port <= 65535);
    FUZZ_CHECK(services.media_port >= 1 && services.media_port <= 65535);
    FUZZ_CHECK(services.request_timeout_ms >= appservices::kMinRequestTimeoutMs &&
               services.request_timeout_ms <= appservices::kMaxRequestTimeoutMs);
  }

  // The application's settings, read from this file.
  setenv("ZIZEZER_HOME", home.c_str(), 1);
  RWZBConfig& config = RWZBConfig::sharedInstance();
  (void)config.PlayableStatus();
  (void)config.NightLeftTime();
  (void)config.videoFormat();
  (void)config.playVolume();
  (void)config.serverTime();
  (void)config.serverDate();
  (void)config.appVersion();
  (void)config.birthday();
  return 0;
}
