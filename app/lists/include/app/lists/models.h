// The models of the backend's answers: one video, its uploader, a category, the page models and
// the favourite and history entries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lists/json_model.h"

class OwnerModel : public JSONModel {
 public:
  // Key map: "id" to user_id, "description" to desc.
  static std::shared_ptr<OwnerModel> fromDictionary(const apputils::Json& dict);

  std::optional<std::string> user_id, desc, avatar, avatar_large, latestPublished, name;
};

class VideoModel : public JSONModel {
 public:
  // Nothing when `dict` is not an object. Every field is optional.
  static std::shared_ptr<VideoModel> fromDictionary(const apputils::Json& dict);

  std::optional<std::string> videoID, videoTitle, videoBigThumb, videoThumb, intro, shareUrl, sharePic,
      published;
  std::optional<double> isParanoma, playCount, duration;
  std::shared_ptr<OwnerModel> user;

  std::optional<double> favorCount() const { return favorCount_; }
  std::optional<double> isFavorite() const { return isFavorite_; }
  // Set the field and the same value in the store's dictionary of `videoID` (VideosManager), so
  // that every model built afterwards shows it. A favourite count never goes below 0.
  void setFavorCount(std::optional<double> count);
  void setIsFavorite(std::optional<double> flag);

 private:
  std::optional<double> favorCount_, isFavorite_;
};

class CategoryModel : public JSONModel {
 public:
  // Key map: "id" to category_id.
  static std::shared_ptr<CategoryModel> fromDictionary(const apputils::Json& dict);

  std::optional<std::string> category_id, name, picurl, desc, videoTotal, tabColor, createtime, last_ut;
};

// Paging values shared by the page models; a page model that cannot be built reads as zeros and
// an empty list.
struct PageValues {
  int64_t pl = 0, pn = 0, total = 0;
};

class RecommendListModel : public JSONModel {
 public:
  // "pl", "pn", "total" and "videos" are required: nothing without them.
  static std::shared_ptr<RecommendListModel> fromDictionary(const apputils::Json& result);
  PageValues page;
  apputils::Json videos = apputils::Json::array();  // the raw video dictionaries
};

class FavoriteModel : public JSONModel {
 public:
  static std::shared_ptr<FavoriteModel> fromDictionary(const apputils::Json& dict);
  std::optional<std::string> date;
  std::shared_ptr<VideoModel> video;
};

class RecordModel : public JSONModel {
 public:
  static std::shared_ptr<RecordModel> fromDictionary(const apputils::Json& dict);
  std::optional<std::string> date;
  std::optional<double> timestamp;  // milliseconds since 1970
  std::shared_ptr<VideoModel> video;
};

class FavoriteListModel : public JSONModel {
 public:
  // "pl", "pn", "total" required; "data" optional, but an element that is not an object fails the
  // whole page.
  static std::shared_ptr<FavoriteListModel> fromDictionary(const apputils::Json& result);
  PageValues page;
  std::vector<std::shared_ptr<FavoriteModel>> data;
};

class RecordListModel : public JSONModel {
 public:
  static std::shared_ptr<RecordListModel> fromDictionary(const apputils::Json& result);
  PageValues page;
  std::vector<std::shared_ptr<RecordModel>> data;
};

class CategoryListModel : public JSONModel {
 public:
  static std::shared_ptr<CategoryListModel> fromDictionary(const apputils::Json& result);
  std::vector<std::shared_ptr<CategoryModel>> categories;
};
