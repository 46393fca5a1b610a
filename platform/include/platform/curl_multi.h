// The process's one curl I/O thread: a curl multi handle driven by a named thread, shared by every
// HTTP client of the application layer (the backend client, the image loader), so that their
// transfers share connections and no second copy of the loop exists.
//
// A transfer is an object that sets up its easy handle and hears its end, both on the I/O thread.
// Waiting transfers start in priority order (higher first, then in the order added), at most
// `setMaxRunning` at a time when a cap is set.
//
// At exit the thread is stopped and joined before the statics made before the loop are destroyed;
// a transfer still running then ends without a callback. What a transfer's callbacks read must
// therefore exist before the loop (or be constant, or never destroyed): a function-local static
// made later, on the I/O thread, would be destroyed before the thread stops.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <memory>

namespace platform {

// Limits of one GET of a web resource.
struct WebGetLimits {
  long timeoutMs;        // the whole transfer
  long stallSeconds;     // no byte for this long ends it
  long maxRedirects;
  size_t maxBodyBytes;
};

// Sets `easy` up for a GET of `url` over http(s) only (redirects too), no proxy, within `limits`,
// its body handed to `write` with `data`.
void configureWebGet(CURL* easy, const char* url, const WebGetLimits& limits,
                     size_t (*write)(char*, size_t, size_t, void*), void* data);

class CurlTransfer {
 public:
  virtual ~CurlTransfer() = default;

  // I/O thread: sets the options of `easy` (URL, callbacks with this object as their data).
  virtual void configure(CURL* easy) = 0;
  // I/O thread: the transfer ended with `result`; `easy` is still valid for `curl_easy_getinfo`.
  virtual void completed(CURL* easy, CURLcode result) = 0;
  // I/O thread: the transfer was cancelled, before it started or while it ran.
  virtual void cancelledByCaller() = 0;

  int priority = 0;
  std::atomic<bool> cancelled{false};

 private:
  friend class CurlMulti;
  CURL* easy_ = nullptr;  // I/O thread only
  unsigned long long order_ = 0;
};

class CurlMulti {
 public:
  // The shared loop; made on first use and kept to the end of the process (its thread to exit).
  static CurlMulti& shared();

  void add(std::shared_ptr<CurlTransfer> transfer);
  // Marks the transfer cancelled; the I/O thread removes it and calls `cancelledByCaller`.
  void cancel(const std::shared_ptr<CurlTransfer>& transfer);
  void wake();
  // 0: no cap.
  void setMaxRunning(int n);
  // Transfers waiting or running now (any thread; for tests and benchmarks).
  size_t activeCount() const;

 private:
  CurlMulti();
  static void stopAtExit();
  struct State;
  State* state_;
};

}  // namespace platform
