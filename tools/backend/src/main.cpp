// zz-loopback-backend: runs the loopback backend until interrupted (usage: kUsage below, --help).
//
// --config defaults to the services configuration the application reads ($ZIZEZER_SERVICES_CONFIG,
// else services.json in the app data directory, else the one shipped with the sources). Port 0
// picks a free port. --client-config writes a copy of the configuration that points at the ports
// in use, for a client started afterwards (ZIZEZER_SERVICES_CONFIG=FILE). --catalogue-size N
// serves N generated videos over three categories in place of the three hand-named ones.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "backend/loopback_backend.h"
#include "platform/env.h"
#include "platform/paths.h"

namespace {

constexpr char kUsage[] =
    "usage: zz-loopback-backend [--config FILE] [--host 127.0.0.1] [--backend-port 8080]\n"
    "                           [--play-port 8081] [--media-port 8082] [--picture-port 8083]\n"
    "                           [--media-dir DIR] [--catalogue-size N] [--client-config FILE]\n"
    "Serves the app backend, the play service, the media and the pictures on loopback until SIGINT or\n"
    "SIGTERM. A port given as 0 is a free one; a port that another program listens on is an error.\n"
    "--client-config writes a services configuration pointing at the ports in use\n"
    "(ZIZEZER_SERVICES_CONFIG=FILE for a client); --catalogue-size N serves N generated videos.\n";

std::string default_config() {
  if (auto env = platform::get_env("ZIZEZER_SERVICES_CONFIG"); env && !env->empty()) return *env;
  const std::string home = platform::app_data_dir() + "/services.json";
  if (std::filesystem::exists(home)) return home;
  return ZZ_SERVICES_DEFAULT_CONFIG;
}

}  // namespace

int main(int argc, char** argv) {
  // The stop signals stay blocked in every thread (the servers' threads inherit this mask) and are
  // taken by sigwait below: a signal sent at any moment after this line, even before the servers
  // are up, is kept pending and ends the program cleanly instead of going to a server thread or
  // slipping past a check.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    std::fprintf(stderr, "loopback backend: cannot block the stop signals\n");
    return 1;
  }
  loopback::Options o;
  o.backendPort = 8080;
  o.playPort = 8081;
  o.mediaPort = 8082;
  o.picturePort = 8083;
  std::string client_config;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    auto port = [&]() {
      const std::string v = value();
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (*end || p < 0 || p > 65535) {
        std::fprintf(stderr, "bad port %s\n", v.c_str());
        std::exit(2);
      }
      return static_cast<int>(p);
    };
    if (a == "--config") o.configPath = value();
    else if (a == "--host") o.host = value();
    else if (a == "--backend-port") o.backendPort = port();
    else if (a == "--play-port") o.playPort = port();
    else if (a == "--media-port") o.mediaPort = port();
    else if (a == "--picture-port") o.picturePort = port();
    else if (a == "--catalogue-size") {
      const std::string v = value();
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (*end || n < 0 || n > 10000) {
        std::fprintf(stderr, "bad catalogue size %s\n", v.c_str());
        return 2;
      }
      o.catalogueSize = static_cast<int>(n);
    }
    else if (a == "--media-dir") o.mediaDir = value();
    else if (a == "--client-config") client_config = value();
    else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // The app data directory is read (and made) only now: `--help` and a misspelt option write
  // nothing.
  if (o.configPath.empty()) o.configPath = default_config();
  if (o.mediaDir.empty()) o.mediaDir = platform::app_data_dir() + "/loopback-media";
  if (std::string why; !loopback::isLoopbackHost(o.host, &why)) {
    std::fprintf(stderr, "the loopback backend listens on loopback addresses only: %s\n",
                 why.c_str());
    return 2;
  }
  loopback::LoopbackBackend backend(o);
  std::string error;
  if (!backend.start(&error)) {
    std::fprintf(stderr, "loopback backend: %s\n", error.c_str());
    return 1;
  }
  if (!client_config.empty() && !backend.writeClientConfig(client_config, &error)) {
    std::fprintf(stderr, "loopback backend: %s\n", error.c_str());
    return 1;
  }
  std::printf("loopback backend: app http://%s:%d  play http://%s  media http://%s:%d  pictures %s\n",
              o.host.c_str(), backend.backendPort(), backend.playHost().c_str(), o.host.c_str(),
              backend.mediaPort(), backend.pictureBase().c_str());
  if (!client_config.empty()) std::printf("loopback backend: client configuration %s\n", client_config.c_str());
  for (const auto& v : backend.catalogue()) std::printf("  video %s %s\n", v.id.c_str(), v.title.c_str());
  std::fflush(stdout);
  int signal_number = 0;
  if (sigwait(&stop_signals, &signal_number) != 0)
    std::fprintf(stderr, "loopback backend: waiting for a stop signal failed; stopping\n");
  backend.stop();
  return 0;
}
