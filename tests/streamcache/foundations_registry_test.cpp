// The task registry and the listener through which a download task reaches its window and the cache.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "streamcache/task_registry.h"

namespace streamcache {
namespace {

struct Recorder : download_task_state_listener_t, download_task_callback_t {
  std::atomic<int> calls{0};
  std::atomic<int> speed_samples{0};
  std::atomic<bool> interrupted{false};
  int last_index = -1;
  void on_speed_sample(int index, int64_t, int64_t) override { last_index = index; ++speed_samples; }
  void on_received(int index, int64_t) override { last_index = index; ++calls; }
  void on_sent(int index, int64_t) override { last_index = index; ++calls; }
  bool is_interrupted(int index) override { last_index = index; ++calls; return interrupted; }
  void on_error(int index, int) override { last_index = index; ++calls; }
  void on_redirect_delay(int index, int64_t) override { last_index = index; ++calls; }
  void on_size(int64_t) override { ++calls; }
  bool on_data(const uint8_t*, int64_t) override { ++calls; return true; }
  void on_finished() override { ++calls; }
};

TEST(TaskRegistry, IdsCountUpFromOneAndAddIsIdempotent) {
  download_task_flag_t registry;
  EXPECT_EQ(registry.next_id(), 1);
  EXPECT_EQ(registry.next_id(), 2);
  registry.add(2);
  registry.add(2);
  registry.read_lock();
  EXPECT_TRUE(registry.contains(2));
  registry.read_unlock();
  registry.remove(2);
  registry.read_lock();
  EXPECT_FALSE(registry.contains(2));  // one add, one remove: the duplicate add did nothing
  registry.read_unlock();
  registry.remove(9);  // absent: no effect
}

TEST(TaskListener, ForwardsOnlyWhileTheTaskIsRegistered) {
  download_task_flag_t registry;
  Recorder rec;
  const int id = registry.next_id();
  download_task_listener_templete_t listener(7, id, &rec, &rec, registry);
  uint8_t piece[kPieceSize] = {};

  struct Step { const char* name; std::function<void()> call; };
  const std::vector<Step> steps = {
      {"on_error", [&] { listener.on_error(0); }},
      {"on_size", [&] { listener.on_size(100); }},
      {"on_data", [&] { listener.on_data(piece, 1); }},
      {"on_finished", [&] { listener.on_finished(); }},
      {"on_received", [&] { listener.on_received(5); }},
      {"on_sent", [&] { listener.on_sent(5); }},
      {"is_aborted", [&] { listener.is_aborted(); }},
      {"on_redirect_delay", [&] { listener.on_redirect_delay(10); }},
  };
  registry.add(id);
  for (const auto& s : steps) {
    int before = rec.calls;
    s.call();
    EXPECT_EQ(rec.calls, before + 1) << s.name << " while registered";
  }
  EXPECT_EQ(rec.last_index, 7);  // the stream index goes first on the manager's side
  EXPECT_TRUE(listener.on_data(piece, 1));
  uint8_t pieces[3 * kPieceSize] = {};
  int batch_before = rec.calls;
  EXPECT_TRUE(listener.on_pieces(pieces, 3, 1));
  EXPECT_EQ(rec.calls, batch_before + 3) << "a batch reaches the window piece by piece";
  EXPECT_FALSE(listener.is_aborted());
  rec.interrupted = true;
  EXPECT_TRUE(listener.is_aborted());  // the cache says the stream is interrupted
  rec.interrupted = false;

  registry.remove(id);
  int before = rec.calls;
  for (const auto& s : steps) s.call();
  EXPECT_EQ(rec.calls, before) << "no call reaches the window or the cache once given up";
  EXPECT_FALSE(listener.on_data(piece, 1));
  EXPECT_FALSE(listener.on_pieces(pieces, 3, 1));
  EXPECT_EQ(rec.calls, before) << "no piece of a batch lands once given up";
  EXPECT_TRUE(listener.is_aborted());
  listener.on_speed_sample(1000, 10);
  EXPECT_EQ(rec.speed_samples, 1) << "the speed sample gets through regardless";
}

// A window whose first on_data blocks until released, to hold a callback in progress.
struct BlockingWindow : download_task_callback_t {
  std::mutex m;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  int pieces = 0;
  void on_size(int64_t) override {}
  bool on_data(const uint8_t*, int64_t) override {
    std::unique_lock<std::mutex> lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ++pieces;
    return true;
  }
  void on_finished() override {}
};

TEST(TaskListener, RemovingAnIdWaitsForTheCallbackInProgress) {
  download_task_flag_t registry;
  BlockingWindow window;
  const int id = registry.next_id();
  registry.add(id);
  download_task_listener_templete_t listener(0, id, nullptr, &window, registry);
  // A batch: the remover waits for all of it, not just the piece being stored.
  uint8_t pieces[4 * kPieceSize] = {};
  std::thread task([&] { listener.on_pieces(pieces, 4, 0); });
  {
    std::unique_lock<std::mutex> lock(window.m);
    ASSERT_TRUE(window.cv.wait_for(lock, std::chrono::seconds(10), [&] { return window.inside; }));
  }
  std::atomic<bool> removed{false};
  int pieces_at_removal = -1;
  std::thread stopper([&] {
    registry.remove(id);
    std::lock_guard<std::mutex> lock(window.m);
    pieces_at_removal = window.pieces;
    removed = true;
  });
  // The remover is blocked for as long as the piece is being delivered; nothing else can end it.
  EXPECT_FALSE(removed.load());
  {
    std::lock_guard<std::mutex> lock(window.m);
    EXPECT_FALSE(removed.load());
    window.release = true;
  }
  window.cv.notify_all();
  stopper.join();
  task.join();
  EXPECT_TRUE(removed.load());
  EXPECT_EQ(pieces_at_removal, 4) << "the whole batch landed before the removal returned";
}

TEST(TaskListener, ContinuousDeliveryDoesNotStarveTheStopper) {
  download_task_flag_t registry;
  Recorder rec;
  constexpr int kTasks = 8;
  std::vector<int> ids;
  for (int i = 0; i < kTasks; ++i) {
    ids.push_back(registry.next_id());
    registry.add(ids.back());
  }
  std::atomic<bool> run{true};
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i, id = ids[i]] {
      download_task_listener_templete_t listener(i, id, &rec, &rec, registry);
      uint8_t piece[kPieceSize] = {};
      while (run && listener.on_data(piece, 0)) {
      }
    });
  }
  // Each removal has to get in between a steady stream of readers; every task then sees false.
  for (int id : ids) registry.remove(id);
  for (auto& t : tasks) t.join();
  run = false;
  registry.read_lock();
  for (int id : ids) EXPECT_FALSE(registry.contains(id));
  registry.read_unlock();
}

}  // namespace
}  // namespace streamcache
