/*
 * Keeps video records by id next to named lists of ids, so several lists can share one record.
 * Both stores belong to the current user: reads and writes call followUser first, which empties
 * them when the account has changed. A record that no list names lasts until the next writeVids
 * under any key, because that call sweeps out unlisted records.
 */
#include "app/lists/videos_manager.h"

#include "app/lists/current_user.h"
#include "app/lists/models.h"

#include <string_view>
#include <unordered_set>

using apputils::Json;

VideosManager& VideosManager::shareManager() {
  static VideosManager manager;
  return manager;
}

// An empty id counts as signed out. ownerKnown_ tells "not asked yet" from "signed out", so the
// first call records the owner and clears nothing.
void VideosManager::followUser() {
  auto user = applists::currentUserId();
  if (user && user->empty()) user.reset();
  if (ownerKnown_ && user == owner_) return;
  if (ownerKnown_) {
    videosInfo_.clear();
    vidsInfo_.clear();
  }
  owner_ = std::move(user);
  ownerKnown_ = true;
}

std::optional<std::string> VideosManager::vidFromVideoInfo(const Json& video) {
  if (!video.is_object()) return std::nullopt;
  auto it = video.find("videoID");
  if (it == video.end()) return std::nullopt;
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  // A numeric id becomes its decimal text, so 42 and "42" share one key.
  if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
  return std::nullopt;
}

std::vector<std::string> VideosManager::vidsFromVideoList(const Json& videos) {
  std::vector<std::string> out;
  if (!videos.is_array()) return out;
  for (const Json& v : videos)
    if (auto id = vidFromVideoInfo(v)) out.push_back(std::move(*id));
  return out;
}

void VideosManager::writeVideo(const Json& video, bool isFromNet) {
  followUser();
  auto id = vidFromVideoInfo(video);
  if (!id) return;
  // Data from elsewhere fills gaps but does not replace a stored record; network data replaces it
  // whole.
  if (!isFromNet && videosInfo_.count(*id)) return;
  videosInfo_[*id] = video;
}

void VideosManager::writeVideos(const Json& videos, bool isFromNet) {
  if (!videos.is_array()) return;
  for (const Json& v : videos) writeVideo(v, isFromNet);
}

std::optional<Json> VideosManager::readVideoWithVid(const std::string& vid) {
  followUser();
  auto it = videosInfo_.find(vid);
  if (it == videosInfo_.end()) return std::nullopt;
  return it->second;
}

// The pointer leads into the map and dangles once writeVids or a change of user erases the record.
Json* VideosManager::videoInfoForVid(const std::string& vid) {
  followUser();
  auto it = videosInfo_.find(vid);
  return it == videosInfo_.end() ? nullptr : &it->second;
}

std::shared_ptr<VideoModel> VideosManager::videoModelForVid(const std::string& vid) {
  followUser();
  auto it = videosInfo_.find(vid);
  if (it == videosInfo_.end()) return nullptr;
  return VideoModel::fromDictionary(it->second);
}

void VideosManager::writeVids(const std::vector<std::string>& vids, const std::string& key) {
  followUser();
  vidsInfo_[key] = vids;
  dropUnlisted();
}

void VideosManager::dropUnlisted() {
  // The views point into vidsInfo_, which must stay unchanged during the sweep. With lists {1, 2}
  // and {2, 3}, rewriting the first as {2} drops record 1.
  std::unordered_set<std::string_view> listed;
  for (const auto& [key, ids] : vidsInfo_)
    for (const auto& id : ids) listed.insert(id);
  for (auto it = videosInfo_.begin(); it != videosInfo_.end();) {
    if (listed.count(it->first)) ++it;
    else it = videosInfo_.erase(it);
  }
}

std::optional<std::vector<std::string>> VideosManager::readVidsForKey(const std::string& key) {
  followUser();
  auto it = vidsInfo_.find(key);
  if (it == vidsInfo_.end()) return std::nullopt;
  return it->second;
}

size_t VideosManager::videoCount() {
  followUser();
  return videosInfo_.size();
}
