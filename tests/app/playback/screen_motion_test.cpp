// Device motion as the playback screen takes it: a recording replayed by the replay source on a
// thread of its own, updates run on an operation queue one at a time and never out of order, a
// stop after which nothing runs, and samples without an attitude.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/motion_manager.h"
#include "platform/operation_queue.h"
#include "platform/run_loop.h"
#include "support/test_paths.h"

namespace {

// Checks how the motion manager hands device samples to a handler on an operation queue. A replay
// or scripted source feeds the manager, and the handler from this struct runs on a queue thread
// and records each sample under the mutex. The test thread waits on the condition variable for a
// given sequence number, stops the updates, and then reads the records. The handler keeps a raw
// pointer to this struct, so updates have to be stopped before it goes out of scope.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint64_t> sequences;
  std::vector<double> yaws;
  std::vector<bool> attitudes;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> onMain{false};

  platform::MotionManager::Handler handler() {
    return [this](const platform::DeviceMotion& m) {
      // The old value is nonzero only when another handler has entered and not yet left, so a
      // single overlap sets the flag for good.
      if (inside.fetch_add(1) != 0) overlapped = true;
      if (platform::is_main_thread()) onMain = true;
      std::this_thread::yield();  // widens the window in which a second handler could enter
      {
        std::lock_guard<std::mutex> lock(mutex);
        sequences.push_back(m.sequence);
        yaws.push_back(m.attitude.yaw);
        attitudes.push_back(m.hasAttitude);
      }
      // A waiter can see the new sequence before this decrement runs, so the count is reliable
      // only after a stop.
      inside.fetch_sub(1);
      changed.notify_all();
    };
  }
  // Compares with >= on the newest entry, so skipped samples do not matter as long as a late
  // enough one arrives. Returns false after 30 seconds, so a lost update fails the test instead of
  // hanging it.
  bool waitForSequence(uint64_t last) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30),
                            [&] { return !sequences.empty() && sequences.back() >= last; });
  }
};

// Each line is a quaternion x y z w turning about z, which takes the sine and cosine of half the
// angle. Sample 60 holds sin 0.3 and cos 0.3, a yaw of 0.6.
std::string writeRecording(const std::string& name, int samples) {
  const std::string path = testsupport::make_scratch_dir("motion") + "/" + name;
  std::ofstream out(path);
  // Seventeen digits bring a double back exactly from text, which the 1e-9 yaw tolerance relies
  // on.
  out.precision(17);
  out << "# yaw steps of 0.01 radian\n\n";
  for (int i = 1; i <= samples; ++i) out << "0 0 " << std::sin(0.005 * i) << " " << std::cos(0.005 * i) << "\n";
  return path;
}

}  // namespace

TEST(ScreenMotion, AReplayedRecordingRunsOnTheQueueOneAtATimeAndInOrder) {
  auto source = platform::ReplayMotionSource::fromFile(writeRecording("turn.txt", 60), false);
  ASSERT_TRUE(source);
  platform::MotionManager manager(source);
  manager.setDeviceMotionUpdateInterval(0);  // as fast as they are taken
  // A queue that would run three operations at once: the manager still runs one at a time.
  auto queue = std::make_shared<platform::OperationQueue>(3);
  Seen seen;
  manager.startDeviceMotionUpdates(platform::AttitudeReferenceFrame::XArbitraryZVertical, queue, seen.handler());
  ASSERT_TRUE(seen.waitForSequence(60));
  ASSERT_TRUE(source->waitUntilDelivered(60, 30000));
  manager.stopDeviceMotionUpdates();
  EXPECT_FALSE(seen.overlapped);
  EXPECT_FALSE(seen.onMain);
  std::lock_guard<std::mutex> lock(seen.mutex);
  // Strictly rising, not consecutive: a gap is accepted, a repeat or a step back is not.
  for (size_t i = 1; i < seen.sequences.size(); ++i) EXPECT_LT(seen.sequences[i - 1], seen.sequences[i]) << i;
  EXPECT_NEAR(seen.yaws.back(), 0.6, 1e-9);
  // The latest sample can still be read from the manager after the stop.
  EXPECT_EQ(manager.deviceMotion()->sequence, 60u);
}

TEST(ScreenMotion, NothingRunsAfterAStopAndARestartBeginsAgain) {
  auto source = std::make_shared<platform::ScriptedMotionSource>();
  platform::MotionManager manager(source);
  auto queue = std::make_shared<platform::OperationQueue>(1);
  Seen seen;
  manager.startDeviceMotionUpdates(platform::AttitudeReferenceFrame::XArbitraryZVertical, queue, seen.handler());
  // Joining the sensor thread before the stop means every push is over, though updates may still
  // be waiting on the queue.
  std::thread sensor([&] {
    for (int i = 0; i < 200; ++i) source->push({0, 0, std::sin(0.001 * i), std::cos(0.001 * i)});
  });
  sensor.join();
  manager.stopDeviceMotionUpdates();
  size_t handled = 0;
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    // The count is taken right after the stop and need not be 200; what matters is that it stays
    // the same once the queue has drained.
    handled = seen.sequences.size();
  }
  EXPECT_EQ(seen.inside.load(), 0);
  EXPECT_FALSE(source->push({0, 0, 0, 1}));
  queue->waitUntilAllFinished();
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.sequences.size(), handled);
  }
  manager.startDeviceMotionUpdates(platform::AttitudeReferenceFrame::XArbitraryZVertical, queue, seen.handler());
  EXPECT_TRUE(source->push({0, 0, 0, 1}));
  ASSERT_TRUE(seen.waitForSequence(1));
  // Entries of the first run are still in the vector, so the last one speaks for the restart only
  // once the queue has run the new update.
  queue->waitUntilAllFinished();
  // Stopped before the handler's lock is taken here: a stop waits for a running handler.
  manager.stopDeviceMotionUpdates();
  std::lock_guard<std::mutex> lock(seen.mutex);
  // Numbering starts again at 1 after a restart instead of going on from the first run.
  EXPECT_EQ(seen.sequences.back(), 1u);
}

TEST(ScreenMotion, SamplesWithoutAnAttitudeSaySo) {
  auto source = std::make_shared<platform::ScriptedMotionSource>();
  platform::MotionManager manager(source);
  auto queue = std::make_shared<platform::OperationQueue>(1);
  Seen seen;
  manager.startDeviceMotionUpdates(platform::AttitudeReferenceFrame::XArbitraryZVertical, queue, seen.handler());
  // A zero quaternion and ones with NaN or infinity carry no attitude, while one of length 2 does,
  // so unit length is not required. All five still get a sequence number.
  const platform::Quaternion samples[] = {{0, 0, 0, 1}, {0, 0, 0, 0}, {NAN, 0, 0, 1}, {0, 0, INFINITY, 1}, {0, 0, 0, 2}};
  for (const auto& q : samples) ASSERT_TRUE(source->push(q));
  ASSERT_TRUE(seen.waitForSequence(5));
  manager.stopDeviceMotionUpdates();
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.attitudes, (std::vector<bool>{true, false, false, false, true}));
}

TEST(ScreenMotion, UnreadableRecordingsGiveNoReplaySource) {
  const std::string dir = testsupport::make_scratch_dir("motion-bad");
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before it is read.
  std::ofstream(dir + "/three.txt") << "0 0 1\n";
  std::ofstream(dir + "/words.txt") << "0 0 0 one\n";
  std::ofstream(dir + "/five.txt") << "0 0 0 1 2\n";
  std::ofstream(dir + "/nan.txt") << "nan 0 0 1\n";
  for (const char* name : {"missing.txt", "three.txt", "words.txt", "five.txt", "nan.txt"})
    EXPECT_EQ(platform::ReplayMotionSource::fromFile(dir + "/" + name, true), nullptr) << name;
  // An empty recording is a source that never delivers.
  std::ofstream(dir + "/empty.txt") << "# nothing\n";
  auto empty = platform::ReplayMotionSource::fromFile(dir + "/empty.txt", true);
  ASSERT_TRUE(empty);
  platform::MotionManager manager(empty);
  manager.startDeviceMotionUpdates(platform::AttitudeReferenceFrame::XArbitraryZVertical,
                                   std::make_shared<platform::OperationQueue>(1), [](const auto&) {});
  manager.stopDeviceMotionUpdates();
  EXPECT_EQ(empty->delivered(), 0u);
}
