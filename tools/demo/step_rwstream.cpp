// A generated media file fetched from a loopback HTTP server through a "rwstream://" address: the
// stream cache's function interface opens, reads and closes it; the step prints the size, the time
// taken and the SHA-256 of what was read, next to the SHA-256 of the file itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_step.h"
#include "platform/clock.h"
#include "streamcache/error_tags.h"
#include "streamcache/rwstream.h"

namespace {

// Serves one file over HTTP/1.1 on 127.0.0.1 with byte ranges, one request per connection, each on
// its own thread (the stream cache opens a connection per download task).
class RangeServer {
 public:
  explicit RangeServer(std::string body) : body_(std::move(body)) {}
  // The accept thread is joined first because it appends to workers_; once it has ended, the
  // vector can be walked without a lock. The listening socket is closed last, when nothing polls
  // it any more. After a failed start() no thread is joinable and an fd_ of -1 is left alone.
  ~RangeServer() {
    stop_ = true;
    if (accept_.joinable()) accept_.join();
    for (auto& t : workers_) t.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
      return false;
    // No port was set in addr, so bind let the system pick a free one, read back here. This comes
    // before the accept thread starts, so port_ needs no lock.
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_ = std::thread([this] { accept_loop(); });
    return true;
  }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit lets the loop look at stop_ again; a blocking accept would hold up the
      // destructor's join until another client came.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string req;
    char buf[2048];
    // A request can arrive in pieces, so it is gathered up to the blank line that ends the
    // headers. Two seconds without data, a closed connection or a stop ends the reading early.
    while (req.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    ++requests_;
    const int64_t size = static_cast<int64_t>(body_.size());
    int64_t start = 0, end = size - 1;
    bool ranged = false;
    const size_t at = req.find("\r\nRange: bytes=");
    if (at != std::string::npos) {
      ranged = true;
      // 15 is the length of the text searched for, so p stands just after the "=". With
      // "bytes=100-199" start becomes 100 and end 199; with "bytes=100-" no digit follows the dash
      // and end stays at the last byte. An end beyond the file is cut to size - 1.
      const char* p = req.c_str() + at + 15;
      start = std::strtoll(p, nullptr, 10);
      const char* dash = std::strchr(p, '-');
      if (dash && dash[1] >= '0' && dash[1] <= '9') end = std::min(end, static_cast<int64_t>(std::strtoll(dash + 1, nullptr, 10)));
    }
    std::string head;
    // An empty body lands here too, as start 0 is not below size 0. The end of -1 set below makes
    // the later test skip the body.
    if (start >= size || start > end) {
      head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      start = 0;
      end = -1;
    } else {
      // Both ends are inclusive, hence the + 1: bytes 100 to 199 are 100 bytes.
      head = std::string(ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") +
             "Content-Type: video/mp4\r\nContent-Length: " + std::to_string(end - start + 1) + "\r\n" +
             (ranged ? "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                           std::to_string(size) + "\r\n"
                     : "") +
             "Connection: close\r\n\r\n";
    }
    send_all(c, head.data(), head.size());
    if (end >= start) send_all(c, body_.data() + start, static_cast<size_t>(end - start + 1));
    ::close(c);
  }
  void send_all(int c, const char* data, size_t size) {
    while (size > 0 && !stop_) {
      // send may take fewer bytes than offered, so the loop moves on by what went out.
      // MSG_NOSIGNAL turns a connection closed by the client into an error return instead of a
      // SIGPIPE, which by default ends the process.
      const ssize_t n = ::send(c, data, size, MSG_NOSIGNAL);
      if (n <= 0) return;
      data += n;
      size -= static_cast<size_t>(n);
    }
  }

  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread accept_;
  std::vector<std::thread> workers_;
};

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    // High half first: the byte 0xa7 gives "a7", and the 32 bytes of a SHA-256 give 64 characters.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that cannot be opened gives an empty string, which the step takes as a failure.
  out << in.rdbuf();
  return out.str();
}

// A stream call's result for the report: a count or index as it is, a tag by its name (the end of
// the stream is how a read to the end finishes, not a failure).
std::string stream_result(int r) {
  if (r == kRwsEndOfStream) return streamcache::tag_text(r) + ", the end of the stream";
  return streamcache::tag_text(r);
}

int rwstream_fetch(demo::Context& ctx) {
  // 20 s of 2:1 test pattern with sound, made once with the ffmpeg tool next to the report.
  const std::string media = ctx.out_dir() + "/rwstream-clip.mp4";
  if (!std::filesystem::exists(media)) {
    // mv gives the clip its real name only after ffmpeg succeeded, so an interrupted run leaves no
    // half file for the exists() test to accept next time. The .part ending tells ffmpeg no
    // format, hence -f mp4.
    const std::string command =
        "ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc2=duration=20:size=1280x640:rate=30 "
        "-f lavfi -i sine=frequency=440:duration=20 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac "
        "-shortest -f mp4 '" + media + ".part' && mv '" + media + ".part' '" + media + "'";
    if (ctx.timed("make media with the ffmpeg tool", [&] { return std::system(command.c_str()); }) != 0) return 1;
  }
  const std::string file = read_whole_file(media);
  if (file.empty()) return 1;

  auto server = std::make_shared<RangeServer>(file);
  if (!server->start()) return 1;
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/media/fileid/demo-clip/clip.mp4";
  const std::string address = "rwstream://[[:url=\"" + url + "\":]][[:playerid=\"1\":]][[:ads=\"0\":]]";
  ctx.note("media server on 127.0.0.1:%d, address %s", server->port(), address.c_str());

  if (ctx.timed("rwstream_init (memory only, 16 MB)", [] { return rwstream_init("", 0, 16); }) != 0) return 1;
  int index = -1;
  ctx.timed("rwstream_open (until the size is known)", [&] { return index = rwstream_open(address.c_str()); },
            stream_result);
  if (index < 0) {
    ctx.note("open failed: %s", streamcache::tag_text(index).c_str());
    return 1;
  }
  const int64_t size = rwstream_seek(index, 0, kRwsSeekSize);
  std::string got;
  int last = 0;
  const int64_t t0 = platform::now_us();
  ctx.timed("rwstream_read to the end in 32 KiB reads", [&] {
    std::vector<uint8_t> buffer(32768);
    // A positive result is a byte count, and a time-out is tried again. Anything else, zero
    // included, ends the loop and stays in last for the final test.
    while ((last = rwstream_read(index, buffer.data(), static_cast<int>(buffer.size()))) > 0 ||
           last == kRwsReadTimeout) {
      if (last > 0) got.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(last));
    }
    return last;
  }, stream_result);
  const double seconds = (platform::now_us() - t0) / 1e6;
  // Back to the start: the window has slid on by now, so it restarts there with one more request.
  const int before = server->requests();
  // An MP4 box begins with a four-byte size and a four-character type, so the four bytes read from
  // offset 4 are the first box's type.
  uint8_t head[8] = {};
  rwstream_seek(index, 4, kRwsSeekSet);
  rwstream_read(index, head, 4);
  rwstream_close(index);
  ctx.note("size %lld bytes (file %zu), read %zu bytes in %.3f s (%.1f MiB/s), ended with %s",
           static_cast<long long>(size), file.size(), got.size(), seconds, got.size() / 1048576.0 / seconds,
           stream_result(last).c_str());
  ctx.note("SHA-256 read %s", sha256_hex(got).c_str());
  ctx.note("SHA-256 file %s", sha256_hex(file).c_str());
  ctx.note("HTTP requests %d (after the seek back: %d more), box type at offset 4: %.4s", server->requests(),
           server->requests() - before, reinterpret_cast<const char*>(head));
  ctx.note("bytes received by the cache: %u kB", rwstream_get_speed());
  ctx.values["rwstream.url"] = url;
  ctx.values["rwstream.address"] = address;
  ctx.values["rwstream.file"] = media;
  // This second reference lets the server outlive the function, so the address stored in
  // ctx.values can still be fetched while ctx holds it.
  ctx.keep.push_back(server);
  return got == file && last == kRwsEndOfStream ? 0 : 1;
}

ZZ_DEMO_STEP(20, "rwstream-fetch", rwstream_fetch);

}  // namespace
