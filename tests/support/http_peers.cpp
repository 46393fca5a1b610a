/*
 * Runs real HTTP daemons as child processes for tests. A start() makes a scratch directory, then
 * loops: pick a port, write a configuration naming it, and hand the command line to
 * SpawnedPeer::spawn, which waits for the child to listen. The base class holds the host, port,
 * directory and pid that both peers share, so start() must fill port_ and dir_ before it calls
 * spawn.
 */
#include "support/http_peers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/http_faults.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/test_paths.h"

extern char** environ;

namespace testsupport {

void SpawnedPeer::stop() { stop_process(pid_); }

bool SpawnedPeer::spawn(const std::string& program, const std::vector<std::string>& args) {
  std::string err = dir_ + "/stderr.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both streams open the same file separately, so each has its own offset; O_APPEND keeps them
  // from overwriting each other and keeps the output of earlier attempts.
  posix_spawn_file_actions_addopen(&actions, 1, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // posix_spawn wants mutable char pointers, so argv points into this copy, which must outlive the
  // call.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // Stored before the wait, so that stop() has the child to end when it never listens.
  pid_ = pid;
  if (wait_child_listening(pid_, port_, 20000)) return true;
  stop();
  return false;
}

LighttpdDigest::LighttpdDigest(std::string host, std::string user, std::string password,
                               std::string realm, std::string body)
    : user_(std::move(user)), password_(std::move(password)), realm_(std::move(realm)),
      body_(std::move(body)) {
  host_ = std::move(host);
}

bool LighttpdDigest::start() {
  dir_ = make_scratch_dir("lighttpd");
  std::string root = dir_ + "/root";
  std::string mk = root + "/secret";
  std::error_code ec;
  std::filesystem::create_directories(mk, ec);
  std::ofstream(mk + "/file.txt", std::ios::binary) << body_;
  // An htdigest line is user:realm:MD5(user:realm:password). The realm is part of the hash, so it
  // must equal the one in auth.require below or no password would match.
  std::ofstream(dir_ + "/htdigest")
      << user_ << ":" << realm_ << ":" << md5_hex_of(user_ + ":" + realm_ + ":" + password_) << "\n";
  // Another process can take the port between the pick and the daemon's bind, so each attempt
  // picks again and rewrites the configuration.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = pick_free_port(host_);
    std::ofstream conf(dir_ + "/lighttpd.conf", std::ios::trunc);
    conf << "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
         << "server.document-root = \"" << root << "\"\n"
         << "server.bind = \"" << host_ << "\"\n"
         << "server.port = " << port_ << "\n"
         << "server.errorlog = \"" << dir_ << "/error.log\"\n"
         << "auth.backend = \"htdigest\"\n"
         << "auth.backend.htdigest.userfile = \"" << dir_ << "/htdigest\"\n"
         << "auth.require = ( \"/secret/\" => ( \"method\" => \"digest\", \"realm\" => \"" << realm_
         << "\", \"require\" => \"valid-user\", \"algorithm\" => \"MD5\" ) )\n";
    // Closing flushes the text to disk before the daemon reads it.
    conf.close();
    // -D keeps lighttpd in the foreground, so the spawned pid stays the daemon's own.
    if (spawn("/usr/sbin/lighttpd", {"lighttpd", "-D", "-f", dir_ + "/lighttpd.conf"})) return true;
  }
  return false;
}

TinyProxy::TinyProxy(std::string host, std::string basic_user, std::string basic_password)
    : user_(std::move(basic_user)), password_(std::move(basic_password)) {
  host_ = std::move(host);
}

bool TinyProxy::start() {
  dir_ = make_scratch_dir("tinyproxy");
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = pick_free_port(host_);
    std::ofstream conf(dir_ + "/tinyproxy.conf", std::ios::trunc);
    conf << "Port " << port_ << "\n"
         << "Listen " << host_ << "\n"
         << "Timeout 30\n"
         << "MaxClients 20\n"
         << "Allow 127.0.0.0/8\n"
         << "DisableViaHeader Yes\n"
         << "LogFile \"" << dir_ << "/tinyproxy.log\"\n"
         << "LogLevel Info\n";
    if (!user_.empty()) conf << "BasicAuth " << user_ << " " << password_ << "\n";
    conf.close();
    if (spawn("/usr/bin/tinyproxy", {"tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"})) {
      return true;
    }
  }
  return false;
}

// Reads the file afresh on each call; a log that does not exist yet gives an empty string.
std::string TinyProxy::log() const {
  std::ifstream in(dir_ + "/tinyproxy.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testsupport
