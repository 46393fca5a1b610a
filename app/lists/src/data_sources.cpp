/*
 * Fills lists of videos, favourites, history and categories from the backend, with an offline copy
 * to fall back on. For the paged lists, a source first shows its stored page, a refresh then puts
 * page one in its place, and later pages are appended behind it. The paged base runs this flow and
 * keeps the counters, load state and callbacks, while derived sources send the request and take in
 * the rows. Video records live in the shared VideosManager, and the lists reach them by id. A
 * source must already be owned by a shared_ptr when a load starts, because its callbacks hold weak
 * pointers to it.
 */
#include "app/lists/data_sources.h"

#include <cstddef>
#include <utility>

#include "platform/log.h"
#include "platform/run_loop.h"

#include "app/lists/current_user.h"
#include "app/lists/data_cache.h"
#include "app/lists/videos_manager.h"
#include "app/services/vr_http_api.h"

using apputils::Json;

namespace {

// True only when "msg" is exactly the text "success"; a missing or non-text "msg", or an answer
// that is no object, counts as rejected.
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
  // A missing or null list passes and later reads as an empty one: {"result":{"total":0}} is well
  // formed, {"result":{"videos":"x"}} is not when the key is "videos".
  auto it = r->find(listKey);
  return it == r->end() || it->is_null() || it->is_array();
}

// The reference points into `result`, or at a shared empty array when the member is missing or no
// array, so `result` must outlive its use.
const Json& listOf(const Json& result, const char* key) {
  static const Json empty = Json::array();
  auto it = result.find(key);
  return it != result.end() && it->is_array() ? *it : empty;
}

// What a list keeps of an accepted answer, and all its offline cache stores: "msg", and of "result"
// the page values and at most `limit` rows of the list (more are dropped, said in a log line).
// Nothing else of the answer is copied: a member beside the list may hold megabytes that no list
// reads, and a backend that sends millions of rows would have every one held in the store, written
// to the offline cache and read back at each launch. Nothing when "result" is not an object.
std::optional<Json> keptAnswer(const Json& answer, const char* listKey, size_t limit) {
  const Json* r = answer.is_object() ? resultOf(answer) : nullptr;
  if (!r) return std::nullopt;
  Json result = Json::object();
  for (const char* key : {"pl", "pn", "total"}) {
    auto it = r->find(key);
    // A page value is a number or a short text of one.
    if (it != r->end() && (it->is_number() || (it->is_string() && it->get_ref<const std::string&>().size() <= 64)))
      result[key] = *it;
  }
  // A list member of another type is left out of the copy, so listOf later reads it as empty.
  auto list = r->find(listKey);
  if (list != r->end()) {
    if (list->is_array() && list->size() > limit) {
      platform::log_plain("DataSource: an answer holds %zu rows in \"%s\"; the first %zu are kept", list->size(),
                          listKey, limit);
      Json rows = Json::array();
      // Copies just the leading rows rather than the whole list followed by a cut, so an oversized
      // answer is not duplicated in full.
      rows.get_ref<Json::array_t&>().assign(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(limit));
      result[listKey] = std::move(rows);
    } else if (list->is_array() || list->is_null()) {
      result[listKey] = *list;
    }
  }
  Json kept = Json::object();
  // Written as a constant, not copied, so the result passes accepted() when it is read back from
  // the cache. Callers therefore have to check the answer before they call this.
  kept["msg"] = "success";
  kept["result"] = std::move(result);
  return kept;
}

// How many more rows a list that holds `held` may take (a list grows by pages as the user
// scrolls; it stops at kMaxListRows, said once in a log line).
size_t roomFor(int64_t held) {
  // Signed arithmetic, so a list already over the limit gives a negative room and ends as 0
  // instead of wrapping to a huge size_t.
  const int64_t room = PagedDataSource::kMaxListRows - held;
  if (room <= 0) {
    platform::log_plain("DataSource: the list holds %lld rows; no more are taken",
                        static_cast<long long>(held));
    return 0;
  }
  return static_cast<size_t>(room);
}

// An absent user id stays an empty optional here; each caller decides what the backend gets in
// that case.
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
  // A full list takes no further page, whatever the backend says it has.
  if (videoCount() >= kMaxListRows) return false;
  // Without a known total the list may still ask for more; without a page length the page count
  // below would divide by zero.
  if (total_ < 1) return true;
  if (pl_ < 1) return false;
  // The division rounds up to the number of pages: with total 45 and pl 20 it is (45 + 19) / 20 =
  // 3, so page 2 still has a successor and page 3 has none.
  return pn_ < (total_ + pl_ - 1) / pl_;
}

// Shows the offline copy until a refresh answers. It leaves state_ and firstPages_ alone and calls
// neither refresh callback; storedPageShown_ is the one signal that rows came in.
void PagedDataSource::loadStoredPage() {
  std::weak_ptr<PagedDataSource> weak = shared_from_this();
  // The count at the time of asking; if it differs when the read ends, a first page has been taken
  // in between and this older copy is dropped.
  const uint64_t firstPages = firstPages_;
  DataCache::shareManager().readDictionaryForKeyInBackground(cacheKey(), [weak, firstPages](std::optional<Json> stored) {
    auto self = weak.lock();
    // A first page taken meanwhile (an answer, or the stored page after a failed refresh) is as
    // new as this one or newer.
    if (!self || self->firstPages_ != firstPages) return;
    if (!stored || !accepted(*stored)) return;
    // The cached page goes through the same trimming as a fresh answer, so the row limit also
    // holds for what was stored earlier.
    const std::optional<Json> kept = keptAnswer(*stored, self->listMember(), kMaxPageRows);
    if (!kept) return;
    const Json& result = (*kept)["result"];
    self->takeFirstPage(result, false, false);
    const PageValues p = self->pageValues(result);
    self->total_ = p.total;
    self->pl_ = p.pl;
    self->pn_ = p.pn;
    if (self->storedPageShown_) self->storedPageShown_();
  });
}

// Asks for page one. The callbacks replace those of an earlier refresh, and the raised generation
// makes the answer of a next-page request still under way count as outdated.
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

// Takes page one from the net. The order matters: rows first, then counters and state_, then the
// callback, so that a caller who reads the source from the callback finds the new list.
void PagedDataSource::refreshSuccessWithResult(const Json& answer) {
  const char* key = listMember();
  if (!accepted(answer) || !wellFormed(answer, key)) {
    // The rows, the counters and the stored page stay as they were; the flag passed on comes from
    // rejectedRefreshFlag().
    state_ = ListLoadStateRejected;
    if (refreshSuccess_) refreshSuccess_(rejectedRefreshFlag());
    return;
  }
  // The optional surely holds a value: wellFormed has just found "result" to be an object, the one
  // thing keptAnswer requires.
  Json kept = *keptAnswer(answer, key, kMaxPageRows);
  const Json& result = kept["result"];
  // Makes a stored-page read that is still running drop its result.
  ++firstPages_;
  takeFirstPage(result, true, false);
  const PageValues p = pageValues(result);
  total_ = p.total;
  pl_ = p.pl;
  pn_ = p.pn;
  state_ = videoCount() > 0 ? ListLoadStateLoaded : ListLoadStateEmpty;
  if (refreshSuccess_) refreshSuccess_(true);
  // Must come last, since `result` refers into `kept` and the move ends its use. The trimmed copy
  // is stored, not the answer itself.
  DataCache::shareManager().writeDictionaryInBackground(std::move(kept), cacheKey());
}

void PagedDataSource::refreshFailureAndLoadLocalData() {
  std::weak_ptr<PagedDataSource> weak = shared_from_this();
  DataCache::shareManager().readDictionaryForKeyInBackground(cacheKey(), [weak](std::optional<Json> stored) {
    if (auto self = weak.lock()) self->takeStoredPageAfterFailure(stored);
  });
}

// Ends a failed refresh. The failure callback gets true when the stored page could be taken and
// false when there was none to use; in the second case the rows shown so far remain.
void PagedDataSource::takeStoredPageAfterFailure(const std::optional<Json>& stored) {
  const bool usable = stored && accepted(*stored) && wellFormed(*stored, listMember());
  const std::optional<Json> kept = usable ? keptAnswer(*stored, listMember(), kMaxPageRows) : std::nullopt;
  const Json* result = kept ? &(*kept)["result"] : nullptr;
  if (result) {
    // Counts as a first page too, so a read begun by loadStoredPage before this point does not put
    // its rows over these.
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

// Asks for the page after pn_, with one request at a time. A second call during a request only
// swaps the callbacks.
void PagedDataSource::loadNextPage(FlagBlock success, PlainBlock failure) {
  loadSuccess_ = std::move(success);
  loadFailure_ = std::move(failure);
  if (nextPageInFlight_) return;  // the running request's answer reaches the callbacks just stored
  if (videoCount() >= kMaxListRows) {
    // Full: nothing is asked for; the caller hears that no page came, as after an empty one.
    std::weak_ptr<PagedDataSource> weak = shared_from_this();
    // Posted to the main loop instead of called here, so the caller gets its answer after this
    // method has returned, as with a real request.
    platform::main_post([weak] {
      auto self = weak.lock();
      if (self && self->loadSuccess_) self->loadSuccess_(false);
    });
    return;
  }
  nextPageInFlight_ = true;
  std::weak_ptr<PagedDataSource> weak = shared_from_this();
  // Kept with the request so that its answer can be matched against the refreshes that happened
  // meanwhile: sent at generation 3 and answered at 4, the page is dropped.
  const uint64_t generation = generation_;
  sendPage(
      pn_ + 1,
      [weak, generation](const Json& answer, const appservices::HttpResponse&) {
        auto self = weak.lock();
        if (!self) return;
        // Reset before the answer is looked at, so that outdated and rejected pages also free the
        // way for the next request.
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

// Appends a further page. The flag says whether the answer was accepted, not whether rows were
// added: an empty page also ends in true.
void PagedDataSource::loadSuccessWithResult(const Json& answer) {
  if (!accepted(answer) || !wellFormed(answer, listMember())) {
    if (loadSuccess_) loadSuccess_(false);
    return;
  }
  const Json kept = *keptAnswer(answer, listMember(), kMaxPageRows);
  const Json& result = kept["result"];
  // The counters advance only when rows were added. If page 3 comes back empty, pn_ stays 2 and
  // the next load asks for page 3 again. total_ keeps the value of the first page.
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
  // Called here and not in a constructor, because shared_from_this works only once a shared_ptr
  // owns the object.
  s->loadStoredPage();
  return s;
}

std::shared_ptr<RecommendDataSource> RecommendDataSource::create() {
  auto s = std::shared_ptr<RecommendDataSource>(new RecommendDataSource);
  s->loadStoredPage();
  return s;
}

// Sets the category before the request goes out, since sendPage reads categoryID_; later pages use
// the same id.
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

// Unlike the category request, an absent user id is passed on as absent, not as the empty text.
void RecommendDataSource::sendPage(int64_t pn, appservices::SuccessBlock s, appservices::FailureBlock f) {
  VRHttpAPI::recommand_recommandonly_sortedByVv(userObject(), pn, kPageLength, std::move(s), std::move(f));
}

const char* VideosDataSource::listMember() const { return "videos"; }

// Page values count only if the whole result builds a model: with one of "pl", "pn" or "total"
// missing or unreadable, the defaults of PageValues are returned.
PageValues VideosDataSource::pageValues(const Json& result) const {
  auto m = RecommendListModel::fromDictionary(result);
  return m ? m->page : PageValues{};
}

// Writes the records to the store before the id list that refers to them, so an id in the list can
// be resolved as soon as it is there. The ids under listKey() are replaced, not extended.
void VideosDataSource::takeFirstPage(const Json& result, bool fromNet, bool) {
  const Json& videos = listOf(result, "videos");
  VideosManager::shareManager().writeVideos(videos, fromNet);
  VideosManager::shareManager().writeVids(VideosManager::vidsFromVideoList(videos), listKey());
}

// Adds rows behind the ids already listed and returns false, with nothing written, when the page
// is empty, builds no model or finds the list full.
bool VideosDataSource::appendPage(const Json& result) {
  auto m = RecommendListModel::fromDictionary(result);
  if (!m || m->videos.empty()) return false;
  auto& store = VideosManager::shareManager();
  auto ids = store.readVidsForKey(listKey()).value_or(std::vector<std::string>{});
  const size_t room = roomFor(static_cast<int64_t>(ids.size()));
  if (room == 0) return false;
  Json videos = m->videos;
  // Cuts the page to the free room before anything is stored: with 4 places left, a page of 20
  // adds its first 4 videos.
  if (videos.size() > room) videos.erase(videos.begin() + static_cast<std::ptrdiff_t>(room), videos.end());
  store.writeVideos(videos);
  for (auto& id : VideosManager::vidsFromVideoList(videos)) ids.push_back(std::move(id));
  store.writeVids(ids, listKey());
  return true;
}

// The id list in the store is the list itself, so the count is read from there each time; a key
// never written counts as 0.
int64_t VideosDataSource::videoCount() const {
  auto ids = VideosManager::shareManager().readVidsForKey(listKey());
  return ids ? static_cast<int64_t>(ids->size()) : 0;
}

std::shared_ptr<VideoModel> VideosDataSource::videoModelAtIndex(int64_t index) const {
  // Read into a local copy of the result, so the range check and the lookup work on the same list.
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

// Keeps the raw entries in datas_ and hands their videos to the store, as an entry carries data of
// its own, such as a date, beside the video.
void EntryDataSource::takeFirstPage(const Json& result, bool fromNet, bool afterFailure) {
  const Json& data = listOf(result, "data");
  // A page from the net replaces stored video records. The cached page read at the start does not,
  // and the one read after a failed refresh does so only if the derived source asks for it.
  const bool replace = fromNet || (afterFailure && storedPageReplacesAfterFailure());
  for (const Json& entry : data)
    if (entry.is_object() && entry.contains("video")) VideosManager::shareManager().writeVideo(entry["video"], replace);
  datas_.assign(data.begin(), data.end());
  listEntries();
}

// Rebuilds the id list from datas_ and has to follow each change to it. Entries without a usable
// video id are skipped, so the id list can be shorter than datas_ and positions in the two need
// not match.
void EntryDataSource::listEntries() {
  std::vector<std::string> ids;
  ids.reserve(datas_.size());
  for (const Json& entry : datas_)
    if (entry.is_object() && entry.contains("video"))
      if (auto id = VideosManager::vidFromVideoInfo(entry["video"])) ids.push_back(std::move(*id));
  VideosManager::shareManager().writeVids(ids, entryListKey());
}

bool EntryDataSource::appendPage(const Json& result) {
  if (!pageBuilds(result)) return false;
  const Json& data = listOf(result, "data");
  if (data.empty()) return false;
  size_t room = roomFor(static_cast<int64_t>(datas_.size()));
  if (room == 0) return false;
  for (const Json& entry : data) {
    // Tested before it is lowered: a room of 2 lets two entries through and stops at the third.
    // The value is not read again after the break.
    if (room-- == 0) break;
    if (entry.is_object() && entry.contains("video")) VideosManager::shareManager().writeVideo(entry["video"]);
    datas_.push_back(entry);
  }
  listEntries();
  return true;
}

// Goes by the position in datas_, not in the id list, and returns nothing for an index out of
// range or an entry without a usable video.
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

// The user is the one given to the last refreshWithUserID; without an id the argument is passed as
// absent.
void RecordDataSource::sendPage(int64_t pn, appservices::SuccessBlock s, appservices::FailureBlock f) {
  VRHttpAPI::playlog_findPlaylogs(userID_ ? apputils::Object(Json(*userID_)) : std::nullopt, pn,
                                  kPageLength, std::move(s), std::move(f));
}

// Joins the entry's own date with the video as the store holds it now, so later changes to the
// record show up. The video stays empty if the entry has no id.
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

// Takes a row out and marks its video as no longer a favourite in the store as well. No request is
// sent here.
void FavoriteDataSource::removeAtIndex(int64_t index) {
  if (index < 0 || index >= videoCount()) return;
  if (auto vid = entryVid(index)) {
    if (auto model = VideosManager::shareManager().videoModelForVid(*vid)) {
      // A missing count is taken as 0 and becomes -1, which setFavorCount raises to 0 again; a
      // count of 5 becomes 4.
      model->setFavorCount(model->favorCount().value_or(0) - 1);
      model->setIsFavorite(0);
    }
  }
  datas_.erase(datas_.begin() + index);
  listEntries();
}

// Drops the rows whose video is no longer marked as a favourite, for instance after a change made
// elsewhere. A video that has no model or no flag is dropped too.
void FavoriteDataSource::checkFavoriteState() {
  std::vector<Json> kept;
  for (int64_t i = 0; i < videoCount(); ++i) {
    auto vid = entryVid(i);
    auto model = vid ? VideosManager::shareManager().videoModelForVid(*vid) : nullptr;
    // Collected in a second vector, so that the indexes used by entryVid stay valid until the loop
    // is over.
    if (model && model->isFavorite().value_or(0) != 0) kept.push_back(datas_[static_cast<size_t>(i)]);
  }
  datas_ = std::move(kept);
  listEntries();
  // Only a loaded list turns into an empty one; a cached or failed state is kept, as it also tells
  // how the last refresh ended.
  if (datas_.empty() && state_ == ListLoadStateLoaded) state_ = ListLoadStateEmpty;
}

void RecordDataSource::removeAtIndex(int64_t index) {
  if (index < 0 || index >= videoCount()) return;
  // Unlike removal of a favourite, this leaves the video record untouched.
  datas_.erase(datas_.begin() + index);
  listEntries();
}

void RecordDataSource::checkRecordState() {
  if (datas_.empty() && state_ == ListLoadStateLoaded) state_ = ListLoadStateEmpty;
}

// ---- categories ------------------------------------------------------------------------------------

std::shared_ptr<CategoryDataSource> CategoryDataSource::create() {
  return std::shared_ptr<CategoryDataSource>(new CategoryDataSource);
}

// Loads all categories in a single request, without pages. The callbacks are stored first because
// the answer handlers call them from the members.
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

// Builds the new list completely before categories_ is touched, so a rejected answer or one with a
// malformed category leaves the old list and the cache as they are.
void CategoryDataSource::loadSuccessWithResult(const Json& answer) {
  std::shared_ptr<CategoryListModel> model;
  std::optional<Json> kept;
  if (accepted(answer) && wellFormed(answer, "categories")) {
    kept = keptAnswer(answer, "categories", kMaxCategories);
    model = CategoryListModel::fromDictionary((*kept)["result"]);
  }
  if (!model) {
    if (loadSuccess_) loadSuccess_(false);
    return;
  }
  categories_ = model->categories;
  if (loadSuccess_) loadSuccess_(true);
  // Must come after the model is built, since it moves `kept` away. The key has to be the one
  // loadFailureAndLoadLocalData reads.
  DataCache::shareManager().writeDictionaryInBackground(std::move(*kept), "category");
}

// Falls back to the stored categories. The failure callback gets true if they could be used and
// false if not, and in that case categories_ is unchanged.
void CategoryDataSource::loadFailureAndLoadLocalData() {
  std::weak_ptr<CategoryDataSource> weak = shared_from_this();
  DataCache::shareManager().readDictionaryForKeyInBackground("category", [weak](std::optional<Json> stored) {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<CategoryListModel> model;
    if (stored && accepted(*stored) && wellFormed(*stored, "categories")) {
      const std::optional<Json> kept = keptAnswer(*stored, "categories", kMaxCategories);
      model = CategoryListModel::fromDictionary((*kept)["result"]);
    }
    if (model) {
      self->categories_ = model->categories;
      if (self->loadFailure_) self->loadFailure_(true);
    } else {
      if (self->loadFailure_) self->loadFailure_(false);
    }
  });
}

// Gives the defaults when the page does not build; otherwise an unreadable value becomes 0 on its
// own.
PageValues EntryDataSource::pageValues(const Json& result) const {
  if (!pageBuilds(result)) return {};
  return PageValues{JSONModel::integer(result, "pl").value_or(0), JSONModel::integer(result, "pn").value_or(0),
                    JSONModel::integer(result, "total").value_or(0)};
}
