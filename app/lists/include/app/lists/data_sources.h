// The data sources of the four paged lists and of the category grid. Each is created through
// `create` (a shared object: the requests it sends hold it weakly, so an answer arriving after
// the list screen dropped it changes nothing). Main thread only; answers arrive on the main loop.
//
// A paged list keeps at most one next-page request in flight: a second ask while one runs sends
// nothing, replaces the stored callbacks and so ends in the callbacks of that answer. A refresh
// makes an earlier next page's answer stale: it is dropped, and its caller hears loadSuccess with
// NO (end what waits, reload nothing, say nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lists/models.h"
#include "app/services/http_engine.h"

enum ListLoadState : unsigned {
  ListLoadStateIdle = 0,
  ListLoadStateLoaded = 1,
  ListLoadStateEmpty = 2,
  ListLoadStateRejected = 3,
  ListLoadStateCached = 4,
  ListLoadStateFailed = 5,
};

using FlagBlock = std::function<void(bool)>;
using PlainBlock = std::function<void()>;

class PagedDataSource : public std::enable_shared_from_this<PagedDataSource> {
 public:
  virtual ~PagedDataSource() = default;

  void loadNextPage(FlagBlock success, PlainBlock failure);
  // False once the list holds kMaxListRows rows, or when the page values say no page is left.
  bool canUpdate() const;
  virtual int64_t videoCount() const = 0;

  ListLoadState state() const { return state_; }
  int64_t total() const { return total_; }
  int64_t pl() const { return pl_; }
  int64_t pn() const { return pn_; }

  static constexpr int64_t kPageLength = 20;
  // The rows one answer may bring (more are dropped, with a log line), and the rows a list holds
  // at most as pages are added.
  static constexpr size_t kMaxPageRows = 200;
  static constexpr int64_t kMaxListRows = 2000;

  // Called when the stored first page read at creation has been taken (it is read on the offline
  // cache's worker and arrives on the main loop after `create` returned); a screen reloads its rows.
  // Not called when an answer or a failed refresh's stored page came first.
  void setStoredPageHandler(PlainBlock handler) { storedPageShown_ = std::move(handler); }

 protected:
  using Send = std::function<void(int64_t pn, appservices::SuccessBlock, appservices::FailureBlock)>;

  // The list's own parts.
  virtual std::string cacheKey() const = 0;
  virtual void sendPage(int64_t pn, appservices::SuccessBlock s, appservices::FailureBlock f) = 0;
  // Replace the entries with an accepted first page (fromNet) or a stored one.
  virtual void takeFirstPage(const apputils::Json& result, bool fromNet, bool afterFailure) = 0;
  // Append an accepted next page; false when it brought nothing.
  virtual bool appendPage(const apputils::Json& result) = 0;
  virtual bool rejectedRefreshFlag() const { return false; }
  virtual PageValues pageValues(const apputils::Json& result) const = 0;
  // The member of "result" that holds the list.
  virtual const char* listMember() const = 0;

  void loadStoredPage();  // creation: a valid stored first page, state stays 0 (on arrival)
  void startRefresh(FlagBlock success, FlagBlock failure);

  ListLoadState state_ = ListLoadStateIdle;
  int64_t total_ = 0, pl_ = 0, pn_ = 0;
  FlagBlock refreshSuccess_, refreshFailure_, loadSuccess_;
  PlainBlock loadFailure_;

 private:
  void refreshSuccessWithResult(const apputils::Json& answer);
  void refreshFailureAndLoadLocalData();
  void takeStoredPageAfterFailure(const std::optional<apputils::Json>& stored);
  void loadSuccessWithResult(const apputils::Json& answer);
  void loadFailureAndCallBack();

  bool nextPageInFlight_ = false;
  uint64_t generation_ = 0;  // advanced by each refresh
  uint64_t firstPages_ = 0;  // advanced by each first page taken after creation
  PlainBlock storedPageShown_;
};

// The videos of one category.
class VideosDataSource : public PagedDataSource {
 public:
  static std::shared_ptr<VideosDataSource> create(const std::string& categoryID);
  void refreshWithCategoryID(const std::string& categoryID, FlagBlock success, FlagBlock failure);
  std::shared_ptr<VideoModel> videoModelAtIndex(int64_t index) const;
  int64_t videoCount() const override;
  const std::string& categoryID() const { return categoryID_; }

 protected:
  virtual std::string listKey() const { return "category_" + categoryID_; }
  std::string cacheKey() const override { return listKey(); }
  void sendPage(int64_t pn, appservices::SuccessBlock s, appservices::FailureBlock f) override;
  void takeFirstPage(const apputils::Json& result, bool fromNet, bool afterFailure) override;
  bool appendPage(const apputils::Json& result) override;
  PageValues pageValues(const apputils::Json& result) const override;
  const char* listMember() const override;

  std::string categoryID_;
};

// The hot list: entries are the store's id list "recommend", stored page "recommand".
class RecommendDataSource : public VideosDataSource {
 public:
  static std::shared_ptr<RecommendDataSource> create();
  void refresh(FlagBlock success, FlagBlock failure);

 protected:
  std::string listKey() const override { return "recommend"; }
  std::string cacheKey() const override { return "recommand"; }
  void sendPage(int64_t pn, appservices::SuccessBlock s, appservices::FailureBlock f) override;
  bool rejectedRefreshFlag() const override { return true; }
  friend class VideosDataSource;
};

// Favourites and history: raw entries in `datas`.
class EntryDataSource : public PagedDataSource {
 public:
  void refreshWithUserID(const std::optional<std::string>& userID, FlagBlock success, FlagBlock failure);
  int64_t videoCount() const override { return static_cast<int64_t>(datas_.size()); }
  const std::vector<apputils::Json>& datas() const { return datas_; }
  const std::optional<std::string>& userID() const { return userID_; }

 protected:
  void takeFirstPage(const apputils::Json& result, bool fromNet, bool afterFailure) override;
  bool appendPage(const apputils::Json& result) override;
  PageValues pageValues(const apputils::Json& result) const override;
  const char* listMember() const override;
  // True when the page model of the page builds.
  virtual bool pageBuilds(const apputils::Json& result) const = 0;
  // The history's stored page replaces the store's copies after a failed refresh.
  virtual bool storedPageReplacesAfterFailure() const { return false; }
  std::optional<std::string> entryVid(int64_t index) const;
  // Names the entries' videos to the video store under a list of this list's own, so that the
  // store keeps them while they are listed here.
  void listEntries();
  std::string entryListKey() const { return "entries_" + cacheKey(); }

  std::optional<std::string> userID_;
  std::vector<apputils::Json> datas_;
};

class FavoriteDataSource : public EntryDataSource {
 public:
  static std::shared_ptr<FavoriteDataSource> create();
  std::shared_ptr<FavoriteModel> favoriteModelAtIndex(int64_t index) const;
  // After the backend discarded it: one fewer user keeps it (never below 0), not a favourite.
  void removeAtIndex(int64_t index);
  void checkFavoriteState();

 protected:
  std::string cacheKey() const override { return "favorite"; }
  bool pageBuilds(const apputils::Json& r) const override { return FavoriteListModel::fromDictionary(r) != nullptr; }
  void sendPage(int64_t pn, appservices::SuccessBlock s, appservices::FailureBlock f) override;
};

class RecordDataSource : public EntryDataSource {
 public:
  static std::shared_ptr<RecordDataSource> create();
  std::shared_ptr<RecordModel> recordModelAtIndex(int64_t index) const;
  void removeAtIndex(int64_t index);
  void checkRecordState();

 protected:
  std::string cacheKey() const override { return "record"; }
  bool pageBuilds(const apputils::Json& r) const override { return RecordListModel::fromDictionary(r) != nullptr; }
  void sendPage(int64_t pn, appservices::SuccessBlock s, appservices::FailureBlock f) override;
  bool storedPageReplacesAfterFailure() const override { return true; }
};

class CategoryDataSource : public std::enable_shared_from_this<CategoryDataSource> {
 public:
  static std::shared_ptr<CategoryDataSource> create();
  void load(FlagBlock success, FlagBlock failure);
  void beginRefreshing();
  const std::vector<std::shared_ptr<CategoryModel>>& categories() const { return categories_; }

  // The grid has no pages: one answer brings every category, and the grid holds as many as a
  // paged list holds rows at most (more are dropped, with a log line).
  static constexpr size_t kMaxCategories = static_cast<size_t>(PagedDataSource::kMaxListRows);

 private:
  void loadSuccessWithResult(const apputils::Json& answer);
  void loadFailureAndLoadLocalData();

  std::vector<std::shared_ptr<CategoryModel>> categories_;
  FlagBlock loadSuccess_, loadFailure_;
};
