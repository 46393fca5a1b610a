// One play of a stream through the rwstream function interface, in a process of its own, so that a
// test can tear the cache down between plays the way an application ends. Prints one line:
//   bytes=<n> sha256=<hex> received_kb=<n> open_us=<n> first_byte_us=<n> total_us=<n> result=<code>
//   last_error=<code>
// and exits 0 when the stream was read to its end.
//
//   disk_play_probe <home> <url> [disk_mb] [memory_mb] [timeout_ms] [open_timeout_ms]
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "streamcache/rwstream.h"
#include "streamcache/settings.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <home> <url> [disk_mb] [memory_mb] [timeout_ms] [open_timeout_ms]\n",
                 argv[0]);
    return 64;
  }
  const std::string home = argv[1];
  const std::string url = argv[2];
  const int64_t disk_mb = argc > 3 ? std::atoll(argv[3]) : 32;
  const int64_t memory_mb = argc > 4 ? std::atoll(argv[4]) : 16;
  const int64_t timeout_ms = argc > 5 ? std::atoll(argv[5]) : 60000;
  // A play that is expected to fail need not wait the full open time-out for a server that is gone.
  std::unique_ptr<streamcache::scoped_setting_t> open_timeout;
  if (argc > 6)
    open_timeout = std::make_unique<streamcache::scoped_setting_t>(streamcache::kStreamOpenTimeout, std::atoi(argv[6]));

  if (rwstream_init(home.c_str(), disk_mb, memory_mb) != 0) {
    std::printf("bytes=0 sha256=- received_kb=0 open_us=0 first_byte_us=0 total_us=0 result=init\n");
    return 2;
  }
  const std::string address =
      "rwstream://[[:url=\"" + url + "\":]][[:playerid=\"1\":]][[:ads=\"0\":]]";
  const int64_t start = platform::now_us();
  const int index = rwstream_open(address.c_str());
  const int64_t opened = platform::now_us();
  if (index < 0) {
    std::printf("bytes=0 sha256=- received_kb=%u open_us=%lld first_byte_us=0 total_us=0 result=%d last_error=%d\n",
                rwstream_get_speed(), static_cast<long long>(opened - start), index,
                rwstream_get_player_stat(kRwsStatLastError, 1));
    return 3;
  }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::vector<uint8_t> buffer(65536);
  int64_t bytes = 0;
  int64_t first_byte = -1;
  int result = 0;
  const int64_t deadline = platform::now_ms() + timeout_ms;
  for (;;) {
    int n = rwstream_read(index, buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) {
      if (first_byte < 0) first_byte = platform::now_us();
      EVP_DigestUpdate(sha.get(), buffer.data(), static_cast<size_t>(n));
      bytes += n;
      continue;
    }
    if (n == kRwsEndOfStream) break;
    // No more bytes will ever come of a resource that changed on the server, nor once the cache's
    // downloads gave up; only "no data yet" is waited for.
    if ((n != -EAGAIN && n != kRwsReadTimeout) || platform::now_ms() > deadline) {
      result = n;
      break;
    }
  }
  const int64_t done = platform::now_us();
  // Closing waits for a block store in progress, so everything downloaded is on disk afterwards.
  rwstream_close(index);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &digest_len);
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (unsigned i = 0; i < digest_len; ++i) {
    hex.push_back(digits[digest[i] >> 4]);
    hex.push_back(digits[digest[i] & 15]);
  }
  std::printf("bytes=%lld sha256=%s received_kb=%u open_us=%lld first_byte_us=%lld total_us=%lld result=%d last_error=%d\n",
              static_cast<long long>(bytes), hex.c_str(), rwstream_get_speed(),
              static_cast<long long>(opened - start),
              static_cast<long long>(first_byte < 0 ? 0 : first_byte - start),
              static_cast<long long>(done - start), result, rwstream_get_player_stat(kRwsStatLastError, 1));
  std::fflush(stdout);
  // The process ends without tearing the cache down, as an application that is closed would.
  std::_Exit(result == 0 ? 0 : 4);
}
