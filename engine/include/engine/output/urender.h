// The engine's two output threads share this base: an owner (the playlist controller) and the
// pipeline they are connected to. The render thread draws the pipeline's video frames, the audio
// thread plays its sound; the controller connects both to whichever pipeline plays.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/core/uthread.h"

class Quvix;
class QuvixVideoInfoListener;

// A pixel buffer from malloc/posix_memalign: RGBA, top row first.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using SnapshotPixels = std::unique_ptr<uint8_t, FreeDeleter>;

// What the output threads need from the controller that owns them. The render thread calls these
// on its own thread without any lock of the controller, so implementations read plain values
// (atomics) and never block on the controller's lock.
class URenderOwner {
 public:
  virtual ~URenderOwner() = default;
  // Draw frames (true) or only consume them at their pace (false).
  virtual bool isRenderEnabled() = 0;
  // A read-back picture for the capture in progress; takes over the buffer (null, 0, 0 after a
  // failed read-back). The result is not used.
  virtual int onSnapshotData(SnapshotPixels pixels, int width, int height) = 0;
  // The sight-enhance settings that the controller stores before URenderByEgl::setEnhanceMode.
  virtual bool isEnhance() { return false; }
  virtual float linePos() { return 0.f; }
  virtual int enhanceLineColor() { return 0; }
  // The view that the pipelines shown will draw into (null: none yet). The render thread asks it
  // for its surface before any pipeline is connected (code 6), to prepare its drawing meanwhile.
  virtual QuvixVideoInfoListener* videoInfoListener() { return nullptr; }
};

class URender : public UThread {
 public:
  URender(const char* name, URenderOwner* owner) : UThread(name), mOwner(owner) {}
  ~URender() override = default;

  void stop() override {}
  int handleRun() override {
    render();
    return 0;
  }
  virtual int connect(Quvix*) { return 0; }
  virtual void disconnect() {}
  // The connected pipeline (the controller reconnects a new render thread to it).
  virtual Quvix* getPlayer() { return mPlayer.load(); }
  virtual int reserved7() { return 0; }
  virtual int reserved8() { return 0; }
  virtual int requestSnapshot() { return 0; }
  virtual void renderFrame() {}
  // The thread body.
  virtual void render() {}

 protected:
  URenderOwner* const mOwner;
  std::atomic<Quvix*> mPlayer{nullptr};
};
