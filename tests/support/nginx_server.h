// Debian's nginx started by a test on a free loopback port, with a generated configuration and
// document root in a scratch directory of the build tree. Ranges are native; redirects, Basic auth
// and rate limits come from configuration snippets the test adds before start().
//
//   testsupport::NginxServer nginx;
//   nginx.write_file("a.bin", bytes);
//   nginx.add_server_config("location /slow/ { limit_rate 64k; }");
//   nginx.add_basic_auth_user("alice", "secret");       // then protect a location:
//   nginx.add_server_config("location /private/ { auth_basic \"zz\"; auth_basic_user_file " +
//                           nginx.htpasswd_path() + "; }");
//   ASSERT_TRUE(nginx.start());
//   fetch(nginx.url("/a.bin"));
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class NginxServer {
 public:
  // `host` is the loopback address to bind (127.0.0.1, 127.0.0.2, ...); `port` 0 for a free one.
  explicit NginxServer(std::string host = "127.0.0.1", int port = 0);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Configuration, before start(). Snippets are raw nginx text placed inside the server block (e.g.
  // locations with `return 301 /x;`, `limit_rate 100k;`) or the http block.
  void add_server_config(const std::string& snippet);
  void add_http_config(const std::string& snippet);
  // Appends "user:<apr1 hash>" to the htpasswd file (made with `openssl passwd -apr1`).
  bool add_basic_auth_user(const std::string& user, const std::string& password);
  std::string htpasswd_path() const { return dir_ + "/htpasswd"; }

  // Files under the document root (directories are made as needed); usable before and after start.
  std::string write_file(const std::string& relative_path, const std::string& content);
  // Hard-links (or copies when linking fails) an existing file into the document root.
  std::string add_file(const std::string& relative_path, const std::string& source_path);
  std::string root() const { return dir_ + "/root"; }
  std::string dir() const { return dir_; }

  // Picks a free port (or takes the one given), writes the configuration and starts nginx in the
  // foreground as a child; returns when that nginx listens on the port. false (with a test failure)
  // when it did not come up.
  bool start();
  // Stops nginx and waits for it; safe to call twice.
  void stop();
  bool running() const { return pid_ > 0; }

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "http://host:port" + path (path should start with '/').
  std::string url(const std::string& path = "/") const;
  std::string host_port() const;
  std::string error_log() const;  // the error log's text so far

 private:
  bool start_on(int port);
  std::string config_text(int port) const;

  std::string host_;
  std::string dir_;
  std::vector<std::string> server_snippets_;
  std::vector<std::string> http_snippets_;
  int requested_port_ = 0;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A port that was free on `host` a moment ago (the kernel's choice for an ephemeral bind).
int pick_free_port(const std::string& host = "127.0.0.1");

}  // namespace testsupport
