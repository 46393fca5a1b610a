// The pool of chunk files behind the disk cache. Disk space is claimed once, as equally sized chunk
// files under the cache home, and recycled: storing a block overwrites a spare (or the oldest chunk
// of another stream) and renames it into place, so the cache never grows past its limit and never
// allocates per block.
//
// Layout under the home H:
//   H/NA            spare chunk files (random six-character names)
//   H/<key>_MV      one directory per main-video stream, H/<key>_AD per advertisement stream
//   H/<key>_xx/info the stream's size (int64, machine byte order) and validators, checksummed (see
//                   ExternalCache::get_size)
//   H/<key>_xx/<N>  the chunk file of block N (decimal, no leading zeros)
// Anything else under H is left alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace streamcache {

// A chunk file: the block's presence map and data, then the CRC-32 of both.
inline constexpr int64_t kChunkMapBytes = 32;                  // presence map, 1 bit per KiB piece
inline constexpr int64_t kChunkDataBytes = 262144;             // one block of data
inline constexpr int64_t kChunkPayloadBytes = 262176;          // map + data, what the CRC covers
inline constexpr int64_t kChunkFileBytes = 262180;             // payload + 4 CRC bytes
// Spares made at start at most, so a fresh home starts quickly; the rest come one per store.
inline constexpr int kMaxSparesAtStart = 32;

// Kinds of chunk file, also the numbers of the pool's lists.
enum cache_list_kind : int {
  kListSpare = 0,
  kListMainVideo = 1,
  kListUnused = 2,  // never filled; kept so list numbers match the path kinds
  kListAd = 3,
  kListHandedOut = 4,
  kListCount = 5,
  kPathNotCached = 5,  // a path kind: not part of the cache
};

// Kind of a path, read from its end: within the last two components the first one that is exactly
// "NA" gives kListSpare, one ending in "_MV" kListMainVideo, one ending in "_AD" kListAd. "NA" alone
// gives kListSpare; everything else, and texts of at most two characters, give kPathNotCached.
int cache_path_kind(std::string_view path);

// Decimal text of an int with a '-' first for negative values (block file names).
std::string decimal_text(int value);

// The home text as the cache spells it everywhere: trailing '/' removed (but "/" stays "/").
std::string normalise_home(std::string_view home);

class IExternalCacheManager {
 public:
  virtual ~IExternalCacheManager() = default;
  virtual std::optional<std::string> take_spare() = 0;
  virtual int place(const std::string& from, const std::optional<std::string>& to) = 0;
  virtual bool init_pool(const std::string& home, int64_t limit) = 0;
  virtual bool release() = 0;
  virtual void lock() = 0;
  virtual void unlock() = 0;
  // Takes the stream directory's name (the owner derives it from an address).
  virtual int trash(const std::string& dir_name) = 0;
};

class ExternalCacheManager : public IExternalCacheManager {
 public:
  ExternalCacheManager() = default;
  ~ExternalCacheManager() override;
  ExternalCacheManager(const ExternalCacheManager&) = delete;
  ExternalCacheManager& operator=(const ExternalCacheManager&) = delete;

  // Starts the pool on `home` (normalised) with room for `limit` bytes of chunk files: creates the
  // home and H/NA when missing (0700), takes in the chunk files already there, adds up to 32 spares
  // while below the limit and starts the clean-up of empty stream directories. False (pool not
  // started) when already started, for an empty home or a limit below 1, when the home is not a
  // directory or cannot be created, when H/NA cannot be made, or when the home cannot be scanned.
  bool init_pool(const std::string& home, int64_t limit) override;

  // A chunk file the caller may overwrite (it is then "handed out"), or none. Below the limit a new
  // spare is made first; then the oldest spare is taken, else the oldest main-video chunk while
  // those exceed two thirds of all files, else the oldest ad chunk (renamed into H/NA first).
  std::optional<std::string> take_spare() override;

  // Files the handed-out file `from` as `to` (renamed without ever replacing an existing file) under
  // `to`'s kind: 0. Without `to` the file goes back to the spares: 0. -1 when `from` is unknown, is
  // not handed out while `to` is given, or cannot be renamed to `to` (it becomes a spare again).
  int place(const std::string& from, const std::optional<std::string>& to) override;

  // Replaces a damaged chunk at `to` with the handed-out file `from`: the old file becomes a spare
  // (or, when the pool never took it in, is removed) and `from` is renamed into its place. 0 or -1
  // as place().
  int replace(const std::string& from, const std::string& to);

  // Forgets a pool file that vanished from the disk (a handed-out file that could not be opened).
  void drop(const std::string& path);

  // Remembers that a stream directory is in use, so the start-up clean-up never removes it.
  void claim_stream_dir(const std::string& path);

  // Stops the threads, forgets every file and the home. True.
  bool release() override;

  // The lists mutex; held around every block load so that a chunk cannot be recycled while read.
  void lock() override { lists_mutex_.lock(); }
  void unlock() override { lists_mutex_.unlock(); }

  // Recycles every chunk of the stream directory H/`dir_name` into the spares on a trash thread.
  // 0 when a run was started; -1 when not started, for a name that is not a plain directory name,
  // or while another run is in progress.
  int trash(const std::string& dir_name) override;

  // Recycles every chunk of the stream directory `dir_path` (a path under the home) into the spares
  // on the calling thread, as a trash run does. True when none of its chunks is left under its name.
  bool recycle_stream_dir(const std::string& dir_path);

  // Introspection for the owner, tests and the demo.
  bool started() const;
  std::string home() const;  // empty before init_pool
  int64_t limit() const;
  int64_t used_bytes() const;
  int count(int list) const;
  int reserve(int list) const;
  // Paths of list `list`, front (newest) first.
  std::vector<std::string> paths(int list) const;
  // Waits until the start-up clean-up and any trash run have ended (tests; bounded by `timeout_ms`).
  bool wait_idle(int64_t timeout_ms);

 private:
  struct node_t {
    std::string path;
    int list;
  };
  using node_iter = std::list<node_t>::iterator;

  // All below: lists_mutex_ held.
  int64_t scan(const std::string& path, int kind, int depth);
  bool make_spare_file();
  void add_front(int list, std::string path);
  void move_front(node_iter it, int list);
  void rename_node(node_iter it, std::string new_path);
  void remove_node(node_iter it);
  void update_reserve();
  int total_files() const;
  // Renames `path` to a fresh H/NA name (never replacing a file); the new path, or none.
  std::optional<std::string> rename_to_spare_name(const std::string& path);
  int kind_below_home(const std::string& path) const;

  void cleanup_run();
  void trash_run(std::string dir_name);

  // Lock order: lists_mutex_ before trash_mutex_. Nothing takes the lists while holding the trash
  // mutex (trash() reads only the started flag), so a caller holding the lists may ask for a run.
  mutable std::recursive_mutex lists_mutex_;
  std::atomic<bool> started_{false};  // home_ is set
  std::optional<std::string> home_;
  int64_t limit_ = 0;
  int64_t used_ = 0;
  std::list<node_t> lists_[kListCount];
  std::unordered_map<std::string, node_iter> by_path_;
  int reserve_[kListCount] = {0, 0, 0, 0, 0};
  std::vector<std::string> dirs_to_remove_;
  std::set<std::string> claimed_dirs_;

  std::recursive_mutex trash_mutex_;
  std::optional<std::string> trash_name_;  // guarded by trash_mutex_
  std::thread trash_thread_;               // guarded by trash_mutex_
  std::thread cleanup_thread_;
  std::atomic<bool> cleanup_running_{false};
  std::atomic<int> stop_{0};
};

}  // namespace streamcache
