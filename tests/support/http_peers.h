// Real third-party peers for the HTTP client's tests, each started as a child on a free loopback
// port with a generated configuration in a scratch directory of the build tree:
//   - LighttpdDigest: Debian's lighttpd with mod_auth answering Digest (MD5, qop "auth") for one
//     user on "/secret/";
//   - TinyProxy: Debian's tinyproxy, optionally demanding Basic proxy credentials.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// A child process running a daemon in the foreground; stopped (SIGTERM, then SIGKILL) on
// destruction.
class SpawnedPeer {
 public:
  SpawnedPeer() = default;
  ~SpawnedPeer() { stop(); }
  SpawnedPeer(const SpawnedPeer&) = delete;
  SpawnedPeer& operator=(const SpawnedPeer&) = delete;
  void stop();
  bool running() const { return pid_ > 0; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  std::string host_port() const { return host_ + ":" + std::to_string(port_); }
  std::string dir() const { return dir_; }

 protected:
  // Spawns `program` with `args` (argv[0] included), output into dir/stderr.log; true once that
  // child listens on port_ (false when it exited: the port was taken, the configuration refused).
  bool spawn(const std::string& program, const std::vector<std::string>& args);
  std::string host_;
  int port_ = 0;
  std::string dir_;
  pid_t pid_ = -1;
};

class LighttpdDigest : public SpawnedPeer {
 public:
  // Serves `body` as /secret/file.txt to `user` with `password` in `realm`.
  LighttpdDigest(std::string host, std::string user, std::string password, std::string realm,
                 std::string body);
  bool start();
  std::string url_with(const std::string& user_info, const std::string& path) const {
    return "http://" + user_info + "@" + host_port() + path;
  }

 private:
  std::string user_, password_, realm_, body_;
};

class TinyProxy : public SpawnedPeer {
 public:
  // `basic_user`/`basic_password` empty: no proxy credentials asked.
  TinyProxy(std::string host, std::string basic_user = {}, std::string basic_password = {});
  bool start();
  // The proxy's log text so far (its requests are logged at level Info).
  std::string log() const;

 private:
  std::string user_, password_;
};

}  // namespace testsupport
