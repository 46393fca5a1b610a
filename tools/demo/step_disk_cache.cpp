// The disk cache: a generated video read twice through "rwstream://" from a loopback file server;
// the second read runs with the server stopped, so every byte comes from the chunk files under the
// cache home. Prints sizes, times and SHA-256 of both reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "demo_step.h"
#include "platform/clock.h"
#include "streamcache/cache_manager.h"
#include "streamcache/external_cache.h"
#include "streamcache/rwstream.h"

namespace {

namespace fs = std::filesystem;

// Serves one file on 127.0.0.1 with byte ranges ("Range: bytes=a-" and "bytes=a-b"), one thread per
// connection, "Connection: close".
class RangeFileServer {
 public:
  explicit RangeFileServer(std::string path) : path_(std::move(path)) {}
  ~RangeFileServer() { stop(); }

  // Reads the whole file into memory before the accept thread exists, so the connection threads
  // can share data_ without a lock. An unreadable or empty file leaves data_ empty and returns
  // false before a socket is made.
  bool start() {
    std::ifstream in(path_, std::ios::binary);
    data_.assign(std::istreambuf_iterator<char>(in), {});
    if (data_.empty()) return false;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      return false;
    // The address was bound with port 0, so the kernel picked a free port; getsockname is the way
    // to learn which one.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
    return true;
  }

  // The order matters: the flag goes up first, then the accept thread is joined, and after that
  // nothing can add to threads_, so joining the swapped-out list covers every connection. The
  // listening socket is closed last because accept_loop polls it until it ends. A second call,
  // such as the destructor's after an explicit stop, finds nothing to join and fd_ at -1.
  void stop() {
    stop_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    std::list<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int port() const { return port_; }
  int64_t requests() const { return requests_; }
  int64_t bytes_sent() const { return bytes_sent_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets an idle loop come back to look at stop_, so stop() isn't held up by a
      // server with no clients.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      // The thread handle stays in threads_ after the connection ends and is joined only in
      // stop().
      threads_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string req;
    char buf[2048];
    // Reads up to the blank line that ends the request head. The loop also ends at 16384 bytes,
    // after 2 s of silence, on a closed connection or when the server stops, and whatever has
    // arrived by then is what gets answered.
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384 && !stop_) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 2000) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    ++requests_;
    const int64_t size = static_cast<int64_t>(data_.size());
    int64_t first = 0, last = size - 1;
    bool ranged = false;
    size_t r = req.find("\r\nRange: bytes=");
    if (r != std::string::npos) {
      long long a = -1, b = -1;
      // The 15 skips "\r\nRange: bytes=". For a 1000-byte file "bytes=200-" yields one number, so
      // last stays 999 and 800 bytes go out; "bytes=200-299" yields two, so 100 bytes go out. An
      // end at or past the file size is ignored and the answer runs to the last byte.
      int got = std::sscanf(req.c_str() + r + 15, "%lld-%lld", &a, &b);
      if (got >= 1 && a >= 0 && a < size) {
        first = a;
        if (got == 2 && b >= a && b < size) last = b;
        ranged = true;
      }
    }
    std::string head = ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    // Both ends of the range are inclusive, hence the + 1 in the length.
    head += "Content-Type: video/mp4\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n";
    if (ranged)
      head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
              std::to_string(size) + "\r\n";
    head += "Accept-Ranges: bytes\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a client that hung up into an error return here; without it the write
    // could raise SIGPIPE and end the whole demo.
    bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    for (int64_t pos = first; ok && pos <= last && !stop_;) {
      // Blocks of at most 64 KB keep stop_ checked during a long body. A send may take less than
      // offered, so pos moves by what was really accepted.
      size_t n = static_cast<size_t>(std::min<int64_t>(65536, last + 1 - pos));
      ssize_t w = ::send(c, data_.data() + pos, n, MSG_NOSIGNAL);
      if (w <= 0) break;
      pos += w;
      // Only body bytes are counted, not headers, so the total can be set against the file size.
      bytes_sent_ += w;
    }
    ::close(c);
  }

  std::string path_;
  std::vector<char> data_;
  int fd_ = -1;
  int port_ = 0;
  // The flag and both counters are atomic because the demo's thread, the accept thread and the
  // connection threads touch them without the mutex, which guards only threads_.
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> requests_{0};
  std::atomic<int64_t> bytes_sent_{0};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::list<std::thread> threads_;
};

struct ReadResult {
  int64_t bytes = 0;
  // All three times count from just before the open, so first_byte_us and total_us include
  // open_us. first_byte_us stays 0 when no data came.
  int64_t open_us = 0, first_byte_us = 0, total_us = 0;
  std::string sha;
  int error = 0;
};

// Reads the stream from start to end, hashing as it goes so that the content is never held in
// memory as a whole. A failed open returns at once with an empty sha; a time-out still returns the
// hash of the bytes received, with error set.
ReadResult read_through_rwstream(const std::string& address) {
  ReadResult r;
  const int64_t start = platform::now_us();
  int index = rwstream_open(address.c_str());
  r.open_us = platform::now_us() - start;
  if (index < 0) {
    r.error = index;
    return r;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::vector<uint8_t> buffer(32768);
  const int64_t deadline = platform::now_ms() + 30000;
  for (;;) {
    int n = rwstream_read(index, buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) {
      // bytes is still 0 only on the first successful read, which makes it the marker for the
      // first-byte time.
      if (r.bytes == 0) r.first_byte_us = platform::now_us() - start;
      EVP_DigestUpdate(sha.get(), buffer.data(), static_cast<size_t>(n));
      r.bytes += n;
      continue;
    }
    // Other results without data are tried again until the 30 s deadline. The deadline is looked
    // at only when a read brings nothing, so a stream that keeps delivering is not cut off.
    if (n == kRwsEndOfStream) break;
    if (platform::now_ms() > deadline) {
      r.error = n;
      break;
    }
  }
  // Taken before the close and the final digest so that neither is counted as reading time.
  r.total_us = platform::now_us() - start;
  rwstream_close(index);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &len);
  static const char* digits = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    // High half of the byte first, then the low half: 0xaf becomes "af".
    r.sha.push_back(digits[digest[i] >> 4]);
    r.sha.push_back(digits[digest[i] & 15]);
  }
  return r;
}

std::string file_sha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(65536);
  // The last block is usually short, which makes read() fail although bytes arrived; gcount()
  // catches it. A 100000-byte file gives 65536, then 34464 with a failed read, then 0, which ends
  // the loop.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    EVP_DigestUpdate(sha.get(), buf.data(), static_cast<size_t>(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &len);
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    hex.push_back(digits[digest[i] >> 4]);
    hex.push_back(digits[digest[i] & 15]);
  }
  return hex;
}

// A short 2:1 test pattern (the shape of a 360-degree frame) made with the ffmpeg tool; random bytes
// when the tool is missing, since the cache does not care what it stores.
std::string make_media(const std::string& dir) {
  const std::string path = dir + "/disk_demo.mp4";
  // A file left by an earlier run in the same directory is used again, which saves the encoding.
  if (fs::exists(path) && fs::file_size(path) > 0) return path;
  const std::string cmd =
      "ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc2=size=1024x512:rate=25 -t 8 "
      "-pix_fmt yuv420p -c:v libx264 -preset veryfast -g 50 '" + path + "' 2>/dev/null";
  if (std::system(cmd.c_str()) == 0 && fs::exists(path) && fs::file_size(path) > 0) return path;
  std::ofstream out(path, std::ios::binary);
  std::mt19937 rng(360);
  // 786432 words of 4 bytes make 3 MiB. The fixed seed gives the same words on each run.
  for (int i = 0; i < 3 * 1048576 / 4; ++i) {
    uint32_t v = rng();
    out.write(reinterpret_cast<const char*>(&v), 4);
  }
  return path;
}

int disk_cache(demo::Context& ctx) {
  // The file an earlier step generated and fetched, else one made here.
  auto earlier = ctx.values.find("rwstream.file");
  const std::string media = earlier != ctx.values.end() && fs::exists(earlier->second) ? earlier->second
                                                                                       : make_media(ctx.out_dir());
  const std::string home = ctx.out_dir() + "/cache-home";
  streamcache::cache_manager_t* manager = &streamcache::cache_manager_t::instance();
  // The instance is replaced only when it has no home and no stream is open, since open streams
  // would still depend on it. If one is open, the old instance stays and the check for an empty
  // home below ends the step.
  if (manager->sized() && manager->home().empty() && manager->open_streams() == 0) {
    // An earlier step sized the cache for memory only; sizing happens once per instance, so this
    // demo starts a fresh instance with a home (no stream is open).
    ctx.note("re-sizing the stream cache with a home (it was sized for memory only)");
    streamcache::cache_manager_t::destroy_instance();
    // The old pointer is dead after destroy_instance(), so it has to be fetched again.
    manager = &streamcache::cache_manager_t::instance();
  }
  if (!manager->sized()) {
    // A fresh cache home each run, so the first read really comes from the network.
    std::error_code ec;
    // Done only while the cache is not yet sized, so the directory is never cleared under a
    // running cache. The error code form keeps a failed removal from throwing.
    fs::remove_all(home, ec);
    if (ctx.timed("rwstream_init (home, 64 MB disk, 16 MB memory)",
                  [&] { return rwstream_init(home.c_str(), 64, 16); }) != 0)
      return 1;
  }
  // Asked from the manager because an earlier step may have sized the cache with another home, in
  // which case the local home is not the one in use.
  const std::string in_use = manager->home();
  if (in_use.empty()) {
    ctx.note("the stream cache runs without a home; nothing is kept on disk");
    return 1;
  }
  ctx.note("cache home: %s", in_use.c_str());

  auto server = std::make_shared<RangeFileServer>(media);
  if (!server->start()) return 1;
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/media/fileid/DiskDemo01/disk_demo.mp4";
  // Both reads use this same address. The id DiskDemo01 in its path is also the one passed to
  // stream_dir_name below, so the two must be changed together.
  const std::string address = "rwstream://[[:url=\"" + url + "\":]][[:playerid=\"7\":]][[:ads=\"0\":]]";
  const std::string want = file_sha256(media);
  ctx.note("file: %s, %lld bytes, sha256 %s", media.c_str(), static_cast<long long>(fs::file_size(media)),
           want.c_str());

  ReadResult first = read_through_rwstream(address);
  ctx.note("read 1 (server up):      %lld bytes, open %.2f ms, first byte %.2f ms, all %.2f ms, sha256 %s",
           static_cast<long long>(first.bytes), first.open_us / 1000.0, first.first_byte_us / 1000.0,
           first.total_us / 1000.0, first.sha.c_str());
  ctx.note("server answered %lld requests, %lld body bytes", static_cast<long long>(server->requests()),
           static_cast<long long>(server->bytes_sent()));
  // Must come before the second read: it joins all server threads and closes the port, so that
  // read has no server to fall back on.
  server->stop();
  ctx.note("server stopped");

  const std::string dir = in_use + "/" + streamcache::stream_dir_name("DiskDemo01", 1);
  int chunks = 0;
  std::error_code ec;
  // With the error code, a directory that can't be opened gives a count of 0 instead of an
  // exception. The "info" file is not a chunk and is left out.
  for (auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename() != "info") ++chunks;
  ctx.note("on disk: %s with %d chunk files of %lld bytes and an \"info\" file", dir.c_str(), chunks,
           static_cast<long long>(streamcache::kChunkFileBytes));

  ReadResult second = read_through_rwstream(address);
  ctx.note("read 2 (server stopped): %lld bytes, open %.2f ms, first byte %.2f ms, all %.2f ms, sha256 %s",
           static_cast<long long>(second.bytes), second.open_us / 1000.0, second.first_byte_us / 1000.0,
           second.total_us / 1000.0, second.sha.c_str());
  // Each read is compared with the hash of the file itself, not just with the other read, so two
  // reads that are wrong in the same way still fail.
  const bool same = first.error == 0 && second.error == 0 && first.sha == want && second.sha == want;
  ctx.note("both reads %s the file", same ? "match" : "DO NOT match");
  return same ? 0 : 1;
}

ZZ_DEMO_STEP(30, "disk-cache", disk_cache);

}  // namespace
