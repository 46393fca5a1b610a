// Shared pieces of the render and audio thread tests: an owner standing in for the playlist
// controller, and a rig that runs the real threads against a real pipeline (media made with the
// ffmpeg tool, served by nginx) and the headless view on a surfaceless GL layer.
#pragma once

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/pipeline/quvix.h"
#include "engine/output/urender_audio_queue.h"
#include "engine/output/urender_by_egl.h"
#include "engine/output/urender_headless_view.h"
#include "platform/gl_image.h"
#include "quvix_test_support.h"

namespace rendertest {

// What the controller gives its output threads: plain settings and the snapshot hand-over. Each
// snapshot is kept with the picture presented last before it (captured by the rig's present hook).
class TestOwner : public URenderOwner {
 public:
  bool isRenderEnabled() override { return renderEnabled.load(); }
  int onSnapshotData(SnapshotPixels pixels, int width, int height) override {
    platform::GlImage image;
    if (pixels && width > 0 && height > 0) {
      image.width = width;
      image.height = height;
      image.rgba.assign(pixels.get(), pixels.get() + static_cast<size_t>(width) * height * 4);
    }
    std::lock_guard<std::mutex> lock(mutex);
    snapshots.push_back({image, lastPresented});
    cond.notify_all();
    return 0;
  }
  bool isEnhance() override { return enhance.load(); }
  float linePos() override { return line.load(); }
  int enhanceLineColor() override { return lineColor.load(); }
  QuvixVideoInfoListener* videoInfoListener() override { return view.load(); }

  struct Snapshot {
    platform::GlImage pixels;
    platform::GlImage presented;
  };
  std::optional<Snapshot> waitSnapshot(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return snapshots.size() >= n; }))
      return std::nullopt;
    return snapshots[n - 1];
  }

  std::atomic<bool> renderEnabled{true};
  std::atomic<bool> enhance{false};
  std::atomic<float> line{0.f};
  std::atomic<int> lineColor{0};
  // The view the pipelines draw into, as the controller hands it to its render threads.
  std::atomic<QuvixVideoInfoListener*> view{nullptr};
  std::mutex mutex;
  std::condition_variable cond;
  // The picture of the first present, read back by the rig's present hook.
  platform::GlImage firstPresented() {
    std::lock_guard<std::mutex> lock(mutex);
    return firstPresent;
  }

  std::vector<Snapshot> snapshots;
  platform::GlImage lastPresented;  // under mutex
  platform::GlImage firstPresent;   // under mutex
};

// Media of the tests: 2:1 pictures with sound.
inline std::string colourBarsArgs(int seconds, const char* pixFmt = "yuv420p") {
  // Top half red, bottom half blue, a green quarter at the left of the top half: upright and
  // unmirrored pictures can be told from turned ones.
  std::string d = std::to_string(seconds);
  return std::string("-f lavfi -i color=c=red:s=256x128:r=25:d=") + d +
         " -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=" + std::to_string(seconds + 1) +
         " -vf drawbox=x=0:y=64:w=256:h=64:color=blue:t=fill,drawbox=x=0:y=0:w=64:h=64:color=lime:t=fill"
         " -c:v libx264 -g 25 -pix_fmt " + pixFmt + " -c:a aac -ac 2 -shortest";
}

inline std::string testPatternArgs(int seconds) {
  std::string d = std::to_string(seconds);
  return "-f lavfi -i testsrc2=size=256x128:rate=25:duration=" + d +
         " -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=" + std::to_string(seconds + 1) +
         " -c:v libx264 -g 25 -bf 2 -pix_fmt yuv420p -c:a aac -ac 2";
}

inline int nextPipelineId() {
  static std::atomic<int> id{700};
  return ++id;
}

// A prepared and started pipeline.
struct Pipeline {
  std::shared_ptr<quvixtest::EventLog> log = std::make_shared<quvixtest::EventLog>();
  std::unique_ptr<Quvix> q = std::make_unique<Quvix>(nextPipelineId());
  Pipeline() { q->setListener(std::make_unique<quvixtest::RecordingListener>(log)); }
  ~Pipeline() {
    q->stop();
    q->release();
  }
  bool open(const std::string& name, const std::string& args, double seconds, QuvixVideoInfoListener* view) {
    std::string url = quvixtest::serveMedia(name, args);
    if (url.empty()) return false;
    return openItems({{url, seconds}}, view);
  }
  // A playlist of served items (URL, seconds).
  bool openItems(const std::vector<std::pair<std::string, double>>& items, QuvixVideoInfoListener* view) {
    if (!quvixtest::prepareAndWait(*q, *log, quvixtest::playlistText(items))) return false;
    q->setVideoInfoListener(view);
    return q->start() == QUVIX_PREPARED;
  }
};

// The threads and the view, as the controller wires them.
struct Rig {
  TestOwner owner;
  std::unique_ptr<URenderHeadlessView> view;
  std::unique_ptr<URenderByEgl> render;
  std::atomic<URenderByEgl*> current{nullptr};
  std::unique_ptr<URenderAudioQueue> audio;
  std::vector<std::unique_ptr<Pipeline>> pipelines;
  std::mutex hookMutex;
  std::condition_variable hookCond;
  int hooked = 0;

  Rig(int width, int height, int mode, bool withAudio = true) {
    view = std::make_unique<URenderHeadlessView>(width, height);
    // The controller's renderFrame: forwards to whichever render thread is current.
    view->setDrawFunction([this] {
      if (URenderByEgl* r = current.load()) r->renderFrame();
    });
    view->setPresentHook([this](platform::GlLayer& layer) {
      platform::GlImage image = layer.readPresented();
      {
        std::lock_guard<std::mutex> lock(owner.mutex);
        if (owner.firstPresent.empty()) owner.firstPresent = image;
        owner.lastPresented = std::move(image);
      }
      std::lock_guard<std::mutex> lock(hookMutex);
      ++hooked;
      hookCond.notify_all();
    });
    owner.view = view.get();
    makeRender(mode);
    if (withAudio) {
      audio = std::make_unique<URenderAudioQueue>("audioqueue", &owner);
      audio->start();
    }
  }
  // Pipelines go last: the threads are disconnected from them first.
  ~Rig() {
    if (audio) audio->disconnect();
    dropRender();
    if (audio) audio->stop();
    audio.reset();
    pipelines.clear();
    view.reset();
  }
  Pipeline& newPipeline() {
    pipelines.push_back(std::make_unique<Pipeline>());
    return *pipelines.back();
  }
  void makeRender(int mode) {
    render = std::make_unique<URenderByEgl>("render", &owner, mode);
    current = render.get();
    render->start();
  }
  void dropRender() {
    current = nullptr;
    if (render) {
      render->disconnect();
      render.reset();
    }
  }
  // What the controller does when the sphere mode changes: a new thread of the other mode,
  // connected to the same pipeline.
  void toggleSphere(int mode) {
    Quvix* p = render ? render->getPlayer() : nullptr;
    dropRender();
    makeRender(mode);
    if (p) render->connect(p);
  }
  void connect(Quvix* q) {
    ASSERT_EQ(render->connect(q), 0);
    if (audio) {
      ASSERT_EQ(audio->connect(q), 0);
    }
  }
  void disconnect() {
    if (audio) audio->disconnect();
    render->disconnect();
  }
  // The last presented picture.
  platform::GlImage presented() {
    std::lock_guard<std::mutex> lock(owner.mutex);
    return owner.lastPresented;
  }
  // Presents whose picture the hook has read back.
  int presents() {
    std::lock_guard<std::mutex> lock(hookMutex);
    return hooked;
  }
  bool waitPresents(int more, int timeoutMs = 60000) {
    std::unique_lock<std::mutex> lock(hookMutex);
    const int want = hooked + more;
    return hookCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return hooked >= want; });
  }
};

// Waits for a condition with a bounded time-out.
template <class F>
bool waitUntil(F f, int timeoutMs = 30000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline int channelDistance(platform::GlRgba a, platform::GlRgba b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// Largest channel difference over all pixels of two images of one size (-1 when sizes differ).
inline int maxDifference(const platform::GlImage& a, const platform::GlImage& b) {
  if (a.width != b.width || a.height != b.height || a.empty()) return -1;
  int worst = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) worst = std::max(worst, channelDistance(a.at(x, y), b.at(x, y)));
  return worst;
}

constexpr platform::GlRgba kRed{255, 0, 0, 255};
constexpr platform::GlRgba kBlue{0, 0, 255, 255};
constexpr platform::GlRgba kLime{0, 255, 0, 255};

}  // namespace rendertest
