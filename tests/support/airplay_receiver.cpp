/*
 * Runs the Python receiver script as a child and turns each method call into a JSON exchange with
 * it. start() gives the child one end of a socket pair as stdin and stdout, then waits for a PORT
 * line before any command can be sent. The request methods build an object and pass it to
 * command(), directly or through ok(), so a broken connection or an unreadable answer shows up as
 * a false "ok" or an empty result. Raw bytes cross in base64. Answers are matched to commands only
 * by their order, and nothing locks, so calls must come one at a time.
 */
#include "support/airplay_receiver.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <openssl/evp.h>

#include "support/process.h"
#include "support/test_paths.h"

extern char** environ;

namespace testsupport {

namespace {

// Waits of the receiver end after 30 s; its answer comes a little later on a loaded machine.
constexpr int kAnswerTimeoutMs = 60000;

// Four characters give three bytes, with room to spare in the buffer. "TQ==" decodes to a count of
// 3, and its two padding signs bring that down to 1, leaving "M". Malformed input gives an empty
// string.
std::string base64Decode(const std::string& in) {
  std::string out(in.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return {};
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!in.empty() && in.back() == '=') --len;
  if (in.size() > 1 && in[in.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

std::string base64Encode(const std::string& in) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes after the text; the resize drops it
  // again. One input byte needs 4 * (3 / 3) + 1 = 5 bytes and leaves 4.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

}  // namespace

AirplayReceiver::AirplayReceiver(std::string host) : host_(std::move(host)) {}

AirplayReceiver::~AirplayReceiver() { stop(); }

bool AirplayReceiver::start() {
  if (pid_ > 0) return true;
  int pair[2];
  // Close-on-exec keeps the child from inheriting the parent's end. The copies that dup2 puts on 0
  // and 1 lose the flag and so survive the exec.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  const std::string script = std::string(ZZ_SOURCE_DIR) + "/tests/support/airplay_receiver.py";
  // Errors go to a file of their own, since stdout carries the answers and stray text there would
  // be read as one.
  const std::string err = make_scratch_dir("airplay-receiver") + "/stderr.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<std::string> args = {"python3", "-u", script, "--host", host_, "--port", "0"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn call is
  // done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  // The parent's copy of pair[1] is closed by now, so readLine sees the end of the stream once the
  // child exits.
  control_ = pair[0];
  if (rc != 0) {
    ::close(control_);
    control_ = -1;
    return false;
  }
  // Stored before the first read, so that stop() can end the child if the PORT line doesn't come.
  pid_ = pid;
  std::string line;
  if (!readLine(line, kAnswerTimeoutMs) || line.rfind("PORT ", 0) != 0) {
    stop();
    return false;
  }
  // Skips the five characters of "PORT ": "PORT 7000" gives 7000. Text that is no number gives 0
  // and makes start() fail.
  port_ = std::atoi(line.c_str() + 5);
  return port_ > 0;
}

void AirplayReceiver::stop() {
  if (control_ >= 0) {
    const std::string quit = "{\"cmd\":\"quit\"}\n";
    // The result doesn't matter, as the child may be gone already; MSG_NOSIGNAL turns that case
    // into an error instead of a SIGPIPE that would kill the test.
    [[maybe_unused]] ssize_t n = ::send(control_, quit.data(), quit.size(), MSG_NOSIGNAL);
    ::close(control_);
    control_ = -1;
  }
  stop_process(pid_);
}

bool AirplayReceiver::readLine(std::string& line, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    // The buffer is searched before the socket is read, because one recv can bring more than a
    // line and the rest is kept for the next call.
    const std::size_t nl = pendingInput_.find('\n');
    if (nl != std::string::npos) {
      line = pendingInput_.substr(0, nl);
      pendingInput_.erase(0, nl + 1);
      return true;
    }
    // Worked out anew each round, so partial lines and interrupted polls don't stretch the total
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{control_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(control_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pendingInput_.append(buf, static_cast<std::size_t>(n));
  }
}

nlohmann::json AirplayReceiver::command(const nlohmann::json& cmd) {
  if (control_ < 0) return {{"ok", false}};
  const std::string text = cmd.dump() + "\n";
  std::size_t sent = 0;
  // A stream socket may take only part of the text, so the rest is sent from where it stopped.
  while (sent < text.size()) {
    const ssize_t n = ::send(control_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return {{"ok", false}};
    sent += static_cast<std::size_t>(n);
  }
  std::string line;
  if (!readLine(line, kAnswerTimeoutMs)) return {{"ok", false}};
  // With exceptions switched off, bad JSON comes back as a discarded value.
  auto reply = nlohmann::json::parse(line, nullptr, false);
  if (reply.is_discarded()) return {{"ok", false}};
  return reply;
}

bool AirplayReceiver::config(nlohmann::json keys) {
  // keys is a copy, so the caller's object stays as it was; a "cmd" it already holds is
  // overwritten.
  keys["cmd"] = "config";
  return ok(keys);
}

bool AirplayReceiver::route(const std::string& path, nlohmann::json answer) {
  answer["cmd"] = "route";
  answer["path"] = path;
  return ok(answer);
}

std::vector<AirplayReceiver::Request> AirplayReceiver::journal() {
  std::vector<Request> out;
  const auto reply = command({{"cmd", "journal"}});
  if (!reply.contains("entries")) return out;
  for (const auto& e : reply["entries"]) {
    Request r;
    r.conn = e.value("conn", 0);
    r.raw = base64Decode(e.value("raw", std::string()));
    r.method = e.value("method", std::string());
    r.path = e.value("path", std::string());
    // auth and uri are read with [] on a const object, so each entry must hold both keys, with
    // null for no value. The other fields fall back to defaults.
    r.auth = e["auth"].is_null() ? -1 : (e["auth"].get<bool>() ? 1 : 0);
    r.uri = e["uri"].is_null() ? std::string() : e["uri"].get<std::string>();
    r.overlapped = e.value("overlapped", false);
    r.afterClose = e.value("after_close", false);
    out.push_back(std::move(r));
  }
  return out;
}

bool AirplayReceiver::waitRequests(int count) { return ok({{"cmd", "wait_requests"}, {"count", count}}); }

bool AirplayReceiver::waitHeld(int count) { return ok({{"cmd", "wait_held"}, {"count", count}}); }

bool AirplayReceiver::release() { return ok({{"cmd", "release"}}); }

bool AirplayReceiver::sendReverse(const std::string& bytes) {
  // Base64 because a JSON string must be valid UTF-8, which raw bytes need not be.
  return ok({{"cmd", "event"}, {"raw", base64Encode(bytes)}});
}

bool AirplayReceiver::sendEvent(const std::string& state, int pad, int count) {
  return ok({{"cmd", "event"}, {"state", state}, {"pad", pad}, {"count", count}});
}

bool AirplayReceiver::waitReverse(int open, int total, std::size_t received, std::string* data) {
  nlohmann::json cmd = {{"cmd", "wait_reverse"}, {"received", received}};
  // A negative count is left out of the command instead of being sent as -1.
  if (open >= 0) cmd["open"] = open;
  if (total >= 0) cmd["total"] = total;
  const auto reply = command(cmd);
  // Filled in even when the wait fails, with whatever the reply holds, or emptied if it holds no
  // data.
  if (data) *data = base64Decode(reply.value("data", std::string()));
  return reply.value("ok", false);
}

}  // namespace testsupport
