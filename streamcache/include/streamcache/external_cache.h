// The disk cache: the stream cache's persistent storage. Every block a stream's download completes
// is kept as a checksummed chunk file under the cache home (see external_cache_manager.h for the
// layout), so a stream played before opens and reads without network traffic.
//
// How the stream cache plugs it in (cache_manager_t's sizing, when the home is not empty):
//
//   auto storage = std::make_unique<streamcache::ExternalCache>(
//       home, disk_mb * 1048576,
//       [manager](int index) { return manager->key_of(index); });   // key of a stream index
//   storage->init();            // always true; without a pool on disk nothing is stored or loaded
//   ... the memory pool calls load_block / save_block, the cache open_stream / get_size / set_size ...
//   storage->release();         // when the cache is destroyed; then destroy it
//
// The key lookup is called from caller threads and download threads; it must not take a lock that
// a caller of the storage may hold (the stream-table mutex is never held around storage calls).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "streamcache/external_cache_manager.h"
#include "streamcache/interfaces.h"

namespace streamcache {

// Directory name of a stream kept under `key`: the key with every byte outside [A-Za-z0-9-_.~]
// (and a leading '.') written as %XX, then "_MV" (kind 1) or "_AD" (kind 0). Empty for an empty key,
// another kind, or a name too long for the file system.
std::string stream_dir_name(const std::string& key, int kind);

// Directory name that a trash request for `address` ("rwstream://" address) names: the key of its
// url (a fresh unique name when the url has no file id) with "_AD" when "ads" is 1, "_MV" when 0.
// Empty when the address does not parse or its "ads" item is missing or not 0 or 1.
std::string trash_dir_name(const char* address);

class ExternalCache : public storage_base_t {
 public:
  // Key of the stream at a stream index (empty when the slot is empty).
  using key_lookup_t = std::function<std::string(int index)>;

  ExternalCache(const std::string& home, int64_t disk_bytes, key_lookup_t key_of);
  ~ExternalCache() override;
  ExternalCache(const ExternalCache&) = delete;
  ExternalCache& operator=(const ExternalCache&) = delete;

  // Creates H/<key>_MV (kind 1) or H/<key>_AD (kind 0), 0700, when missing; true when it exists.
  bool open_stream(int index, int kind) override;
  // The stream's size from its "info" file: the size (int64, host order), "VAL2", the entity tag
  // and the date (each a 16-bit length, host order, and its bytes), then the CRC-32 of all that.
  // False for a missing or damaged "info", and for one of an older form (the size alone, or
  // "VAL1" validators without a checksum): such an entry is dropped and downloaded again.
  bool get_size(int index, int64_t& size) override;
  // Writes "info" with the size and no validators (bytes of no named version).
  bool set_size(int index, int64_t size) override;
  // Whether the block's chunk file exists (it may still fail its checksum).
  bool has_block(int index, int block_number) override;
  // Fills `block` (presence map and data) from its chunk file. True only for a complete chunk whose
  // checksum matches; otherwise the block's presence map is left clear, so nothing of a damaged
  // chunk is ever served.
  bool load_block(int index, int block_number, memory_block_t* block) override;
  // Stores `block` into a recycled chunk file renamed into place. An existing valid chunk that holds
  // every piece of `block` is kept; a damaged one (or one holding fewer pieces) is replaced. True when
  // a valid chunk with the block's pieces is on disk afterwards.
  bool save_block(int index, int block_number, memory_block_t* block) override;
  // Starts the chunk-file pool on the home; always true (without a pool nothing is stored or
  // loaded, while the directory and size operations still work).
  bool init() override;
  bool release() override;
  // Recycles the stored blocks of the stream an address names: 0 when a run started, else -1.
  int trash(const char* address) override;
  // Writes the stored stream `file_id` (a stream key) to `path`: 0, or -1 (the partial file is
  // removed). Ids containing '/' or ".." are refused.
  int copy_to(const char* file_id, const char* path) override;
  // Removes the stream's "info" file and recycles its chunk files into the spares, on the calling
  // thread: the next open of the stream finds neither a size nor a block.
  bool drop_stream(int index) override;
  // The validators kept in a checked "info" (see get_size); empty ones for a server that sent none.
  bool get_validators(int index, validators_t& out) override;
  bool set_validators(int index, const validators_t& validators) override;

  // Raw forms of load/save on the 262,176 bytes of a block (presence map, then data).
  bool load_block_bytes(int index, int block_number, uint8_t* block_bytes);
  bool save_block_bytes(int index, int block_number, const uint8_t* block_bytes);

  // The stream's directory (H/<key>_AD, else H/<key>_MV, whichever exists), or none.
  std::optional<std::string> stream_dir(int index) const;
  const std::string& home() const { return home_; }
  int64_t disk_bytes() const { return disk_bytes_; }
  ExternalCacheManager& manager() { return manager_; }

  // The CRC-32 the chunk files carry (reflected, polynomial 0xEDB88320, as zlib's crc32).
  static uint32_t crc32(const uint8_t* data, size_t length, uint32_t crc = 0);

 private:
  enum class chunk_state { absent, valid, damaged };
  std::optional<std::string> dir_of_key(const std::string& key) const;
  bool load_chunk(const std::string& path, uint8_t* block_bytes);
  // load_chunk on the stream's stored chunk of that block; the block's map must be clear.
  bool load_stored_chunk(int index, int block_number, uint8_t* block_bytes);
  chunk_state check_existing(const std::string& path, const uint8_t* want_map);

  std::string home_;
  int64_t disk_bytes_;
  key_lookup_t key_of_;
  ExternalCacheManager manager_;
};

}  // namespace streamcache
