// The process's store of video dictionaries by id and of the id lists of the hot list
// ("recommend") and each category list ("category_<id>"). Main thread only.
//
// The store belongs to the signed-in user: favourite flags in it are that user's. When the current
// user id differs from the one the store was filled for, the store empties itself before it is
// used, so the next user never sees the last one's favourites.
//
// The store holds only what an id list names: each time a list is written, the videos no list
// names any more are let go. Lists that hold videos without an id list of the store's (favourites and
// history) write one under a key of their own.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/utils/object.h"

class VideoModel;

class VideosManager {
 public:
  static VideosManager& shareManager();

  void writeVideo(const apputils::Json& video) { writeVideo(video, true); }
  // From the network (true) replaces what is stored; from a stored page only fills gaps.
  void writeVideo(const apputils::Json& video, bool isFromNet);
  void writeVideos(const apputils::Json& videos) { writeVideos(videos, true); }
  void writeVideos(const apputils::Json& videos, bool isFromNet);

  // The "videoID" of a video dictionary: a non-empty text, or an integer as its decimal text.
  static std::optional<std::string> vidFromVideoInfo(const apputils::Json& video);
  // The ids in order; an element without an id is skipped and the rest still listed.
  static std::vector<std::string> vidsFromVideoList(const apputils::Json& videos);

  std::optional<apputils::Json> readVideoWithVid(const std::string& vid);
  // The stored dictionary itself (the favourite write-back changes it in place); nullptr when none.
  apputils::Json* videoInfoForVid(const std::string& vid);
  std::shared_ptr<VideoModel> videoModelForVid(const std::string& vid);

  void writeVids(const std::vector<std::string>& vids, const std::string& key);
  std::optional<std::vector<std::string>> readVidsForKey(const std::string& key);

  size_t videoCount();

 private:
  void followUser();
  void dropUnlisted();

  std::optional<std::string> owner_;  // the user the store was filled for
  bool ownerKnown_ = false;
  std::unordered_map<std::string, apputils::Json> videosInfo_;
  std::unordered_map<std::string, std::vector<std::string>> vidsInfo_;
};
