// A loopback backend for one test with the client pointed at it, a signed-in user of the test's
// own (so the process-wide video store starts empty), and helpers to drive data sources.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/lists/current_user.h"
#include "app/lists/data_cache.h"
#include "app/services/http_engine.h"
#include "app/services/services_config.h"
#include "backend/loopback_backend.h"
#include "platform/env.h"
#include "platform/run_loop.h"
#include "support/media.h"
#include "support/test_paths.h"

namespace liststest {

constexpr int64_t kWaitMs = 30000;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// plistutil's XML form of a stored file, or "" when plistutil cannot read it.
inline std::string plistutilXml(const std::string& file) {
  const std::string out = testsupport::make_scratch_dir("plistutil") + "/out.xml";
  int status = 0;
  testsupport::run_command("plistutil -i '" + file + "' -o '" + out + "' -f xml 2>/dev/null", &status);
  return status == 0 ? readFile(out) : std::string();
}

class ListsTest : public ::testing::Test {
 protected:
  virtual int catalogueSize() const { return 0; }
  // Each catalogue video is two segments of this length.
  virtual double segmentSeconds() const { return 2; }

  void SetUp() override {
    static std::atomic<int> serial{0};
    home_ = testsupport::make_scratch_dir("lists");
    platform::set_env_override("ZIZEZER_HOME", home_);
    user_ = "user" + std::to_string(getpid()) + "_" + std::to_string(++serial);
    applists::setCurrentUserIdProvider([this] { return userOverride_ ? *userOverride_ : std::optional(user_); });
    loopback::Options o;
    o.configPath = std::string(ZZ_SOURCE_DIR) + "/app/services/config/services.json";
    o.mediaDir = testsupport::test_data_dir() + "/media/loopback";
    o.catalogueSize = catalogueSize();
    o.segmentSeconds = segmentSeconds();
    backend_ = std::make_unique<loopback::LoopbackBackend>(o);
    std::string error;
    ASSERT_TRUE(backend_->start(&error)) << error;
    config_ = home_ + "/client-services.json";
    ASSERT_TRUE(backend_->writeClientConfig(config_, &error)) << error;
    platform::set_env_override("ZIZEZER_SERVICES_CONFIG", config_);
    appservices::reload_services_config();
  }

  void TearDown() override {
    if (backend_) backend_->stop();
    platform::drain_main_queue();
    if (refusing_ >= 0) close(refusing_);
    applists::setCurrentUserIdProvider(nullptr);
    platform::clear_env_override("ZIZEZER_SERVICES_CONFIG");
    platform::clear_env_override("ZIZEZER_HOME");
    appservices::reload_services_config();
  }

  // Points the client at a loopback port that is bound but not listening: every connection is
  // refused at once.
  void pointAtRefusingPort() {
    refusing_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(refusing_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(refusing_, reinterpret_cast<sockaddr*>(&a), &len);
    std::string text = readFile(config_);
    auto c = nlohmann::json::parse(text);
    c["backend"]["port"] = ntohs(a.sin_port);
    const std::string dead = home_ + "/dead-services.json";
    writeFile(dead, c.dump());
    platform::set_env_override("ZIZEZER_SERVICES_CONFIG", dead);
    appservices::reload_services_config();
  }

  void pointAtBackend() {
    platform::set_env_override("ZIZEZER_SERVICES_CONFIG", config_);
    appservices::reload_services_config();
  }

  static bool waitFor(const std::function<bool()>& done) { return platform::run_main_until(done, kWaitMs); }

  // The offline cache reads and writes on its worker: this waits until every one asked for so far
  // has run and hands the reads' results over on the main loop.
  static void settleCache() {
    DataCache::shareManager().waitUntilIdle();
    platform::drain_main_queue();
  }

  // Waits, without running the main loop, until something is queued on it.
  static bool waitForQueuedAnswer() {
    for (int i = 0; i < 30000; ++i) {
      if (platform::main_queue_size() > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::string home_, user_, config_;
  std::optional<std::optional<std::string>> userOverride_;
  std::unique_ptr<loopback::LoopbackBackend> backend_;
  int refusing_ = -1;
};

// Callbacks of one call, recorded.
struct Calls {
  int success = 0, failure = 0;
  std::optional<bool> successFlag, failureFlag;
  std::function<void(bool)> onSuccess() {
    return [this](bool f) {
      ++success;
      successFlag = f;
    };
  }
  std::function<void(bool)> onFailure() {
    return [this](bool f) {
      ++failure;
      failureFlag = f;
    };
  }
  std::function<void()> onPlainFailure() {
    return [this] { ++failure; };
  }
  int total() const { return success + failure; }
};

}  // namespace liststest
