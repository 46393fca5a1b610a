// The one configuration file of the backend services: server addresses and every key and secret
// (partner ids, the play answer key, the "ep" key, the play signing secret, the API and sharing
// secrets, the AES-256 passphrase). The loopback backend reads the same file, so both sides always
// agree. None of these values is ever written to a log.
//
// Where the file is looked for, first match wins:
//   1. $ZIZEZER_SERVICES_CONFIG (a path);
//   2. services.json in the app data directory ($ZIZEZER_HOME, see platform/paths.h);
//   3. the default shipped with the sources, app/services/config/services.json.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "app/utils/object.h"

namespace appservices {

// The longest configuration file read; a longer one is refused without reading it whole.
constexpr size_t kServicesConfigMaxBytes = 1u << 20;
// The range of "http"."request_timeout_ms". Ports ("backend"."port", "media"."port") are 1 to 65535.
// A number out of its range refuses the whole file, with a message naming the key.
constexpr int kMinRequestTimeoutMs = 100;
constexpr int kMaxRequestTimeoutMs = 600000;

struct ServicesConfig {
  std::string path;   // the file read; empty when none was found
  std::string error;  // why the file could not be used (naming every place looked at); empty when
                      // it could

  std::string backend_host;  // app backend; requests go to http://host:port
  int backend_port = 8080;
  std::string play_host;     // play service host, with ":port" when not 80
  std::string media_host;    // where the loopback backend serves segments
  int media_port = 8082;

  std::string play_partner_id;   // "pid" of the play request
  std::string answer_key;        // AES-128 key of the play answer
  std::string ep_key;            // AES-128 key of the "ep" token
  std::string signing_secret;    // secret inside the play request signature
  std::string aes256_passphrase; // passphrase of the fixed-key text ciphers
  int request_timeout_ms = 20000;

  // The messaging apps' registrations (the secrets are not used by the app) and the analytics key.
  std::string wechat_app_id;      // "wx" and 16 lower-case hexadecimal digits
  std::string wechat_app_secret;
  std::string qq_app_id;          // 10 decimal digits
  std::string qq_app_key;
  std::string analytics_app_key;

  apputils::Json services;  // {"debug": table, "release": table, "share": table}
};

// Where the configuration is read from now (the first existing candidate; the shipped default when
// none exists).
std::string services_config_path();

// Every place the lookup considers, in its order: the file named by $ZIZEZER_SERVICES_CONFIG alone
// when that is set, else the app data directory's file and the shipped default.
std::vector<std::string> services_config_candidates();

// The configuration in force, read on first use. Never null; a missing or broken file gives empty
// values and `error` says why and where the file was looked for. No request is sent while `error`
// is set: the backend client fails each call with HttpError::Kind::kNoConfiguration.
std::shared_ptr<const ServicesConfig> services_config();

// Why `c` cannot carry a request to the backend (`play` false: the lists, sign-in) or to the play
// service (`play` true); empty when it can. A file that could not be read says so first.
std::string services_config_unusable(const ServicesConfig& c, bool play);

// Reads the file again (after a test or a program pointed the lookup elsewhere).
void reload_services_config();

// Reads one file, for tools that are handed a path.
ServicesConfig read_services_config(const std::string& path);

}  // namespace appservices
