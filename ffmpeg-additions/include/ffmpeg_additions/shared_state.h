// Process-wide values that FFmpeg-side code records and the engine's controller reads: the CDN
// address of the last connection, the index of the playlist item opened last, a status code and the
// HTTP user agent. Atomics (the user agent under a mutex): writers and readers run on different
// threads, and the values are "last writer wins" across every pipeline of the process.
#pragma once

#include <string>

// Status codes recorded with ff_set_status_code.
inline constexpr int kFfStatusNameResolved = 61457;   // 0xF011: a TCP host name was resolved
inline constexpr int kFfStatusNameUnresolved = 104;   // a TCP host name could not be resolved
inline constexpr int kFfStatusSeekNoStream = 404;     // a seek found no stream to choose
inline constexpr int kFfStatusSeekOpenFailed = 402;   // a playlist seek could not open an item

// IPv4 address of the last connection: the four address bytes in network order, read as an int
// (127.0.0.1 is 0x0100007F on a little-endian machine).
void ff_set_cdn_ip(int ip);
int ff_get_cdn_ip();

// Index of the playlist item opened last; negative values are ignored.
void ff_set_cur_idx(int idx);
int ff_get_cur_idx();

void ff_set_status_code(int code);
int ff_get_status_code();

// Sets the user agent that every http(s) input opened by this layer sends (FFmpeg's "user_agent"
// option). Null or empty goes back to FFmpeg's own default.
void ff_http_set_user_agent(const char* user_agent);
// The user agent set last; empty when none.
std::string ff_http_get_user_agent();
