// A video id becomes videoInfo through the loopback play service; the play item's segments and
// its quality fallback.
#include <gtest/gtest.h>

#include "app/lists/lists_fixture.h"
#include "app/playback/video_info.h"
#include "app/playback/vr_play_item.h"
#include "app/services/base64.h"
#include "sdk/dv_core_playlist.h"

using apputils::Json;

namespace {

class VideoInfoTest : public liststest::ListsTest {
 protected:
  struct Result {
    int calls = 0;
    bool failed = false;
    std::optional<Json> info;
    std::string vid;
  };
  Result fetch(const std::string& vid) {
    Result r;
    appplayback::requestVideoInfo(
        vid,
        [&r](const std::optional<Json>& info, const std::string& id) {
          ++r.calls;
          r.info = info;
          r.vid = id;
        },
        [&r](const appservices::HttpError&) {
          ++r.calls;
          r.failed = true;
        });
    EXPECT_TRUE(waitFor([&] { return r.calls > 0; }));
    return r;
  }
};

}  // namespace

TEST_F(VideoInfoTest, CatalogueIdBecomesPlayableSegments) {
  const auto& video = backend_->catalogue()[0];
  auto r = fetch(video.id);
  ASSERT_FALSE(r.failed);
  ASSERT_TRUE(r.info);
  EXPECT_EQ(r.vid, video.id);
  EXPECT_EQ((*r.info)["videoid"], video.id);
  VRPlayItem item(r.info);
  ASSERT_TRUE(item.playInfo());
  auto segments = item.videoURLsWithQuality(DVCorePlayerQualityHd2);
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), video.qualities.at("hd2").size());
  const std::string media = "http://127.0.0.1:" + std::to_string(backend_->mediaPort()) + "/fileid/";
  for (size_t i = 0; i < segments->size(); ++i) {
    const auto& s = (*segments)[i];
    ASSERT_TRUE(s->url());
    EXPECT_EQ(s->url()->rfind(media + video.qualities.at("hd2")[i].fileid, 0), 0u) << *s->url();
    EXPECT_NE(s->url()->find("&ep="), std::string::npos);
    EXPECT_EQ(s->itemid(), static_cast<int64_t>(i + 1));
    EXPECT_EQ(s->size(), video.qualities.at("hd2")[i].size);
    EXPECT_GT(s->seconds(), 0);
  }
  // The media server accepts the address with its token.
  const auto fetched = testsupport::run_command("curl -s -o /dev/null -w '%{http_code}' --noproxy '*' '" +
                                                *(*segments)[0]->url() + "'");
  EXPECT_EQ(fetched, "200");
}

TEST_F(VideoInfoTest, BrokenPlayAnswersGiveNoVideoInfo) {
  const std::string path = "/common/v3/play";
  struct Case {
    const char* what;
    loopback::Fault fault;
  };
  auto body = [](std::string b) {
    loopback::Fault f;
    f.body = std::move(b);
    return f;
  };
  auto plain = [](std::string p) {
    loopback::Fault f;
    f.playAnswer = std::move(p);
    return f;
  };
  loopback::Fault wrongKey;
  wrongKey.answerKey = "0123456789abcdef";
  const Case cases[] = {
      {"Base64 length not a multiple of 4", body(R"({"data":"QUJDRA="})")},
      {"cipher not whole blocks", body(R"({"data":")" + Base64::encode(std::string(20, 'x')) + R"("})")},
      {"wrong key", wrongKey},
      {"NULs only", plain(std::string(16, '\0'))},
      {"empty answer", plain("")},
      {"invalid JSON", plain("{\"status\":\"success\",")},
      {"data not a text", body(R"({"data":12})")},
      {"no data", body(R"({"e":{"code":0}})")},
  };
  const auto& video = backend_->catalogue()[0];
  for (const auto& c : cases) {
    backend_->setFault(path, c.fault);
    auto r = fetch(video.id);
    EXPECT_FALSE(r.failed) << c.what;
    EXPECT_FALSE(r.info) << c.what;
    VRPlayItem item(r.info);
    for (DVCorePlayerQuality q = 0; q <= 5; ++q) EXPECT_FALSE(item.videoURLsWithQuality(q)) << c.what;
  }
  // A play answer that is not "success" opens an item without segments too.
  backend_->setFault(path, plain(R"({"status":"failed","results":{"hd2":[]}})"));
  auto r = fetch(video.id);
  ASSERT_TRUE(r.info);
  VRPlayItem item(r.info);
  EXPECT_FALSE(item.playInfo());
  EXPECT_FALSE(item.videoURLsWithQuality(DVCorePlayerQualityHd2));

  backend_->clearFaults();
  backend_->stop();
  auto refused = fetch(video.id);
  EXPECT_TRUE(refused.failed);
}

// The item the play answer's worker makes for the screen has each of its lists checked there, as
// the playlist writer checks them: the main thread, which hands a list to the player, finds the
// verdict made, however many segments the play has.
TEST_F(VideoInfoTest, TheScreensItemHandsOutListsCheckedByThePlayAnswersWorker) {
  constexpr size_t kSegments = 3000;
  const auto& video = backend_->catalogue()[0];
  auto base = fetch(video.id);
  ASSERT_TRUE(base.info);
  Json answer = *base.info;
  const Json first = answer["results"]["hd2"][0];
  Json hd2 = Json::array();
  for (size_t i = 0; i < kSegments; ++i) {
    Json segment = first;
    segment["id"] = i + 1;
    hd2.push_back(std::move(segment));
  }
  answer["results"]["hd2"] = std::move(hd2);
  loopback::Fault longAnswer;
  longAnswer.playAnswer = answer.dump();
  backend_->setFault("/common/v3/play", longAnswer);

  std::shared_ptr<VRPlayItem> item;
  bool answered = false;
  appplayback::requestVideoInfo(
      video.id,
      [&](const std::optional<Json>& info, const std::string& id) {
        // As the screen opened by the answer does.
        item = appplayback::takePreparedItem(info, id);
        answered = true;
      },
      [&](const appservices::HttpError&) { answered = true; });
  ASSERT_TRUE(waitFor([&] { return answered; }));
  ASSERT_TRUE(item) << "no item prepared for the answer";
  auto hd2List = item->videoSegmentsWithQuality(DVCorePlayerQualityHd2);
  ASSERT_TRUE(hd2List);
  EXPECT_EQ(hd2List->items().size(), kSegments);
  for (DVCorePlayerQuality q = 0; VRPlayItem::streamType(q); ++q) {
    SCOPED_TRACE(VRPlayItem::streamType(q));
    const auto list = item->videoSegmentsWithQuality(q);
    if (!list) continue;
    bool checkedNow = false;
    const DVCoreVideoSegments::Check verdict = list->checked([&](const DVCoreSchemeURLItemList&) {
      checkedNow = true;
      return DVCoreVideoSegments::Check{};
    });
    EXPECT_FALSE(checkedNow) << "the list was first checked on the main thread";
    EXPECT_FALSE(verdict.refused);
    double seconds = 0;
    for (const auto& u : list->items()) seconds += u->seconds();
    EXPECT_DOUBLE_EQ(verdict.seconds, seconds);
    EXPECT_GT(verdict.seconds, 0);
  }
}

// Both item classes follow one segment rule: the play screen's item made from videoInfo and the
// item made straight from a PlayInfo.
TEST(PlayItems, QualityFallsBackToTheNextLowerType) {
  auto segment = [](const std::string& type) {
    return Json::array({{{"url", "http://127.0.0.1:9/" + type + "?a=1"}, {"fileid", "F" + type}, {"id", 1},
                         {"seconds", 2.5}, {"size", 10}}});
  };
  struct Case {
    std::vector<std::string> types;  // present in the answer; "hd2:empty" is an empty list
    DVCorePlayerQuality quality;
    const char* want;  // type chosen, "" for an empty list, nullptr for none
  };
  const Case cases[] = {
      {{"hd2", "mp4", "flvhd"}, 2, "hd2"},   {{"mp4", "flvhd"}, 2, "mp4"},     {{"flvhd"}, 2, "flvhd"},
      {{"3gphd"}, 2, nullptr},               {{}, 2, nullptr},                 {{"hd2:empty", "mp4"}, 2, ""},
      {{"hd3"}, 4, "hd3"},                   {{"mp4"}, 4, "mp4"},              {{"flvhd"}, 0, "flvhd"},
      {{"hd2", "mp4", "flvhd"}, 5, nullptr}, {{"hd2"}, 1, nullptr},            {{"hd2:notalist", "mp4"}, 2, "mp4"},
  };
  for (const auto& c : cases) {
    Json results = Json::object();
    for (const auto& t : c.types) {
      if (t == "hd2:empty") results["hd2"] = Json::array();
      else if (t == "hd2:notalist") results["hd2"] = "x";
      else results[t] = segment(t);
    }
    const Json answer{{"status", "success"}, {"results", results}};
    VRPlayItem vrItem(answer);
    PlayerItem playerItem(PlayInfo::Instance(answer));
    const auto preparedItem = VRPlayItem::preparedFrom(answer);
    for (DVCorePlayerItem* item : {static_cast<DVCorePlayerItem*>(&vrItem), static_cast<DVCorePlayerItem*>(&playerItem),
                                   static_cast<DVCorePlayerItem*>(preparedItem.get())}) {
      auto got = item->videoURLsWithQuality(c.quality);
      std::string label = std::string(item == &vrItem               ? "VRPlayItem"
                                      : item == preparedItem.get() ? "prepared VRPlayItem"
                                                                   : "PlayerItem") +
                          " quality " +
                          std::to_string(c.quality);
      for (const auto& t : c.types) label += " " + t;
      if (!c.want) {
        EXPECT_FALSE(got) << label;
        continue;
      }
      ASSERT_TRUE(got) << label;
      if (!*c.want) {
        EXPECT_TRUE(got->empty()) << label;
        continue;
      }
      ASSERT_EQ(got->size(), 1u) << label;
      EXPECT_NE((*got)[0]->url()->find("/" + std::string(c.want) + "?a=1&ep="), std::string::npos)
          << *(*got)[0]->url();
      EXPECT_EQ((*got)[0]->seconds(), 2.5);
      EXPECT_EQ((*got)[0]->itemid(), 1);
      EXPECT_EQ((*got)[0]->size(), 10);
    }
  }
  EXPECT_FALSE(VRPlayItem(std::nullopt).videoURLsWithQuality(0));
  EXPECT_FALSE(VRPlayItem(Json::array()).videoURLsWithQuality(0));
  EXPECT_FALSE(PlayerItem(nullptr).videoURLsWithQuality(0));
}

TEST(PlayItems, OnlyThePlayScreensItemCarriesAnAudioStream) {
  const Json answer{{"status", "success"}, {"results", {{"mp4", Json::array()}}}};
  VRPlayItem vrItem(answer);
  PlayerItem playerItem(PlayInfo::Instance(answer));
  ASSERT_TRUE(playerItem.playInfo());
  for (DVCorePlayerItem* item : {static_cast<DVCorePlayerItem*>(&vrItem), static_cast<DVCorePlayerItem*>(&playerItem)}) {
    EXPECT_FALSE(item->audioUrl());
    EXPECT_EQ(item->startTime(), 0);
    EXPECT_EQ(item->head(), 0);
    EXPECT_EQ(item->tail(), 0);
    EXPECT_TRUE(item->preAdURLs().empty());
    // The player writes the start and the tail back.
    item->setStartTime(12);
    item->setTail(90);
    EXPECT_EQ(item->startTime(), 12);
    EXPECT_EQ(item->tail(), 90);
    item->setAudioUrl("http://127.0.0.1:9/audio.m4a");
  }
  EXPECT_EQ(vrItem.audioUrl(), std::optional<std::string>("http://127.0.0.1:9/audio.m4a"));
  EXPECT_FALSE(playerItem.audioUrl());
}
