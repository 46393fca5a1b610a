// The named thread exceptions of the view layer, meant to run under ThreadSanitizer: the render
// thread reads window membership and layer geometry while main attaches and detaches; objects let
// go on other threads die on main; view mutators off main are caught.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/ui/image.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "ui_test_support.h"

using namespace platform;
using namespace platform::ui;

namespace {

TEST(UiThreads, RenderThreadReadsMembershipAndGeometryWhileMainAttachesAndDetaches) {
  ui_test::Driver d(ui_test::options());
  auto view = make<View>(Rect(0, 0, 320, 180));
  std::shared_ptr<Layer> layer = view->layer();
  std::atomic<bool> stop{false};
  std::atomic<int> seenIn{0}, seenOut{0};
  // The render thread holds the view only through what a player view gives it: a raw pointer that
  // stays valid (the test keeps the view) and the layer.
  const View* raw = view.get();
  std::thread render([&] {
    int i = 0;
    while (!stop.load()) {
      (raw->inWindow() ? seenIn : seenOut)++;
      const LayerGeometry g = layer->geometry();
      if (g.bounds.size.width > 0) layer->setFrame(Rect(0, g.frame.origin.y + (++i % 2), 320, 180));
      layer->setHidden(i % 3 == 0);
    }
  });
  // Keep attaching until the render thread has surely overlapped with it (a loaded machine may
  // start it late).
  for (int k = 0; k < 2000 || (seenIn.load() + seenOut.load() < 2000 && k < 10000000); ++k) {
    d.window()->addSubview(view);
    EXPECT_TRUE(view->inWindow());
    view->removeFromSuperview();
    EXPECT_FALSE(view->inWindow());
  }
  stop = true;
  render.join();
  EXPECT_GE(seenIn.load() + seenOut.load(), 2000);
}

class Tracked : public View {
 public:
  explicit Tracked(std::atomic<bool>* destroyedOnMain) : flag_(destroyedOnMain) {}
  ~Tracked() override { flag_->store(is_main_thread()); }

 private:
  std::atomic<bool>* flag_;
};

TEST(UiThreads, LastReferenceDroppedOnAnotherThreadDestroysOnMain) {
  ui_test::Driver d(ui_test::options());
  std::atomic<bool> onMain{false};
  auto screen = make<Tracked>(&onMain);
  screen->addSubview(make<Label>());
  const long before = liveCount<Tracked>();
  // A motion handler keeps the screen; the screen goes away while only the handler holds it.
  std::thread motion([held = std::move(screen)]() mutable { held.reset(); });
  motion.join();
  EXPECT_EQ(liveCount<Tracked>(), before) << "not destroyed on the motion thread";
  EXPECT_TRUE(d.runUntil([&] { return liveCount<Tracked>() == before - 1; }));
  EXPECT_TRUE(onMain.load());
}

std::vector<std::string>* g_offMain = nullptr;
void recordOffMain(const char* function) { g_offMain->push_back(function); }

TEST(UiThreads, ViewAndLayerMutatorsOffMainTripTheAssertion) {
  ui_test::Driver d(ui_test::options());
  auto imageView = make<ImageView>(Rect(0, 0, 10, 10));
  auto label = make<Label>();
  std::vector<std::string> seen;
  g_offMain = &seen;
  const OffMainHandler old = setOffMainHandler(&recordOffMain);
  auto picture = Image::solid(2, 2, Color::white());
  // An image loader finishing on its own thread and setting the picture directly.
  std::thread loader([&] {
    imageView->setImage(picture);
    imageView->layer()->setContents(picture);
    label->setText("off main");
    imageView->layer()->setFrame(Rect(0, 0, 5, 5));  // allowed: layer geometry
  });
  loader.join();
  setOffMainHandler(old);
  g_offMain = nullptr;
  EXPECT_EQ(seen, (std::vector<std::string>{"setImage", "setContents", "setContents", "setText"}));
}

// The answer is kept per thread; the thread that forks is its child's main thread.
TEST(UiThreads, MainThreadAnswerFollowsAFork) {
  EXPECT_TRUE(is_main_thread());
  int childStatus = -1;
  bool askedOffMain = true;
  std::thread worker([&] {
    askedOffMain = is_main_thread();
    const pid_t pid = fork();
    if (pid == 0) _exit(is_main_thread() ? 0 : 1);
    while (waitpid(pid, &childStatus, 0) < 0 && errno == EINTR) {
    }
  });
  worker.join();
  EXPECT_FALSE(askedOffMain);
  ASSERT_TRUE(WIFEXITED(childStatus));
  EXPECT_EQ(WEXITSTATUS(childStatus), 0) << "the forked child does not take itself for its main thread";
  EXPECT_TRUE(is_main_thread());
}

TEST(UiThreadsDeathTest, ViewMutatorOffMainAbortsByDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto v = make<View>();
        std::thread t([&] { v->setAlpha(0.5); });
        t.join();
      },
      "setAlpha called off the main thread");
}

}  // namespace
