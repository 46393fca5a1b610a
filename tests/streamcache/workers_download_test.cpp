// The download task body on a real pool slot against nginx and our fault server: what it hands to
// its window and reports to the stream cache, its connection retries, read time-outs, the local
// address rule, and stopping it while connecting, waiting for the header and streaming.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "streamcache/download_task.h"
#include "streamcache/error_tags.h"
#include "streamcache/settings.h"
#include "streamcache/task_registry.h"
#include "streamcache/thread_pool.h"
#include "support/fault_server.h"
#include "support/http_faults.h"
#include "support/nginx_server.h"

namespace streamcache {
namespace {
namespace workers_download_test {

using testsupport::FaultConnection;
using testsupport::FaultServer;
using testsupport::HttpRequest;

template <typename Pred>
bool wait_until(Pred pred, int timeout_ms = 30000) {
  const int64_t deadline = platform::now_ms() + timeout_ms;
  while (!pred()) {
    if (platform::now_ms() > deadline) return false;
    platform::sleep_ms(2);
  }
  return true;
}

std::string make_data(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Stands in for a memory window: keeps what arrives, trimmed to the size as a window does.
class recording_window_t : public download_task_callback_t {
 public:
  void on_size(int64_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_.push_back(size);
    size_ = size;
  }
  bool on_data(const uint8_t* piece, int64_t stamp) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sizes_.empty()) data_before_size_ = true;
    stamps_ok_ = stamps_ok_ && stamp == 4242;
    size_t take = kPieceSize;
    if (size_ >= 0 && position_ + kPieceSize > size_) take = static_cast<size_t>(size_ - position_);
    data_.append(reinterpret_cast<const char*>(piece), take);
    position_ += kPieceSize;
    ++pieces_;
    return ++accepted_ < refuse_after_;
  }
  void on_finished() override { finished_.store(true); }

  std::vector<int64_t> sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }
  std::string data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  int pieces() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pieces_;
  }
  bool data_before_size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_before_size_;
  }
  bool stamps_ok() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stamps_ok_;
  }
  void set_position(int64_t p) { position_ = p; }
  void refuse_after(int n) { refuse_after_ = n; }
  std::atomic<bool> finished_{false};

 private:
  std::mutex mutex_;
  std::vector<int64_t> sizes_;
  int64_t size_ = -1;
  int64_t position_ = 0;
  std::string data_;
  int pieces_ = 0;
  int accepted_ = 0;
  int refuse_after_ = 1 << 30;
  bool data_before_size_ = false;
  bool stamps_ok_ = true;
};

// Stands in for the stream cache's state listener.
class recording_manager_t : public download_task_state_listener_t {
 public:
  void on_speed_sample(int, int64_t bytes, int64_t us) override {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back({bytes, us});
  }
  void on_received(int, int64_t count) override { received_ += count; }
  void on_sent(int, int64_t count) override { sent_ += count; }
  bool is_interrupted(int) override { return false; }
  void on_error(int, int code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(code);
  }
  void on_redirect_delay(int, int64_t us) override {
    std::lock_guard<std::mutex> lock(mutex_);
    redirect_delays_.push_back(us);
  }
  std::vector<int> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  std::vector<std::pair<int64_t, int64_t>> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  std::vector<int64_t> redirect_delays() {
    std::lock_guard<std::mutex> lock(mutex_);
    return redirect_delays_;
  }
  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> sent_{0};

 private:
  std::mutex mutex_;
  std::vector<int> errors_;
  std::vector<std::pair<int64_t, int64_t>> samples_;
  std::vector<int64_t> redirect_delays_;
};

// One download task on its own pool slot, with its own registry.
struct task_run_t {
  recording_window_t window;
  recording_manager_t manager;
  download_task_flag_t registry;
  thread_pool_t pool{1, 4000};
  int task_id = 0;
  int ticket = 0;

  int start(const std::string& url, int64_t start, int64_t end, int64_t size,
            shared_obj_t<http_auth_state_t> auth = {}) {
    EXPECT_TRUE(pool.start());
    auto* task = new download_task_t;
    task->window = &window;
    task->manager = &manager;
    task->range_start = start;
    task->range_end = end;
    task->stamp = 4242;
    task->size = size;
    task->stream_index = 3;
    task_id = registry.next_id();
    registry.add(task_id);
    task->task_id = task_id;
    task->url = url;
    task->auth = auth.empty() ? make_shared_obj<http_auth_state_t>() : auth;
    task->registry = &registry;
    window.set_position(start);
    ticket = pool.run(&download_task_main, task);
    if (ticket < 0) delete task;
    return ticket;
  }
  bool wait_done(int timeout_ms = 30000) {
    return wait_until([&] { return pool.busy_count() == 0; }, timeout_ms);
  }
  bool registered() {
    registry.read_lock();
    bool r = registry.contains(task_id);
    registry.read_unlock();
    return r;
  }
};

class DownloadTask : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new std::string(make_data(300000, 11));
    nginx_ = new testsupport::NginxServer("127.0.0.2");
    nginx_->write_file("data.bin", *data_);
    nginx_->write_file("small.bin", data_->substr(0, 1500));
    nginx_->write_file("slow/data.bin", *data_);
    nginx_->add_server_config("location /slow/ { limit_rate 8k; }");
    nginx_->add_server_config("location = /hop { return 302 /data.bin; }");
    nginx_->add_server_config("location = /busy { return 503; }");
    ASSERT_TRUE(nginx_->start());
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete data_;
  }
  void SetUp() override { platform::set_env_override("http_proxy", std::nullopt); }
  void TearDown() override { platform::clear_env_override("http_proxy"); }
  static testsupport::NginxServer* nginx_;
  static std::string* data_;
};
testsupport::NginxServer* DownloadTask::nginx_ = nullptr;
std::string* DownloadTask::data_ = nullptr;

TEST_F(DownloadTask, DeliversRangesInPiecesAndReportsOnce) {
  struct Case {
    const char* path;
    int64_t start, end, size;
    int64_t want_size;
    int want_pieces;
  };
  const Case cases[] = {
      {"/data.bin", 1024, 1024 + 50 * 1024, 300000, 300000, 50},  // known size
      {"/data.bin", 0, 4 * 262144, -1, 300000, 293},              // learnt size cuts the range
      {"/small.bin", 0, 262144, -1, 1500, 2},                     // 1024 + 476
      {"/hop", 2048, 4096, 300000, 300000, 2},                    // after a redirect
  };
  for (const auto& c : cases) {
    task_run_t run;
    ASSERT_GE(run.start(nginx_->url(c.path), c.start, c.end, c.size), 1);
    ASSERT_TRUE(run.wait_done());
    EXPECT_TRUE(run.window.finished_);
    EXPECT_EQ(run.window.sizes(), std::vector<int64_t>{c.want_size}) << c.path;
    EXPECT_FALSE(run.window.data_before_size());
    EXPECT_TRUE(run.window.stamps_ok());
    EXPECT_EQ(run.window.pieces(), c.want_pieces) << c.path;
    const int64_t stop = std::min(c.end, c.want_size);
    EXPECT_TRUE(run.window.data() == data_->substr(c.start, stop - c.start)) << c.path;
    EXPECT_EQ(run.manager.errors(), std::vector<int>{0}) << c.path;
    ASSERT_EQ(run.manager.samples().size(), 1u);
    EXPECT_EQ(run.manager.samples()[0].first, stop - c.start);
    EXPECT_GT(run.manager.received_.load(), stop - c.start);
    EXPECT_GT(run.manager.sent_.load(), 0);
    EXPECT_EQ(run.manager.redirect_delays().size(), std::string(c.path) == "/hop" ? 1u : 0u);
    EXPECT_FALSE(run.registered());  // the task unregisters itself
  }
}

TEST_F(DownloadTask, AnAnswerForAResourceOfAnotherSizeIsRefused) {
  // The stream's size was learnt before (or stored on disk); the server's file has changed since.
  struct Case {
    const char* path;
    int64_t start, end, size;
    int want_error;
  };
  const Case cases[] = {
      {"/data.bin", 0, 262144, 300001, kHCHG},     // one byte longer than the file
      {"/small.bin", 1024, 2048, 300000, kHCHG},   // the range lies inside the new file
      {"/small.bin", 4096, 8192, 300000, kHCHG},   // past its end: refused (416) with its size
      {"/data.bin", 1024, 4096, 300000, 0},        // the size it has: delivered
  };
  for (const auto& c : cases) {
    task_run_t run;
    ASSERT_GE(run.start(nginx_->url(c.path), c.start, c.end, c.size), 1);
    ASSERT_TRUE(run.wait_done());
    EXPECT_EQ(run.manager.errors(), std::vector<int>{c.want_error}) << c.path << " " << c.size;
    EXPECT_EQ(run.window.sizes(), std::vector<int64_t>{c.size});
    if (c.want_error == 0) {
      EXPECT_TRUE(run.window.data() == data_->substr(c.start, c.end - c.start));
    } else {
      EXPECT_EQ(run.window.pieces(), 0) << "nothing of the other resource reaches the window";
    }
  }
}

TEST_F(DownloadTask, AChunkedAnswerServesOnlyAStreamOfKnownSize) {
  const std::string body = make_data(3000, 8);
  FaultServer chunked([&](FaultConnection& c, const HttpRequest&) {
    c.send(FaultServer::chunked_response({body.substr(0, 1000), body.substr(1000)},
                                         {{"Connection", "close"}}));
    c.close_after();
  }, "127.0.0.2");
  ASSERT_TRUE(chunked.start());
  {
    task_run_t run;
    ASSERT_GE(run.start(chunked.url("/c"), 0, 3000, 3000), 1);
    ASSERT_TRUE(run.wait_done());
    EXPECT_EQ(run.window.data(), body);
    EXPECT_EQ(run.manager.errors(), std::vector<int>{0});
  }
  {
    // Connected, but no size to give the window: a failure, not a success without data. A short
    // open time-out keeps the retries short.
    scoped_setting_t open_timeout(kStreamOpenTimeout, 2000);
    task_run_t run;
    ASSERT_GE(run.start(chunked.url("/c"), 0, 262144, -1), 1);
    ASSERT_TRUE(run.wait_done());
    EXPECT_EQ(run.window.sizes(), std::vector<int64_t>{-1});
    EXPECT_EQ(run.manager.errors(), std::vector<int>{kHSIZ});
    EXPECT_EQ(run.window.pieces(), 0);
  }
}

TEST_F(DownloadTask, FailedConnectionsAreRetriedOnlyForAStreamOfUnknownSize) {
  // Short, but long enough for any single answer here: the time-out also bounds each header.
  scoped_setting_t open_timeout(kStreamOpenTimeout, 2000);
  // Counted per address: a retry of one case that a loaded machine lets reach the server only
  // after that case ended belongs to it, not to the next.
  std::mutex hits_mutex;
  std::map<std::string, int> hits;
  FaultServer busy([&](FaultConnection& c, const HttpRequest& r) {
    {
      std::lock_guard<std::mutex> lock(hits_mutex);
      ++hits[r.target];
    }
    c.send(FaultServer::response(503, "Busy", "later", {{"Connection", "close"}}));
    c.close_after();
  }, "127.0.0.2");
  ASSERT_TRUE(busy.start());
  struct Case {
    std::string url;
    int64_t size;
    int want_error;
    bool want_retries;
  };
  const Case cases[] = {
      {busy.url("/unknown-size"), -1, kH5XX, true},
      {busy.url("/known-size"), 300000, kH5XX, false},
      {nginx_->url("/missing"), -1, kH404, false},
      {"https://" + nginx_->host_port() + "/data.bin", -1, kH400, false},
  };
  for (const auto& c : cases) {
    task_run_t run;
    const int64_t t0 = platform::now_ms();
    ASSERT_GE(run.start(c.url, 0, 262144, c.size), 1);
    ASSERT_TRUE(run.wait_done());
    const int64_t took = platform::now_ms() - t0;
    auto errors = run.manager.errors();
    ASSERT_EQ(errors.size(), 1u) << c.url;
    EXPECT_EQ(errors[0], c.want_error) << c.url << " " << tag_text(errors[0]);
    EXPECT_EQ(run.window.sizes(), std::vector<int64_t>{c.size}) << c.url;
    EXPECT_TRUE(run.manager.samples().empty());
    if (c.url.rfind(busy.url("/"), 0) == 0) {
      std::lock_guard<std::mutex> lock(hits_mutex);
      const int asked = hits[c.url.substr(busy.url("/").size() - 1)];
      if (c.want_retries) {
        EXPECT_GT(asked, 1);
        EXPECT_GE(took, 2000);
      } else {
        EXPECT_EQ(asked, 1);
      }
    }
  }
}

TEST_F(DownloadTask, ABusyServerIsRetriedForTheRealOpenTimeOut) {
  int open_timeout = 0;
  ASSERT_TRUE(get_int(kStreamOpenTimeout, open_timeout));
  ASSERT_EQ(open_timeout, 10000);
  task_run_t run;
  const int64_t t0 = platform::now_ms();
  ASSERT_GE(run.start(nginx_->url("/busy"), 0, 262144, -1), 1);
  ASSERT_TRUE(run.wait_done(60000));
  const int64_t took = platform::now_ms() - t0;
  EXPECT_GE(took, 10000);
  EXPECT_LT(took, 40000);
  EXPECT_EQ(run.manager.errors(), std::vector<int>{kH5XX});
  EXPECT_EQ(run.window.sizes(), std::vector<int64_t>{-1});
}

// Sends `head` at once, then `unit` after every pause of `pause_ms`, for as long as the client
// listens: a header that never ends, however long the client waits.
FaultServer::Handler dribbling(std::string head, std::string unit, int pause_ms) {
  return [=](FaultConnection& c, const HttpRequest&) {
    if (!c.send(head)) return;
    while (c.stall(pause_ms) && c.send(unit)) {
    }
    c.close_after();
  };
}

TEST_F(DownloadTask, TheWholeHeaderIsBoundedByTheOpenTimeOut) {
  constexpr int kOpenTimeoutMs = 1500;
  scoped_setting_t open_timeout(kStreamOpenTimeout, kOpenTimeoutMs);
  struct Case {
    const char* what;
    std::string head, unit;
    int pause_ms;
    int64_t size;  // the task's known size, -1 unknown
  };
  const Case cases[] = {
      // Each byte comes well inside the TCP read time-out, so only a bound on the whole header ends it.
      {"a status line one byte a second, never ended", "H", "T", 1000, -1},
      {"the same for a stream of known size", "H", "T", 1000, 300000},
      // 256 lines are allowed; at this pace they alone would last more than a minute.
      {"short header lines without end", "HTTP/1.1 200 OK\r\n", "X-More: 1\r\n", 300, -1},
  };
  for (const auto& c : cases) {
    FaultServer server(dribbling(c.head, c.unit, c.pause_ms), "127.0.0.2");
    ASSERT_TRUE(server.start());
    task_run_t run;
    const int64_t t0 = platform::now_ms();
    ASSERT_GE(run.start(server.url("/d"), 0, 262144, c.size), 1) << c.what;
    // Generous: the bound is the open time-out plus one poll of the connection.
    ASSERT_TRUE(run.wait_done(kOpenTimeoutMs + 20000)) << c.what << ": the open never ended";
    EXPECT_GE(platform::now_ms() - t0, kOpenTimeoutMs) << c.what;
    EXPECT_EQ(run.manager.errors(), std::vector<int>{kHTOT}) << c.what;
    EXPECT_EQ(run.window.sizes(), std::vector<int64_t>{c.size}) << c.what;
    EXPECT_EQ(run.window.pieces(), 0) << c.what;
    server.stop();
  }
}

TEST_F(DownloadTask, TheOpenTimeOutNeverCutsTheBody) {
  // The header comes at once, the body in pieces over far longer than the open time-out.
  scoped_setting_t open_timeout(kStreamOpenTimeout, 1500);
  const std::string body = make_data(8192, 21);
  FaultServer server([&](FaultConnection& c, const HttpRequest&) {
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 8192\r\nConnection: close\r\n\r\n")) return;
    c.send_slowly(body, 1024, 400);  // seven pauses: 2.8 s at least
    c.close_after();
  }, "127.0.0.2");
  ASSERT_TRUE(server.start());
  task_run_t run;
  ASSERT_GE(run.start(server.url("/b"), 0, 262144, -1), 1);
  ASSERT_TRUE(run.wait_done());
  EXPECT_EQ(run.window.sizes(), std::vector<int64_t>{8192});
  EXPECT_TRUE(run.window.data() == body);
  EXPECT_EQ(run.manager.errors(), std::vector<int>{0});
}

TEST_F(DownloadTask, AHeaderInPiecesWithinTheRealOpenTimeOutIsTaken) {
  int open_timeout = 0;
  ASSERT_TRUE(get_int(kStreamOpenTimeout, open_timeout));
  ASSERT_EQ(open_timeout, 10000);
  const std::string body = make_data(3000, 22);
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nX-Pad: " + std::string(200, 'p') +
                             "\r\nConnection: close\r\n\r\n";
  FaultServer server([&](FaultConnection& c, const HttpRequest&) {
    // Eight pieces, a fraction of a second in all: far inside the ten seconds.
    if (c.send_slowly(header, 32, 20)) c.send(body);
    c.close_after();
  }, "127.0.0.2");
  ASSERT_TRUE(server.start());
  task_run_t run;
  ASSERT_GE(run.start(server.url("/p"), 0, 262144, -1), 1);
  ASSERT_TRUE(run.wait_done());
  EXPECT_EQ(run.window.sizes(), std::vector<int64_t>{3000});
  EXPECT_TRUE(run.window.data() == body);
  EXPECT_EQ(run.manager.errors(), std::vector<int>{0});
}

// A server that sends the first part of a body, goes silent for a while (or for ever), then
// sends the rest. `span_ms`, when given, gets the milliseconds from just before the first part was
// sent to just after the rest was (or the server stopped): the most silence the client can have met.
FaultServer::Handler pausing_body(std::string body, size_t first, int pause_ms,
                                  std::atomic<int64_t>* span_ms = nullptr) {
  return [=](FaultConnection& c, const HttpRequest&) {
    const int64_t begun = platform::now_ms();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body.substr(0, first));
    if (pause_ms < 0) {
      c.stall_until_closed();
      return;
    }
    // A stall cut short by the server's stop (the client gave up first) counts to the stop.
    const bool waited = c.stall(pause_ms);
    if (waited) c.send(body.substr(first));
    if (span_ms) *span_ms = platform::now_ms() - begun;
    if (waited) c.close_after();
  };
}

TEST_F(DownloadTask, ReadTimeOutsEndARemoteTaskOnlyOnTheFourthInARow) {
  // Each time-out takes at least 1 s of silence with a 300 ms limit (500 ms polls): a pause of 3.5 s
  // meets three of them, and a rest sent less than 4 s after the first part comes before a fourth.
  scoped_setting_t read_timeout(kTcpReadTimeout, 300);
  const std::string body = make_data(8192, 5);
  struct Case {
    const char* host;
    int pause_ms;  // -1: for ever
    bool want_complete;
    int want_error;
    int64_t before_fourth_ms;  // the rest must have been sent within this, else the run is made again
  };
  const Case cases[] = {
      {"127.0.0.2", 3500, true, 0, 4000},  // at most three time-outs
      {"127.0.0.2", -1, false, kTTOT, 0},
      {"127.0.0.1", 4700, true, 0, 0},     // the local address never gives up on time-outs
  };
  for (const auto& c : cases) {
    // A loaded machine may wake the server's thread long after its pause: a rest sent 4 s or more
    // after the first part may meet a fourth time-out, which says nothing about the rule. Such a
    // run is made again; the case is judged on a run whose server kept its time.
    for (int attempt = 1;; ++attempt) {
      std::atomic<int64_t> span{-1};
      FaultServer server(pausing_body(body, 3000, c.pause_ms, &span), c.host);
      ASSERT_TRUE(server.start());
      task_run_t run;
      ASSERT_GE(run.start(server.url("/p"), 0, 8192, 8192), 1);
      ASSERT_TRUE(run.wait_done(60000));
      server.stop();
      if (c.before_fourth_ms > 0 && span.load() >= c.before_fourth_ms) {
        ASSERT_LT(attempt, 5) << "the server sent the rest " << span.load() << " ms after the first part, every time";
        continue;
      }
      EXPECT_EQ(run.window.data() == body, c.want_complete) << c.host << " " << c.pause_ms << ", rest after "
                                                            << span.load() << " ms";
      EXPECT_EQ(run.manager.errors().back(), c.want_error) << tag_text(run.manager.errors().back());
      break;
    }
  }
}

TEST_F(DownloadTask, AWindowThatGivesUpStopsTheTask) {
  // The window refuses the third piece.
  task_run_t refused;
  refused.window.refuse_after(3);
  ASSERT_GE(refused.start(nginx_->url("/data.bin"), 0, 300000, 300000), 1);
  ASSERT_TRUE(refused.wait_done());
  EXPECT_EQ(refused.window.pieces(), 3);

  // The window removes the task id while the task streams slowly.
  task_run_t removed;
  ASSERT_GE(removed.start(nginx_->url("/slow/data.bin"), 0, 300000, 300000), 1);
  ASSERT_TRUE(wait_until([&] { return removed.window.pieces() >= 1; }));
  const int64_t t0 = platform::now_ms();
  removed.registry.remove(removed.task_id);
  ASSERT_TRUE(removed.wait_done());
  EXPECT_LT(platform::now_ms() - t0, 3000);
  EXPECT_LT(removed.window.pieces(), 290);
  EXPECT_FALSE(removed.window.finished_);  // no calls reach a window that gave the task up
}

TEST_F(DownloadTask, StoppingFreesTheSlotPromptly) {
  const int closed_port = testsupport::pick_free_port("127.0.0.2");
  testsupport::UnansweredListener unanswered("127.0.0.2");
  ASSERT_TRUE(unanswered.full()) << "could not fill a listen queue on this kernel";
  FaultServer silent([](FaultConnection& c, const HttpRequest&) { c.stall_until_closed(); },
                     "127.0.0.2");
  ASSERT_TRUE(silent.start());
  struct Case {
    const char* what;
    std::string url;
  };
  const Case cases[] = {
      {"retrying refused connections", "http://127.0.0.2:" + std::to_string(closed_port) + "/x"},
      {"connecting", "http://127.0.0.2:" + std::to_string(unanswered.port()) + "/x"},
      {"waiting for the header", silent.url("/x")},
      {"streaming", nginx_->url("/slow/data.bin")},
  };
  for (const auto& c : cases) {
    task_run_t run;
    ASSERT_GE(run.start(c.url, 0, 262144, -1), 1) << c.what;
    if (c.url == silent.url("/x")) {
      ASSERT_TRUE(silent.wait_requests(1, 20000));
    } else if (c.url.find("/slow/") != std::string::npos) {
      ASSERT_TRUE(wait_until([&] { return run.window.pieces() >= 1; }));
    } else {
      // Let the task get into its connect; stopping works at any moment, this only makes the
      // case interesting.
      platform::sleep_ms(100);
    }
    const int64_t t0 = platform::now_ms();
    run.pool.stop(run.ticket, /*no_wait=*/false);
    const int64_t took = platform::now_ms() - t0;
    EXPECT_EQ(run.pool.busy_count(), 0) << c.what;
    EXPECT_LT(took, 3000) << c.what;
    EXPECT_TRUE(run.window.finished_) << c.what;
    EXPECT_FALSE(run.registered());
  }
}

TEST_F(DownloadTask, EightSlowTasksAndANinthEvictsOne) {
  download_task_flag_t registry;
  thread_pool_t pool(8, 4000);
  ASSERT_TRUE(pool.start());
  std::vector<std::unique_ptr<recording_window_t>> windows;
  recording_manager_t manager;
  auto launch = [&](int64_t start) {
    windows.push_back(std::make_unique<recording_window_t>());
    auto* task = new download_task_t;
    task->window = windows.back().get();
    task->manager = &manager;
    task->range_start = start;
    task->range_end = start + 100 * 1024;
    task->stamp = 4242;
    task->size = 300000;
    task->stream_index = static_cast<int>(windows.size());
    task->task_id = registry.next_id();
    registry.add(task->task_id);
    task->url = nginx_->url("/slow/data.bin");
    task->auth = make_shared_obj<http_auth_state_t>();
    task->registry = &registry;
    windows.back()->set_position(start);
    int ticket = pool.run(&download_task_main, task);
    if (ticket < 0) delete task;
    return ticket;
  };
  for (int i = 0; i < 8; ++i) ASSERT_GE(launch(i * 1024), 1);
  ASSERT_TRUE(wait_until([&] {
    for (int i = 0; i < 8; ++i) {
      if (windows[i]->pieces() < 1) return false;
    }
    return true;
  }));
  EXPECT_EQ(pool.busy_count(), 8);
  EXPECT_GE(launch(9 * 1024), 1);
  int ended = 0;
  for (int i = 0; i < 8; ++i) ended += windows[i]->finished_ ? 1 : 0;
  EXPECT_EQ(ended, 1);
  ASSERT_TRUE(wait_until([&] { return windows[8]->pieces() >= 1; }));
  // Stop every running task through the registry, as windows do when they close.
  for (int id = 1; id <= 9; ++id) registry.remove(id);
  EXPECT_TRUE(wait_until([&] { return pool.busy_count() == 0; }));
}

}  // namespace workers_download_test
}  // namespace
}  // namespace streamcache
