/*
 * Runs the loopback backend and the simulated messaging clients as one unit. Starting goes from
 * backend to configuration to clients, and stopping takes the clients out before the backend. The
 * two shared pointers record what is up.
 */
#include "local_services/local_services.h"

#include <filesystem>

#include "app/services/services_config.h"
#include "app/playback/share.h"
#include "app/shell/user_manager.h"
#include "platform/env.h"

namespace localservices {

LocalServices::~LocalServices() { stop(); }

bool LocalServices::start(const Options& options, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(options.dir, ec);
  loopback::Options o;
  // Read before the override below puts the generated client file in force.
  o.configPath = appservices::services_config_path();
  o.mediaDir = options.dir + "/loopback-media";
  o.catalogueSize = options.catalogueSize;
  o.segmentSeconds = options.segmentSeconds;
  backend_ = std::make_shared<loopback::LoopbackBackend>(o);
  if (!backend_->start(error)) {
    if (error) *error = "cannot start the loopback backend: " + *error;
    backend_.reset();
    return false;
  }
  config_ = options.dir + "/client-services.json";
  if (!backend_->writeClientConfig(config_, error)) {
    // `apps_` is still null here, so this only stops the backend.
    stop();
    return false;
  }
  platform::set_env_override("ZIZEZER_SERVICES_CONFIG", config_);
  appservices::reload_services_config();
  apps_ = appplayback::SimulatedMessagingApps::create(WechatServiceManager::appID(), QQServiceManager::appID());
  WechatServiceManager::setClient(apps_->wechat());
  QQServiceManager::setClient(apps_->qq());
  UserManager::resetShareManager();
  return true;
}

// Each pointer is cleared once handled, so the destructor does nothing more after an explicit
// stop.
void LocalServices::stop() {
  if (apps_) {
    WechatServiceManager::setClient(nullptr);
    QQServiceManager::setClient(nullptr);
    UserManager::resetShareManager();
    apps_.reset();
  }
  if (backend_) {
    backend_->stop();
    backend_.reset();
  }
}

}  // namespace localservices
