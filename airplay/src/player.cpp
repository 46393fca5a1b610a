/*
 * Controls an AirPlay receiver over HTTP: it builds request texts, exchanges them on one
 * connection and turns the answers into status codes or positions. A second connection, opened by
 * reverse(), brings the receiver's events to the listener. One mutex guards the state and is held
 * for a whole exchange, so requests go out one at a time. A 401 answer to play() leaves a
 * challenge for playWithPassword(), and the credentials accepted there are used again by
 * reverse().
 */
#include "airplay/player.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "airplay/airplay_constants.h"
#include "airplay/md5.h"
#include "engine/pipeline/quvix_listener.h"

namespace airplay {

namespace {

// Bytes that would end a header line early or cut the text on the receiver's side.
bool hasControlBytes(const std::string& text) {
  // Unsigned, because a signed char would make UTF-8 bytes negative and have them taken for
  // control bytes.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Fixed notation without an exponent: 12.5 gives "12.500000".
std::string sixDecimals(double value) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%f", value);
  // snprintf returns the length the full text needs, so 64 or more means it was cut and is printed
  // again below.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  // Only astronomically large values need more room.
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%f", value);
  // Drops the extra byte that held the terminator.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string controlRequest(const std::string& line) {
  return line + " HTTP/1.1\r\nUser-Agent: " + kAgentControl + "\r\nContent-Length: 0\r\n\r\n";
}

// The URL goes in as it is; play() has refused control bytes before this is built.
std::string playBody(const std::string& url, float start) {
  return "Content-Location: " + url + "\r\nStart-Position: " + sixDecimals(start) + "\r\n";
}

}  // namespace

Player::Player() = default;

Player::~Player() {
  std::lock_guard<std::mutex> lock(mutex_);
  eventConnection_.reset();
}

std::string Player::playRequest(const std::string& url, float start) {
  // Built first because Content-Length must give its exact size in bytes.
  const std::string body = playBody(url, start);
  return std::string("POST /play HTTP/1.1\r\nUser-Agent: ") + kAgentPlay +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nX-Apple-Session-ID: " +
         kSessionId + "\r\nContent-Type: text/parameters\r\n\r\n" + body;
}

// `authorization` is a whole header line without its line ending, as authorizationLine() returns
// it.
std::string Player::passwordPlayRequest(const std::string& url, float start,
                                        const std::string& authorization) {
  const std::string body = playBody(url, start);
  return std::string("POST /play HTTP/1.1\r\nUser-Agent: ") + kAgentControl +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + authorization +
         "\r\nContent-Type: text/parameters\r\n\r\n" + body;
}

// The upgrade to PTTH turns the connection round: afterwards the receiver sends the requests and
// this side answers.
std::string Player::reverseRequest(const std::string& authorization) {
  return std::string(
             "POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n"
             "X-Apple-Purpose: event\r\nContent-Length: 0\r\nUser-Agent: ") +
         kAgentReverse + "\r\n" + authorization + "\r\n\r\n";
}

// The digest form without qop: the hash of user, realm and password, the nonce, and the hash of
// method and path, joined by colons and hashed again. `uri` must be the path actually requested.
std::string Player::digestResponse(const std::string& realm, const std::string& nonce,
                                   const std::string& uri, const std::string& password) {
  const std::string ha1 = md5(std::string(kDigestUser) + ":" + realm + ":" + password);
  const std::string ha2 = md5(std::string(kDigestMethod) + ":" + uri);
  return md5(ha1 + ":" + nonce + ":" + ha2);
}

std::string Player::authorizationLine(const std::string& realm, const std::string& nonce,
                                      const std::string& uri, const std::string& password) {
  return std::string("Authorization: Digest username=\"") + kDigestUser + "\", realm=\"" + realm +
         "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", response=\"" +
         digestResponse(realm, nonce, uri, password) + "\"";
}

// Returns the quoted text after the first occurrence of `field`: "realm=" in `Digest realm="tv",
// nonce="ab"` gives `tv`. A missing field or quote gives an empty string.
std::string Player::challengeField(const std::string& challenge, const std::string& field) {
  const std::size_t at = challenge.find(field);
  if (at == std::string::npos) return {};
  const std::size_t open = challenge.find('"', at);
  if (open == std::string::npos) return {};
  const std::size_t close = challenge.find('"', open + 1);
  if (close == std::string::npos) return {};
  return challenge.substr(open + 1, close - open - 1);
}

bool Player::connect(const std::string& host, int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Connecting again to the same host and port keeps the credentials.
  if (host != host_ || port != port_) {
    // Digest answers and challenges belong to the receiver that issued them.
    auth_ = Authentication{};
    lastChallenge_.clear();
  }
  host_ = host;
  port_ = port;
  // A negative port becomes 0 instead of wrapping to a huge unsigned number.
  connection_.reinit(host, port < 0 ? 0u : static_cast<std::uint32_t>(port));
  return connection_.connect();
}

// True means the request was queued for sending, not that the receiver accepted it.
bool Player::reverse() {
  std::lock_guard<std::mutex> lock(mutex_);
  reverses_.fetch_add(1);
  // The old connection leaves the socket loop before it closes; the new one may get its number.
  eventConnection_.reset();
  eventConnection_ = std::make_unique<HttpClient>(host_, port_ < 0 ? 0u : static_cast<std::uint32_t>(port_));
  // Set before connecting, so that the first event already finds its listener.
  eventConnection_->setListener(listener_);
  if (!eventConnection_->connect()) return false;
  const std::string authorization =
      auth_.authorised ? authorizationLine(auth_.realm, auth_.nonce, "/reverse", auth_.password)
                       : std::string();
  return eventConnection_->send(reverseRequest(authorization));
}

void Player::closeReverse() {
  std::lock_guard<std::mutex> lock(mutex_);
  eventConnection_.reset();
}

int Player::eventDescriptor() {
  std::lock_guard<std::mutex> lock(mutex_);
  return eventConnection_ ? eventConnection_->descriptor() : -1;
}

void Player::setListener(QuvixListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Remembered as well as passed on, for connections that reverse() opens later.
  listener_ = listener;
  if (eventConnection_) eventConnection_->setListener(listener);
}

// The caller must hold mutex_. Returns -2 when sending fails, otherwise the result of receive(),
// where callers take 0 as a parsed answer. The listener is called under the lock, so it must not
// call back into the player from there.
int Player::exchange(const std::string& text) {
  if (!connection_.send(text)) {
    if (listener_) listener_->notify(kAirplayMessage, kEventSocketError, 0);
    return -2;
  }
  return connection_.receive(parser_);
}

// Takes the mutex itself and must not be called with it held. Gives the HTTP status, or -1 without
// an answer.
int Player::simpleRequest(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  return exchange(text) != 0 ? -1 : parser_.status;
}

int Player::play(const std::string& url, float start) {
  // An empty URL resumes playback at rate 1. This comes before the lock because simpleRequest()
  // takes it.
  if (url.empty()) return simpleRequest(controlRequest("POST /rate?value=1.000000"));
  if (hasControlBytes(url)) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept so that playWithPassword() can repeat the same request.
  lastUrl_ = url;
  lastStart_ = start;
  const int result = exchange(playRequest(url, start));
  // An older challenge is dropped whatever the outcome; only a 401 to this request sets a new one.
  lastChallenge_.clear();
  if (result != 0) return -1;
  if (parser_.status == 401) {
    auto it = parser_.headers.find(kChallengeHeader);
    if (it != parser_.headers.end()) lastChallenge_ = it->second;
  }
  return parser_.status;
}

// Works only after a 401 has left a challenge; otherwise it returns -1 and sends nothing.
int Player::playWithPassword(const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lastChallenge_.empty()) return -1;
  const std::string realm = challengeField(lastChallenge_, "realm=");
  const std::string nonce = challengeField(lastChallenge_, "nonce=");
  // Both go into a header line of ours: a receiver must not be able to add lines to it.
  if (hasControlBytes(realm) || hasControlBytes(nonce)) return -1;
  const std::string text =
      passwordPlayRequest(lastUrl_, lastStart_, authorizationLine(realm, nonce, "/play", password));
  const int result = exchange(text);
  // A second refusal brings the challenge to answer next (it may carry a new nonce).
  std::string challenge;
  if (result == 0 && parser_.status == 401) {
    auto it = parser_.headers.find(kChallengeHeader);
    if (it != parser_.headers.end()) challenge = it->second;
  }
  // The stored challenge is left as it was, so the same call can be tried again.
  if (result != 0) return -1;
  if (parser_.status == 200) {
    // Stored only after a 200, so a refused password does not reach reverse().
    auth_ = Authentication{true, password, realm, nonce};
    lastChallenge_.clear();
  } else if (parser_.status == 401) {
    // Empty if the refusal had no challenge header; then play() must run again first.
    lastChallenge_ = challenge;
  }
  return parser_.status;
}

int Player::stop() { return simpleRequest(controlRequest("POST /stop")); }

int Player::pause() { return simpleRequest(controlRequest("POST /rate?value=0.000000")); }

int Player::seek(double position) {
  return simpleRequest(controlRequest("POST /scrub?position=" + sixDecimals(position)));
}

// A negative result is an error: the code from exchange(), or -1 when the answer has no position
// field. A field without a number reads as 0.
double Player::getPosition() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int result = exchange(controlRequest("GET /scrub"));
  if (result != 0) return result;
  const std::size_t at = parser_.body.find(kPositionField);
  if (at == std::string::npos) return -1;
  const char* rest = parser_.body.c_str() + at + std::char_traits<char>::length(kPositionField);
  return static_cast<double>(std::strtof(rest, nullptr));
}

// Unlike getPosition(), keeps the error code apart from the value: -2 stands for codes of -2 and
// below, -1 for other failures and unusable answers.
PositionReading Player::readPosition() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int result = exchange(controlRequest("GET /scrub"));
  if (result != 0) return {result <= -2 ? -2 : -1, 0};
  const std::size_t at = parser_.body.find(kPositionField);
  if (at == std::string::npos) return {-1, 0};
  const char* rest = parser_.body.c_str() + at + std::char_traits<char>::length(kPositionField);
  char* end = nullptr;
  // Read as the single-precision value receivers send: a text beyond its range reads as infinite.
  const float value = std::strtof(rest, &end);
  // `end == rest` means no number was read. strtof also accepts "nan" and "inf", and NaN would
  // pass the test for negatives, hence isfinite().
  if (end == rest || !std::isfinite(value) || value < 0) return {-1, 0};
  return {0, static_cast<double>(value)};
}

}  // namespace airplay
