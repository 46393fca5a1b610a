#include "streamcache/external_cache.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "external_cache_crc.h"
#include "streamcache/cache_key.h"
#include "streamcache/memory_block.h"
#include "streamcache/scheme_resolver.h"
#include "streamcache/unique_name.h"

namespace streamcache {
namespace {

static_assert(kChunkMapBytes + kChunkDataBytes == kChunkPayloadBytes);
static_assert(kChunkPayloadBytes + 4 == kChunkFileBytes);
static_assert(sizeof(memory_block_t) == kChunkPayloadBytes, "a chunk holds a block byte for byte");

// Scratch chunk buffers, one set per thread: loads and stores run on caller and download threads
// at once, and a chunk is too big for the stack of every thread.
uint8_t* scratch_chunk(int which) {
  thread_local std::unique_ptr<uint8_t[]> buffers[2];
  if (!buffers[which]) buffers[which] = std::make_unique<uint8_t[]>(kChunkFileBytes);
  return buffers[which].get();
}

class fd_t {
 public:
  explicit fd_t(int fd) : fd_(fd) {}
  ~fd_t() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_t(const fd_t&) = delete;
  fd_t& operator=(const fd_t&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and reports whether the close (which may flush) succeeded.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, const uint8_t* data, size_t length, off_t offset) {
  while (length > 0) {
    ssize_t w = ::pwrite(fd, data, length, offset);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    length -= static_cast<size_t>(w);
    offset += w;
  }
  return true;
}

bool read_exact_v(int fd, iovec* iov, int count, size_t total) {
  size_t got = 0;
  off_t offset = 0;
  while (got < total) {
    ssize_t r = ::preadv(fd, iov, count, offset);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
    offset += r;
    // Skip past what arrived.
    size_t skip = static_cast<size_t>(r);
    while (count > 0 && skip >= iov->iov_len) {
      skip -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + skip;
      iov->iov_len -= skip;
    }
  }
  return true;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool map_covers(const uint8_t* have, const uint8_t* want) {
  for (int i = 0; i < kChunkMapBytes; ++i)
    if ((have[i] & want[i]) != want[i]) return false;
  return true;
}

}  // namespace

std::string stream_dir_name(const std::string& key, int kind) {
  if (key.empty() || (kind != 0 && kind != 1)) return std::string();
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size() + 3);
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '~' || (c == '.' && i > 0);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  out += kind == 1 ? "_MV" : "_AD";
  if (out.size() > NAME_MAX) return std::string();
  return out;
}

std::string trash_dir_name(const char* address) {
  if (!address) return std::string();
  rws_scheme_resolver_t resolver(address);
  if (!resolver.ok()) return std::string();
  int ads = -1;
  if (!resolver.int_value("ads", ads) || (ads != 0 && ads != 1)) return std::string();
  std::string key = cache_key_from_url(resolver.url());
  // No file id: a name no directory has, so the request trashes nothing (as an open would store
  // such a stream under a fresh name too).
  if (key.empty()) key = make_unique_name();
  return stream_dir_name(key, ads == 1 ? 0 : 1);
}

uint32_t ExternalCache::crc32(const uint8_t* data, size_t length, uint32_t crc) {
  return chunk_crc32(data, length, crc);
}

ExternalCache::ExternalCache(const std::string& home, int64_t disk_bytes, key_lookup_t key_of)
    : home_(normalise_home(home)), disk_bytes_(disk_bytes), key_of_(std::move(key_of)) {}

ExternalCache::~ExternalCache() { manager_.release(); }

bool ExternalCache::init() {
  // Builds the checksum tables and probes the processor now rather than on the first load.
  uint8_t probe = 0;
  chunk_crc32(&probe, 1, 0);
  // Without a pool nothing is stored or loaded; the stream cache still works from memory.
  manager_.init_pool(home_, disk_bytes_);
  return true;
}

bool ExternalCache::release() { return manager_.release(); }

std::optional<std::string> ExternalCache::dir_of_key(const std::string& key) const {
  if (key.empty() || home_.empty()) return std::nullopt;
  std::string ad = stream_dir_name(key, 0);
  if (!ad.empty() && is_dir(home_ + "/" + ad)) return home_ + "/" + ad;
  std::string mv = stream_dir_name(key, 1);
  if (!mv.empty() && is_dir(home_ + "/" + mv)) return home_ + "/" + mv;
  return std::nullopt;
}

std::optional<std::string> ExternalCache::stream_dir(int index) const {
  if (!key_of_) return std::nullopt;
  return dir_of_key(key_of_(index));
}

bool ExternalCache::open_stream(int index, int kind) {
  if (!key_of_ || home_.empty()) return false;
  std::string name = stream_dir_name(key_of_(index), kind);
  if (name.empty()) return false;
  std::string path = home_ + "/" + name;
  // Claimed before it is made, so the start-up clean-up cannot remove it in between.
  manager_.claim_stream_dir(path);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return is_dir(path);
}

namespace {

// "info": the size (int64, host order, first as it always was), "VAL2", the entity tag and the
// date (each a 16-bit length in host order and its bytes), then the CRC-32 of all before it, as
// the chunks carry theirs. A damaged "info" would name a size or a version its blocks are not of.
constexpr char kInfoMagic[4] = {'V', 'A', 'L', '2'};
// Longest validator kept: a header line's worth.
constexpr size_t kMaxValidatorBytes = 4095;
constexpr size_t kMinInfoBytes = sizeof(int64_t) + sizeof kInfoMagic + 2 * 2 + sizeof(uint32_t);
constexpr size_t kMaxInfoBytes = kMinInfoBytes + 2 * kMaxValidatorBytes;
static_assert(kMaxInfoBytes < static_cast<size_t>(kChunkFileBytes), "the scan tells an info from a chunk by its size");

void put_text(std::string& out, const std::string& text) {
  const uint16_t length = static_cast<uint16_t>(text.size());
  out.append(reinterpret_cast<const char*>(&length), sizeof length);
  out += text;
}

bool take_text(std::string_view& in, std::string& text) {
  uint16_t length = 0;
  if (in.size() < sizeof length) return false;
  std::memcpy(&length, in.data(), sizeof length);
  in.remove_prefix(sizeof length);
  if (length > kMaxValidatorBytes || in.size() < length) return false;
  text.assign(in.data(), length);
  in.remove_prefix(length);
  return true;
}

// The size and validators of a checked "info" at `path`; false for a missing, damaged or older one
// (the size alone, or validators without a checksum).
bool read_info(const std::string& path, int64_t& size, validators_t& validators) {
  fd_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok()) return false;
  std::string bytes(kMaxInfoBytes + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  if (got > kMaxInfoBytes || got < kMinInfoBytes) return false;
  uint32_t stored = 0;
  std::memcpy(&stored, bytes.data() + got - sizeof stored, sizeof stored);
  if (ExternalCache::crc32(reinterpret_cast<const uint8_t*>(bytes.data()), got - sizeof stored) != stored) return false;
  int64_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  std::string_view in(bytes.data() + sizeof value, got - sizeof value - sizeof stored);
  if (value < 0 || in.substr(0, sizeof kInfoMagic) != std::string_view(kInfoMagic, sizeof kInfoMagic)) return false;
  in.remove_prefix(sizeof kInfoMagic);
  validators_t read;
  if (!take_text(in, read.etag) || !take_text(in, read.last_modified) || !in.empty()) return false;
  size = value;
  validators = std::move(read);
  return true;
}

bool write_info(const std::string& path, int64_t size, const validators_t& validators) {
  if (size < 0 || validators.etag.size() > kMaxValidatorBytes || validators.last_modified.size() > kMaxValidatorBytes) {
    return false;
  }
  std::string bytes(reinterpret_cast<const char*>(&size), sizeof size);
  bytes.append(kInfoMagic, sizeof kInfoMagic);
  put_text(bytes, validators.etag);
  put_text(bytes, validators.last_modified);
  const uint32_t crc = ExternalCache::crc32(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  bytes.append(reinterpret_cast<const char*>(&crc), sizeof crc);
  // A write cut short fails its checksum and drops the entry: its blocks are downloaded again.
  fd_t fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.ok()) return false;
  if (!write_all(fd.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0)) return false;
  return fd.close();
}

}  // namespace

bool ExternalCache::get_size(int index, int64_t& size) {
  auto dir = stream_dir(index);
  if (!dir) return false;
  validators_t validators;
  return read_info(*dir + "/info", size, validators);
}

bool ExternalCache::set_size(int index, int64_t size) {
  auto dir = stream_dir(index);
  if (!dir) return false;
  // The version is not named yet: the entry holds bytes of no known validator until it is.
  return write_info(*dir + "/info", size, validators_t{});
}

bool ExternalCache::get_validators(int index, validators_t& out) {
  auto dir = stream_dir(index);
  if (!dir) return false;
  int64_t size = -1;
  validators_t read;
  if (!read_info(*dir + "/info", size, read)) return false;
  out = std::move(read);
  return true;
}

bool ExternalCache::set_validators(int index, const validators_t& validators) {
  auto dir = stream_dir(index);
  if (!dir) return false;
  int64_t size = -1;
  validators_t old;
  if (!read_info(*dir + "/info", size, old)) return false;
  return write_info(*dir + "/info", size, validators);
}

bool ExternalCache::has_block(int index, int block_number) {
  auto dir = stream_dir(index);
  if (!dir) return false;
  struct stat st;
  return ::lstat((*dir + "/" + decimal_text(block_number)).c_str(), &st) == 0;
}

bool ExternalCache::load_chunk(const std::string& path, uint8_t* out) {
  uint8_t map[kChunkMapBytes];
  uint32_t stored = 0;
  {
    // Held across open and read: a chunk taken for recycling is renamed under this lock, so the
    // file read here cannot be handed to a writer half way.
    std::lock_guard<ExternalCacheManager> lock(manager_);
    if (!manager_.started()) return false;
    fd_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.ok()) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != kChunkFileBytes)
      return false;
    iovec iov[3] = {{map, sizeof map}, {out + kChunkMapBytes, static_cast<size_t>(kChunkDataBytes)},
                    {&stored, sizeof stored}};
    if (!read_exact_v(fd.get(), iov, 3, static_cast<size_t>(kChunkFileBytes))) return false;
  }
  uint32_t crc = crc32(map, sizeof map);
  crc = crc32(out + kChunkMapBytes, static_cast<size_t>(kChunkDataBytes), crc);
  if (crc != stored) return false;
  // The map goes in last and with release stores: a reader that sees a bit sees its piece.
  for (int i = 0; i < kChunkMapBytes; ++i)
    std::atomic_ref<uint8_t>(out[i]).store(map[i], std::memory_order_release);
  return true;
}

bool ExternalCache::load_stored_chunk(int index, int block_number, uint8_t* block_bytes) {
  if (block_number < 0) return false;
  auto dir = stream_dir(index);
  if (!dir) return false;
  return load_chunk(*dir + "/" + decimal_text(block_number), block_bytes);
}

bool ExternalCache::load_block_bytes(int index, int block_number, uint8_t* block_bytes) {
  // Whatever happens, no piece of an unverified chunk may be marked present.
  static_assert(kChunkMapBytes == kPresenceMapSize);
  memory_block_t::clear_presence_map(block_bytes);
  return load_stored_chunk(index, block_number, block_bytes);
}

bool ExternalCache::load_block(int index, int block_number, memory_block_t* block) {
  // The block's map is clear on entry and load_chunk sets it only for a verified chunk; where no
  // chunk is stored, the block is not touched at all.
  return block && load_stored_chunk(index, block_number, reinterpret_cast<uint8_t*>(block));
}

ExternalCache::chunk_state ExternalCache::check_existing(const std::string& path,
                                                         const uint8_t* want_map) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return chunk_state::absent;
  uint8_t* old = scratch_chunk(1);
  std::memset(old, 0, kChunkMapBytes);
  if (!load_chunk(path, old)) return chunk_state::damaged;
  return map_covers(old, want_map) ? chunk_state::valid : chunk_state::damaged;
}

bool ExternalCache::save_block_bytes(int index, int block_number, const uint8_t* block_bytes) {
  if (!block_bytes || block_number < 0) return false;
  auto dir = stream_dir(index);
  if (!dir) return false;
  const std::string target = *dir + "/" + decimal_text(block_number);
  auto spare = manager_.take_spare();
  if (!spare) return false;

  // The chunk is checksummed and written from a private copy, so the file always matches its own
  // checksum even if the block changed while it was being written.
  uint8_t* chunk = scratch_chunk(0);
  for (int i = 0; i < kChunkMapBytes; ++i)
    chunk[i] = std::atomic_ref<const uint8_t>(block_bytes[i]).load(std::memory_order_acquire);
  std::memcpy(chunk + kChunkMapBytes, block_bytes + kChunkMapBytes,
              static_cast<size_t>(kChunkDataBytes));
  uint32_t crc = crc32(chunk, static_cast<size_t>(kChunkPayloadBytes));
  std::memcpy(chunk + kChunkPayloadBytes, &crc, sizeof crc);

  // Spares are overwritten in place, never truncated: their disk space was claimed when they were
  // made, so a store cannot fail for want of space that another writer took in between.
  fd_t fd(::open(spare->c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok()) {
    if (errno == ENOENT)
      manager_.drop(*spare);
    else
      manager_.place(*spare, std::nullopt);
    return false;
  }
  bool written = write_all(fd.get(), chunk, static_cast<size_t>(kChunkFileBytes), 0);
  struct stat st;
  if (written && ::fstat(fd.get(), &st) == 0 && st.st_size > kChunkFileBytes)
    written = ::ftruncate(fd.get(), kChunkFileBytes) == 0;
  if (!fd.close()) written = false;
  if (!written) {
    manager_.place(*spare, std::nullopt);
    return false;
  }

  std::lock_guard<ExternalCacheManager> lock(manager_);
  switch (check_existing(target, chunk)) {
    case chunk_state::absent:
      return manager_.place(*spare, target) == 0;
    case chunk_state::valid:
      // The chunk on disk already holds every piece of this block; the new copy is a spare again.
      manager_.place(*spare, std::nullopt);
      return true;
    case chunk_state::damaged:
      return manager_.replace(*spare, target) == 0;
  }
  return false;
}

bool ExternalCache::save_block(int index, int block_number, memory_block_t* block) {
  if (!block) return false;
  return save_block_bytes(index, block_number, reinterpret_cast<const uint8_t*>(block));
}

int ExternalCache::trash(const char* address) {
  std::string name = trash_dir_name(address);
  if (name.empty()) return -1;
  return manager_.trash(name);
}

bool ExternalCache::drop_stream(int index) {
  auto dir = stream_dir(index);
  if (!dir) return true;
  // The size goes first: a stream without one is opened as a new download, whatever is left.
  const bool info_gone = ::unlink((*dir + "/info").c_str()) == 0 || errno == ENOENT;
  return manager_.recycle_stream_dir(*dir) && info_gone;
}

int ExternalCache::copy_to(const char* file_id, const char* path) {
  if (!file_id || !path || !*file_id || !*path) return -1;
  std::string id(file_id);
  if (id.find('/') != std::string::npos || id.find("..") != std::string::npos) return -1;
  auto dir = dir_of_key(id);
  if (!dir) return -1;
  int64_t size = -1;
  validators_t validators;
  if (!read_info(*dir + "/info", size, validators)) return -1;
  fd_t out(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.ok()) return -1;
  uint8_t* chunk = scratch_chunk(0);
  int64_t written = 0;
  bool ok = true;
  for (int block = 0; written < size; ++block) {
    if (!load_chunk(*dir + "/" + decimal_text(block), chunk)) {
      ok = false;
      break;
    }
    int64_t n = std::min<int64_t>(size - written, kChunkDataBytes);
    if (!write_all(out.get(), chunk + kChunkMapBytes, static_cast<size_t>(n), written)) {
      ok = false;
      break;
    }
    written += n;
  }
  if (!out.close()) ok = false;
  if (!ok) {
    ::unlink(path);
    return -1;
  }
  return 0;
}

}  // namespace streamcache
