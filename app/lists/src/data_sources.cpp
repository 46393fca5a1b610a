#include "app/lists/data_sources.h"

#include <cstddef>
#include <utility>

#include "platform/log.h"

#include "app/lists/current_user.h"
#include "app/lists/data_cache.h"
#include "app/lists/videos_manager.h"
#include "app/services/vr_http_api.h"

using apputils::Json;

namespace {

bool accepted(const Json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find("msg");
  return it != answer.end() && it->is_string() && it->get_ref<const std::string&>() == "success";
}

// The answer's "result", or nothing when it is not an object.
const Json* resultOf(const Json& answer) {
  auto it = answer.find("result");
  return it != answer.end() && it->is_object() ? &*it : nullptr;
}

// An accepted answer whose payload has the wrong shape: a "result" that is not an object, or a
// list member that is there but is not a list. It is treated as a rejected answer, so it never
// replaces entries or the stored page.
bool wellFormed(const Json& answer, const char* listKey) {
  const Json* r = resultOf(answer);
  if (!r) return false;
  auto it = r->find(listKey);
  return it == r->end() || it->is_null() || it->is_array();
}

const Json& listOf(const Json& result, const char* key) {
  static const Json empty = Json::array();
  auto it = result.find(key);
  return it != result.end() && it->is_array() ? *it : empty;
}

// The answer with at most `limit` rows in "result"."<listKey>": nothing when it holds no more, else
// a copy with the first `limit` rows (said in a log line). A page is asked for with kPageLength
// rows; a backend that sends millions would have every one held in the store, written to the
// offline cache and read back at each launch.
std::optional<Json> trimmedAnswer(const Json& answer, const char* listKey, size_t limit) {
  const Json* result = answer.is_object() ? resultOf(answer) : nullptr;
  if (!result) return std::nullopt;
  auto list = result->find(listKey);
  if (list == result->end() || !list->is_array() || list->size() <= limit) return std::nullopt;
  platform::log_plain("DataSource: an answer holds %zu rows in \"%s\"; the first %zu are kept", list->size(),
                      listKey, limit);
  Json trimmed = Json::object();
  for (auto it = answer.begin(); it != answer.end(); ++it)
    if (it.key() != "result") trimmed[it.key()] = it.value();
  Json r = Json::object();
  for (auto it = result->begin(); it != result->end(); ++it)
    if (it.key() != listKey) r[it.key()] = it.value();
  Json rows = Json::array();
  for (size_t i = 0; i < limit; ++i) rows.push_back((*list)[i]);
  r[listKey] = std::move(rows);
  trimmed["result"] = std::move(r);
  return trimmed;
}

// How many more rows a list that holds `held` may take (a list grows by pages as the user
// scrolls; it stops at kMaxListRows, said once in a log line).
size_t roomFor(int64_t held) {
  const int64_t room = PagedDataSource::kMaxListRows - held;
  if (room <= 0) {
    platform::log_plain("DataSource: the list holds %lld rows; no more are taken",
                        static_cast<long long>(held));
    return 0;
  }
  return static_cast<size_t>(room);
}

apputils::Object userObject() {
  auto id = applists::currentUserId();
  if (!id) return std::nullopt;
  return Json(*id);
}

template <typename Self>
std::weak_ptr<Self> weakOf(Self* self) {
  return std::static_pointer_cast<Self>(self->shared_from_this());
}

}  // namespace

// ---- the paged pattern ---------------------------------------------------------------------------

bool PagedDataSource::canUpdate() const {
  if (total_ < 1) return true;
  if (pl_ < 1) return false;
  return pn_ < (total_ + pl_ - 1) / pl_;
}

void PagedDataSource::loadStoredPage() {
  std::weak_ptr<PagedDataSource> weak = shared_from_this();
  const uint64_t firstPages = firstPages_;
  DataCache::shareManager().readDictionaryForKeyInBackground(cacheKey(), [weak, firstPages](std::optional<Json> stored) {
    auto self = weak.lock();
    // A first page taken meanwhile (an answer, or the stored page after a failed refresh) is as
    // new as this one or newer.
    if (!self || self->firstPages_ != firstPages) return;
    if (!stored || !accepted(*stored)) return;
    const std::optional<Json> trimmed = trimmedAnswer(*stored, self->listMember(), kMaxPageRows);
    const Json* result = resultOf(trimmed ? *trimmed : *stored);
    if (!result) return;
    self->takeFirstPage(*result, false, false);
    const PageValues p = self->pageValues(*result);
    self->total_ = p.total;
    self->pl_ = p.pl;
    self->pn_ = p.pn;
    if (self->storedPageShown_) self->storedPageShown_();
  });
}

void PagedDataSource::startRefresh(FlagBlock success, FlagBlock failure) {
  refreshSuccess_ = std::move(success);
  refreshFailure_ = std::move(failure);
  ++generation_;
  std::weak_ptr<PagedDataSource> weak = shared_from_this();
  sendPage(
      1,
      [weak](const Json& answer, const appservices::HttpResponse&) {
        if (auto self = weak.lock()) self->refreshSuccessWithResult(answer);
      },
      [weak](const appservices::HttpError&, const std::optional<appservices::HttpResponse>&) {
        if (auto self = weak.lock()) self->refreshFailureAndLoadLocalData();
      });
}

void PagedDataSource::refreshSuccessWithResult(const Json& answer) {
  const char* key = listMember();
  if (!accepted(answer) || !wellFormed(answer, key)) {
    state_ = ListLoadStateRejected;
    if (refreshSuccess_) refreshSuccess_(rejectedRefreshFlag());
    return;
  }
  std::optional<Json> trimmed = trimmedAnswer(answer, key, kMaxPageRows);
  const Json& kept = trimmed ? *trimmed : answer;
  const Json& result = *resultOf(kept);
  ++firstPages_;
  takeFirstPage(result, true, false);
  const PageValues p = pageValues(result);
  total_ = p.total;
  pl_ = p.pl;
  pn_ = p.pn;
  state_ = videoCount() > 0 ? ListLoadStateLoaded : ListLoadStateEmpty;
  if (refreshSuccess_) refreshSuccess_(true);
  DataCache::shareManager().writeDictionaryInBackground(trimmed ? std::move(*trimmed) : answer, cacheKey());
}

void PagedDataSource::refreshFailureAndLoadLocalData() {
  std::weak_ptr<PagedDataSource> weak = shared_from_this();
  DataCache::shareManager().readDictionaryForKeyInBackground(cacheKey(), [weak](std::optional<Json> stored) {
    if (auto self = weak.lock()) self->takeStoredPageAfterFailure(stored);
  });
}

void PagedDataSource::takeStoredPageAfterFailure(const std::optional<Json>& stored) {
  const bool usable = stored && accepted(*stored) && wellFormed(*stored, listMember());
  const std::optional<Json> trimmed = usable ? trimmedAnswer(*stored, listMember(), kMaxPageRows) : std::nullopt;
  const Json* result = usable ? resultOf(trimmed ? *trimmed : *stored) : nullptr;
  if (result) {
    ++firstPages_;
    takeFirstPage(*result, false, true);
    const PageValues p = pageValues(*result);
    total_ = p.total;
    pl_ = p.pl;
    pn_ = p.pn;
    state_ = ListLoadStateCached;
    if (refreshFailure_) refreshFailure_(true);
  } else {
    state_ = ListLoadStateFailed;
    if (refreshFailure_) refreshFailure_(false);
  }
}

void PagedDataSource::loadNextPage(FlagBlock success, PlainBlock failure) {
  loadSuccess_ = std::move(success);
  loadFailure_ = std::move(failure);
  if (nextPageInFlight_) return;  // the running request's answer reaches the callbacks just stored
  nextPageInFlight_ = true;
  std::weak_ptr<PagedDataSource> weak = shared_from_this();
  const uint64_t generation = generation_;
  sendPage(
      pn_ + 1,
      [weak, generation](const Json& answer, const appservices::HttpResponse&) {
        auto self = weak.lock();
        if (!self) return;
        self->nextPageInFlight_ = false;
        // A page asked for before the latest refresh belongs to a list that is no longer shown:
        // dropped without a word (the footer ends, nothing reloads, no failure is shown).
        if (generation != self->generation_) {
          if (self->loadSuccess_) self->loadSuccess_(false);
        } else {
          self->loadSuccessWithResult(answer);
        }
      },
      [weak, generation](const appservices::HttpError&, const std::optional<appservices::HttpResponse>&) {
        auto self = weak.lock();
        if (!self) return;
        self->nextPageInFlight_ = false;
        if (generation != self->generation_) {
          if (self->loadSuccess_) self->loadSuccess_(false);
        } else {
          self->loadFailureAndCallBack();
        }
      });
}

void PagedDataSource::loadSuccessWithResult(const Json& answer) {
  if (!accepted(answer) || !wellFormed(answer, listMember())) {
    if (loadSuccess_) loadSuccess_(false);
    return;
  }
  const std::optional<Json> trimmed = trimmedAnswer(answer, listMember(), kMaxPageRows);
  const Json& result = *resultOf(trimmed ? *trimmed : answer);
  if (appendPage(result)) {
    const PageValues p = pageValues(result);
    pl_ = p.pl;
    pn_ = p.pn;
  }
  if (loadSuccess_) loadSuccess_(true);
}

void PagedDataSource::loadFailureAndCallBack() {
  if (loadFailure_) loadFailure_();
}

// ---- one category's videos and the hot list -------------------------------------------------------

std::shared_ptr<VideosDataSource> VideosDataSource::create(const std::string& categoryID) {
  auto s = std::shared_ptr<VideosDataSource>(new VideosDataSource);
  s->categoryID_ = categoryID;
  s->loadStoredPage();
  return s;
}

std::shared_ptr<RecommendDataSource> RecommendDataSource::create() {
  auto s = std::shared_ptr<RecommendDataSource>(new RecommendDataSource);
  s->loadStoredPage();
  return s;
}

void VideosDataSource::refreshWithCategoryID(const std::string& categoryID, FlagBlock success,
                                             FlagBlock failure) {
  categoryID_ = categoryID;
  startRefresh(std::move(success), std::move(failure));
}

void RecommendDataSource::refresh(FlagBlock success, FlagBlock failure) {
  startRefresh(std::move(success), std::move(failure));
}

void VideosDataSource::sendPage(int64_t pn, appservices::SuccessBlock s, appservices::FailureBlock f) {
  // The backend needs both ids; an absent user id goes as the empty text.
  auto user = userObject();
  VRHttpAPI::category_getVideosOfCategory(Json(categoryID_), pn, kPageLength, user ? user : Json(""),
                                          std::move(s), std::move(f));
}

void RecommendDataSource::sendPage(int64_t pn, appservices::SuccessBlock s, appservices::FailureBlock f) {
  VRHttpAPI::recommand_recommandonly_sortedByVv(userObject(), pn, kPageLength, std::move(s), std::move(f));
}

const char* VideosDataSource::listMember() const { return "videos"; }

PageValues VideosDataSource::pageValues(const Json& result) const {
  auto m = RecommendListModel::fromDictionary(result);
  return m ? m->page : PageValues{};
}

void VideosDataSource::takeFirstPage(const Json& result, bool fromNet, bool) {
  const Json& videos = listOf(result, "videos");
  VideosManager::shareManager().writeVideos(videos, fromNet);
  VideosManager::shareManager().writeVids(VideosManager::vidsFromVideoList(videos), listKey());
}

bool VideosDataSource::appendPage(const Json& result) {
  auto m = RecommendListModel::fromDictionary(result);
  if (!m || m->videos.empty()) return false;
  auto& store = VideosManager::shareManager();
  auto ids = store.readVidsForKey(listKey()).value_or(std::vector<std::string>{});
  const size_t room = roomFor(static_cast<int64_t>(ids.size()));
  if (room == 0) return false;
  Json videos = m->videos;
  if (videos.size() > room) videos.erase(videos.begin() + static_cast<std::ptrdiff_t>(room), videos.end());
  store.writeVideos(videos);
  for (auto& id : VideosManager::vidsFromVideoList(videos)) ids.push_back(std::move(id));
  store.writeVids(ids, listKey());
  return true;
}

int64_t VideosDataSource::videoCount() const {
  auto ids = VideosManager::shareManager().readVidsForKey(listKey());
  return ids ? static_cast<int64_t>(ids->size()) : 0;
}

std::shared_ptr<VideoModel> VideosDataSource::videoModelAtIndex(int64_t index) const {
  auto ids = VideosManager::shareManager().readVidsForKey(listKey());
  if (!ids || index < 0 || index >= static_cast<int64_t>(ids->size())) return nullptr;
  return VideosManager::shareManager().videoModelForVid((*ids)[static_cast<size_t>(index)]);
}

// ---- favourites and history -----------------------------------------------------------------------

void EntryDataSource::refreshWithUserID(const std::optional<std::string>& userID, FlagBlock success,
                                        FlagBlock failure) {
  userID_ = userID;
  startRefresh(std::move(success), std::move(failure));
}

const char* EntryDataSource::listMember() const { return "data"; }

void EntryDataSource::takeFirstPage(const Json& result, bool fromNet, bool afterFailure) {
  const Json& data = listOf(result, "data");
  const bool replace = fromNet || (afterFailure && storedPageReplacesAfterFailure());
  for (const Json& entry : data)
    if (entry.is_object() && entry.contains("video")) VideosManager::shareManager().writeVideo(entry["video"], replace);
  datas_.assign(data.begin(), data.end());
}

bool EntryDataSource::appendPage(const Json& result) {
  if (!pageBuilds(result)) return false;
  const Json& data = listOf(result, "data");
  if (data.empty()) return false;
  size_t room = roomFor(static_cast<int64_t>(datas_.size()));
  if (room == 0) return false;
  for (const Json& entry : data) {
    if (room-- == 0) break;
    if (entry.is_object() && entry.contains("video")) VideosManager::shareManager().writeVideo(entry["video"]);
    datas_.push_back(entry);
  }
  return true;
}

std::optional<std::string> EntryDataSource::entryVid(int64_t index) const {
  if (index < 0 || index >= static_cast<int64_t>(datas_.size())) return std::nullopt;
  const Json& e = datas_[static_cast<size_t>(index)];
  if (!e.is_object() || !e.contains("video")) return std::nullopt;
  return VideosManager::vidFromVideoInfo(e["video"]);
}

std::shared_ptr<FavoriteDataSource> FavoriteDataSource::create() {
  auto s = std::shared_ptr<FavoriteDataSource>(new FavoriteDataSource);
  s->loadStoredPage();
  return s;
}

std::shared_ptr<RecordDataSource> RecordDataSource::create() {
  auto s = std::shared_ptr<RecordDataSource>(new RecordDataSource);
  s->loadStoredPage();
  return s;
}

void FavoriteDataSource::sendPage(int64_t pn, appservices::SuccessBlock s, appservices::FailureBlock f) {
  VRHttpAPI::favorite_findFavorVideos(userID_ ? apputils::Object(Json(*userID_)) : std::nullopt, pn,
                                      kPageLength, std::move(s), std::move(f));
}

void RecordDataSource::sendPage(int64_t pn, appservices::SuccessBlock s, appservices::FailureBlock f) {
  VRHttpAPI::playlog_findPlaylogs(userID_ ? apputils::Object(Json(*userID_)) : std::nullopt, pn,
                                  kPageLength, std::move(s), std::move(f));
}

std::shared_ptr<FavoriteModel> FavoriteDataSource::favoriteModelAtIndex(int64_t index) const {
  if (index < 0 || index >= videoCount()) return nullptr;
  const Json& e = datas_[static_cast<size_t>(index)];
  auto m = std::make_shared<FavoriteModel>();
  m->date = JSONModel::text(e, "date");
  if (auto vid = entryVid(index)) m->video = VideosManager::shareManager().videoModelForVid(*vid);
  return m;
}

std::shared_ptr<RecordModel> RecordDataSource::recordModelAtIndex(int64_t index) const {
  if (index < 0 || index >= videoCount()) return nullptr;
  const Json& e = datas_[static_cast<size_t>(index)];
  auto m = std::make_shared<RecordModel>();
  m->date = JSONModel::text(e, "date");
  m->timestamp = JSONModel::number(e, "timestamp");
  if (auto vid = entryVid(index)) m->video = VideosManager::shareManager().videoModelForVid(*vid);
  return m;
}

void FavoriteDataSource::removeAtIndex(int64_t index) {
  if (index < 0 || index >= videoCount()) return;
  if (auto vid = entryVid(index)) {
    if (auto model = VideosManager::shareManager().videoModelForVid(*vid)) {
      model->setFavorCount(model->favorCount().value_or(0) - 1);
      model->setIsFavorite(0);
    }
  }
  datas_.erase(datas_.begin() + index);
}

void FavoriteDataSource::checkFavoriteState() {
  std::vector<Json> kept;
  for (int64_t i = 0; i < videoCount(); ++i) {
    auto vid = entryVid(i);
    auto model = vid ? VideosManager::shareManager().videoModelForVid(*vid) : nullptr;
    if (model && model->isFavorite().value_or(0) != 0) kept.push_back(datas_[static_cast<size_t>(i)]);
  }
  datas_ = std::move(kept);
  if (datas_.empty() && state_ == ListLoadStateLoaded) state_ = ListLoadStateEmpty;
}

void RecordDataSource::removeAtIndex(int64_t index) {
  if (index < 0 || index >= videoCount()) return;
  datas_.erase(datas_.begin() + index);
}

void RecordDataSource::checkRecordState() {
  if (datas_.empty() && state_ == ListLoadStateLoaded) state_ = ListLoadStateEmpty;
}

// ---- categories ------------------------------------------------------------------------------------

std::shared_ptr<CategoryDataSource> CategoryDataSource::create() {
  return std::shared_ptr<CategoryDataSource>(new CategoryDataSource);
}

void CategoryDataSource::load(FlagBlock success, FlagBlock failure) {
  loadSuccess_ = std::move(success);
  loadFailure_ = std::move(failure);
  beginRefreshing();
}

void CategoryDataSource::beginRefreshing() {
  std::weak_ptr<CategoryDataSource> weak = shared_from_this();
  VRHttpAPI::category_getCategories(
      -1,
      [weak](const Json& answer, const appservices::HttpResponse&) {
        if (auto self = weak.lock()) self->loadSuccessWithResult(answer);
      },
      [weak](const appservices::HttpError&, const std::optional<appservices::HttpResponse>&) {
        if (auto self = weak.lock()) self->loadFailureAndLoadLocalData();
      });
}

void CategoryDataSource::loadSuccessWithResult(const Json& answer) {
  std::shared_ptr<CategoryListModel> model;
  std::optional<Json> trimmed;
  if (accepted(answer) && wellFormed(answer, "categories")) {
    trimmed = trimmedAnswer(answer, "categories", PagedDataSource::kMaxPageRows);
    model = CategoryListModel::fromDictionary(*resultOf(trimmed ? *trimmed : answer));
  }
  if (!model) {
    if (loadSuccess_) loadSuccess_(false);
    return;
  }
  categories_ = model->categories;
  if (loadSuccess_) loadSuccess_(true);
  DataCache::shareManager().writeDictionaryInBackground(trimmed ? std::move(*trimmed) : answer, "category");
}

void CategoryDataSource::loadFailureAndLoadLocalData() {
  std::weak_ptr<CategoryDataSource> weak = shared_from_this();
  DataCache::shareManager().readDictionaryForKeyInBackground("category", [weak](std::optional<Json> stored) {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<CategoryListModel> model;
    if (stored && accepted(*stored) && wellFormed(*stored, "categories")) {
      const std::optional<Json> trimmed = trimmedAnswer(*stored, "categories", PagedDataSource::kMaxPageRows);
      model = CategoryListModel::fromDictionary(*resultOf(trimmed ? *trimmed : *stored));
    }
    if (model) {
      self->categories_ = model->categories;
      if (self->loadFailure_) self->loadFailure_(true);
    } else {
      if (self->loadFailure_) self->loadFailure_(false);
    }
  });
}

PageValues EntryDataSource::pageValues(const Json& result) const {
  if (!pageBuilds(result)) return {};
  return PageValues{JSONModel::integer(result, "pl").value_or(0), JSONModel::integer(result, "pn").value_or(0),
                    JSONModel::integer(result, "total").value_or(0)};
}
