// The fixed numbers and texts of the AirPlay wire protocol as receivers expect them.
#pragma once

#include <cstddef>

namespace airplay {

// Bytes: each receive buffer and the event connection's send buffer.
inline constexpr std::size_t kAirplayBufferSize = 10240;
// Seconds: connect, send and receive bound of every socket.
inline constexpr int kAirplaySocketTimeoutSeconds = 5;
// The socket loop's turn: 2 s 200 us.
inline constexpr long kSocketLoopTurnSeconds = 2;
inline constexpr long kSocketLoopTurnMicroseconds = 200;

// notify(kAirplayMessage, event, 0)
inline constexpr int kAirplayMessage = 3000;
inline constexpr int kEventLoading = 3001;
inline constexpr int kEventPlaying = 3002;
inline constexpr int kEventPaused = 3003;
inline constexpr int kEventStopped = 3004;
inline constexpr int kEventSocketError = 3005;

// Socket loop interest masks.
inline constexpr int kMaskRead = 1;
inline constexpr int kMaskWrite = 2;

inline constexpr const char kHeaderTerminator[] = "\r\n\r\n";
inline constexpr const char kLengthHeader[] = "CONTENT-LENGTH:";
inline constexpr const char kChallengeHeader[] = "WWW-Authenticate";
inline constexpr const char kPositionField[] = "position: ";
inline constexpr const char kDigestUser[] = "AirPlay";
inline constexpr const char kDigestMethod[] = "POST";
inline constexpr const char kEventReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// One session identifier for every play request of every receiver.
inline constexpr const char kSessionId[] = "5f1e9a3c-27d4-4b8e-9c61-0ad3b7e2f845";

inline constexpr const char kAgentReverse[] = "MediaControl/1.0";
inline constexpr const char kAgentPlay[] = "iTunes/10.6 (Macintosh; Intel Mac OS X 10.7.3)";
inline constexpr const char kAgentControl[] =
    "iTunes/10.6 (Macintosh; Intel Mac OS X 10.7.3) AppleWebKit/535.18.5";

}  // namespace airplay
