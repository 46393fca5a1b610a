// Device motion for a machine without motion sensors: a manager in the shape callers expect
// (available/active, update intervals, start with a handler on the main queue or on an operation
// queue, stop, the latest attitude as roll/pitch/yaw, quaternion and rotation matrix), fed by a
// motion source. The scripted source hands over the samples a program or test pushes; a recording
// (one "x y z w" quaternion per line) is read into one and played back sample by sample, or played
// by the replay source on a thread of its own at the manager's update interval.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct Quaternion {
  double x = 0, y = 0, z = 0, w = 1;
};

// Row-major 3 x 3: m[row][column]. For an attitude it is the rotation of the unit quaternion
// (x, y, z, w): row 0 (1 - 2(y^2 + z^2), 2(xy - wz), 2(xz + wy)), row 1 (2(xy + wz),
// 1 - 2(x^2 + z^2), 2(yz - wx)), row 2 (2(xz - wy), 2(yz + wx), 1 - 2(x^2 + y^2)); it takes a vector
// in the device's axes to the reference frame's axes (its transpose goes the other way).
struct RotationMatrix {
  double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
};

struct Attitude {
  double roll = 0, pitch = 0, yaw = 0;  // radians
  Quaternion quaternion;
  RotationMatrix rotationMatrix;
  // From a unit quaternion (normalised first; a zero or non-finite one gives the identity).
  static Attitude fromQuaternion(Quaternion q);
};

struct DeviceMotion {
  Attitude attitude;
  // False when the sample carried no usable attitude (a zero or non-finite quaternion, as a
  // sensor gives before it has settled); `attitude` then holds the identity and should be ignored.
  bool hasAttitude = true;
  uint64_t sequence = 0;  // 1 for the first sample after a start
};

enum class AttitudeReferenceFrame : unsigned {
  XArbitraryZVertical = 1,
  XArbitraryCorrectedZVertical = 2,
  XMagneticNorthZVertical = 4,
  XTrueNorthZVertical = 8,
};

class MotionSource {
 public:
  virtual ~MotionSource() = default;
  virtual bool available() const = 0;
  // The source calls `deliver` for each sample from now until `stop` returns.
  virtual void start(std::function<void(const Quaternion&)> deliver) = 0;
  virtual void stop() = 0;
  // The manager's update interval, told before each start; sources that pace themselves use it.
  virtual void setInterval(double /*seconds*/) {}
};

class ScriptedMotionSource : public MotionSource {
 public:
  explicit ScriptedMotionSource(bool available = true) : available_(available) {}
  // Samples of a recording: one "x y z w" per line; blank lines and lines starting with '#' are
  // skipped. Nullopt (with a log line) when the file cannot be read or a line is not four finite numbers.
  static std::optional<std::vector<Quaternion>> readRecording(const std::string& path);

  bool available() const override { return available_; }
  void start(std::function<void(const Quaternion&)> deliver) override;
  void stop() override;
  // Hands one sample to the manager while updates run; false when they do not.
  bool push(const Quaternion& q);
  // Pushes the samples in order; the number handed over.
  int play(const std::vector<Quaternion>& samples);

 private:
  const bool available_;
  std::mutex mutex_;  // held while delivering, so that stop waits for a delivery in progress
  std::function<void(const Quaternion&)> deliver_;
};

// Plays samples (a recording) on a thread of its own, one per update interval, from the first
// sample on each start; with `loop` it starts over at the end, otherwise it goes quiet. Pacing
// follows the steady clock; an interval of 0 delivers as fast as the receiver takes them.
class ReplayMotionSource : public MotionSource {
 public:
  ReplayMotionSource(std::vector<Quaternion> samples, bool loop);
  // Nullptr (with a log line) when the recording cannot be read (see `readRecording`).
  static std::shared_ptr<ReplayMotionSource> fromFile(const std::string& path, bool loop);
  ~ReplayMotionSource() override;

  bool available() const override { return true; }
  void start(std::function<void(const Quaternion&)> deliver) override;
  void stop() override;  // waits for the thread; no delivery runs after it returns
  void setInterval(double seconds) override;
  // Samples handed over since the source was made, and a bounded wait for a count of them.
  uint64_t delivered() const;
  bool waitUntilDelivered(uint64_t count, int64_t timeoutMs) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A device lying still in the user's hands: holds one attitude and hands it over on a thread of its
// own once per update interval from the moment updates start (the first at once), as a phone's
// sensor keeps ticking while nothing moves. `set` changes the attitude and hands it over at once;
// the ticks go on from there.
class HeldMotionSource : public MotionSource {
 public:
  explicit HeldMotionSource(Quaternion attitude);
  ~HeldMotionSource() override;

  bool available() const override { return true; }
  void start(std::function<void(const Quaternion&)> deliver) override;
  void stop() override;  // waits for the thread; no delivery runs after it returns
  void setInterval(double seconds) override;
  void set(const Quaternion& attitude);
  Quaternion attitude() const;
  // Samples handed over since the source was made, and a bounded wait for a count of them.
  uint64_t delivered() const;
  bool waitUntilDelivered(uint64_t count, int64_t timeoutMs) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class OperationQueue;

class MotionManager {
 public:
  explicit MotionManager(std::shared_ptr<MotionSource> source);
  ~MotionManager();
  MotionManager(const MotionManager&) = delete;
  MotionManager& operator=(const MotionManager&) = delete;

  using Handler = std::function<void(const DeviceMotion&)>;

  bool isDeviceMotionAvailable() const;
  bool isDeviceMotionActive() const;
  double deviceMotionUpdateInterval() const;
  void setDeviceMotionUpdateInterval(double seconds);  // negative or NaN values are ignored
  double gyroUpdateInterval() const;
  void setGyroUpdateInterval(double seconds);

  // Starts updates: each sample becomes the latest motion and `handler` runs with it on the main
  // queue. Nothing happens when motion is unavailable or updates already run.
  void startDeviceMotionUpdates(AttitudeReferenceFrame frame, Handler handler);
  // The same with each update run as an operation on `queue`. Handlers run one at a time and in
  // sample order even on a queue that runs several operations at once: an update older than one
  // already handled is dropped rather than run late.
  void startDeviceMotionUpdates(AttitudeReferenceFrame frame, std::shared_ptr<OperationQueue> queue,
                                Handler handler);
  // Stops updates; handlers already queued do not run after this returns, and a handler running on
  // an operation queue at that moment is waited for (unless this is called from inside it).
  void stopDeviceMotionUpdates();
  // The latest sample (none before the first).
  std::optional<DeviceMotion> deviceMotion() const;
  AttitudeReferenceFrame referenceFrame() const;
  // Times updates were really started (for tests).
  int startCount() const;

 private:
  struct Shared;
  void onSample(const Quaternion& q);
  std::shared_ptr<MotionSource> source_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
