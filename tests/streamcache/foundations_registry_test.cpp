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

// A window whose deliveries overlap: each stays inside until a later delivery has come in (or a
// short while passed), so the read side is never free between deliveries unless the registry holds
// newcomers back for a waiting remover.
struct OverlappingWindow : download_task_callback_t {
  std::mutex m;
  std::condition_variable cv;
  uint64_t entries = 0;
  void on_size(int64_t) override {}
  bool on_data(const uint8_t*, int64_t) override {
    std::unique_lock<std::mutex> lock(m);
    const uint64_t mine = ++entries;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return entries > mine; });
    return true;
  }
  void on_finished() override {}
};

TEST(TaskListener, ContinuousDeliveryDoesNotStarveTheStopper) {
  download_task_flag_t registry;
  Recorder rec;
  OverlappingWindow window;
  // Steady tasks stay registered and keep the read side held from start to end; the others are
  // removed one at a time while all of them deliver without a pause. A lock that let readers in
  // ahead of a waiting writer would never give the remover a turn.
  constexpr int kSteady = 4;
  constexpr int kRemoved = 4;
  std::vector<int> steady_ids, removed_ids;
  for (int i = 0; i < kSteady; ++i) steady_ids.push_back(registry.next_id());
  for (int i = 0; i < kRemoved; ++i) removed_ids.push_back(registry.next_id());
  for (int id : steady_ids) registry.add(id);
  for (int id : removed_ids) registry.add(id);

  std::atomic<bool> run{true};
  std::atomic<int64_t> steady_calls{0};
  std::atomic<int> steady_refused{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < kSteady; ++i) {
    tasks.emplace_back([&, i, id = steady_ids[i]] {
      download_task_listener_templete_t listener(i, id, &rec, &window, registry);
      uint8_t piece[kPieceSize] = {};
      while (run) {
        if (!listener.on_data(piece, 0)) {
          ++steady_refused;
          return;
        }
        ++steady_calls;
      }
    });
  }
  for (int i = 0; i < kRemoved; ++i) {
    tasks.emplace_back([&, i, id = removed_ids[i]] {
      download_task_listener_templete_t listener(kSteady + i, id, &rec, &window, registry);
      uint8_t piece[kPieceSize] = {};
      while (run && listener.on_data(piece, 0)) {
      }
    });
  }
  // Waits (bounded) until the steady tasks have delivered more than `seen`.
  auto delivery_goes_on = [&](int64_t seen) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (steady_calls.load() <= seen) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  };

  for (int id : removed_ids) {
    ASSERT_TRUE(delivery_goes_on(steady_calls.load())) << "the steady tasks stopped delivering";
    std::mutex m;
    std::condition_variable cv;
    bool removed = false;
    std::thread stopper([&] {
      registry.remove(id);
      std::lock_guard<std::mutex> lock(m);
      removed = true;
      cv.notify_all();
    });
    bool in_time = false;
    {
      std::unique_lock<std::mutex> lock(m);
      // A bound far above what a removal needs on any machine; a starved writer never gets in.
      in_time = cv.wait_for(lock, std::chrono::seconds(20), [&] { return removed; });
    }
    EXPECT_TRUE(in_time) << "removing task " << id << " waited out 20 s of continuous delivery";
    if (!in_time) run = false;  // ends the deliveries, so that the stopper gets in and the test ends
    stopper.join();
    if (!in_time) break;
  }
  // The steady tasks delivered all along and still do: only the removed ids were refused.
  EXPECT_TRUE(delivery_goes_on(steady_calls.load()));
  EXPECT_EQ(steady_refused.load(), 0);
  run = false;
  for (auto& t : tasks) t.join();
  registry.read_lock();
  for (int id : removed_ids) EXPECT_FALSE(registry.contains(id));
  for (int id : steady_ids) EXPECT_TRUE(registry.contains(id));
  registry.read_unlock();
}

}  // namespace
}  // namespace streamcache
