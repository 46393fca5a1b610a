/*
 * A small HTTP server on the loopback address that hands out local playlists and the segments
 * transcoders produce. One thread accepts connections, and each connection gets its own thread,
 * which reads requests in a loop and passes them to answer. Playlists are read from the document
 * root; segments come from the job's circle buffer folder, with a wait, and a seek request when
 * the segment is out of line. mMutex guards the job table, the connection list and the answer
 * counts. bind must succeed before the thread starts, while jobs may come and go as it runs.
 */
#include "engine/transcoding/userver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ffmpeg_additions/circle_buffer.h"
#include "platform/log.h"

using ffmpeg_additions::CircleBuffer;
using ffmpeg_additions::CircleBufferFactory;
using ffmpeg_additions::CircleChunk;

namespace {

// Tested before each read of up to 4096 bytes, so the buffer can reach 12288 bytes before a head
// without an end is refused.
constexpr size_t kMaxRequestHead = 8192;
// Segments kept behind the one asked for (a player may ask again for the one before).
constexpr int kKeptBehind = 2;

// A canonical decimal of 1 to 9 digits ("0" or no leading zero); -1 otherwise.
int parse_number(const std::string& s) {
  // Nine digits give at most 999999999, which fits a 32-bit int. Refusing "07" leaves each number
  // a single spelling.
  if (s.empty() || s.size() > 9) return -1;
  if (s.size() > 1 && s[0] == '0') return -1;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
  }
  return "Error";
}

}  // namespace

UServer::UServer(const char* name, const char* documentRoot)
    : UThread(name ? name : "userver"), mDocumentRoot(documentRoot ? documentRoot : "./Documents") {
  platform::log_info("Create UServer!!!");
  platform::log_info("UServer::UServer document_root is %s", mDocumentRoot.c_str());
}

UServer::~UServer() { stop(); }

int UServer::bind(int port) {
  // A second call keeps the first socket, whatever port it asks for.
  if (mListenFd >= 0) return 0;
  if (port < 0 || port > 65535) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // No SO_REUSEADDR: a port another socket holds must be refused, not shared.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    // Logged before the close, which may overwrite errno.
    platform::log_error("UServer::bind 127.0.0.1:%d failed: %s", port, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // With port 0 the system picks the port, so the number is read back from the socket for use in
  // playlist addresses.
  mPort = ntohs(addr.sin_port);
  // Set last, so a value of 0 or more means the socket is bound and listening.
  mListenFd = fd;
  return 0;
}

void UServer::addJob(int id, int segmentCount) {
  std::lock_guard<std::mutex> l(mMutex);
  mJobs[id] = Job{segmentCount};
}

void UServer::removeJob(int id) {
  std::lock_guard<std::mutex> l(mMutex);
  // Besides new requests getting 404, this ends waits under way: the stopping check in sendSegment
  // sees that the job is gone.
  mJobs.erase(id);
}

size_t UServer::connectionThreads() const {
  std::lock_guard<std::mutex> l(mMutex);
  return mConnections.size();
}

int UServer::answered(int status) const {
  std::lock_guard<std::mutex> l(mMutex);
  auto it = mAnswered.find(status);
  return it == mAnswered.end() ? 0 : it->second;
}

void UServer::count(int status) {
  std::lock_guard<std::mutex> l(mMutex);
  // Counts answers begun; the callers count before sending, so one whose send fails is included.
  ++mAnswered[status];
}

void UServer::stop() {
  mStop = true;
  // The accepting thread ends first, so no connection can be added after the list is taken below.
  if (isStarted()) join();
  std::vector<Connection> connections;
  {
    std::lock_guard<std::mutex> l(mMutex);
    // Taken out under the lock but joined outside it: connection threads lock mMutex themselves,
    // so joining them while holding it could deadlock.
    connections.swap(mConnections);
  }
  for (auto& c : connections) c.thread.join();
  if (mListenFd >= 0) {
    ::close(mListenFd);
    mListenFd = -1;
  }
}

int UServer::handleRun() {
  platform::log_info("UServer::serving_thread_func enter!");
  if (mListenFd < 0) return -1;
  while (!mStop.load()) {
    pollfd p{mListenFd, POLLIN, 0};
    // The timeout brings the loop back to mStop about every 100 ms even when nobody connects.
    const int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> l(mMutex);
    // Threads of closed connections are collected here, so a long play does not pile them up.
    for (auto it = mConnections.begin(); it != mConnections.end();) {
      if (it->done->load()) {
        // Joining under the lock can't deadlock, since a thread sets its flag after its last use
        // of mMutex.
        it->thread.join();
        it = mConnections.erase(it);
      } else {
        ++it;
      }
    }
    ++mLiveConnections;
    // Shared by the thread and its list entry, because entries move when the vector grows or
    // erases.
    auto done = std::make_shared<std::atomic<bool>>(false);
    mConnections.push_back(Connection{std::thread([this, fd, done] {
                                        serveConnection(fd);
                                        ::close(fd);
                                        done->store(true);
                                        --mLiveConnections;
                                      }),
                                      done});
  }
  return 0;
}

void UServer::serveConnection(int fd) {
  std::string buffer;
  char chunk[4096];
  while (!mStop.load()) {
    const size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (buffer.size() > kMaxRequestHead) {
        sendStatus(fd, 400, false);
        return;
      }
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 100);
      if (r == 0) continue;
      if (r < 0) return;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    const std::string head = buffer.substr(0, end);
    // Bytes after the blank line stay in the buffer as the start of the next request on this
    // connection.
    buffer.erase(0, end + 4);
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream rl(line);
    std::string method, target, version;
    rl >> method >> target >> version;
    // A request line of fewer than three words leaves version empty and is refused here too.
    if (method.empty() || target.empty() || version.rfind("HTTP/1.", 0) != 0) {
      sendStatus(fd, 400, false);
      return;
    }
    // HTTP/1.1 connections stay open unless told otherwise; HTTP/1.0 ones must ask for it in a
    // header.
    bool keepAlive = version == "HTTP/1.1";
    bool hasBody = false;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string lower = line;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.rfind("connection:", 0) == 0) {
        if (lower.find("close") != std::string::npos) keepAlive = false;
        if (lower.find("keep-alive") != std::string::npos) keepAlive = true;
      }
      // 15 is the length of "content-length:". "Content-Length: 0" has only spaces and zeros after
      // it and means no body; in "Content-Length: 10" the 1 is found.
      if (lower.rfind("content-length:", 0) == 0 && lower.find_first_not_of(" 0", 15) != std::string::npos) hasBody = true;
      if (lower.rfind("transfer-encoding:", 0) == 0) hasBody = true;
    }
    // Requests with a body are not ours: answer and close rather than parse it.
    if (hasBody) keepAlive = false;
    if (!answer(fd, method, target, keepAlive) || !keepAlive) return;
  }
}

// Returns false when the connection must close. An unknown job or a segment number beyond the
// job's count ends in 404.
bool UServer::answer(int fd, const std::string& method, const std::string& target, bool keepAlive) {
  const bool head = method == "HEAD";
  if (method != "GET" && !head) return sendStatus(fd, 405, keepAlive);
  std::string path = target.substr(0, target.find('?'));
  // Only our own names: "/pelto_mobile_<job>.m3u8" and "/<job>/<k>.ts", digits as we write them.
  static const std::string kPrefix = "/pelto_mobile_";
  // 5 is the length of ".m3u8", and the strict comparison demands at least one character for the
  // number. "/pelto_mobile_3.m3u8" has 20 characters, 14 of them prefix, which leaves "3".
  if (path.rfind(kPrefix, 0) == 0 && path.size() > kPrefix.size() + 5 && path.compare(path.size() - 5, 5, ".m3u8") == 0) {
    const int id = parse_number(path.substr(kPrefix.size(), path.size() - kPrefix.size() - 5));
    bool known = false;
    {
      std::lock_guard<std::mutex> l(mMutex);
      known = id >= 0 && mJobs.count(id) > 0;
    }
    if (!known) return sendStatus(fd, 404, keepAlive);
    // The file name is made from the number, never from the request's text.
    std::string file = mDocumentRoot;
    if (file.empty() || file.back() != '/') file += '/';
    file += "pelto_mobile_" + std::to_string(id) + ".m3u8";
    std::ifstream f(file, std::ios::binary);
    if (!f) return sendStatus(fd, 404, keepAlive);
    std::stringstream body;
    body << f.rdbuf();
    // The body is read whole first because Content-Length goes out ahead of it.
    const std::string text = body.str();
    std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\nConnection: " + (keepAlive ? "keep-alive" : "close") + "\r\n\r\n";
    if (!head) h += text;
    count(200);
    return ::send(fd, h.data(), h.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(h.size());
  }
  if (path.size() > 4 && path[0] == '/' && path.compare(path.size() - 3, 3, ".ts") == 0) {
    const size_t slash = path.find('/', 1);
    if (slash != std::string::npos) {
      const int id = parse_number(path.substr(1, slash - 1));
      // The 4 covers the slash and ".ts": in "/3/12.ts" the size is 8 and the slash is at 2, so
      // two characters, "12", remain. "/3/.ts" gives an empty string and so -1.
      const int k = parse_number(path.substr(slash + 1, path.size() - slash - 4));
      // Stays -1 for an unknown job, so the range test below fails for every k.
      int segments = -1;
      {
        std::lock_guard<std::mutex> l(mMutex);
        auto it = mJobs.find(id);
        if (id >= 0 && it != mJobs.end()) segments = it->second.segments;
      }
      if (k >= 0 && k < segments) return sendSegment(fd, id, k, head, keepAlive);
    }
  }
  return sendStatus(fd, 404, keepAlive);
}

bool UServer::sendSegment(int fd, int job, int k, bool head, bool keepAlive) {
  CircleBufferFactory* factory = CircleBufferFactory::get(std::to_string(job), true);
  if (!factory) return sendStatus(fd, 404, keepAlive);
  const std::string name = std::to_string(k) + ".ts";
  // A server shared by several players outlives a job: an answer for a job that has gone stops
  // waiting as one for a stopping server does.
  auto stopping = [this, job] {
    if (mStop.load()) return true;
    std::lock_guard<std::mutex> l(mMutex);
    return mJobs.count(job) == 0;
  };
  std::shared_ptr<CircleBuffer> queue = factory->lookup(name);
  if (!queue) {
    int highest = -1;
    const auto names = factory->names();
    for (const auto& n : names) highest = std::max(highest, std::atoi(n.c_str()));
    // A segment just after the highest one buffered is only waited for. With 4.ts and 5.ts in the
    // folder, 6 waits, while 2 or 9 asks for a seek.
    const bool nextInLine = (names.empty() && k == 0) || highest == k - 1;
    if (!nextInLine) {
      // The seek empties the folder anyway; letting the finished segments go now also frees a
      // writer that waits for room, so that it comes round to the request.
      factory->clearCircleQueues(false, nullptr);
      // The three fields change under one lock, so whoever reads them under it doesn't see half a
      // request.
      std::lock_guard<std::mutex> l(factory->seekMutex());
      factory->seekState().segment = k;
      factory->seekState().pending = 1;
      factory->seekState().time = -1;
      platform::log_info("UServer: segment %d of job %d is not buffered, asking for a seek", k, job);
    }
    queue = factory->waitForQueue(name, mSegmentWaitMs.load(), stopping);
  }
  // Content-Length needs the final size, so only a complete segment is sent. Both waits are given
  // the full mSegmentWaitMs, so a 503 may take up to twice that.
  if (!queue || !queue->waitComplete(mSegmentWaitMs.load(), stopping)) return sendStatus(fd, 503, false);

  const int64_t size = queue->completeSize();
  std::string h = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " + std::to_string(size) +
                  "\r\nConnection: " + (keepAlive ? "keep-alive" : "close") + "\r\n\r\n";
  count(200);
  if (::send(fd, h.data(), h.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(h.size())) return false;
  if (!head) {
    CircleChunk c;
    for (size_t i = 0; queue->chunkAt(i, c) == 0; ++i) {
      size_t sent = 0;
      while (sent < c.size) {
        if (mStop.load()) return false;
        pollfd p{fd, POLLOUT, 0};
        // A slow player is waited for without limit, but mStop is looked at again after each 100
        // ms.
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::send(fd, c.data + sent, c.size - sent, MSG_NOSIGNAL);
        // The promised length can no longer be met, so the connection has to close.
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
      }
    }
  }
  // Far-behind segments go, so the writer has room to run ahead.
  for (const auto& n : factory->names()) {
    const int j = std::atoi(n.c_str());
    // After segment 10, those below 8 are released, while 8 and 9 stay. A segment not yet complete
    // is left alone.
    if (j < k - kKeptBehind) {
      auto q = factory->lookup(n);
      if (q && q->complete()) factory->releaseCircleBuffer(n);
    }
  }
  return true;
}

bool UServer::sendStatus(int fd, int status, bool keepAlive) {
  count(status);
  const std::string body = std::to_string(status) + " " + reason(status) + "\n";
  const std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: " + (keepAlive ? "keep-alive" : "close") + "\r\n\r\n" + body;
  // False also when keepAlive is false, so callers can return this result directly as the sign to
  // close.
  return ::send(fd, h.data(), h.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(h.size()) && keepAlive;
}
