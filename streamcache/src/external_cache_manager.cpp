#include "streamcache/external_cache_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "platform/clock.h"
#include "platform/thread.h"

namespace streamcache {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Renames without ever replacing an existing file. Falls back to link + unlink (also never replaces)
// on file systems without RENAME_NOREPLACE. 0 or an errno value.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

std::string random_name(std::mt19937& rng) {
  static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof chars) - 2);
  std::string out(6, 'X');
  for (char& c : out) c = chars[pick(rng)];
  return out;
}

std::mt19937& name_rng() {
  // Used under the lists mutex only.
  static std::mt19937 rng{std::random_device{}()};
  return rng;
}

constexpr int kNameTries = 5;

}  // namespace

int cache_path_kind(std::string_view path) {
  if (path == "NA") return kListSpare;
  if (path.size() <= 2) return kPathNotCached;
  std::string_view rest = path;
  for (int i = 0; i < 2; ++i) {
    size_t slash = rest.rfind('/');
    std::string_view component = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (component == "NA") return kListSpare;
    if (ends_with(component, "_MV")) return kListMainVideo;
    if (ends_with(component, "_AD")) return kListAd;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(0, slash);
  }
  return kPathNotCached;
}

std::string decimal_text(int value) { return std::to_string(value); }

std::string normalise_home(std::string_view home) {
  std::string out(home);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

ExternalCacheManager::~ExternalCacheManager() { release(); }

bool ExternalCacheManager::started() const { return started_.load(std::memory_order_acquire); }

std::string ExternalCacheManager::home() const {
  std::lock_guard<std::recursive_mutex> lock(lists_mutex_);
  return home_.value_or(std::string());
}

int64_t ExternalCacheManager::limit() const {
  std::lock_guard<std::recursive_mutex> lock(lists_mutex_);
  return limit_;
}

int64_t ExternalCacheManager::used_bytes() const {
  std::lock_guard<std::recursive_mutex> lock(lists_mutex_);
  return used_;
}

int ExternalCacheManager::count(int list) const {
  std::lock_guard<std::recursive_mutex> lock(lists_mutex_);
  return list >= 0 && list < kListCount ? static_cast<int>(lists_[list].size()) : 0;
}

int ExternalCacheManager::reserve(int list) const {
  std::lock_guard<std::recursive_mutex> lock(lists_mutex_);
  return list >= 0 && list < kListCount ? reserve_[list] : 0;
}

std::vector<std::string> ExternalCacheManager::paths(int list) const {
  std::lock_guard<std::recursive_mutex> lock(lists_mutex_);
  std::vector<std::string> out;
  if (list < 0 || list >= kListCount) return out;
  for (const auto& n : lists_[list]) out.push_back(n.path);
  return out;
}

bool ExternalCacheManager::init_pool(const std::string& home, int64_t limit) {
  std::lock_guard<std::recursive_mutex> lock(lists_mutex_);
  if (home_ || home.empty() || limit < 1) return false;
  // A previous run's threads (after a release) are joined there; nothing runs now.
  limit_ = limit;
  const std::string h = normalise_home(home);

  struct stat st;
  if (::stat(h.c_str(), &st) != 0) {
    if (::mkdir(h.c_str(), 0700) != 0) {
      std::fprintf(stderr, "ExternalCacheManager::init_pool create home %s failed\n", h.c_str());
      return false;
    }
    if (::stat(h.c_str(), &st) != 0) return false;
  }
  if (!S_ISDIR(st.st_mode)) return false;
  const std::string na = h + "/NA";
  if (::lstat(na.c_str(), &st) != 0) {
    if (::mkdir(na.c_str(), 0700) != 0) return false;
  } else if (!S_ISDIR(st.st_mode)) {
    return false;
  }

  home_ = h;
  stop_ = 0;
  dirs_to_remove_.clear();
  claimed_dirs_.clear();
  int64_t found = scan(h, kPathNotCached, 0);
  if (found < 0) {
    for (auto& l : lists_) l.clear();
    by_path_.clear();
    dirs_to_remove_.clear();
    home_.reset();
    return false;
  }

  int created = 0;
  if (found < limit_) {
    int64_t room = (limit_ - found) / kChunkFileBytes;
    int want = room < kMaxSparesAtStart + 1 ? static_cast<int>(room) : kMaxSparesAtStart;
    while (created < want && make_spare_file()) ++created;
  }
  used_ = found + kChunkFileBytes * created;
  update_reserve();
  started_.store(true, std::memory_order_release);

  if (!dirs_to_remove_.empty()) {
    cleanup_running_ = true;
    try {
      cleanup_thread_ = platform::start_named_thread("cache-cleanup", [this] { cleanup_run(); });
    } catch (const std::system_error&) {
      cleanup_running_ = false;  // the empty directories just stay until a later start
    }
  }
  return true;
}

int ExternalCacheManager::kind_below_home(const std::string& path) const {
  // Kinds are read below the home only, so a home whose own name ends in "_MV" or is "NA" changes
  // nothing, and no pool file is ever renamed out of the home.
  const std::string& h = *home_;
  std::string_view rel(path);
  const size_t skip = h == "/" ? 1 : h.size() + 1;
  if (rel.size() <= skip || rel.compare(0, h.size(), h) != 0 || rel[skip - 1] != '/') return kPathNotCached;
  rel.remove_prefix(skip);
  if (rel.find("/../") != std::string_view::npos || rel.rfind("../", 0) == 0) return kPathNotCached;
  return cache_path_kind(rel);
}

int64_t ExternalCacheManager::scan(const std::string& path, int kind, int depth) {
  struct file_t {
    // As the file system keeps it: a time set far ahead (a copied or tampered folder) would
    // overflow as one count of nanoseconds.
    std::pair<int64_t, int64_t> mtime;  // seconds, nanoseconds
    std::string path;
    int kind;
  };
  // Files are filed oldest first so that the oldest chunk on disk is recycled first after a restart.
  std::vector<file_t> files;
  int64_t total = 0;

  struct stat st;
  // The home may be a symbolic link to the real directory; nothing below it is followed.
  if ((depth == 0 ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return -1;
  if (depth >= 2) return -1;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string child = path + "/" + e->d_name;
    int child_kind = kind_below_home(child);
    if (child_kind == kPathNotCached) continue;
    struct stat cst;
    if (::lstat(child.c_str(), &cst) != 0) continue;
    if (S_ISDIR(cst.st_mode)) {
      int64_t r = scan(child, child_kind, depth + 1);
      if (r > 0) total += r;
      if (depth == 0 && (child_kind == kListMainVideo || child_kind == kListAd) && r <= 0)
        dirs_to_remove_.push_back(child);
      continue;
    }
    // Files count only as chunks inside a stream directory or H/NA; a chunk-sized file standing
    // directly in the home is not ours.
    if (depth + 1 < 2) continue;
    if (S_ISREG(cst.st_mode) && cst.st_size == kChunkFileBytes &&
        ::access(child.c_str(), R_OK | W_OK) == 0) {
      files.push_back({{static_cast<int64_t>(cst.st_mtim.tv_sec), static_cast<int64_t>(cst.st_mtim.tv_nsec)},
                       std::move(child), child_kind});
      total += kChunkFileBytes;
    }
  }
  ::closedir(dir);
  (void)kind;
  std::stable_sort(files.begin(), files.end(),
                   [](const file_t& a, const file_t& b) { return a.mtime < b.mtime; });
  for (auto& f : files) add_front(f.kind, std::move(f.path));
  return total;
}

bool ExternalCacheManager::make_spare_file() {
  std::string tmpl = *home_ + "/NA/XXXXXX";
  // mkostemp creates with O_CREAT | O_EXCL (mode 0600): no window between choosing and creating.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // Claiming the blocks without writing them is enough: they read as zeros. File systems without
  // fallocate get the zeros written.
  if (::fallocate(fd, 0, 0, kChunkFileBytes) == 0) {
    ::close(fd);
    add_front(kListSpare, tmpl);
    return true;
  }
  static const std::vector<uint8_t> zeros(65536, 0);
  int64_t left = kChunkFileBytes;
  bool ok = errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL;
  while (ok && left > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
    ssize_t w = ::write(fd, zeros.data(), n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    left -= w;
  }
  ::close(fd);
  if (!ok) {
    ::unlink(tmpl.c_str());
    return false;
  }
  add_front(kListSpare, tmpl);
  return true;
}

void ExternalCacheManager::add_front(int list, std::string path) {
  lists_[list].push_front({path, list});
  by_path_[std::move(path)] = lists_[list].begin();
}

void ExternalCacheManager::move_front(node_iter it, int list) {
  lists_[list].splice(lists_[list].begin(), lists_[it->list], it);
  it->list = list;
}

void ExternalCacheManager::rename_node(node_iter it, std::string new_path) {
  by_path_.erase(it->path);
  it->path = std::move(new_path);
  by_path_[it->path] = it;
}

void ExternalCacheManager::remove_node(node_iter it) {
  by_path_.erase(it->path);
  lists_[it->list].erase(it);
}

int ExternalCacheManager::total_files() const {
  int total = 0;
  for (const auto& l : lists_) total += static_cast<int>(l.size());
  return total;
}

void ExternalCacheManager::update_reserve() {
  for (int& r : reserve_) r = 0;
  reserve_[kListMainVideo] = 2 * total_files() / 3;
}

std::optional<std::string> ExternalCacheManager::rename_to_spare_name(const std::string& path) {
  for (int i = 0; i < kNameTries; ++i) {
    std::string to = *home_ + "/NA/" + random_name(name_rng());
    int err = rename_no_replace(path, to);
    if (err == 0) return to;
    if (err != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> ExternalCacheManager::take_spare() {
  std::lock_guard<std::recursive_mutex> lock(lists_mutex_);
  if (!home_) return std::nullopt;
  if (used_ + kChunkFileBytes <= limit_ && make_spare_file()) {
    used_ += kChunkFileBytes;
    update_reserve();
  }
  for (int list = kListSpare; list <= kListAd; ++list) {
    while (static_cast<int>(lists_[list].size()) > reserve_[list]) {
      node_iter it = std::prev(lists_[list].end());
      if (list != kListSpare) {
        struct stat st;
        if (::lstat(it->path.c_str(), &st) != 0 && errno == ENOENT) {
          // Removed behind our back: forget it and look at the next oldest.
          remove_node(it);
          used_ -= kChunkFileBytes;
          update_reserve();
          continue;
        }
        auto renamed = rename_to_spare_name(it->path);
        if (!renamed) return std::nullopt;
        rename_node(it, std::move(*renamed));
      }
      move_front(it, kListHandedOut);
      return it->path;
    }
  }
  return std::nullopt;
}

int ExternalCacheManager::place(const std::string& from, const std::optional<std::string>& to) {
  std::lock_guard<std::recursive_mutex> lock(lists_mutex_);
  auto found = by_path_.find(from);
  if (found == by_path_.end()) return -1;
  node_iter it = found->second;
  if (!to) {
    move_front(it, it->list == kListHandedOut ? kListSpare : it->list);
    return 0;
  }
  if (it->list != kListHandedOut) return -1;
  int kind = home_ ? kind_below_home(*to) : kPathNotCached;
  if (kind >= kPathNotCached || kind == kListHandedOut || by_path_.count(*to)) {
    move_front(it, kListSpare);
    return -1;
  }
  if (rename_no_replace(from, *to) != 0) {
    // Whatever stopped the rename (the target exists, its directory is gone), the written file is
    // still a good spare; leaving it handed out would lose it from the pool for good.
    move_front(it, kListSpare);
    return -1;
  }
  rename_node(it, *to);
  move_front(it, kind);
  return 0;
}

int ExternalCacheManager::replace(const std::string& from, const std::string& to) {
  std::lock_guard<std::recursive_mutex> lock(lists_mutex_);
  auto found = by_path_.find(from);
  if (found == by_path_.end() || found->second->list != kListHandedOut) return -1;
  auto old = by_path_.find(to);
  if (old != by_path_.end()) {
    node_iter old_it = old->second;
    auto renamed = rename_to_spare_name(to);
    if (!renamed) {
      move_front(found->second, kListSpare);
      return -1;
    }
    rename_node(old_it, std::move(*renamed));
    move_front(old_it, kListSpare);
  } else {
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) {
      // A file the pool never took in (wrong size or kind) stands on the block's name: it holds no
      // usable block, and only a regular file may be removed to make room.
      if (!S_ISREG(st.st_mode) || ::unlink(to.c_str()) != 0) {
        move_front(found->second, kListSpare);
        return -1;
      }
    }
  }
  return place(from, to);
}

void ExternalCacheManager::drop(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(lists_mutex_);
  auto found = by_path_.find(path);
  if (found == by_path_.end()) return;
  remove_node(found->second);
  used_ -= kChunkFileBytes;
  update_reserve();
}

void ExternalCacheManager::claim_stream_dir(const std::string& path) {
  // Only the start-up clean-up needs to know; once it has ended nothing is remembered.
  if (!cleanup_running_) return;
  std::lock_guard<std::recursive_mutex> lock(lists_mutex_);
  if (home_ && cleanup_running_) claimed_dirs_.insert(path);
}

void ExternalCacheManager::cleanup_run() {
  for (size_t i = 0;; ++i) {
    if (stop_) break;
    std::lock_guard<std::recursive_mutex> lock(lists_mutex_);
    if (i >= dirs_to_remove_.size()) break;
    const std::string& dir = dirs_to_remove_[i];
    if (claimed_dirs_.count(dir)) continue;
    ::unlink((dir + "/info").c_str());
    ::rmdir(dir.c_str());
  }
  std::lock_guard<std::recursive_mutex> lock(lists_mutex_);
  claimed_dirs_.clear();
  dirs_to_remove_.clear();
  cleanup_running_ = false;
}

int ExternalCacheManager::trash(const std::string& dir_name) {
  if (dir_name.empty() || dir_name == "." || dir_name == ".." ||
      dir_name.find('/') != std::string::npos)
    return -1;
  std::lock_guard<std::recursive_mutex> lock(trash_mutex_);
  // release() raises the stop flag under this mutex, so no run can start behind its back.
  if (stop_ || !started() || trash_name_) return -1;
  // The previous run has cleared its name, so it is at its end: joining cannot block for long.
  if (trash_thread_.joinable()) trash_thread_.join();
  trash_name_ = dir_name;
  try {
    trash_thread_ = platform::start_named_thread("cache-trash", [this, dir_name] { trash_run(dir_name); });
  } catch (const std::system_error&) {
    trash_name_.reset();
    return -1;
  }
  return 0;
}

void ExternalCacheManager::trash_run(std::string dir_name) {
  std::string dir_path;
  {
    std::lock_guard<std::recursive_mutex> lock(lists_mutex_);
    if (home_) dir_path = *home_ + "/" + dir_name;
  }
  if (!dir_path.empty()) recycle_stream_dir(dir_path);
  std::lock_guard<std::recursive_mutex> lock(trash_mutex_);
  trash_name_.reset();
}

bool ExternalCacheManager::recycle_stream_dir(const std::string& dir_path) {
  struct stat st;
  if (::lstat(dir_path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return false;
  DIR* dir = ::opendir(dir_path.c_str());
  if (!dir) return false;
  bool all = true;
  while (!stop_) {
    dirent* e = ::readdir(dir);
    if (!e) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string path = dir_path + "/" + e->d_name;
    // One file per hold of the lists mutex: block loads and stores of other streams go on between.
    std::lock_guard<std::recursive_mutex> lock(lists_mutex_);
    if (!home_) {
      all = false;
      break;
    }
    auto found = by_path_.find(path);
    if (found == by_path_.end()) continue;  // "info" and foreign files stay
    node_iter it = found->second;
    if (it->list == kListHandedOut) continue;
    std::optional<std::string> renamed = rename_to_spare_name(path);
    if (renamed) {
      rename_node(it, std::move(*renamed));
      move_front(it, kListSpare);
      continue;
    }
    // Left under its block's name it would still load: it goes, and the pool makes a new spare
    // in its place when it needs one.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
      remove_node(it);
      used_ -= kChunkFileBytes;
      update_reserve();
    } else {
      all = false;
      move_front(it, kListSpare);
    }
  }
  if (stop_) all = false;
  ::closedir(dir);
  return all;
}

bool ExternalCacheManager::wait_idle(int64_t timeout_ms) {
  int64_t deadline = platform::now_ms() + timeout_ms;
  for (;;) {
    bool busy = cleanup_running_.load();
    {
      std::lock_guard<std::recursive_mutex> lock(trash_mutex_);
      busy = busy || trash_name_.has_value();
    }
    if (!busy) return true;
    if (platform::now_ms() >= deadline) return false;
    platform::sleep_ms(2);
  }
}

bool ExternalCacheManager::release() {
  std::thread trash_thread;
  {
    std::lock_guard<std::recursive_mutex> lock(trash_mutex_);
    stop_ = 1;
    trash_thread = std::move(trash_thread_);
  }
  if (trash_thread.joinable()) trash_thread.join();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
  cleanup_running_ = false;
  std::lock_guard<std::recursive_mutex> lock(lists_mutex_);
  started_.store(false, std::memory_order_release);
  home_.reset();
  for (auto& l : lists_) l.clear();
  by_path_.clear();
  for (int& r : reserve_) r = 0;
  used_ = 0;
  dirs_to_remove_.clear();
  claimed_dirs_.clear();
  return true;
}

}  // namespace streamcache
