// The app's services on this machine, for programs that run the whole app without servers of
// their own: the loopback backend (app backend, play service, media, pictures) started in-process
// on free ports with a generated catalogue, a client configuration written for it and put in force
// ($ZIZEZER_SERVICES_CONFIG), and the simulated WeChat and QQ installed as the messaging clients, so
// that signing in through them works. `stop` (or the destructor) takes the clients out again and
// stops the backend; the environment variable is left to the caller. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "app/playback/messaging_clients.h"
#include "backend/loopback_backend.h"

namespace localservices {

struct Options {
  std::string dir;            // the client configuration and the generated media go under it
  int catalogueSize = 45;     // three pages of 20 in the hot list
  double segmentSeconds = 4;  // videos of two segments
};

class LocalServices {
 public:
  LocalServices() = default;
  ~LocalServices();
  LocalServices(const LocalServices&) = delete;
  LocalServices& operator=(const LocalServices&) = delete;

  bool start(const Options& options, std::string* error);
  void stop();

  const std::shared_ptr<loopback::LoopbackBackend>& backend() const { return backend_; }
  const std::shared_ptr<appplayback::SimulatedMessagingApps>& apps() const { return apps_; }
  const std::string& clientConfigPath() const { return config_; }

 private:
  std::shared_ptr<loopback::LoopbackBackend> backend_;
  std::shared_ptr<appplayback::SimulatedMessagingApps> apps_;
  std::string config_;
};

}  // namespace localservices
