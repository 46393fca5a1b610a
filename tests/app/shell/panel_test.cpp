// The left panel's avatar against the backend's picture face, and the remote-logging client
// against a datagram socket of the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

#include "app/bundle/app_bundle.h"
#include "app/shell/launch_services.h"
#include "app/utils/image_ops.h"
#include "platform/log.h"
#include "platform/ui/image.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/screen.h"
#include "shell_fixture.h"

namespace shelltest {
namespace {

// Hosts the panel alone on a driver's window: launch() is not called, so app_ stays null and
// quit() has no navigation stack to unwind.
class AvatarTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // The app's own artwork, as a launched app has it: the placeholder is a real picture.
    appbundle::useForNamedImages();
    d_ = std::make_unique<Driver>(driverOptions());
    loader_ = std::make_unique<platform::ui::ImageLoader>();
    // The loader is set on the class as a raw pointer while the fixture owns the object, so
    // TearDown has to clear the pointer before it destroys the loader.
    SideLeftView::setImageLoader(loader_.get());
    panel_ = platform::ui::make<SideLeftView>(platform::ui::Rect(0, 0, 300, 667));
    d_->window()->addSubview(panel_);
  }
  // The order matters: the panel is let go and the loop settles while the loader still exists,
  // then the shared pointer is cleared and the loader freed. The base comes last because it ends
  // the driver and stops the backend.
  void TearDown() override {
    panel_.reset();
    d_->settle();
    SideLeftView::setImageLoader(nullptr);
    loader_.reset();
    ShellTest::TearDown();
  }
  std::string picture(const std::string& path) const { return backend_->pictureBase() + path; }
  size_t pictureRequests() const { return requestPaths("picture").size(); }
  // `n` is a running total since the panel was made, not a number of further answers, so callers
  // add to a count they know.
  void awaitAnswers(int n) {
    ASSERT_TRUE(d_->runUntil([&] { return panel_->avatarAnswers() >= n; }, 30));
  }
  std::shared_ptr<const platform::ui::Image> shown() const { return panel_->avatarButton()->image(platform::ui::kControlStateNormal); }
  // The anonymous picture, compared by its pixels (each lookup reads the file anew).
  bool showsPlaceholder() const {
    const auto anonymous = platform::ui::Image::named("ic_anonymous", platform::ui::Screen::scale());
    const auto image = shown();
    // A missing picture on either side gives false, so two nulls don't pass as a match.
    return anonymous && image && image->encodePng() == anonymous->encodePng();
  }
  platform::ui::Size frameSize() const { return panel_->avatarButton()->frame().size; }

  std::unique_ptr<platform::ui::ImageLoader> loader_;
  std::shared_ptr<SideLeftView> panel_;
};

// A PNG of w x h pixels, served in place of the backend's avatar.
loopback::Fault pictureFault(int w, int h) {
  auto img = platform::ui::Image::solid(w, h, platform::ui::Color::rgb(0, 200, 0));
  const auto bytes = img->encodePng();
  loopback::Fault f;
  f.body = std::string(bytes.begin(), bytes.end());
  f.contentType = "image/png";
  return f;
}

TEST_F(AvatarTest, AvatarTable) {
  const double side = frameSize().height;
  // 375 is the screen width from driverOptions(), so the side is 80 * 375 / 414, about 72.46
  // points.
  ASSERT_NEAR(side, 80 * 375.0 / 414, 1e-9);
  // Each picture has one side above 72.46 and one below, so a single larger side is enough for it
  // to be kept undrawn.
  backend_->setFault("/avatar/big_l.jpg", pictureFault(100, 60));
  backend_->setFault("/avatar/tall_l.jpg", pictureFault(60, 100));
  struct Case {
    const char* label;
    std::optional<std::string> address;
    bool request;
    bool set;
    double w, h;  // the picture shown (points)
  };
  // A redrawn picture has whole points: 72.46 becomes 72.
  const double f = std::floor(side);
  const Case cases[] = {
      {"no address", std::nullopt, false, false, 0, 0},
      {"empty", std::string(), false, false, 0, 0},
      {"small redrawn at the frame", picture("/avatar/u1_l.jpg"), true, true, f, f},
      {"wider kept", picture("/avatar/big_l.jpg"), true, true, 100, 60},
      {"taller kept", picture("/avatar/tall_l.jpg"), true, true, 60, 100},
      {"404", picture("/avatar/missing.png"), true, false, 0, 0},
      {"file address", std::string("file:///etc/passwd"), false, false, 0, 0},
      {"ftp address", std::string("ftp://127.0.0.1/a.jpg"), false, false, 0, 0},
      {"no scheme", std::string("127.0.0.1/a.jpg"), false, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // One panel serves all the rows and its counters keep growing, so each row compares against
    // the values read here.
    const int answers = panel_->avatarAnswers();
    const int set = panel_->avatarsSet();
    const size_t requests = pictureRequests();
    panel_->showUserAvatar(c.address);
    // Checked before the loop runs again: the call itself must put the placeholder back, as in the
    // 404 row, which follows a row that left a 60 x 100 picture showing.
    EXPECT_TRUE(showsPlaceholder()) << "the placeholder shows while the picture loads";
    // A failed load counts as an answer too: the 404 row waits for one although no picture is set.
    if (c.request) awaitAnswers(answers + 1);
    d_->settle();
    EXPECT_EQ(pictureRequests(), requests + (c.request ? 1 : 0));
    EXPECT_EQ(panel_->avatarsSet(), set + (c.set ? 1 : 0));
    if (c.set) {
      ASSERT_TRUE(shown());
      EXPECT_DOUBLE_EQ(shown()->size().width, c.w);
      EXPECT_DOUBLE_EQ(shown()->size().height, c.h);
    } else {
      EXPECT_TRUE(showsPlaceholder());
    }
  }
}

TEST_F(AvatarTest, OnlyTheLatestAddressSetsThePicture) {
  // The previous user's picture is slow; the new user's arrives first. The late one is dropped.
  auto slow = pictureFault(100, 60);
  slow.delayMs = 400;
  backend_->setFault("/avatar/old_l.jpg", slow);
  panel_->showUserAvatar(picture("/avatar/old_l.jpg"));
  panel_->showUserAvatar(picture("/avatar/new_l.jpg"));
  // Waits for both answers, the dropped one included; otherwise the count below could be read
  // before the slow picture had its chance to replace the new one.
  awaitAnswers(2);
  d_->settle();
  EXPECT_EQ(panel_->avatarsSet(), 1);
  ASSERT_TRUE(shown());
  // The old picture would be 100 points wide, so a width of 72 shows that the new one stayed.
  EXPECT_DOUBLE_EQ(shown()->size().width, std::floor(frameSize().width));
  // And a logout in between: no address at all, then the old answer arrives.
  backend_->setFault("/avatar/old2_l.jpg", slow);
  panel_->showUserAvatar(picture("/avatar/old2_l.jpg"));
  panel_->showUserAvatar(std::nullopt);
  // The call without an address produces no answer, so the total is the earlier two plus the old
  // picture's one.
  awaitAnswers(3);
  d_->settle();
  EXPECT_EQ(panel_->avatarsSet(), 1);
}

// ---- remote logging -------------------------------------------------------------------------------

struct Receiver {
  int fd = -1;
  int port = 0;
  Receiver() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `a` is still zero, which lets the system pick a free one; getsockname then reads
    // it back for the address under test.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Receiver() { close(fd); }
  // The next datagram that contains `marker` (bounded wait).
  std::string lineWith(const std::string& marker) {
    // Datagrams without the marker are dropped, and each one starts the ten-second wait afresh. A
    // timeout or a failed read gives an empty string.
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return {};
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return {};
      std::string line(buf, static_cast<size_t>(n));
      if (line.find(marker) != std::string::npos) return line;
    }
  }
};

TEST_F(ShellTest, RemoteLoggingSendsRedactedLinesOnlyToTheConfiguredAddress) {
  auto& logger = appshell::RemoteLogger::defaultLogger();
  store()->remove(appshell::kRemoteLogAddressKey);
  EXPECT_FALSE(logger.start());  // nothing configured: off
  // A host name, a missing port, ports outside 1 to 65535, an unclosed bracket and a port that is
  // no number must each be refused.
  for (const char* bad : {"localhost:9", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:99999", "[::1:9", "host:port"}) {
    store()->set(appshell::kRemoteLogAddressKey, std::string(bad));
    EXPECT_FALSE(logger.start()) << bad;
    EXPECT_FALSE(logger.running()) << bad;
  }
  Receiver r;
  store()->set(appshell::kRemoteLogAddressKey, "127.0.0.1:" + std::to_string(r.port));
  ASSERT_TRUE(logger.start());
  // Both hidden values contain "secret", so one search covers them, while vid=7 shows that
  // ordinary parameters survive.
  platform::log_plain("remote-check http://user:pw@127.0.0.1:8080/p?vid=7&token=secret1&ep=secret2");
  const std::string line = r.lineWith("remote-check");
  // Stopped before the assertions, so a failing one can't leave the shared logger running for
  // later tests.
  logger.stop();
  // Needed first: in an empty line the searches for hidden text would find nothing and pass
  // without proving anything.
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
  EXPECT_NE(line.find("vid=7"), std::string::npos) << line;
  EXPECT_FALSE(logger.running());
}

}  // namespace
}  // namespace shelltest
