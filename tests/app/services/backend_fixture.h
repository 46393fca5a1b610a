// A loopback backend started for one test, with the client's configuration pointed at it, and the
// helpers the backend client tests share.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/services/http_engine.h"
#include "app/services/services_config.h"
#include "backend/loopback_backend.h"
#include "platform/env.h"
#include "platform/run_loop.h"
#include "services_env.h"
#include "support/test_paths.h"

namespace servicestest {

// Generous: a loaded 2-core machine may be slow, and nothing here waits for the time-out itself.
// For answers of a backend in this process; a program started by a test is waited for until it
// prints or exits, as its start takes whatever the machine's load makes it.
constexpr int64_t kWaitMs = 30000;

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = use_scratch_home("backend");
    loopback::Options o;
    o.configPath = appservices::services_config_path();
    o.mediaDir = testsupport::test_data_dir() + "/media/loopback";
    backend_ = std::make_unique<loopback::LoopbackBackend>(o);
    std::string error;
    ASSERT_TRUE(backend_->start(&error)) << error;
    const std::string config = home_ + "/client-services.json";
    ASSERT_TRUE(backend_->writeClientConfig(config, &error)) << error;
    platform::set_env_override("ZIZEZER_SERVICES_CONFIG", config);
    appservices::reload_services_config();
  }
  void TearDown() override {
    HttpEngine::setRequestTimeoutForTesting(0);
    if (backend_) backend_->stop();
    // Answers of requests still in flight must not reach a later test.
    platform::drain_main_queue();
    platform::clear_env_override("ZIZEZER_SERVICES_CONFIG");
    appservices::reload_services_config();
  }


 public:
  // Runs the main loop until `done` holds.
  static bool waitFor(const std::function<bool()>& done) {
    return platform::run_main_until(done, kWaitMs);
  }


 protected:
  std::string home_;
  std::unique_ptr<loopback::LoopbackBackend> backend_;
};

// The outcome of one request, recorded by the callbacks.
struct Outcome {
  int calls = 0;
  bool onMain = true;
  std::optional<apputils::Json> answer;
  std::optional<appservices::HttpResponse> response;
  std::optional<appservices::HttpError> error;

  appservices::SuccessBlock success() {
    return [this](const apputils::Json& a, const appservices::HttpResponse& r) {
      ++calls;
      onMain = onMain && platform::is_main_thread();
      answer = a;
      response = r;
    };
  }
  appservices::FailureBlock failure() {
    return [this](const appservices::HttpError& e, const std::optional<appservices::HttpResponse>& r) {
      ++calls;
      onMain = onMain && platform::is_main_thread();
      error = e;
      response = r;
    };
  }
};

// Faults, one bent part each.
inline loopback::Fault bodyFault(std::string body) {
  loopback::Fault f;
  f.body = std::move(body);
  return f;
}
inline loopback::Fault answerFault(std::string plain) {
  loopback::Fault f;
  f.playAnswer = std::move(plain);
  return f;
}
inline loopback::Fault keyFault(std::string key) {
  loopback::Fault f;
  f.answerKey = std::move(key);
  return f;
}
inline loopback::Fault stallFault() {
  loopback::Fault f;
  f.stall = true;
  return f;
}
inline loopback::Fault statusFault(int status) {
  loopback::Fault f;
  f.status = status;
  return f;
}

struct Fetched {
  long status = 0;
  std::string body;
};

// A plain GET with libcurl, the way a media reader asks for a segment.
inline Fetched fetch(const std::string& url, const std::string& range = "") {
  Fetched f;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION,
                   +[](char* d, size_t s, size_t n, void* u) {
                     static_cast<std::string*>(u)->append(d, s * n);
                     return s * n;
                   });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(c);
  return f;
}

}  // namespace servicestest
