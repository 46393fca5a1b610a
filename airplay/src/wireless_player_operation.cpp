/*
 * Sends commands to a wireless player as queued operations. The manager builds an operation, gives
 * it the player and a result block, and adds it to one of three queues: one for starts, resumes
 * and passwords, one for stops, and one for pauses, seeks and position requests. When the
 * operation's main() runs, it checks mayRun() and then calls the player. A new start, stop or
 * password advances a shared sequence number, and a position answer stamped with an older number
 * is dropped, so it can't be taken for one from the new playback.
 */
#include "airplay/wireless_player_operation.h"

#include <utility>

#include "airplay/player.h"

namespace airplay {

namespace {
constexpr const char kLabelPrefix[] = "org.zizezer.";
}

DVCoreWirelessPlayerOperation::DVCoreWirelessPlayerOperation(int operationType) : type(operationType) {
  setQueuePriority(platform::Operation::kPriorityHigh);
}

// The flag is set before the base class is told, and queuePosition() reads it to tell a cancelled
// request from one still pending.
void DVCoreWirelessPlayerOperation::cancel() {
  operationCancelled.store(true);
  platform::Operation::cancel();
}

// Gate that main() passes before it touches the player. An operation queued with a null player
// ends here with nothing sent.
bool DVCoreWirelessPlayerOperation::mayRun() const {
  return !wasCancelled() && !isFinished() && player != nullptr;
}

void DVCoreWirelessPlayerOperation::main() {
  if (!mayRun()) return;
  if (type == kWirelessOperationStop) {
    player->stop();
  } else if (type == kWirelessOperationPause) {
    player->pause();
  }
}

DVCoreWirelessPlayerPlayOperation::DVCoreWirelessPlayerPlayOperation(std::string u, double p,
                                                                     std::string address, int portNumber)
    : DVCoreWirelessPlayerOperation(kWirelessOperationPlay),
      url(std::move(u)),
      ip(std::move(address)),
      port(portNumber),
      pos(p) {}

void DVCoreWirelessPlayerPlayOperation::main() {
  // A play that may not run drops its block uncalled, so whoever queued it gets no answer and must
  // not wait for one.
  if (!mayRun()) {
    playBlock = nullptr;
    return;
  }
  double result = 0;
  // An empty url marks a resume, which skips the connect and passes an empty url and position 0 on
  // to the player.
  if (!url.empty()) {
    player->connect(ip, port);  // a failed connect shows up as a failed exchange
    result = player->play(url, static_cast<float>(pos));
  } else {
    result = player->play(std::string(), 0.0f);
  }
  // The member is emptied before the call, so the block runs at most once. The result goes out
  // even if a cancel arrived while the player was busy, unlike in the position and password
  // operations.
  if (auto block = std::exchange(playBlock, nullptr)) block(result);
}

DVCoreWirelessPlayerSeekOperation::DVCoreWirelessPlayerSeekOperation(double s)
    : DVCoreWirelessPlayerOperation(kWirelessOperationSeek), seeked(s) {}

void DVCoreWirelessPlayerSeekOperation::main() {
  if (!mayRun()) return;
  player->seek(seeked);
}

DVCoreWirelessPlayerPositionOperation::DVCoreWirelessPlayerPositionOperation(int operationType)
    : DVCoreWirelessPlayerOperation(operationType) {
  // Runs after the base constructor and replaces the high priority set there, so that user
  // commands in the same queue rank above position requests.
  setQueuePriority(platform::Operation::kPriorityLow);
}

void DVCoreWirelessPlayerPositionOperation::main() {
  if (!mayRun()) {
    positionBlock = nullptr;
    readingBlock = nullptr;
    return;
  }
  if (readingBlock) {
    const PositionReading reading = player->readPosition();
    auto block = std::exchange(readingBlock, nullptr);
    // The player call may take a while, so cancellation is checked again after it. Then the
    // sequence decides: a request stamped 4 whose answer comes after a new start has raised the
    // counter to 5 is dropped without a call.
    if (wasCancelled() || isFinished()) return;
    if (DVCoreWirelessPlayerOperationManager::sharedInstance().sequence() == sequeue) block(reading);
    return;
  }
  const double position = player->getPosition();
  auto block = std::exchange(positionBlock, nullptr);
  if (wasCancelled() || isFinished()) return;
  if (block && DVCoreWirelessPlayerOperationManager::sharedInstance().sequence() == sequeue) {
    block(position);
  }
}

DVCoreWirelessPlayerAuthenticateOperation::DVCoreWirelessPlayerAuthenticateOperation(std::string pw)
    : DVCoreWirelessPlayerOperation(kWirelessOperationAuthenticate), password(std::move(pw)) {}

void DVCoreWirelessPlayerAuthenticateOperation::main() {
  if (!mayRun()) {
    authBlock = nullptr;
    return;
  }
  // An empty password is answered with 0 without asking the player; the block still gets that
  // result.
  const double result = password.empty() ? 0.0 : player->playWithPassword(password);
  auto block = std::exchange(authBlock, nullptr);
  if (wasCancelled() || isFinished()) return;
  if (block) block(result);
}

DVCoreWirelessPlayerOperationManager& DVCoreWirelessPlayerOperationManager::sharedInstance() {
  static DVCoreWirelessPlayerOperationManager manager;
  return manager;
}

DVCoreWirelessPlayerOperationManager::DVCoreWirelessPlayerOperationManager() {
  general_.setName(std::string(kLabelPrefix) + "airplay.general.operation");
  stop_.setName(std::string(kLabelPrefix) + "airplay.stop.operation");
  play_.setName(std::string(kLabelPrefix) + "airplay.play.operation");
}

void DVCoreWirelessPlayerOperationManager::cancelGeneral(
    const std::function<bool(const DVCoreWirelessPlayerOperation&)>& which) {
  cancelIn(general_, which);
}

void DVCoreWirelessPlayerOperationManager::cancelIn(
    platform::OperationQueue& queue, const std::function<bool(const DVCoreWirelessPlayerOperation&)>& which) {
  for (const auto& op : queue.operations()) {
    auto* wireless = dynamic_cast<DVCoreWirelessPlayerOperation*>(op.get());
    if (wireless != nullptr && which(*wireless)) wireless->cancel();
  }
}

void DVCoreWirelessPlayerOperationManager::cancelGeneralQueue() {
  // The wireless operations go first through their own cancel(), which sets the flag
  // queuePosition() looks at; cancelAll() then covers whatever else the queue holds.
  cancelGeneral([](const DVCoreWirelessPlayerOperation&) { return true; });
  general_.cancelAll();
}

void DVCoreWirelessPlayerOperationManager::cancelPlayQueue() { play_.cancelAll(); }

void DVCoreWirelessPlayerOperationManager::cancelStopQueue() { stop_.cancelAll(); }

void DVCoreWirelessPlayerOperationManager::cancelAllOperation() {
  cancelGeneralQueue();
  cancelPlayQueue();
  cancelStopQueue();
}

void DVCoreWirelessPlayerOperationManager::waitUntilAllFinished() {
  general_.waitUntilAllFinished();
  stop_.waitUntilAllFinished();
  play_.waitUntilAllFinished();
}

void DVCoreWirelessPlayerOperationManager::sendWirelessPlayOperationWithPlayer(Player* player,
                                                                              WirelessResultBlock) {
  cancelGeneralQueue();
  // Only an older resume is replaced. A start or a password answer still waiting or on its way is
  // the play this resume belongs to: cancelled, its answer would never come and the play would
  // wait for it for good (neither started nor refused). The resume goes out after it.
  cancelIn(play_, [](const DVCoreWirelessPlayerOperation& op) {
    const auto* play = dynamic_cast<const DVCoreWirelessPlayerPlayOperation*>(&op);
    return play != nullptr && play->url.empty();
  });
  auto op = std::make_shared<DVCoreWirelessPlayerPlayOperation>(std::string(), 0.0, std::string(), 0);
  op->player = player;
  play_.addOperation(op);
}

void DVCoreWirelessPlayerOperationManager::sendWirelessPlayOperationWithPlayer(
    Player* player, const std::string& ip, int port, const std::string& url, double pos,
    WirelessResultBlock block) {
  cancelGeneralQueue();
  cancelPlayQueue();
  // Raised before the new operation is queued, so a position answer that got past its cancel check
  // is still recognised as belonging to the old playback.
  ++sequence_;
  auto op = std::make_shared<DVCoreWirelessPlayerPlayOperation>(url, pos, ip, port);
  op->player = player;
  op->playBlock = std::move(block);
  play_.addOperation(op);
}

void DVCoreWirelessPlayerOperationManager::sendWirelessPauseOperationWithPlayer(Player* player,
                                                                               WirelessResultBlock block) {
  cancelGeneralQueue();
  auto op = std::make_shared<DVCoreWirelessPlayerPauseOperation>(kWirelessOperationPause);
  op->player = player;
  op->pauseBlock = std::move(block);
  general_.addOperation(op);
}

void DVCoreWirelessPlayerOperationManager::sendWirelessStopOperationWithPlayer(Player* player,
                                                                              WirelessResultBlock block) {
  // Stops have a queue of their own, so a stop does not have to line up behind a play or seek in
  // progress.
  cancelGeneralQueue();
  cancelStopQueue();
  // A play still waiting would start the receiver after the user stopped it.
  cancelPlayQueue();
  ++sequence_;
  auto op = std::make_shared<DVCoreWirelessPlayerStopOperation>(kWirelessOperationStop);
  op->player = player;
  op->stopBlock = std::move(block);
  stop_.addOperation(op);
}

void DVCoreWirelessPlayerOperationManager::sendWirelessSeekOperationWithPlayer(Player* player,
                                                                              double seeked,
                                                                              WirelessResultBlock) {
  // The newest seek wins: of requests for 10, 20 and 30 made in quick succession, those still
  // waiting are cancelled and 30 is sent.
  cancelGeneralQueue();
  auto op = std::make_shared<DVCoreWirelessPlayerSeekOperation>(seeked);
  op->player = player;
  general_.addOperation(op);
}

bool DVCoreWirelessPlayerOperationManager::sendWirelessPositionOperationWithPlayer(
    Player* player, WirelessResultBlock block) {
  return queuePosition(player, std::move(block), nullptr);
}

bool DVCoreWirelessPlayerOperationManager::sendWirelessPositionOperationWithPlayer(
    Player* player, WirelessPositionBlock block) {
  return queuePosition(player, nullptr, std::move(block));
}

// Answers false, and drops the new request with its block, while an earlier position request is
// still pending; that one's answer has to do. Finished or cancelled requests do not count as
// pending. One of the two blocks is null, depending on the overload that called.
bool DVCoreWirelessPlayerOperationManager::queuePosition(Player* player, WirelessResultBlock block,
                                                         WirelessPositionBlock readingBlock) {
  // A position request replaces only older position requests: a waiting pause or seek is the
  // user's and must still reach the receiver.
  for (const auto& op : general_.operations()) {
    auto* wireless = dynamic_cast<DVCoreWirelessPlayerOperation*>(op.get());
    if (wireless != nullptr && wireless->type == kWirelessOperationPosition &&
        !wireless->operationCancelled.load() && !wireless->isFinished()) {
      return false;
    }
  }
  auto op = std::make_shared<DVCoreWirelessPlayerPositionOperation>(kWirelessOperationPosition);
  op->player = player;
  op->positionBlock = std::move(block);
  op->readingBlock = std::move(readingBlock);
  op->sequeue = sequence_.load();
  general_.addOperation(op);
  return true;
}

void DVCoreWirelessPlayerOperationManager::sendWirelessAuthenticateOperationWithPlayer(
    Player* player, const std::string& password, WirelessResultBlock block) {
  // Passwords share the play queue with resumes, so a resume sent later lines up behind the
  // password rather than overtaking it.
  cancelGeneralQueue();
  cancelPlayQueue();
  ++sequence_;
  auto op = std::make_shared<DVCoreWirelessPlayerAuthenticateOperation>(password);
  op->player = player;
  op->authBlock = std::move(block);
  play_.addOperation(op);
}

}  // namespace airplay
