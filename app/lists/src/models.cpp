/*
 * Builds typed models from the JSON of lists, videos, owners and categories. Single records are
 * lenient, so a missing field stays empty and only a non-object gives no model, while list models
 * fail as a whole when a required part is absent. Models are copies, except that the two setters
 * of a video also write their value back to the shared VideosManager, which keeps the record that
 * later models are built from.
 */
#include "app/lists/models.h"

#include <cmath>

#include "app/lists/videos_manager.h"

using apputils::Json;

std::shared_ptr<OwnerModel> OwnerModel::fromDictionary(const Json& d) {
  if (!d.is_object()) return nullptr;
  auto m = std::make_shared<OwnerModel>();
  m->user_id = text(d, "id");
  m->desc = text(d, "description");
  m->avatar = text(d, "avatar");
  m->avatar_large = text(d, "avatar_large");
  m->latestPublished = text(d, "latestPublished");
  m->name = text(d, "name");
  return m;
}

// Text fields accept numbers and number fields accept numeric text, by the rules of JSONModel. The
// owner is set only if "user" is an object.
std::shared_ptr<VideoModel> VideoModel::fromDictionary(const Json& d) {
  if (!d.is_object()) return nullptr;
  auto m = std::make_shared<VideoModel>();
  m->videoID = text(d, "videoID");
  m->videoTitle = text(d, "videoTitle");
  m->videoBigThumb = text(d, "videoBigThumb");
  m->videoThumb = text(d, "videoThumb");
  m->intro = text(d, "intro");
  m->shareUrl = text(d, "shareUrl");
  m->sharePic = text(d, "sharePic");
  m->published = text(d, "published");
  m->isParanoma = number(d, "isParanoma");
  m->playCount = number(d, "playCount");
  m->duration = number(d, "duration");
  // Filling is not a change: the store already holds these values.
  m->favorCount_ = number(d, "favorCount");
  m->isFavorite_ = number(d, "isFavorite");
  if (const Json* u = object(d, "user")) m->user = OwnerModel::fromDictionary(*u);
  return m;
}

namespace {

// Turns whole doubles back into JSON integers, so 12.0 is stored as 12; larger or fractional
// values stay floating point.
Json numberJson(double v) {
  if (v == std::trunc(v) && std::fabs(v) < 9.0e15) return Json(static_cast<int64_t>(v));
  return Json(v);
}

// Changes the stored record in place through the store's own pointer. Without an id or a stored
// record only the model has changed. An empty value removes the key, so the record reads as having
// no value and not as 0.
void writeBack(const std::optional<std::string>& vid, const char* key, const std::optional<double>& v) {
  if (!vid) return;
  Json* stored = VideosManager::shareManager().videoInfoForVid(*vid);
  if (!stored) return;
  if (v) (*stored)[key] = numberJson(*v);
  else stored->erase(key);
}

}  // namespace

void VideoModel::setFavorCount(std::optional<double> count) {
  // Limited before both writes, so the model and the stored record hold the same count; an absent
  // count stays absent.
  if (count && *count < 0) count = 0;
  favorCount_ = count;
  writeBack(videoID, "favorCount", favorCount_);
}

void VideoModel::setIsFavorite(std::optional<double> flag) {
  isFavorite_ = flag;
  writeBack(videoID, "isFavorite", isFavorite_);
}

// The total is kept as text, whether the answer writes it as a number or as a string.
std::shared_ptr<CategoryModel> CategoryModel::fromDictionary(const Json& d) {
  if (!d.is_object()) return nullptr;
  auto m = std::make_shared<CategoryModel>();
  m->category_id = text(d, "id");
  m->name = text(d, "name");
  m->picurl = text(d, "picurl");
  m->desc = text(d, "desc");
  m->videoTotal = text(d, "videoTotal");
  m->tabColor = text(d, "tabColor");
  m->createtime = text(d, "createtime");
  m->last_ut = text(d, "last_ut");
  return m;
}

namespace {

// All three values are needed: {"pl":20,"pn":1} without "total" gives nothing, and the list models
// that use this then fail.
std::optional<PageValues> pageOf(const Json& result) {
  auto pl = JSONModel::integer(result, "pl"), pn = JSONModel::integer(result, "pn"),
       total = JSONModel::integer(result, "total");
  if (!pl || !pn || !total) return std::nullopt;
  return PageValues{*pl, *pn, *total};
}

// An optional list of entry models: absent is empty, but a list holding a non-object fails.
template <typename Entry>
std::optional<std::vector<std::shared_ptr<Entry>>> entries(const Json& result, const char* key) {
  std::vector<std::shared_ptr<Entry>> out;
  // The key is tested first because reading a missing key from a const JSON object is not allowed.
  if (!result.contains(key) || result[key].is_null()) return out;
  const Json* list = JSONModel::array(result, key);
  if (!list) return std::nullopt;
  for (const Json& e : *list) {
    auto m = Entry::fromDictionary(e);
    // One bad entry fails the whole list, so callers do not get a list with silent gaps.
    if (!m) return std::nullopt;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

// Stricter than the other lists: "videos" must be present as an array. The rows stay raw JSON,
// because they go to the video store as records and are not needed as models here.
std::shared_ptr<RecommendListModel> RecommendListModel::fromDictionary(const Json& result) {
  if (!result.is_object()) return nullptr;
  auto page = pageOf(result);
  const Json* videos = array(result, "videos");
  if (!page || !videos) return nullptr;
  auto m = std::make_shared<RecommendListModel>();
  m->page = *page;
  m->videos = *videos;
  return m;
}

std::shared_ptr<FavoriteModel> FavoriteModel::fromDictionary(const Json& d) {
  if (!d.is_object()) return nullptr;
  auto m = std::make_shared<FavoriteModel>();
  m->date = text(d, "date");
  if (const Json* v = object(d, "video")) m->video = VideoModel::fromDictionary(*v);
  return m;
}

// Unlike the date, the timestamp is read as a number, so a text that is not numeric leaves it
// empty.
std::shared_ptr<RecordModel> RecordModel::fromDictionary(const Json& d) {
  if (!d.is_object()) return nullptr;
  auto m = std::make_shared<RecordModel>();
  m->date = text(d, "date");
  m->timestamp = number(d, "timestamp");
  if (const Json* v = object(d, "video")) m->video = VideoModel::fromDictionary(*v);
  return m;
}

// Needs the page values and a usable "data"; a missing or null "data" counts as an empty list,
// while a wrong type or a non-object entry gives no model.
std::shared_ptr<FavoriteListModel> FavoriteListModel::fromDictionary(const Json& result) {
  if (!result.is_object()) return nullptr;
  auto page = pageOf(result);
  auto data = entries<FavoriteModel>(result, "data");
  if (!page || !data) return nullptr;
  auto m = std::make_shared<FavoriteListModel>();
  m->page = *page;
  m->data = std::move(*data);
  return m;
}

std::shared_ptr<RecordListModel> RecordListModel::fromDictionary(const Json& result) {
  if (!result.is_object()) return nullptr;
  auto page = pageOf(result);
  auto data = entries<RecordModel>(result, "data");
  if (!page || !data) return nullptr;
  auto m = std::make_shared<RecordListModel>();
  m->page = *page;
  m->data = std::move(*data);
  return m;
}

// Categories come without page values, so a result without "categories" still builds a model with
// an empty list.
std::shared_ptr<CategoryListModel> CategoryListModel::fromDictionary(const Json& result) {
  if (!result.is_object()) return nullptr;
  auto list = entries<CategoryModel>(result, "categories");
  if (!list) return nullptr;
  auto m = std::make_shared<CategoryListModel>();
  m->categories = std::move(*list);
  return m;
}
