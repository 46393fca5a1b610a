// The AirPlay requests as queued operations: each blocking exchange of `Player` runs on one of
// three serial queues, so that it stays off the caller's thread, a newer request replaces queued
// older ones, and a late position answer cannot overwrite the state of a newer play or stop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/operation_queue.h"

namespace airplay {

class Player;
struct PositionReading;

enum DVCoreWirelessOperationType {
  kWirelessOperationPlay = 0,  // with a URL, or resume without
  kWirelessOperationPause = 1,
  kWirelessOperationStop = 2,
  kWirelessOperationSeek = 3,
  kWirelessOperationPosition = 4,
  kWirelessOperationAuthenticate = 5,
};

using WirelessResultBlock = std::function<void(double)>;
using WirelessPositionBlock = std::function<void(PositionReading)>;

class DVCoreWirelessPlayerOperation : public platform::Operation {
 public:
  explicit DVCoreWirelessPlayerOperation(int type);
  void main() override;
  void cancel() override;

  int type = 0;
  std::atomic<bool> operationCancelled{false};
  Player* player = nullptr;
  // Kept for the caller's sake; the stop and pause requests report nothing.
  WirelessResultBlock stopBlock;
  WirelessResultBlock pauseBlock;

 protected:
  // Neither cancelled nor finished, and a player to run on.
  bool mayRun() const;
  bool wasCancelled() const { return isCancelled() || operationCancelled.load(); }
};

class DVCoreWirelessPlayerPlayOperation : public DVCoreWirelessPlayerOperation {
 public:
  DVCoreWirelessPlayerPlayOperation(std::string url, double pos, std::string ip, int port);
  void main() override;

  std::string url;
  std::string ip;
  int port = 0;
  double pos = 0;
  WirelessResultBlock playBlock;
};

using DVCoreWirelessPlayerPauseOperation = DVCoreWirelessPlayerOperation;
using DVCoreWirelessPlayerStopOperation = DVCoreWirelessPlayerOperation;

class DVCoreWirelessPlayerSeekOperation : public DVCoreWirelessPlayerOperation {
 public:
  explicit DVCoreWirelessPlayerSeekOperation(double seeked);
  void main() override;

  double seeked = 0;
};

class DVCoreWirelessPlayerPositionOperation : public DVCoreWirelessPlayerOperation {
 public:
  explicit DVCoreWirelessPlayerPositionOperation(int type = kWirelessOperationPosition);
  void main() override;

  WirelessResultBlock positionBlock;
  // Used instead of `positionBlock` when set: the status and the value apart.
  WirelessPositionBlock readingBlock;
  long sequeue = 0;
};

class DVCoreWirelessPlayerAuthenticateOperation : public DVCoreWirelessPlayerOperation {
 public:
  explicit DVCoreWirelessPlayerAuthenticateOperation(std::string password);
  void main() override;

  std::string password;
  WirelessResultBlock authBlock;
};

class DVCoreWirelessPlayerOperationManager {
 public:
  static DVCoreWirelessPlayerOperationManager& sharedInstance();

  void sendWirelessPlayOperationWithPlayer(Player* player, WirelessResultBlock block);
  void sendWirelessPlayOperationWithPlayer(Player* player, const std::string& ip, int port,
                                           const std::string& url, double pos,
                                           WirelessResultBlock block);
  void sendWirelessPauseOperationWithPlayer(Player* player, WirelessResultBlock block);
  void sendWirelessStopOperationWithPlayer(Player* player, WirelessResultBlock block);
  void sendWirelessSeekOperationWithPlayer(Player* player, double seeked, WirelessResultBlock block);
  // False (and nothing queued) while an earlier position request still waits or runs: the poll
  // ticks faster than a dead receiver answers, and cancelling the running one would mean no
  // answer ever arrives.
  bool sendWirelessPositionOperationWithPlayer(Player* player, WirelessResultBlock block);
  bool sendWirelessPositionOperationWithPlayer(Player* player, WirelessPositionBlock block);
  void sendWirelessAuthenticateOperationWithPlayer(Player* player, const std::string& password,
                                                   WirelessResultBlock block);
  void cancelGeneralQueue();
  void cancelPlayQueue();
  void cancelStopQueue();
  void cancelAllOperation();

  // The counter of requests that change what the receiver plays.
  long sequence() const { return sequence_.load(); }
  // Blocks until the three queues are empty (tests and shutdown).
  void waitUntilAllFinished();

 private:
  DVCoreWirelessPlayerOperationManager();
  // Cancels the waiting and running operations of the general queue that `which` selects.
  void cancelGeneral(const std::function<bool(const DVCoreWirelessPlayerOperation&)>& which);
  // The same for `queue`.
  static void cancelIn(platform::OperationQueue& queue,
                       const std::function<bool(const DVCoreWirelessPlayerOperation&)>& which);
  bool queuePosition(Player* player, WirelessResultBlock block, WirelessPositionBlock readingBlock);

  platform::OperationQueue general_;
  platform::OperationQueue stop_;
  platform::OperationQueue play_;
  std::atomic<long> sequence_{0};
};

}  // namespace airplay
