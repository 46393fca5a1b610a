// Stop, release and destruction in every order, while items change and while a pipeline hangs in
// an open against a silent peer: each returns within a bound and leaves no engine thread, GL object
// or PCM buffer behind.
// Getters polled from another thread while items change.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "controller_test_support.h"
#include "engine/core/uqueue.h"
#include "engine/gl_live_objects.h"
#include "platform/gl_layer.h"

using namespace ctltest;

namespace {

// Runs `f` and answers whether it returned within `ms` (a hung call fails the test rather than
// hanging it; the thread is then left to finish on its own).
bool returnsWithin(std::function<void()> f, int ms) {
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(f));
  std::future<void> done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  return done.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

enum class When { Playing, ItemChange, Hanging, Preparing };
enum Step { kStop, kRelease, kDestroy };

struct Order {
  When when;
  std::vector<Step> steps;
};

const char* name(When w) {
  switch (w) {
    case When::Playing: return "playing";
    case When::ItemChange: return "item change";
    case When::Hanging: return "hanging open";
    case When::Preparing: return "preparing";
  }
  return "";
}

}  // namespace

void everyOrder(When when) {
  const std::vector<std::vector<Step>> orders = {
      {kDestroy},
      {kRelease, kDestroy},
      {kStop, kRelease, kDestroy},
      {kRelease, kStop, kDestroy},
      {kStop, kDestroy},
      {kStop, kStop, kRelease, kRelease, kDestroy},
  };
  // The GL driver's rasteriser threads start with the first drawing, take the name of the thread
  // that drew ("render") and live as long as the process: a first play counts them in.
  {
    PlayerRig warm;
    ASSERT_TRUE(warm.open(playlist(videoEntries("lo"), 18)));
    ASSERT_TRUE(warm.recorder.waitFor(1000, 60000));
    warm.player->start();
    ASSERT_TRUE(warm.view->waitForCount(4, 1, 60000));
  }
  const int before = engineThreads();
  ASSERT_EQ(UAllocatorFactory::users(UALLOCATOR_TYPE_PCM), 0) << "a controller of an earlier test is alive";
  {
    for (const auto& steps : orders) {
      SilentPeer peer;
      auto rig = std::make_unique<PlayerRig>();
      if (when == When::Hanging) {
        ASSERT_TRUE(rig->open(playlist("#EXTINF:6\n" + peer.url() + "\n", 6)));
        rig->player->start();
        // The open is under way: the pipeline is preparing against a peer that never answers.
        ASSERT_TRUE(waitUntil([&] {
          auto q = rig->player->currentPipeline();
          return q && q->getState() == QUVIX_PREPARING;
        }));
      } else if (when == When::Preparing) {
        ASSERT_TRUE(rig->open(playlist(videoEntries("lo"), 18)));
      } else {
        ASSERT_TRUE(rig->open(playlist(adEntry(adUrl(0), 1, "PRE_AD") + videoEntries("lo"), 18)));
        ASSERT_TRUE(rig->recorder.waitFor(1000, 60000));
        rig->player->start();
        // At the item change: the moment the pre-roll completed, the video becomes current.
        ASSERT_TRUE(rig->recorder.waitFor(when == When::ItemChange ? 1012 : 1017, 60000));
        EXPECT_GT(UAllocatorFactory::users(UALLOCATOR_TYPE_PCM), 0) << "the counter sees the playing pipeline";
      }
      for (Step s : steps) {
        PlayerRig* r = rig.get();
        std::function<void()> f;
        if (s == kStop) f = [r] { r->player->stop(); };
        if (s == kRelease) f = [r] { r->player->release(); };
        if (s == kDestroy) f = [&rig] { rig->destroy(); };
        ASSERT_TRUE(returnsWithin(f, 30000)) << name(when) << " step " << s;
        if (s == kRelease) {
          // The release ends in the message thread's reset: every pipeline is gone with its PCM
          // slots, and the audio thread gave back every frame it held.
          ASSERT_TRUE(waitUntil([&] { return rig->player->state() == 8; }, 30000)) << name(when);
          EXPECT_EQ(UAllocatorFactory::users(UALLOCATOR_TYPE_PCM), 0) << name(when);
          EXPECT_EQ(rig->player->audioFramesHeld(), 0) << name(when);
        }
      }
      // The controller is gone, the view it drew on is not: no GL object of the render thread is
      // left in the view's context, and no queue holds PCM buffers.
      ASSERT_EQ(rig->player, nullptr);
      EXPECT_EQ(UAllocatorFactory::users(UALLOCATOR_TYPE_PCM), 0) << name(when);
      EXPECT_EQ(UAllocatorFactory::users(UALLOCATOR_TYPE_YUV), 0) << name(when);
      if (platform::GlLayer* layer = rig->view->layer()) {
        ASSERT_TRUE(layer->makeCurrent()) << name(when) << ": the render thread kept the context";
        const gltest::LiveObjects live = gltest::countLive();
        const gltest::LiveObjects own = gltest::layerOwnObjects();
        layer->releaseCurrent();
        EXPECT_EQ(live, own) << name(when);
      } else {
        EXPECT_TRUE(when == When::Hanging || when == When::Preparing) << name(when) << ": nothing was drawn";
      }
      rig.reset();
      // Stage threads are joined by then; a download thread of the stream cache started from a stage
      // thread carries that thread's name until it ends, shortly after its stream was closed.
      std::string left;
      EXPECT_TRUE(waitUntil([&] { return engineThreads() == before; }, 30000)) << name(when) << ": "
                                                                             << (engineThreads(&left), left);
    }
  }
}

TEST_F(ControllerTest, StopReleaseDestroyInEveryOrderWhilePlaying) { everyOrder(When::Playing); }
TEST_F(ControllerTest, StopReleaseDestroyInEveryOrderAtAnItemChange) { everyOrder(When::ItemChange); }
TEST_F(ControllerTest, StopReleaseDestroyInEveryOrderWhileAnOpenHangs) { everyOrder(When::Hanging); }
TEST_F(ControllerTest, StopReleaseDestroyInEveryOrderWhilePreparing) { everyOrder(When::Preparing); }

TEST_F(ControllerTest, ReleaseEndsTheMessageThreadEvenWhileAnOpenHangs) {
  SilentPeer peer;
  PlayerRig rig;
  ASSERT_TRUE(rig.open(playlist("#EXTINF:6\n" + peer.url() + "\n", 6)));
  rig.player->start();
  ASSERT_TRUE(waitUntil([&] {
    auto q = rig.player->currentPipeline();
    return q && q->getState() == QUVIX_PREPARING;
  }));
  rig.player->release();
  ASSERT_TRUE(waitUntil([&] { return rig.player->state() == 8; }, 30000));
  EXPECT_EQ(rig.player->pipelineCount(), 0);
  EXPECT_EQ(rig.player->currentPipeline(), nullptr);
}

TEST_F(ControllerTest, GettersPolledFromAnotherThreadWhileItemsChange) {
  PlayerRig rig;
  ASSERT_EQ(rig.player->addPostADUrl(adUrl(1).c_str(), 1), 0);
  ASSERT_TRUE(rig.open(playlist(adEntry(adUrl(0), 1, "PRE_AD") + adEntry(adUrl(2), 1, "PRE_AD") + videoEntries("lo"),
                                18)));
  std::atomic<bool> done{false};
  std::atomic<int64_t> polls{0};
  std::thread poller([&] {
    while (!done) {
      int v = 0;
      rig.player->getCurrentPosition(&v);
      rig.player->getDuration(&v);
      rig.player->getBufferedPosition(&v);
      rig.player->getVideoWidth(&v);
      rig.player->getVideoHeight(&v);
      (void)rig.player->isPlaying();
      (void)rig.player->isStarted();
      (void)rig.player->getCurADType();
      (void)rig.player->pipelineCount();
      ++polls;
    }
  });
  ASSERT_TRUE(rig.recorder.waitFor(1000, 60000));
  rig.player->start();
  // Pre-roll 0 -> pre-roll 1 -> video: skip the second ad at once to change items quickly too.
  ASSERT_TRUE(rig.recorder.waitFor(1011, 60000, 2));
  rig.player->skipCurPreAd();
  ASSERT_TRUE(rig.recorder.waitFor(1017, 60000));
  rig.player->seekTo(15000);
  ASSERT_TRUE(rig.recorder.waitFor(1019, 120000));
  done = true;
  poller.join();
  EXPECT_GT(polls.load(), 100);
  // The skip advanced once: one video start, the post-roll once.
  EXPECT_EQ(rig.recorder.count(1017), 1);
  EXPECT_EQ(rig.recorder.count(1018), 1);
  EXPECT_EQ(rig.recorder.count(1019), 1);
}

namespace {

// The sphere turned on right after the player is made replaces the normal render thread while that
// thread may still be loading the GL driver (a fraction of a second, seconds on a loaded machine).
// The toggle, called on the main thread, must not wait for the load; the player's destruction still
// joins the old thread. Run in a fresh process, where the driver has not been loaded; the load is
// held until the toggle has returned or given up.
int toggleTheSphereWhileTheDriverLoads() {
  static const int init = PeltoPlayer::initStreamCache("", 32, 64);
  if (init != 0) return 3;
  std::mutex mutex;
  std::condition_variable cond;
  bool entered = false, open = false;
  platform::GlLayer::setDisplayPreparationHook([&] {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    cond.notify_all();
    cond.wait(lock, [&] { return open; });
  });
  auto player = std::make_unique<PeltoPlayer>();
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!cond.wait_for(lock, std::chrono::seconds(60), [&] { return entered; })) return 2;
  }
  auto toggled = std::async(std::launch::async, [&] { player->setSpheer(1); });
  const bool returnedWhileLoading = toggled.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cond.notify_all();
  }
  toggled.wait();
  player.reset();
  platform::GlLayer::setDisplayPreparationHook({});
  return returnedWhileLoading ? 0 : 1;
}

TEST(ControllerLifecycle, TurningTheSphereOnWhileTheDriverLoadsDoesNotWaitForTheLoad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the driver not loaded yet
  EXPECT_EXIT(std::exit(toggleTheSphereWhileTheDriverLoads()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
