/*
 * Runs a real nginx as a child process for a test, from a scratch directory that holds its
 * configuration, document root, password file and logs. Snippets and users gathered beforehand go
 * into the text that config_text() builds; start() chooses a port, and start_on() writes that
 * text, spawns nginx and waits until the child itself listens. pid_ is the shared state: above 0
 * it means running, and stopping resets it to -1. Snippets added after start() have no effect on
 * the running server.
 */
#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/media.h"
#include "support/process.h"
#include "support/test_paths.h"

namespace testsupport {
namespace fs = std::filesystem;

namespace {

bool make_addr(const std::string& host, int port, sockaddr_in& addr) {
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1;
}

// Gives an empty string for a file that cannot be opened, so a log that was never created simply
// reads as empty.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Binds to port 0 so that the kernel picks, reads the number back and releases it. Nothing
// reserves the port afterwards, which is why start() retries. 0 means failure.
int pick_free_port(const std::string& host) {
  sockaddr_in addr;
  if (!make_addr(host, 0, addr)) return 0;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

NginxServer::NginxServer(std::string host, int port)
    : host_(std::move(host)), dir_(make_scratch_dir("nginx")), requested_port_(port) {
  fs::create_directories(root());
  fs::create_directories(dir_ + "/temp");
  // Append mode creates the file without emptying it, so a location can name it even when no user
  // was added.
  std::ofstream(htpasswd_path(), std::ios::app).close();
}

NginxServer::~NginxServer() { stop(); }

void NginxServer::add_server_config(const std::string& snippet) { server_snippets_.push_back(snippet); }
void NginxServer::add_http_config(const std::string& snippet) { http_snippets_.push_back(snippet); }

bool NginxServer::add_basic_auth_user(const std::string& user, const std::string& password) {
  // A colon ends the user name in an htpasswd line and a newline ends the entry; a single quote
  // would close the quoting of the shell command below.
  if (user.find_first_of(":\n'") != std::string::npos || password.find_first_of("\n'") != std::string::npos) {
    ADD_FAILURE() << "user or password not usable in an htpasswd file";
    return false;
  }
  int status = 0;
  std::string hash = run_command("openssl passwd -apr1 '" + password + "'", &status);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  if (status != 0 || hash.empty()) {
    ADD_FAILURE() << "openssl passwd failed";
    return false;
  }
  std::ofstream out(htpasswd_path(), std::ios::app);
  out << user << ":" << hash << "\n";
  return true;
}

std::string NginxServer::write_file(const std::string& relative_path, const std::string& content) {
  fs::path p = fs::path(root()) / relative_path;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p.string();
}

std::string NginxServer::add_file(const std::string& relative_path, const std::string& source_path) {
  fs::path p = fs::path(root()) / relative_path;
  fs::create_directories(p.parent_path());
  std::error_code ec;
  // Removing the old entry first matters: a link cannot replace an existing name, and copying over
  // an earlier hard link would write into that link's source file.
  fs::remove(p, ec);
  fs::create_hard_link(source_path, p, ec);
  // Linking fails across file systems, for one; the copy then sets ec afresh, so only its own
  // failure is reported.
  if (ec) fs::copy_file(source_path, p, fs::copy_options::overwrite_existing, ec);
  if (ec) ADD_FAILURE() << "cannot place " << source_path << " at " << p << ": " << ec.message();
  return p.string();
}

// With daemon and master process off, the spawned pid is the one nginx process and holds the
// listening socket itself, which wait_child_listening() checks for. The http snippets come before
// the server block, so it can use what they define.
std::string NginxServer::config_text(int port) const {
  std::ostringstream c;
  const std::string d = dir_;
  c << "daemon off;\n"
    << "master_process off;\n"
    << "worker_processes 1;\n"
    << "pid \"" << d << "/nginx.pid\";\n"
    << "error_log \"" << d << "/error.log\" info;\n"
    << "events { worker_connections 256; }\n"
    << "http {\n";
  // nginx refuses to start when an included file is missing.
  if (fs::exists("/etc/nginx/mime.types")) c << "  include /etc/nginx/mime.types;\n";
  c << "  default_type application/octet-stream;\n"
    << "  access_log \"" << d << "/access.log\";\n"
    << "  client_body_temp_path \"" << d << "/temp/body\";\n"
    << "  proxy_temp_path \"" << d << "/temp/proxy\";\n"
    << "  fastcgi_temp_path \"" << d << "/temp/fastcgi\";\n"
    << "  uwsgi_temp_path \"" << d << "/temp/uwsgi\";\n"
    << "  scgi_temp_path \"" << d << "/temp/scgi\";\n"
    << "  sendfile on;\n"
    << "  keepalive_timeout 30s;\n"
    << "  absolute_redirect off;\n";
  for (const auto& s : http_snippets_) c << "  " << s << "\n";
  c << "  server {\n"
    << "    listen " << host_ << ":" << port << ";\n"
    << "    server_name localhost;\n"
    << "    root \"" << root() << "\";\n";
  for (const auto& s : server_snippets_) c << "    " << s << "\n";
  c << "  }\n}\n";
  return c.str();
}

bool NginxServer::start_on(int port) {
  std::string conf = dir_ + "/nginx.conf";
  {
    // The inner scope closes the stream, so the whole configuration is on disk before nginx reads
    // it.
    std::ofstream out(conf, std::ios::trunc);
    out << config_text(port);
  }
  // posix_spawn, not fork: the test process has threads, and nothing may run between fork and exec.
  std::string err = dir_ + "/stderr.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Catches what nginx prints before it opens its error log. Appending keeps the output of earlier
  // attempts for start()'s failure message.
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<std::string> args = {"nginx", "-p", dir_, "-c", conf};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive and unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/usr/sbin/nginx", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // Stored before the wait, so that stop() can end a child that runs but never listens. If the
  // child exits by itself, the wait sets pid_ to -1 and stop() does nothing.
  pid_ = pid;
  port_ = port;
  if (wait_child_listening(pid_, port, 20000)) return true;
  stop();
  return false;
}

bool NginxServer::start() {
  if (pid_ > 0) return true;
  // A port of the kernel's choice can be taken before nginx binds it: then another one is tried.
  for (int attempt = 0; attempt < (requested_port_ > 0 ? 1 : 5); ++attempt) {
    int port = requested_port_ > 0 ? requested_port_ : pick_free_port(host_);
    if (port > 0 && start_on(port)) return true;
  }
  ADD_FAILURE() << "nginx did not start; log:\n"
                << read_text(dir_ + "/stderr.log") << read_text(dir_ + "/error.log");
  return false;
}

// Leaves port_ as it was, but without a requested port the next start() picks a new one, so URLs
// must then be built again.
void NginxServer::stop() { stop_process(pid_); }

std::string NginxServer::url(const std::string& path) const { return "http://" + host_port() + path; }

std::string NginxServer::host_port() const { return host_ + ":" + std::to_string(port_); }

std::string NginxServer::error_log() const { return read_text(dir_ + "/error.log"); }

}  // namespace testsupport
