// The stream cache's function interface: "rwstream://" addresses opened, read, sought and closed
// as local byte streams while their data downloads into memory windows (and, when a cache home is
// given, a disk cache). Plain functions at global scope, callable from any thread; the process-wide
// cache manager behind them is made on first use and sized once by rwstream_init.
//
// Address grammar: "rwstream://" followed by one or more items [[:key="value":]] written back to
// back; "url" (the media URL), "playerid" (decimal int) and "ads" (0 or 1) are required.
#pragma once

#include <cstdint>

// Error tags: negative 32-bit numbers made from four characters, the convention FFmpeg uses for its
// own tags, so a tag can travel through an AVIOContext unchanged.
constexpr int rwstream_error_tag(char c1, char c2, char c3, char c4) {
  return -static_cast<int>(static_cast<uint32_t>(static_cast<unsigned char>(c1)) |
                           (static_cast<uint32_t>(static_cast<unsigned char>(c2)) << 8) |
                           (static_cast<uint32_t>(static_cast<unsigned char>(c3)) << 16) |
                           (static_cast<uint32_t>(static_cast<unsigned char>(c4)) << 24));
}

// 'GEOF': the read position is at or past the size.
inline constexpr int kRwsEndOfStream = rwstream_error_tag('G', 'E', 'O', 'F');
// 'GSTO': no data arrived within the read timeout and no download error is recorded.
inline constexpr int kRwsReadTimeout = rwstream_error_tag('G', 'S', 'T', 'O');
// 'GURP': the address lacks a valid "playerid" or "ads" item, or "ads" is neither 0 nor 1.
inline constexpr int kRwsBadPlayerId = rwstream_error_tag('G', 'U', 'R', 'P');
// 'GURE': the address does not parse or has no usable "url" item.
inline constexpr int kRwsBadUrl = rwstream_error_tag('G', 'U', 'R', 'E');
// 'GOOM': no stream record, memory window or memory block could be obtained.
inline constexpr int kRwsOutOfMemory = rwstream_error_tag('G', 'O', 'O', 'M');
// 'HSIZ': the first connection of a new stream did not yield a size.
inline constexpr int kRwsNoSize = rwstream_error_tag('H', 'S', 'I', 'Z');
// 'HCHG': the server's resource is no longer the version the stream's bytes are of (its size or a
// validator changed since they were learnt or stored, or an answer cannot show that it is that
// version); the stream gives no more bytes, and what the disk cache held of it is dropped, so the
// next open starts afresh.
inline constexpr int kRwsResourceChanged = rwstream_error_tag('H', 'C', 'H', 'G');

static_assert(kRwsEndOfStream == -1179600199);
static_assert(kRwsReadTimeout == -1330926407);
static_assert(kRwsBadPlayerId == -1347573063);
static_assert(kRwsBadUrl == -1163023687);
static_assert(kRwsOutOfMemory == -1297043271);
static_assert(kRwsNoSize == -1514754888);

// rwstream_seek's whence values; every other value is taken as SEEK_SET.
inline constexpr int kRwsSeekSet = 0;
inline constexpr int kRwsSeekCur = 1;
inline constexpr int kRwsSeekEnd = 2;
inline constexpr int kRwsSeekSize = 0x10000;  // FFmpeg's AVSEEK_SIZE: answer the size, do not move

// rwstream_get_player_stat kinds.
inline constexpr int kRwsStatRedirectDelayMs = 0;
inline constexpr int kRwsStatLastError = 1;

// Answers non-zero when the I/O of that player must stop.
using rwstream_interrupt_callback_t = int (*)(int player_id);

// Sizes the cache once: `home` is the disk cache's directory (empty or null: memory only),
// `disk_mb` is clamped to [32, 2048], `memory_mb` to 16 below 16 and 64 above 1024. 0 on success
// (also when already initialised, which changes nothing), -1 on failure.
int rwstream_init(const char* home, int64_t disk_mb, int64_t memory_mb);

// Opens an address; blocks until the first download reported the size (up to the open timeout).
// Returns the stream index (0 or more) or kRwsBadUrl, kRwsBadPlayerId (also for a negative player
// id), kRwsOutOfMemory (also before rwstream_init), kRwsNoSize. A second open of the same file key by
// the same player shares the first opener's stream as it is; each open needs its own rwstream_close.
int rwstream_open(const char* address);

// Copies 1..length bytes, waiting at most the read timeout (200 ms) for data. Negative results:
// -EAGAIN while the size is unknown, kRwsEndOfStream at the end, kRwsResourceChanged at once for a
// changed resource, kRwsReadTimeout when nothing arrived in time while the downloads go on (their
// last error is the player's, rwstream_get_player_stat; a network that fails, however long, is
// asked again for as long as reads come), and, at once, the reason (a negative tag such as 'HRNG',
// 'HENC', 'HSHT', 'HORD', 'H404') once the downloads gave up on the read position: after an answer that
// asking again could only repeat, or the same unusable answer for 10 s and 4 requests with no byte
// between (within about 15 s of the first). Reads and seeks of one index from several threads take
// turns on its one read position.
int rwstream_read(int index, uint8_t* buffer, int length);

// Moves the read position (whence: kRwsSeekSet/Cur/End; kRwsSeekSize answers the size without
// moving; FFmpeg's AVSEEK_FORCE bit is ignored). Returns the new position; a target at or past the
// size lands on the size. Negative for an index that is not open, a negative target or a changed
// resource (kRwsResourceChanged).
int64_t rwstream_seek(int index, int64_t offset, int whence);

// Stops the stream's downloads and memory window once its last opener closed it. Does not wait for
// the download threads to finish, only for their callbacks in flight.
void rwstream_close(int index);

// Received bytes / 1000 since the cache was created; 0 when not initialised.
uint32_t rwstream_get_speed();
void rwstream_reset_speed_stats();
// Average, maximum and minimum download speed in kbit/s (unset reads as 0); null outputs skipped.
void rwstream_get_speed_stats(int64_t* average, int64_t* maximum, int64_t* minimum);

// kind kRwsStatRedirectDelayMs or kRwsStatLastError for the player (slot player id mod 256); the slot
// is cleared by the read. -1 when not initialised or for another kind.
int rwstream_get_player_stat(int kind, int player_id);

// IPv4 address (network byte order) the DNS cache holds for the host of the address's url (or of
// `address` itself when it is not a "rwstream://" address); 0 when none.
uint32_t rwstream_get_cdn_ip(const char* address);

// Forgets every remembered redirect.
void rwstream_clear_redirects();

// Replaces the interrupt callback (null removes it).
void rwstream_set_interrupt_callback(rwstream_interrupt_callback_t callback);

// Asks the storage to drop what it holds for `address` (no effect when not initialised).
void rwstream_trash(const char* address);

// Copies the cached file of `file_id` (a stream key) to `path`: 0 on success, -1 on failure, when an
// argument is null, when not initialised or when there is no disk storage.
int rwstream_copy_cached(const char* file_id, const char* path);
