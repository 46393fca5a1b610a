// The services the launch sequence starts before the first screen: the remote-logging client, the
// audio session's category, the stream cache's configuration and usage analytics.
//
// Remote logging is off unless an address is configured (the setting "RemoteLogAddress", a
// "host:port" text of a numeric address): nothing is discovered on the network. When on, every
// console line (already redacted by the logger) also goes to that address as one UDP datagram.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace appshell {

inline constexpr const char* kRemoteLogAddressKey = "RemoteLogAddress";

class RemoteLogger {
 public:
  // The process's logger (created on first use).
  static RemoteLogger& defaultLogger();
  // Reads the configured address and, when there is a usable one, captures the console. Answers
  // whether lines are being sent.
  bool start();
  void stop();
  bool running() const;
  // Where lines go ("" when off).
  std::string address() const;

 private:
  void send(std::string_view line);

  mutable std::mutex mutex_;
  int fd_ = -1;
  std::string address_;
};

// The shared audio session: records the category asked for (nothing plays here).
class AudioSession {
 public:
  static AudioSession& sharedInstance();
  bool setCategory(const std::string& category);
  std::string category() const;

 private:
  mutable std::mutex mutex_;
  std::string category_;
};
inline constexpr const char* AVAudioSessionCategoryPlayback = "AVAudioSessionCategoryPlayback";

// What the analytics start was given.
struct AnalyticsStart {
  std::string appKey;
  int reportPolicy = 0;
  std::string channelId;
  int starts = 0;
};
void startAnalytics(const std::string& appKey, int reportPolicy, const std::string& channelId);
AnalyticsStart analyticsStart();

// The launch's stream cache configuration (the player SDK's class-level call).
inline constexpr const char* kLaunchCacheDirectory = "Cache_Halvex";
inline constexpr int64_t kLaunchCacheDiskMb = 0;
inline constexpr int64_t kLaunchCacheMemoryMb = 209715200;
void configureLaunchCache();

}  // namespace appshell
