/*
 * Turns quaternion samples from a motion source into attitudes and gives them to one handler. The
 * replay and held sources each run a thread that delivers a sample per interval, while the
 * scripted source delivers on whichever thread pushes. A sample reaches onSample, which records it
 * as the latest and posts the handler to an operation queue or the main queue, so the handler does
 * not run inside the source's delivery. Stops and accepted starts change a generation number, and
 * a posted handler that carries an outdated number returns without running.
 */
#include "platform/motion_manager.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/log.h"
#include "platform/operation_queue.h"
#include "platform/run_loop.h"
#include "platform/thread.h"

namespace platform {

// Normalizes the quaternion, expands it to a rotation matrix and reads the three angles from the
// matrix. A quarter turn about z, (0, 0, 0.7071, 0.7071), gives zz = wz = 0.5, so m[0][1] = -1,
// m[1][1] = 0 and yaw = atan2(1, 0), which is pi/2.
Attitude Attitude::fromQuaternion(Quaternion q) {
  Attitude a;
  const double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  // A zero length has no direction to normalize, and NaN, infinity or an overflowing square makes
  // the length non-finite. Such input yields the default Attitude instead of NaN angles.
  if (!std::isfinite(n) || n == 0) return a;
  q = {q.x / n, q.y / n, q.z / n, q.w / n};
  a.quaternion = q;
  const double xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z;
  const double xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
  const double wx = q.w * q.x, wy = q.w * q.y, wz = q.w * q.z;
  auto& m = a.rotationMatrix.m;
  m[0][0] = 1 - 2 * (yy + zz);
  m[0][1] = 2 * (xy - wz);
  m[0][2] = 2 * (xz + wy);
  m[1][0] = 2 * (xy + wz);
  m[1][1] = 1 - 2 * (xx + zz);
  m[1][2] = 2 * (yz - wx);
  m[2][0] = 2 * (xz - wy);
  m[2][1] = 2 * (yz + wx);
  m[2][2] = 1 - 2 * (xx + yy);
  // Roll about y, pitch about x, yaw about z (the device's axes).
  a.pitch = std::asin(std::fmax(-1.0, std::fmin(1.0, m[2][1])));
  // As pitch nears a quarter turn, the arguments of both atan2 calls approach zero, so roll and
  // yaw cannot be told apart there and may jump between neighbouring samples.
  a.roll = std::atan2(-m[2][0], m[2][2]);
  a.yaw = std::atan2(-m[0][1], m[1][1]);
  return a;
}

// Reads one quaternion per line in the order x y z w. One bad line rejects the whole recording,
// while a file with only blank lines and # lines gives an empty vector, which is distinct from
// nullopt.
std::optional<std::vector<Quaternion>> ScriptedMotionSource::readRecording(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    log_error("motion recording %s cannot be read", path.c_str());
    return std::nullopt;
  }
  std::vector<Quaternion> out;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Skipped lines are counted too, so the number in the error message matches the line in the
    // file.
    ++number;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream fields(line);
    Quaternion q;
    std::string rest;
    // Reading into rest must fail: a fifth field makes the line invalid, and so does a # remark
    // after the numbers, as in "0 0 0 1 # level".
    if (!(fields >> q.x >> q.y >> q.z >> q.w) || (fields >> rest) || !std::isfinite(q.x) || !std::isfinite(q.y) ||
        !std::isfinite(q.z) || !std::isfinite(q.w)) {
      log_error("motion recording %s: line %d is not four numbers", path.c_str(), number);
      return std::nullopt;
    }
    out.push_back(q);
  }
  return out;
}

void ScriptedMotionSource::start(std::function<void(const Quaternion&)> deliver) {
  std::lock_guard<std::mutex> lock(mutex_);
  deliver_ = std::move(deliver);
}

void ScriptedMotionSource::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  deliver_ = nullptr;
}

// Delivers on the calling thread with the mutex held, so stop cannot return in the middle of a
// delivery. The callback must therefore not call start, stop or push on this same source.
bool ScriptedMotionSource::push(const Quaternion& q) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!deliver_) return false;
  deliver_(q);
  return true;
}

// Returns how many samples were accepted. If the source is stopped partway, the remaining pushes
// return false and are not counted.
int ScriptedMotionSource::play(const std::vector<Quaternion>& samples) {
  int n = 0;
  for (const auto& q : samples) n += push(q) ? 1 : 0;
  return n;
}

// What both sources' threads share: the lock their samples are delivered under, the count of
// samples delivered, and a stop that waits for the one in flight.
struct SourceThread {
  mutable std::mutex mutex;
  // Serves both the thread's timed wait and the callers of waitUntilDelivered, so it is signalled
  // with notify_all: notify_one could wake a waiter whose condition did not change.
  mutable std::condition_variable changed;
  double interval = 0.01;
  bool running = false;
  // Not reset by start, so it counts samples over the life of the source and not since the latest
  // start.
  uint64_t delivered = 0;
  bool due = false;  // a sample is to go now rather than at the next tick
  std::thread thread;

  // Starts the thread: a sample from `next` (asked under the lock; false when there is none left)
  // handed to `deliver` at once, then once per interval, or sooner when `poke` says one is due.
  // Late (a loaded machine), it goes on from now: no burst of catching up. Once `next` has none it
  // stays quiet until stopped.
  void start(std::function<bool(Quaternion&)> next, std::function<void(const Quaternion&)> deliver) {
    std::lock_guard<std::mutex> lock(mutex);
    running = true;
    due = false;
    thread = std::thread([this, next = std::move(next), deliver = std::move(deliver)] {
      set_current_thread_name("motion-source");
      using clock = std::chrono::steady_clock;
      std::unique_lock<std::mutex> lock(mutex);
      auto at = clock::now();
      Quaternion q;
      while (running && next(q)) {
        due = false;
        // Delivered under the lock, so that a stop waits for the sample in flight.
        deliver(q);
        ++delivered;
        changed.notify_all();
        // The interval is read again for each sample, so a new value applies from the next one.
        // With 0.01 s, a sample at 0 schedules the next at 0.01; if delivery took until 0.025, the
        // next goes at 0.025 and the one after at 0.035.
        at += std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(interval));
        const auto now = clock::now();
        if (at < now) at = now;
        // The wait releases the mutex, which lets stop, poke and the counting methods in between
        // samples.
        changed.wait_until(lock, at, [this] { return !running || due; });
        // A poked sample restarts the rhythm: the following tick is a full interval after it, not
        // at the time planned before.
        if (due) at = clock::now();
      }
      changed.wait(lock, [this] { return !running; });
    });
  }
  // A sample is due now (under the lock).
  void poke() {
    due = true;
    changed.notify_all();
  }
  // Takes the thread out under the lock and joins it after letting go, because the thread needs
  // the same mutex to leave its wait and see that running is false. A call with no thread started,
  // or a second call, finds nothing to join.
  void stop() {
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(mutex);
      running = false;
      t = std::move(thread);
    }
    changed.notify_all();
    if (t.joinable()) t.join();
  }
  uint64_t count() const {
    std::lock_guard<std::mutex> lock(mutex);
    return delivered;
  }
  // Compares against the running total, so a caller waiting for new samples adds to the current
  // count: with 12 delivered, waiting for three more means asking for 15. Returns false when the
  // timeout passes first.
  bool waitUntilDelivered(uint64_t want, int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this, want] { return delivered >= want; });
  }
};

struct ReplayMotionSource::State : SourceThread {
  std::vector<Quaternion> samples;
  bool loop = false;
};

ReplayMotionSource::ReplayMotionSource(std::vector<Quaternion> samples, bool loop) : state_(std::make_shared<State>()) {
  state_->samples = std::move(samples);
  state_->loop = loop;
}

// Returns null when the recording cannot be read or parsed. An empty recording still makes a
// source, one that delivers nothing.
std::shared_ptr<ReplayMotionSource> ReplayMotionSource::fromFile(const std::string& path, bool loop) {
  auto samples = ScriptedMotionSource::readRecording(path);
  if (!samples) return nullptr;
  return std::make_shared<ReplayMotionSource>(std::move(*samples), loop);
}

ReplayMotionSource::~ReplayMotionSource() { stop(); }

// Zero is accepted and sends the samples back to back. Written as a negated comparison so that NaN
// is refused along with negative values.
void ReplayMotionSource::setInterval(double seconds) {
  if (!(seconds >= 0) || !std::isfinite(seconds)) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->interval = seconds;
}

void ReplayMotionSource::start(std::function<void(const Quaternion&)> deliver) {
  // The earlier thread must be joined first, since assigning to a std::thread that is still
  // joinable ends the process.
  stop();
  // The thread uses this raw pointer; the destructor joins the thread before state_ is released,
  // so the pointer stays valid for as long as the thread runs.
  State* st = state_.get();
  // Copied into the callback, so each start plays from the first sample.
  size_t i = 0;
  st->SourceThread::start(
      [st, i](Quaternion& q) mutable {
        // An empty recording ends even when looping, since there is no sample 0 to return to. With
        // three samples the index runs 0, 1, 2 and reaches 3, where playback either ends or wraps
        // to 0.
        if (st->samples.empty() || (i == st->samples.size() && !st->loop)) return false;
        if (i == st->samples.size()) i = 0;
        q = st->samples[i++];
        return true;
      },
      std::move(deliver));
}

void ReplayMotionSource::stop() { state_->stop(); }

uint64_t ReplayMotionSource::delivered() const { return state_->count(); }

bool ReplayMotionSource::waitUntilDelivered(uint64_t count, int64_t timeoutMs) const {
  return state_->waitUntilDelivered(count, timeoutMs);
}

struct HeldMotionSource::State : SourceThread {
  Quaternion attitude;
};

HeldMotionSource::HeldMotionSource(Quaternion attitude) : state_(std::make_shared<State>()) {
  state_->attitude = attitude;
}

HeldMotionSource::~HeldMotionSource() { stop(); }

void HeldMotionSource::setInterval(double seconds) {
  // Zero would spin a core for samples that do not change.
  if (!(seconds > 0) || !std::isfinite(seconds)) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->interval = seconds;
}

// Stores the attitude and pokes under one lock, so the sample sent early carries the new value.
// When not running, the value is kept and becomes the first sample of the next start.
void HeldMotionSource::set(const Quaternion& attitude) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->attitude = attitude;
  // A turn goes out at once, not at the next tick: the view follows the key without a tick's lag.
  if (state_->running) state_->poke();
}

Quaternion HeldMotionSource::attitude() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->attitude;
}

void HeldMotionSource::start(std::function<void(const Quaternion&)> deliver) {
  stop();
  State* st = state_.get();
  st->SourceThread::start(
      [st](Quaternion& q) {
        q = st->attitude;
        // There is always a next sample, so the thread repeats the attitude every interval until
        // it is stopped.
        return true;
      },
      std::move(deliver));
}

void HeldMotionSource::stop() { state_->stop(); }

uint64_t HeldMotionSource::delivered() const { return state_->count(); }

bool HeldMotionSource::waitUntilDelivered(uint64_t count, int64_t timeoutMs) const {
  return state_->waitUntilDelivered(count, timeoutMs);
}

// State that posted handlers may still refer to after the manager has gone. They hold it through a
// weak pointer, so they neither keep it alive nor touch a destroyed manager.
struct MotionManager::Shared {
  mutable std::mutex mutex;
  bool active = false;
  uint64_t generation = 0;  // a start's handlers run only while their generation is current
  // Numbers the samples of one start from 1, which lets queue operations recognise one that was
  // overtaken.
  uint64_t sequence = 0;
  int starts = 0;
  double motionInterval = 0.01;
  double gyroInterval = 0.01;
  AttitudeReferenceFrame frame = AttitudeReferenceFrame::XArbitraryZVertical;
  Handler handler;
  std::shared_ptr<OperationQueue> queue;  // none: the main queue
  std::optional<DeviceMotion> latest;
  // Operation-queue handlers: one runs at a time (under `running`), never an older sample after a
  // newer one, and a stop waits for the one in progress.
  std::mutex running;
  uint64_t lastRun = 0;
  // The thread now inside an operation-queue handler, or the empty id when there is none. It lets
  // a stop called from that handler avoid waiting for itself.
  std::atomic<std::thread::id> runner{};
};

MotionManager::MotionManager(std::shared_ptr<MotionSource> source)
    : source_(std::move(source)), shared_(std::make_shared<Shared>()) {}

MotionManager::~MotionManager() { stopDeviceMotionUpdates(); }

bool MotionManager::isDeviceMotionAvailable() const { return source_ && source_->available(); }

bool MotionManager::isDeviceMotionActive() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->active;
}

double MotionManager::deviceMotionUpdateInterval() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->motionInterval;
}

// Only stores the value; it is passed to the source by the next start, so updates already active
// keep their rate. NaN and negative values are ignored.
void MotionManager::setDeviceMotionUpdateInterval(double seconds) {
  if (!(seconds >= 0)) return;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->motionInterval = seconds;
}

double MotionManager::gyroUpdateInterval() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->gyroInterval;
}

void MotionManager::setGyroUpdateInterval(double seconds) {
  if (!(seconds >= 0)) return;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->gyroInterval = seconds;
}

AttitudeReferenceFrame MotionManager::referenceFrame() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->frame;
}

int MotionManager::startCount() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->starts;
}

// Returns the newest sample whether or not a handler is set. A stop does not clear it, so the last
// sample stays readable afterwards.
std::optional<DeviceMotion> MotionManager::deviceMotion() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->latest;
}

void MotionManager::startDeviceMotionUpdates(AttitudeReferenceFrame frame, Handler handler) {
  startDeviceMotionUpdates(frame, nullptr, std::move(handler));
}

void MotionManager::startDeviceMotionUpdates(AttitudeReferenceFrame frame, std::shared_ptr<OperationQueue> queue,
                                             Handler handler) {
  if (!isDeviceMotionAvailable()) return;
  double interval = 0;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // A second start while active changes nothing: the first frame, handler and queue stay, and
    // the start is not counted.
    if (shared_->active) return;
    shared_->active = true;
    ++shared_->generation;
    ++shared_->starts;
    shared_->sequence = 0;
    shared_->frame = frame;
    shared_->handler = std::move(handler);
    shared_->queue = std::move(queue);
    interval = shared_->motionInterval;
  }
  {
    std::lock_guard<std::mutex> lock(shared_->running);
    // Sequence numbers restart at 1. With a value of 40 left from the last run, the first 40
    // samples would be taken for old ones and dropped.
    shared_->lastRun = 0;
  }
  source_->setInterval(interval);
  // Comes last, because a source may deliver at once and onSample drops samples while active is
  // false. The callback holds the bare manager, which is why the destructor has to stop the
  // source.
  source_->start([this](const Quaternion& q) { onSample(q); });
}

void MotionManager::stopDeviceMotionUpdates() {
  if (source_) source_->stop();
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->active = false;
    // Operations and main-queue tasks already posted carry the old number and return when their
    // turn comes.
    ++shared_->generation;
    shared_->handler = nullptr;
    shared_->queue = nullptr;
  }
  // A handler in progress on an operation queue finishes before the stop returns (so a caller
  // must not hold a lock that the handler takes).
  if (shared_->runner.load() != std::this_thread::get_id()) std::lock_guard<std::mutex> wait(shared_->running);
}

// Called by the source for each sample. An unusable quaternion is still recorded and passed on,
// with hasAttitude false and the default attitude.
void MotionManager::onSample(const Quaternion& q) {
  DeviceMotion motion;
  const double n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  motion.hasAttitude = std::isfinite(n) && n > 0;
  motion.attitude = Attitude::fromQuaternion(q);
  uint64_t generation = 0;
  Handler handler;
  std::shared_ptr<OperationQueue> queue;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (!shared_->active) return;
    motion.sequence = ++shared_->sequence;
    shared_->latest = motion;
    // The number, handler and queue are copied together under the lock, so a posted handler is
    // always paired with the generation it belongs to.
    generation = shared_->generation;
    handler = shared_->handler;
    queue = shared_->queue;
  }
  if (!handler) return;
  std::weak_ptr<Shared> weak = shared_;
  if (queue) {
    queue->addOperation([weak, generation, handler, motion] {
      auto shared = weak.lock();
      if (!shared) return;
      // Taken before the generation check. A stop that has changed the generation then waits on
      // this mutex, so on its return an operation has either finished its handler or will find
      // itself out of date.
      std::lock_guard<std::mutex> run(shared->running);
      {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->generation != generation) return;
      }
      // On a queue with several workers, sample 8 may get here before sample 7; 7 is then dropped
      // so that the handler never goes back in time.
      if (motion.sequence <= shared->lastRun) return;
      shared->lastRun = motion.sequence;
      shared->runner.store(std::this_thread::get_id());
      handler(motion);
      shared->runner.store(std::thread::id());
    });
    return;
  }
  main_post(
      [weak, generation, handler, motion] {
        auto shared = weak.lock();
        if (!shared) return;
        {
          std::lock_guard<std::mutex> lock(shared->mutex);
          if (shared->generation != generation) return;
        }
        handler(motion);
      },
      "device motion");
}

}  // namespace platform
