// The view shown while a receiver plays: frames from the view tree for both idioms and on both
// sides of the iPad's 600-point height, the texts, the drawn television read back as pixels and
// made once per process; and when the scheme player makes it.
#include "airplay/dv_core_wireless_player_view.h"

#include "platform/device.h"
#include "platform/ui/window.h"
#include "player_support.h"

namespace airplayplayertest {
namespace {

using platform::ui::Rect;

std::string str(Rect r) {
  return std::to_string(r.origin.x) + "," + std::to_string(r.origin.y) + " " + std::to_string(r.size.width) + "x" +
         std::to_string(r.size.height);
}

class DeviceFactsScope {
 public:
  DeviceFactsScope(bool pad, double scale) {
    auto facts = platform::device_facts();
    facts.phone_idiom = !pad;
    facts.screen_scale = scale;
    platform::set_device_facts(facts);
  }
  ~DeviceFactsScope() { platform::reset_device_facts(); }
};

TEST(WirelessPlayerView, LayoutByIdiomAndHeight) {
  struct Case {
    bool pad;
    double scale;
    double width, height;
    Rect picture, label1, label2;
    double font1, font2;
    int picturePixelsWide;
  };
  const Case cases[] = {
      {true, 2, 768, 600, Rect(319, 80, 130, 96), Rect(334, 196, 100, 40), Rect(234, 236, 300, 30), 18, 14, 520},
      {true, 2, 768, 601, Rect(254, 200, 260, 192), Rect(334, 412, 100, 40), Rect(234, 452, 300, 30), 18, 14, 520},
      {true, 1, 1024, 700, Rect(382, 200, 260, 192), Rect(462, 412, 100, 40), Rect(362, 452, 300, 30), 18, 14, 260},
      {false, 3, 375, 300, Rect(146, 77, 83, 61), Rect(162.5, 153, 50, 30), Rect(37.5, 173, 300, 30), 12, 12, 166},
      {false, 1, 320, 146, Rect(118.5, 0, 83, 61), Rect(135, 76, 50, 30), Rect(10, 96, 300, 30), 12, 12, 83},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pad ? "pad " : "phone ") + std::to_string(c.height));
    DeviceFactsScope facts(c.pad, c.scale);
    auto view = DVCoreWirelessPlayerView::initWithFrame(Rect(), "Living Room");
    view->setFrame(Rect(0, 0, c.width, c.height));
    view->layoutIfNeeded();
    EXPECT_EQ(str(view->logoView()->frame()), str(c.picture));
    EXPECT_EQ(str(view->label1()->frame()), str(c.label1));
    EXPECT_EQ(str(view->label2()->frame()), str(c.label2));
    EXPECT_EQ(view->label1()->fontSize(), c.font1);
    EXPECT_EQ(view->label2()->fontSize(), c.font2);
    ASSERT_NE(view->logoView()->image(), nullptr);
    EXPECT_EQ(view->logoView()->image()->width(), c.picturePixelsWide);
    // A new frame lays out again, from the new size.
    view->setFrame(Rect(0, 0, c.width + 100, c.height));
    view->layoutIfNeeded();
    EXPECT_EQ(view->logoView()->frame().origin.x, c.picture.origin.x + 50);
  }
}

TEST(WirelessPlayerView, TextsColoursAndTouch) {
  DeviceFactsScope facts(false, 2);
  auto view = DVCoreWirelessPlayerView::initWithFrame(Rect(), "客厅 \"TV\"");
  EXPECT_EQ(view->label1()->text(), "AirPlay");
  EXPECT_EQ(view->label2()->text(), "此视频正在  “客厅 \"TV\"”  上播放");
  const platform::ui::Color grey{0.2, 0.2, 0.2, 1};
  EXPECT_EQ(view->label1()->textColor(), grey);
  EXPECT_EQ(view->label2()->textColor(), grey);
  EXPECT_EQ(view->label1()->alignment(), platform::ui::TextAlignment::Center);
  EXPECT_EQ(view->label2()->alignment(), platform::ui::TextAlignment::Center);
  EXPECT_TRUE(view->backgroundColor().isClear());
  EXPECT_TRUE(view->label1()->backgroundColor().isClear());
  EXPECT_FALSE(view->userInteractionEnabled());
  EXPECT_EQ(view->device(), "客厅 \"TV\"");
  auto unnamed = DVCoreWirelessPlayerView::initWithFrame(Rect(), "");
  EXPECT_EQ(unnamed->label2()->text(), "");
}

// The television is drawn (no picture file is shipped), once per picture and process: every later
// view shares it. Read back: a dark cabinet, a light screen with the white mark, transparent
// corners.
TEST(WirelessPlayerView, PictureIsMadeOnceAndShowsATelevision) {
  DeviceFactsScope facts(true, 2);
  const auto first = DVCoreWirelessPlayerView::picture(true, 2);
  const uint64_t loads = DVCoreWirelessPlayerView::pictureLoads();
  for (int i = 0; i < 3; ++i) {
    auto view = DVCoreWirelessPlayerView::initWithFrame(Rect(0, 0, 768, 1024), "x");
    view->layoutIfNeeded();
    EXPECT_EQ(view->logoView()->image(), first);
  }
  EXPECT_EQ(DVCoreWirelessPlayerView::pictureLoads(), loads);
  ASSERT_EQ(first->width(), 520);
  ASSERT_EQ(first->height(), 384);
  EXPECT_EQ(first->scale(), 2);
  const auto corner = first->rgbaAt(0, 0);
  EXPECT_EQ(corner.a, 0);
  const auto cabinet = first->rgbaAt(10, 150);
  EXPECT_EQ(cabinet.r, 51);
  EXPECT_EQ(cabinet.a, 255);
  const auto screen = first->rgbaAt(100, 150);
  EXPECT_GT(screen.b, screen.r);
  const auto mark = first->rgbaAt(260, 160);
  EXPECT_EQ(mark.r, 255);
  EXPECT_EQ(mark.g, 255);
  // A phone at scale 1 gets its own, smaller picture.
  const auto phone = DVCoreWirelessPlayerView::picture(false, 1);
  EXPECT_EQ(phone->width(), 83);
  EXPECT_EQ(phone->height(), 61);
  EXPECT_NE(phone, first);
}

class SchemePlayerView : public PlayerFixture {};

// The view exists from the first play by name (even one the controller refuses) and only then;
// an item without an HLS address is refused without a view. Nothing reaches the SDK or the network.
TEST_F(SchemePlayerView, MadeByThePlayByNameOnly) {
  auto item = DVCoreURLItem::create();
  item->setUrl("http://127.0.0.1:9/v.mp4");
  std::vector<bool> answers;
  player->playWithUrlItem(item, std::string("Nowhere"), 0, 100, [&](bool ok) { answers.push_back(ok); });
  EXPECT_EQ(player->view(), nullptr);

  item->setM3u8URL(std::string("http://127.0.0.1:9/v.m3u8"));
  player->playWithUrlItem(item, std::nullopt, 0, 100, [&](bool ok) { answers.push_back(ok); });
  EXPECT_EQ(player->view(), nullptr);
  player->playWithUrlItem(item, std::string("Nowhere"), 0, 100, [&](bool ok) { answers.push_back(ok); });
  auto view = std::dynamic_pointer_cast<DVCoreWirelessPlayerView>(player->view());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->device(), "Nowhere");
  player->playWithUrlItem(item, std::string("Elsewhere"), 0, 100, [&](bool ok) { answers.push_back(ok); });
  EXPECT_EQ(player->view(), view);  // made once
  EXPECT_EQ(answers, (std::vector<bool>{false, false, false, false}));
  settle();
  EXPECT_TRUE(delegate->events().empty());
  EXPECT_FALSE(player->isAirPlaying());
  EXPECT_EQ(player->currentShowType(), 1u);
  EXPECT_FALSE(player->addMidAdURLItems({}));

  // Released with the player, out of the view tree it was put in.
  auto parent = std::make_shared<platform::ui::View>(Rect(0, 0, 320, 480));
  parent->addSubview(view);
  player.reset();
  EXPECT_EQ(view->superview(), nullptr);
}

}  // namespace
}  // namespace airplayplayertest
