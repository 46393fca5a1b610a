// The offline cache's paths and writes, and the video store's id lists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/lists/current_user.h"
#include "app/lists/data_cache.h"
#include "app/lists/models.h"
#include "app/lists/videos_manager.h"
#include "lists_fixture.h"
#include "platform/log.h"

using apputils::Json;

namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testsupport::make_scratch_dir("store");
    platform::set_env_override("ZIZEZER_HOME", home_);
    applists::setCurrentUserIdProvider([this] { return user_; });
  }
  void TearDown() override {
    applists::setCurrentUserIdProvider(nullptr);
    platform::clear_env_override("ZIZEZER_HOME");
  }
  std::string home_;
  std::optional<std::string> user_;
};

}  // namespace

TEST_F(StoreTest, UserAndKeyNeverLeaveTheirFolder) {
  struct Case {
    std::optional<std::string> user;
    std::string key;
    std::string folder;  // expected folder name under Documents
  };
  const Case cases[] = {
      {std::nullopt, "recommand", "visitor"},
      {std::string(""), "recommand", "visitor"},
      {std::string("1"), "favorite", "1"},
      {std::string("."), "category_.", "%2E"},
      {std::string(".."), "category_..", "%2E%2E"},
      {std::string("/"), "category_/", "%2F"},
      {std::string("../../etc"), "category_../../x", "%2E%2E%2F%2E%2E%2Fetc"},
      {std::string("a\0b", 3), std::string("category_\0", 10), "a%00b"},
      {std::string("wx_微信"), "category_体育", "wx_%E5%BE%AE%E4%BF%A1"},
  };
  for (const auto& c : cases) {
    user_ = c.user;
    const Json answer{{"msg", "success"}, {"result", {{"folder", c.folder}}}};
    ASSERT_TRUE(DataCache::shareManager().writeDictionary(answer, c.key)) << c.folder;
    const std::string folder = home_ + "/Documents/" + c.folder + "/";
    EXPECT_EQ(DataCache::path(), folder);
    const std::string file = DataCache::fileForKey(c.key);
    EXPECT_EQ(file.rfind(folder, 0), 0u);
    EXPECT_EQ(file.find('/', folder.size()), std::string::npos) << file;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    auto back = DataCache::shareManager().readDictionaryForKey(c.key);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, answer);
  }
}

TEST_F(StoreTest, FailedWriteKeepsTheEarlierFileAndSaysSo) {
  user_ = "writer";
  const Json first{{"msg", "success"}, {"result", {{"n", 1}}}};
  ASSERT_TRUE(DataCache::shareManager().writeDictionary(first, "record"));
  std::vector<std::string> lines;
  platform::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  // A text a property list cannot carry, and a folder that cannot be written.
  EXPECT_FALSE(DataCache::shareManager().writeDictionary(Json{{"msg", std::string("a\x01")}}, "record"));
  // A folder where the file should go: the rename over it fails, even for root.
  ASSERT_EQ(mkdir(DataCache::fileForKey("favorite").c_str(), 0700), 0);
  EXPECT_FALSE(DataCache::shareManager().writeDictionary(Json{{"msg", "x"}}, "favorite"));
  platform::set_log_sink(nullptr);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(*DataCache::shareManager().readDictionaryForKey("record"), first);
}

TEST_F(StoreTest, IdListsSkipVideosWithoutIdAndGoOn) {
  const Json list = Json::array({{{"videoID", "a"}},
                                 {{"videoID", "b"}},
                                 {{"title", "no id"}},
                                 {{"videoID", ""}},
                                 {{"videoID", nullptr}},
                                 {{"videoID", 5}},
                                 "not a video",
                                 {{"videoID", "c"}}});
  EXPECT_EQ(VideosManager::vidsFromVideoList(list), (std::vector<std::string>{"a", "b", "5", "c"}));
  user_ = "gaps";
  auto& store = VideosManager::shareManager();
  store.writeVideos(list);
  EXPECT_EQ(store.videoCount(), 4u);
  // A stored page fills gaps only; the network replaces.
  store.writeVideo(Json{{"videoID", "a"}, {"videoTitle", "old"}}, false);
  EXPECT_FALSE(store.videoModelForVid("a")->videoTitle);
  store.writeVideo(Json{{"videoID", "a"}, {"videoTitle", "new"}});
  EXPECT_EQ(store.videoModelForVid("a")->videoTitle, "new");
}
