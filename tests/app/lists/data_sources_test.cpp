// The list data sources against the loopback backend over real HTTP, with the stored first pages
// read back by plistutil.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string_view>
#include <vector>

#include "app/lists/data_cache.h"
#include "app/lists/data_sources.h"
#include "app/lists/videos_manager.h"
#include "app/services/vr_http_api.h"
#include "lists_fixture.h"
#include "../main_thread_meter.h"
#include "platform/clock.h"
#include "platform/log.h"

using apputils::Json;
using liststest::Calls;
using liststest::ListsTest;

namespace {

Json video(const std::string& id) {
  return Json{{"videoID", id}, {"videoTitle", "stored " + id}, {"favorCount", 3}, {"isFavorite", 1}};
}

Json storedAnswer() {
  return Json{{"msg", "success"},
              {"result", {{"pl", 20}, {"pn", 1}, {"total", 2}, {"videos", Json::array({video("S1"), video("S2")})}}}};
}

loopback::Fault body(const std::string& text) {
  loopback::Fault f;
  f.body = text;
  return f;
}

}  // namespace

// Each answer kind meets each kind of stored first page.
TEST_F(ListsTest, RefreshOutcomeFollowsAnswerAndStoredPage) {
  enum class Answer { kEntries, kEmpty, kRejected, kStatus500, kRefused };
  enum class Stored { kValid, kAbsent, kCorrupt };
  struct Want {
    ListLoadState state;
    bool successCalled;
    bool flag;
    int64_t entries;
    bool rewritten;
  };
  const char* path = "/category/getVideosOfCategory";
  int round = 0;
  for (Answer answer : {Answer::kEntries, Answer::kEmpty, Answer::kRejected, Answer::kStatus500, Answer::kRefused}) {
    for (Stored stored : {Stored::kValid, Stored::kAbsent, Stored::kCorrupt}) {
      SCOPED_TRACE("answer " + std::to_string(static_cast<int>(answer)) + " stored " +
                   std::to_string(static_cast<int>(stored)));
      // A user of its own per round: an empty store and folder.
      user_ = "round" + std::to_string(++round);
      const std::string file = DataCache::fileForKey("category_1");
      std::string before;
      if (stored != Stored::kAbsent) {
        ASSERT_TRUE(DataCache::shareManager().writeDictionary(storedAnswer(), "category_1"));
        if (stored == Stored::kCorrupt) liststest::writeFile(file, "<plist><dict><key>msg</key>");
        before = liststest::readFile(file);
      }
      auto source = VideosDataSource::create("1");
      settleCache();
      // Creation: a valid stored page gives its entries, state 0, no callback.
      EXPECT_EQ(source->state(), ListLoadStateIdle);
      EXPECT_EQ(source->videoCount(), stored == Stored::kValid ? 2 : 0);

      backend_->clearFaults();
      pointAtBackend();
      if (answer == Answer::kEmpty)
        backend_->setFault(path, body(R"({"msg":"success","result":{"pl":20,"pn":1,"total":0,"videos":[]}})"));
      if (answer == Answer::kRejected) backend_->setFault(path, body(R"({"msg":"参数错误","result":{}})"));
      if (answer == Answer::kStatus500) {
        loopback::Fault f;
        f.status = 500;
        backend_->setFault(path, f);
      }
      if (answer == Answer::kRefused) pointAtRefusingPort();

      Calls calls;
      source->refreshWithCategoryID("1", calls.onSuccess(), calls.onFailure());
      ASSERT_TRUE(waitFor([&] { return calls.total() > 0; }));
      platform::drain_main_queue();

      const bool failed = answer == Answer::kStatus500 || answer == Answer::kRefused;
      Want want{};
      switch (answer) {
        case Answer::kEntries: want = {ListLoadStateLoaded, true, true, 2, true}; break;
        case Answer::kEmpty: want = {ListLoadStateEmpty, true, true, 0, true}; break;
        case Answer::kRejected:
          want = {ListLoadStateRejected, true, false, stored == Stored::kValid ? 2 : 0, false};
          break;
        default:
          want = stored == Stored::kValid ? Want{ListLoadStateCached, false, true, 2, false}
                                          : Want{ListLoadStateFailed, false, false, 0, false};
      }
      EXPECT_EQ(calls.total(), 1);
      EXPECT_EQ(source->state(), want.state);
      EXPECT_EQ(calls.success, want.successCalled ? 1 : 0);
      EXPECT_EQ(want.successCalled ? calls.successFlag : calls.failureFlag, want.flag);
      if (answer == Answer::kEntries) {
        // The loopback catalogue has two videos in category 1.
        EXPECT_EQ(source->videoCount(), 2);
        EXPECT_TRUE(source->videoModelAtIndex(0)->videoTitle.has_value());
      } else {
        EXPECT_EQ(source->videoCount(), want.entries);
      }
      settleCache();
      const std::string after = liststest::readFile(file);
      if (want.rewritten) {
        EXPECT_NE(after, before);
        const std::string xml = liststest::plistutilXml(file);
        ASSERT_FALSE(xml.empty()) << "plistutil cannot read " << file;
        EXPECT_NE(xml.find("<string>success</string>"), std::string::npos);
        if (answer == Answer::kEntries) {
          EXPECT_NE(xml.find("<string>XNjQ0MTk2ODA0</string>"), std::string::npos) << xml;
        }
      } else {
        EXPECT_EQ(after, before);
      }
      (void)failed;
    }
  }
}

TEST_F(ListsTest, WhetherMorePagesMayExist) {
  struct Case {
    const char* page;  // pl, pn, total members of the answer
    bool want;
  };
  const Case cases[] = {
      {R"("pl":20,"pn":1,"total":0)", true},   {R"("pl":20,"pn":3,"total":45)", false},
      {R"("pl":20,"pn":2,"total":45)", true},  {R"("pl":20,"pn":2,"total":40)", false},
      {R"("pl":20,"pn":2,"total":41)", true},  {R"("pl":0,"pn":1,"total":5)", false},
      {R"("pn":1,"total":5)", true},  // page model fails: all three read as 0
      {R"("pl":"20","pn":"1","total":"45")", true},
      {R"("pl":20,"pn":1,"total":-3)", true},
  };
  for (const auto& c : cases) {
    backend_->setFault("/recommand/recommandonly/sortedByVv",
                       body(std::string(R"({"msg":"success","result":{)") + c.page +
                            R"(,"videos":[{"videoID":"A1"}]}})"));
    auto source = RecommendDataSource::create();
    Calls calls;
    source->refresh(calls.onSuccess(), calls.onFailure());
    ASSERT_TRUE(waitFor([&] { return calls.total() > 0; }));
    EXPECT_EQ(source->canUpdate(), c.want) << c.page;
  }
}

TEST_F(ListsTest, RejectedRefreshKeepsEntriesAndTheHotListSaysYes) {
  backend_->setFault("/recommand/recommandonly/sortedByVv", body(R"({"msg":"请稍后再试","result":{}})"));
  backend_->setFault("/category/getVideosOfCategory", body(R"({"msg":"请稍后再试","result":{}})"));
  auto hot = RecommendDataSource::create();
  auto category = VideosDataSource::create("2");
  Calls a, b;
  hot->refresh(a.onSuccess(), a.onFailure());
  category->refreshWithCategoryID("2", b.onSuccess(), b.onFailure());
  ASSERT_TRUE(waitFor([&] { return a.total() && b.total(); }));
  EXPECT_EQ(hot->state(), ListLoadStateRejected);
  EXPECT_EQ(a.successFlag, true);
  EXPECT_EQ(category->state(), ListLoadStateRejected);
  EXPECT_EQ(b.successFlag, false);
}

// Bad answers from outside: a clear failure or a model without the field; nothing cached wrongly.
TEST_F(ListsTest, BadAnswersNeverCacheWrongly) {
  const std::string big(2 << 20, 'x');
  struct Case {
    const char* what;
    std::string body;
    ListLoadState state;
    bool stored;
  };
  const Case cases[] = {
      {"result missing", R"({"msg":"success"})", ListLoadStateRejected, false},
      {"result a list", R"({"msg":"success","result":[1,2]})", ListLoadStateRejected, false},
      {"videos not a list", R"({"msg":"success","result":{"pl":20,"pn":1,"total":1,"videos":"v"}})",
       ListLoadStateRejected, false},
      {"msg a number", R"({"msg":1,"result":{}})", ListLoadStateRejected, false},
      {"not an object", R"([1,2,3])", ListLoadStateFailed, false},
      {"invalid UTF-8", "{\"msg\":\"success\",\"result\":{\"videos\":[{\"videoID\":\"\xff\xfe\"}]}}",
       ListLoadStateFailed, false},
      {"ids as numbers", R"({"msg":"success","result":{"pl":20,"pn":1,"total":1,"videos":[{"videoID":123}]}})",
       ListLoadStateLoaded, true},
      {"2 MB answer", R"({"msg":"success","result":{"pl":20,"pn":1,"total":1,"videos":[{"videoID":"B","intro":")" +
                          big + R"("}]}})",
       ListLoadStateLoaded, true},
  };
  for (const auto& c : cases) {
    user_ = std::string("bad") + std::to_string(&c - cases);
    backend_->setFault("/recommand/recommandonly/sortedByVv", body(c.body));
    auto source = RecommendDataSource::create();
    Calls calls;
    source->refresh(calls.onSuccess(), calls.onFailure());
    ASSERT_TRUE(waitFor([&] { return calls.total() > 0; })) << c.what;
    EXPECT_EQ(source->state(), c.state) << c.what;
    settleCache();
    EXPECT_EQ(DataCache::exists(DataCache::fileForKey("recommand")), c.stored) << c.what;
  }
  // The number id and the text counts as the models read them.
  user_ = "counts";
  backend_->setFault("/recommand/recommandonly/sortedByVv",
                     body(R"({"msg":"success","result":{"pl":20,"pn":1,"total":1,"videos":[)"
                          R"({"videoID":77,"playCount":"12","favorCount":"many","duration":null,"user":"x"}]}})"));
  auto source = RecommendDataSource::create();
  Calls calls;
  source->refresh(calls.onSuccess(), calls.onFailure());
  ASSERT_TRUE(waitFor([&] { return calls.total() > 0; }));
  auto m = source->videoModelAtIndex(0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->videoID, "77");
  EXPECT_EQ(m->playCount, 12.0);
  EXPECT_FALSE(m->favorCount());
  EXPECT_FALSE(m->duration);
  EXPECT_FALSE(m->user);
  // The null was dropped before the write: the file exists and plistutil reads it.
  settleCache();
  const std::string xml = liststest::plistutilXml(DataCache::fileForKey("recommand"));
  ASSERT_FALSE(xml.empty());
  EXPECT_EQ(xml.find("duration"), std::string::npos);
  EXPECT_NE(xml.find("<string>many</string>"), std::string::npos);
}

TEST_F(ListsTest, AnswerArrivingAfterTheSourceIsGoneChangesNothing) {
  auto source = RecommendDataSource::create();
  Calls calls;
  source->refresh(calls.onSuccess(), calls.onFailure());
  // The answer is on the main queue, not yet delivered, when the screen lets the source go.
  ASSERT_TRUE(waitForQueuedAnswer());
  source.reset();
  platform::drain_main_queue();
  EXPECT_EQ(calls.total(), 0);
  EXPECT_FALSE(VideosManager::shareManager().readVidsForKey("recommend"));
  EXPECT_FALSE(DataCache::exists(DataCache::fileForKey("recommand")));
}

TEST_F(ListsTest, CategoriesLoadAndFallBack) {
  auto source = CategoryDataSource::create();
  Calls calls;
  source->load(calls.onSuccess(), calls.onFailure());
  ASSERT_TRUE(waitFor([&] { return calls.total() == 1; }));
  EXPECT_EQ(calls.successFlag, true);
  ASSERT_EQ(source->categories().size(), 2u);
  EXPECT_EQ(source->categories()[0]->category_id, "1");
  EXPECT_EQ(source->categories()[0]->tabColor, "3A7BD5");
  EXPECT_EQ(source->categories()[0]->picurl->rfind(backend_->pictureBase(), 0), 0u);

  // A failed request falls back to the stored list; without one, nothing changes.
  pointAtRefusingPort();
  source->beginRefreshing();
  ASSERT_TRUE(waitFor([&] { return calls.total() == 2; }));
  EXPECT_EQ(calls.failureFlag, true);
  EXPECT_EQ(source->categories().size(), 2u);
  user_ = "nobody-stored";
  source->beginRefreshing();
  ASSERT_TRUE(waitFor([&] { return calls.total() == 3; }));
  EXPECT_EQ(calls.failureFlag, false);
  EXPECT_EQ(source->categories().size(), 2u);
}

class PagedListsTest : public ListsTest {
 protected:
  int catalogueSize() const override { return 45; }
};

TEST_F(PagedListsTest, ThreePagesThenAFailedRefreshLeavesTheStoredFirstPage) {
  auto source = RecommendDataSource::create();
  Calls refresh;
  source->refresh(refresh.onSuccess(), refresh.onFailure());
  ASSERT_TRUE(waitFor([&] { return refresh.total() == 1; }));
  EXPECT_EQ(source->videoCount(), 20);
  EXPECT_EQ(source->total(), 45);

  // Two asks while one page is in flight send one request; the answer ends the second ask.
  backend_->clearJournal();
  Calls first, second;
  source->loadNextPage(first.onSuccess(), first.onPlainFailure());
  source->loadNextPage(second.onSuccess(), second.onPlainFailure());
  ASSERT_TRUE(waitFor([&] { return second.total() == 1; }));
  platform::drain_main_queue();
  EXPECT_EQ(first.total(), 0);
  EXPECT_EQ(second.successFlag, true);
  EXPECT_EQ(backend_->journal().size(), 1u);
  EXPECT_EQ(source->videoCount(), 40);
  EXPECT_EQ(source->pn(), 2);
  EXPECT_TRUE(source->canUpdate());

  // A failed next page changes nothing, so the next ask repeats the same page.
  loopback::Fault f;
  f.status = 500;
  backend_->setFault("/recommand/recommandonly/sortedByVv", f);
  Calls failed;
  source->loadNextPage(failed.onSuccess(), failed.onPlainFailure());
  ASSERT_TRUE(waitFor([&] { return failed.total() == 1; }));
  EXPECT_EQ(failed.failure, 1);
  EXPECT_EQ(source->pn(), 2);
  backend_->clearFaults();

  Calls third;
  source->loadNextPage(third.onSuccess(), third.onPlainFailure());
  ASSERT_TRUE(waitFor([&] { return third.total() == 1; }));
  EXPECT_EQ(source->videoCount(), 45);
  EXPECT_EQ(source->pn(), 3);
  EXPECT_FALSE(source->canUpdate());
  auto journal = backend_->journal();
  ASSERT_GE(journal.size(), 3u);
  EXPECT_EQ(journal[1].params.find("pn")->second, "3");
  EXPECT_EQ(journal[2].params.find("pn")->second, "3");

  backend_->setFault("/recommand/recommandonly/sortedByVv", f);
  source->refresh(refresh.onSuccess(), refresh.onFailure());
  ASSERT_TRUE(waitFor([&] { return refresh.total() == 2; }));
  EXPECT_EQ(source->state(), ListLoadStateCached);
  EXPECT_EQ(refresh.failureFlag, true);
  EXPECT_EQ(source->videoCount(), 20);
  EXPECT_EQ(source->pn(), 1);
  EXPECT_EQ(source->total(), 45);
}

TEST_F(PagedListsTest, FavouritesAndHistoryFromTheBackend) {
  const auto& catalogue = backend_->catalogue();
  // Three favourites and three plays, newest first.
  int answered = 0;
  for (int i = 0; i < 3; ++i) {
    auto ok = [&](const Json&, const appservices::HttpResponse&) { ++answered; };
    auto bad = [&](const appservices::HttpError&, const std::optional<appservices::HttpResponse>&) { ++answered; };
    VRHttpAPI::favorite_collectVideo(Json(user_), Json(catalogue[static_cast<size_t>(i)].id), ok, bad);
    ASSERT_TRUE(waitFor([&] { return answered == 2 * i + 1; }));
    VRHttpAPI::playlog_playVideo(Json(user_), Json(catalogue[static_cast<size_t>(i)].id), ok, bad);
    ASSERT_TRUE(waitFor([&] { return answered == 2 * i + 2; }));
  }
  EXPECT_EQ(backend_->favorCount(catalogue[0].id), 1);

  auto favourites = FavoriteDataSource::create();
  auto history = RecordDataSource::create();
  Calls f, h;
  favourites->refreshWithUserID(user_, f.onSuccess(), f.onFailure());
  history->refreshWithUserID(user_, h.onSuccess(), h.onFailure());
  ASSERT_TRUE(waitFor([&] { return f.total() && h.total(); }));
  ASSERT_EQ(favourites->videoCount(), 3);
  ASSERT_EQ(history->videoCount(), 3);
  EXPECT_EQ(favourites->state(), ListLoadStateLoaded);
  auto entry = history->recordModelAtIndex(0);
  ASSERT_TRUE(entry->video);
  EXPECT_EQ(entry->video->videoID, catalogue[2].id);
  ASSERT_TRUE(entry->timestamp);
  EXPECT_GT(*entry->timestamp, 1.0e12);  // milliseconds
  ASSERT_TRUE(entry->date);
  EXPECT_EQ(entry->date->size(), 19u);  // "yyyy-MM-dd HH:mm:ss"
  EXPECT_EQ(entry->video->favorCount(), 1.0);

  // Removing twice from a count of 1 stops at 0; the store follows for every later model.
  auto first = favourites->favoriteModelAtIndex(0);
  const std::string vid = *first->video->videoID;
  favourites->removeAtIndex(0);
  EXPECT_EQ(VideosManager::shareManager().videoModelForVid(vid)->favorCount(), 0.0);
  EXPECT_EQ(VideosManager::shareManager().videoModelForVid(vid)->isFavorite(), 0.0);
  VideosManager::shareManager().videoModelForVid(vid)->setFavorCount(-1);
  EXPECT_EQ(VideosManager::shareManager().videoModelForVid(vid)->favorCount(), 0.0);

  // Two entries that stopped being favourites go in one check; emptied from state 1 gives 2.
  for (int64_t i = 0; i < favourites->videoCount(); ++i)
    favourites->favoriteModelAtIndex(i)->video->setIsFavorite(0);
  favourites->checkFavoriteState();
  EXPECT_EQ(favourites->videoCount(), 0);
  EXPECT_EQ(favourites->state(), ListLoadStateEmpty);

  // Another user signs in: the store empties before it is used.
  user_ = "someone-else";
  EXPECT_FALSE(VideosManager::shareManager().videoModelForVid(vid));
  EXPECT_EQ(VideosManager::shareManager().videoCount(), 0u);
}

// Rows tell the length the player will find: the catalogue's media are two 6 s segments.
class LongVideoListsTest : public ListsTest {
 protected:
  double segmentSeconds() const override { return 6; }
};

TEST_F(LongVideoListsTest, RowsGiveTheLengthOfTheVideosMedia) {
  auto source = RecommendDataSource::create();
  Calls refresh;
  source->refresh(refresh.onSuccess(), refresh.onFailure());
  ASSERT_TRUE(waitFor([&] { return refresh.total() == 1; }));
  ASSERT_GT(source->videoCount(), 0);
  for (int64_t i = 0; i < source->videoCount(); ++i) {
    auto model = source->videoModelAtIndex(i);
    ASSERT_TRUE(model && model->duration && model->videoID);
    const loopback::Video* video = nullptr;
    for (const auto& v : backend_->catalogue())
      if (v.id == *model->videoID) video = &v;
    ASSERT_TRUE(video) << *model->videoID;
    for (const auto& [quality, segs] : video->qualities) {
      double media = 0;
      for (const auto& s : segs) media += s.seconds;
      EXPECT_NEAR(*model->duration, media, 0.5) << *model->videoID << " " << quality;
    }
    EXPECT_NEAR(*model->duration, 12, 0.5) << *model->videoID;
  }
}

// --- long lists and the offline cache ------------------------------------------------------------

namespace {

// The long answer below: the longest the client takes; under a sanitizer, whose parse is many times
// slower, an eighth of it (half a million rows).
// CPU budgets below are multiplied by kSlower there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kHugeAnswerBytes = HttpEngine::kDefaultAnswerSizeLimit / 8;
constexpr double kSlower = 4;
#else
constexpr size_t kHugeAnswerBytes = HttpEngine::kDefaultAnswerSizeLimit;
constexpr double kSlower = 1;
#endif

// Collects log lines while it lives (also when a failed assertion ends the test early).
class LogLines {
 public:
  LogLines() {
    platform::set_log_sink([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(l);
    });
  }
  ~LogLines() { platform::set_log_sink({}); }
  bool any(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace

// An answer as long as the client takes (8 MiB) holding four million rows used to be kept whole and
// cached as a 100 MB file, written and read back on the main thread at every launch. A list keeps
// at most kMaxPageRows rows of one answer (with a log line), and the file work runs on the cache's
// worker.
TEST_F(ListsTest, AnAnswerOfMillionsOfRowsIsKeptToItsBound) {
  std::string huge = R"({"msg":"success","result":{"pl":20,"pn":1,"total":2,"videos":[)"
                     R"({"videoID":"H1","videoTitle":"first"},{"videoID":"H2","videoTitle":"second"})";
  while (huge.size() + 8 < kHugeAnswerBytes) huge += ",0";
  huge += "]}}";
  backend_->setFault("/recommand/recommandonly/sortedByVv", body(huge));
  LogLines lines;

  auto source = RecommendDataSource::create();
  settleCache();
  Calls calls;
  const double cpuBefore = platform::thread_cpu_seconds();
  source->refresh(calls.onSuccess(), calls.onFailure());
  // Generous: parsing the answer alone takes seconds on a loaded machine.
  ASSERT_TRUE(platform::run_main_until([&] { return calls.total() > 0; }, 120000));
  const double mainCpu = platform::thread_cpu_seconds() - cpuBefore;
  settleCache();

  EXPECT_EQ(calls.successFlag, true);
  EXPECT_EQ(source->state(), ListLoadStateLoaded);
  EXPECT_EQ(source->videoCount(), 2);
  // Generous: the main thread used to spend seconds turning four million rows into a property list.
  EXPECT_LT(mainCpu, 1.5 * kSlower) << "main-thread CPU seconds for the answer";
  struct stat st {};
  ASSERT_EQ(stat(DataCache::fileForKey("recommand").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 64 << 10) << "stored page of " << st.st_size << " bytes";
  EXPECT_TRUE(lines.any("the first 200 are kept"));

  // The next launch shows the two stored rows.
  auto next = RecommendDataSource::create();
  settleCache();
  ASSERT_EQ(next->videoCount(), 2);
  EXPECT_EQ(next->videoModelAtIndex(1)->videoTitle, "second");

  // A stored file over the cache's bound (left by an older version) is not read at all.
  ASSERT_EQ(truncate(DataCache::fileForKey("recommand").c_str(), off_t{100} << 20), 0);
  const double readStart = platform::thread_cpu_seconds();
  EXPECT_FALSE(DataCache::shareManager().readDictionaryForKey("recommand"));
  EXPECT_LT(platform::thread_cpu_seconds() - readStart, 0.5 * kSlower);
}

// The stored first page shows as soon as it is read, before the refresh's answer; the answer's rows
// then replace it.
TEST_F(ListsTest, TheStoredRowsShowFirstThenTheAnswersRows) {
  ASSERT_TRUE(DataCache::shareManager().writeDictionary(storedAnswer(), "category_1"));
  loopback::Fault held;
  held.hold = true;
  backend_->setFault("/category/getVideosOfCategory", held);
  std::vector<std::string> events;
  auto source = VideosDataSource::create("1");
  source->setStoredPageHandler([&] { events.push_back("stored " + std::to_string(source->videoCount())); });
  Calls calls;
  source->refreshWithCategoryID("1", [&](bool) { events.push_back("answer " + std::to_string(source->videoCount())); },
                                calls.onFailure());
  ASSERT_TRUE(waitFor([&] { return !events.empty(); }));
  ASSERT_EQ(source->videoCount(), 2);
  EXPECT_EQ(source->videoModelAtIndex(0)->videoTitle, "stored S1");
  backend_->clearFaults();
  ASSERT_TRUE(waitFor([&] { return events.size() == 2 || calls.total() > 0; }));
  EXPECT_EQ(events, (std::vector<std::string>{"stored 2", "answer 2"}));
  EXPECT_NE(*source->videoModelAtIndex(0)->videoID, "S1");
}

namespace {

// A list answer of `rows` videos whose ids start with `prefix`, with the given page values.
std::string listAnswer(const std::string& prefix, int rows, const std::string& page, const char* member = "videos") {
  Json list = Json::array();
  for (int i = 0; i < rows; ++i) {
    const std::string id = prefix + std::to_string(i);
    if (std::string(member) == "data") list.push_back({{"date", "2026-12-01"}, {"video", video(id)}});
    else list.push_back(video(id));
  }
  return std::string(R"({"msg":"success","result":{)") + page + ",\"" + member + "\":" + list.dump() + "}}";
}

}  // namespace

// An answer as long as the client takes: 200 rows and, beside the list, megabytes of small objects
// that no list reads. The whole answer used to be copied on the main thread for the offline cache,
// whose worker then built its property list before finding it too long to store (+768 MB). Only
// what the list uses is kept and stored.
TEST_F(ListsTest, AMemberBesideTheListIsNeitherCopiedNorStored) {
  std::string text = listAnswer("W", 200, R"("pl":20,"pn":1,"total":200)");
  text.resize(text.size() - 2);  // reopen "result"
  text += R"(,"beside":[)";
  while (text.size() + 12 < kHugeAnswerBytes) text += R"({"a":1},)";
  text.back() = ']';
  text += "}}";
  ASSERT_LE(text.size(), kHugeAnswerBytes);
  backend_->setFault("/recommand/recommandonly/sortedByVv", body(text));
  std::string().swap(text);

  auto source = RecommendDataSource::create();
  settleCache();
  Calls calls;
  double held = 0, grown = 0;
  {
    apptest::PeakGrowth growth;
    apptest::MainHoldMeter hold;
    source->refresh(calls.onSuccess(), calls.onFailure());
    // Generous: parsing the answer alone takes seconds on a loaded machine.
    ASSERT_TRUE(platform::run_main_until([&] { return calls.total() > 0; }, 120000));
    held = hold.longestSeconds();
    settleCache();
    grown = growth.mb();
  }
  EXPECT_EQ(calls.successFlag, true);
  EXPECT_EQ(source->videoCount(), 200);
  EXPECT_LT(held, 0.1 * kSlower) << "seconds of main thread at a stretch";
  EXPECT_LT(grown, 300) << "MB grown at the peak";
  std::printf("main thread held %.3f s at most; resident memory grew %.0f MB at the peak\n", held, grown);

  auto stored = DataCache::shareManager().readDictionaryForKey("recommand");
  ASSERT_TRUE(stored);
  EXPECT_FALSE((*stored)["result"].contains("beside"));
  EXPECT_EQ((*stored)["result"]["videos"].size(), 200u);
  EXPECT_EQ((*stored)["result"]["total"], 200);
}

// Ten pulls to refresh, each bringing 200 new videos, leave the store holding what the lists show:
// the hot list's 200 and the favourites that stay listed beside it. It used to keep every video it
// was ever handed.
TEST_F(ListsTest, TheStoreHoldsWhatTheListsShow) {
  backend_->setFault("/favorite/findFavorVideos", body(listAnswer("F", 3, R"("pl":20,"pn":1,"total":3)", "data")));
  auto favourites = FavoriteDataSource::create();
  Calls f;
  favourites->refreshWithUserID(user_, f.onSuccess(), f.onFailure());
  ASSERT_TRUE(waitFor([&] { return f.total() == 1; }));
  ASSERT_EQ(favourites->videoCount(), 3);

  auto hot = RecommendDataSource::create();
  settleCache();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    backend_->setFault("/recommand/recommandonly/sortedByVv",
                       body(listAnswer("R" + std::to_string(round) + "_", 200, R"("pl":20,"pn":1,"total":200)")));
    Calls calls;
    hot->refresh(calls.onSuccess(), calls.onFailure());
    ASSERT_TRUE(waitFor([&] { return calls.total() == 1; }));
    ASSERT_EQ(hot->videoCount(), 200);
    EXPECT_EQ(VideosManager::shareManager().videoCount(), 203u);
  }
  settleCache();
  // What the lists show is still there.
  EXPECT_EQ(*hot->videoModelAtIndex(199)->videoID, "R9_199");
  for (int64_t i = 0; i < 3; ++i) {
    auto m = favourites->favoriteModelAtIndex(i);
    ASSERT_TRUE(m && m->video);
    EXPECT_EQ(*m->video->videoID, "F" + std::to_string(i));
  }
  // A favourite taken off the list lets its video go.
  favourites->removeAtIndex(0);
  EXPECT_EQ(VideosManager::shareManager().videoCount(), 202u);
}

// A list that holds kMaxListRows rows asks for no further page: its page number no longer moves once
// pages are refused, and every scroll to the end used to ask for the same page again.
TEST_F(ListsTest, AFullListAsksForNoFurtherPage) {
  const std::string path = "/recommand/recommandonly/sortedByVv";
  backend_->setFault(path, body(listAnswer("P", 200, R"("pl":200,"pn":1,"total":100000)")));
  auto source = RecommendDataSource::create();
  Calls refresh;
  source->refresh(refresh.onSuccess(), refresh.onFailure());
  ASSERT_TRUE(waitFor([&] { return refresh.total() == 1; }));
  for (int page = 0; page < 12 && source->canUpdate(); ++page) {
    Calls next;
    source->loadNextPage(next.onSuccess(), next.onPlainFailure());
    ASSERT_TRUE(waitFor([&] { return next.total() == 1; }));
  }
  EXPECT_EQ(source->videoCount(), PagedDataSource::kMaxListRows);
  EXPECT_FALSE(source->canUpdate());

  // Asked all the same (a screen that does not look first): nothing is sent, and the caller hears
  // that no page came.
  backend_->clearJournal();
  Calls more;
  source->loadNextPage(more.onSuccess(), more.onPlainFailure());
  ASSERT_TRUE(waitFor([&] { return more.total() == 1; }));
  EXPECT_EQ(more.successFlag, false);
  size_t asked = 0;
  for (const auto& e : backend_->journal()) asked += e.path == path;
  EXPECT_EQ(asked, 0u);
}

// The category grid has no pages: one answer brings every category, and the grid holds them all up
// to the bound of a list (it was cut at one page's 200).
TEST_F(ListsTest, TheCategoryGridHoldsEveryCategoryOfTheAnswerUpToTheListBound) {
  for (const auto& [sent, held] : {std::pair{500, 500}, std::pair{2500, 2000}}) {
    SCOPED_TRACE(sent);
    Json list = Json::array();
    for (int i = 0; i < sent; ++i) list.push_back({{"id", std::to_string(i)}, {"name", "c" + std::to_string(i)}});
    backend_->setFault("/category/getCategories",
                       body(Json{{"msg", "success"}, {"result", {{"categories", list}}}}.dump()));
    auto source = CategoryDataSource::create();
    Calls calls;
    source->load(calls.onSuccess(), calls.onFailure());
    ASSERT_TRUE(waitFor([&] { return calls.total() == 1; }));
    ASSERT_EQ(source->categories().size(), static_cast<size_t>(held));
    EXPECT_EQ(source->categories().back()->category_id, std::to_string(held - 1));
  }
}
