// The AirPlay client: plays a URL on a receiver, pauses, resumes, seeks, stops and asks for the
// position; answers the receiver's Digest challenge; keeps the reverse connection on which the
// receiver reports its state. Every operation blocks its caller; one mutex serialises them, so the
// three operation queues never overlap on the one request connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "airplay/block_http_client.h"
#include "airplay/http_client.h"
#include "airplay/http_parses.h"

class QuvixListener;

namespace airplay {

// A position answer: `status` 0 with the receiver's value, -1 when the answer carried no usable
// value (no field, no number, not finite, negative), -2 when the connection was lost. Kept apart
// so that a receiver reporting "-3" is not taken for a lost connection.
struct PositionReading {
  int status = -1;
  double value = 0;
};

struct Authentication {
  bool authorised = false;
  std::string password;
  std::string realm;
  std::string nonce;
};

class Player {
 public:
  Player();
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  bool connect(const std::string& host, int port);
  // False when the event connection could not be opened or the reverse request not queued.
  bool reverse();
  void closeReverse();
  int play(const std::string& url, float start);
  int playWithPassword(const std::string& password);
  int stop();
  int pause();
  int seek(double position);
  double getPosition();
  PositionReading readPosition();
  void setListener(QuvixListener* listener);

  // The event connection's descriptor, -1 without one.
  int eventDescriptor();
  // How many times `reverse` has run; read without waiting for a running exchange.
  std::uint64_t reverses() const { return reverses_.load(); }

  // The texts sent on the wire.
  static std::string playRequest(const std::string& url, float start);
  static std::string passwordPlayRequest(const std::string& url, float start,
                                         const std::string& authorization);
  static std::string reverseRequest(const std::string& authorization);
  static std::string authorizationLine(const std::string& realm, const std::string& nonce,
                                       const std::string& uri, const std::string& password);
  static std::string digestResponse(const std::string& realm, const std::string& nonce,
                                    const std::string& uri, const std::string& password);
  // The quoted value of `field` ("realm=", "nonce=") in a challenge.
  static std::string challengeField(const std::string& challenge, const std::string& field);

 private:
  int exchange(const std::string& text);
  int simpleRequest(const std::string& text);

  std::mutex mutex_;
  BlockHttpClient connection_;
  HttpParses parser_;
  std::string lastUrl_;
  float lastStart_ = 0;
  // The challenge of the latest play answered 401, kept apart from the latest exchange so that a
  // pause or position request between the challenge and the password cannot replace it.
  std::string lastChallenge_;
  Authentication auth_;
  std::string host_;
  int port_ = 0;
  std::unique_ptr<HttpClient> eventConnection_;
  std::atomic<std::uint64_t> reverses_{0};
  QuvixListener* listener_ = nullptr;
};

}  // namespace airplay
