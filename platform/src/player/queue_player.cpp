/*
 * Plays a queue of media items one at a time, reading and decoding with FFmpeg. The current item
 * has its own thread, which opens the url, fills a picture queue and an audio queue, and carries
 * out seeks; one mutex per item guards what that thread shares with callers and the audio
 * callback. Item time follows the frames the audio queue has played, or the wall clock when there
 * is no sound. Item changes are posted to the main loop, where the end of an item moves the player
 * on. An item is used once: after being current it cannot be queued again.
 */
#include "platform/queue_player.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/thread.h"

namespace platform {

namespace {

constexpr int kAudioBuffers = 6;
// Six buffers of 4096 frames hold 24576 frames, about half a second at 48000 Hz.
constexpr int kAudioBufferFrames = 4096;
// A threshold, not a hard limit: reading goes on past it while the audio side still wants data. A
// 1920x1080 picture takes about 8.3 MB as RGBA, so raising this costs memory quickly.
constexpr size_t kPictureQueue = 8;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Items and players draw from the same counter, so an id stays unique across both kinds of
// observers and the time observers.
uint64_t next_observation_id() {
  static std::atomic<uint64_t> next{1};
  return next++;
}

}  // namespace

// --- the item and its loading thread -----------------------------------------------------------------

struct PlayerItem::Impl {
  // One decoded picture: t is item time in seconds, with the container's start time taken off, and
  // rgba holds rows of w * 4 bytes without padding.
  struct Picture {
    double t = 0;
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
  };

  std::string url;
  // Weak, so that work posted to the main loop does not keep a dropped item alive.
  std::weak_ptr<PlayerItem> self;

  // Guards the state shared by the item's thread, the audio callback and callers. Code that needs
  // runMutex as well takes runMutex first; the opposite order could deadlock.
  mutable std::mutex m;
  std::condition_variable cv;
  // Serialises starting and pausing the audio queue (never taken by the queue's callback).
  std::mutex runMutex;
  PlayerStatus status = PlayerStatus::kUnknown;
  std::string error;
  double duration = kNaN;
  int width = 0, height = 0;
  // loadedPosted is the loadedEnd last announced; -1 makes the loop announce the range early on,
  // even while it is empty.
  double loadedStart = 0, loadedEnd = 0, loadedPosted = -1;
  bool bufferEmpty = true, likely = false;
  std::deque<Picture> pictures;
  Picture shown;
  bool hasShown = false;
  bool hasAudio = false, hasVideo = false;
  double sampleRate = 0;
  // clockBase is the item time at the moment when the queue had played framesAtBase frames and the
  // steady clock read wallBase. The three are renewed together; changing one alone makes the time
  // jump.
  double clockBase = 0;
  int64_t framesAtBase = 0;
  double wallBase = 0;
  bool running = false;
  bool clockFromFirstFrame = false;
  std::unique_ptr<AudioQueue> aq;
  std::vector<AudioQueueBuffer*> freeBuffers;
  // Interleaved stereo, so two entries make one frame.
  std::vector<int16_t> pendingPcm;
  bool stop = false;
  bool seekPending = false;
  double seekTarget = 0, seekBefore = 0, seekAfter = 0;
  std::function<void(bool)> seekDone;
  std::function<void(bool)> seekInFlight;  // carried out, waiting for its first picture or sound
  // Output before this time is decoded but thrown away after a seek. Minus infinity drops nothing.
  double dropUntil = -std::numeric_limits<double>::infinity();
  bool eof = false, endPosted = false, failed = false;
  bool stalled = false;  // the stall of the current run-out has been reported
  std::thread thread;
  // Atomic because FFmpeg polls it during blocking reads, without the lock.
  std::atomic<bool> interrupt{false};
  float volume = 1;
  std::shared_ptr<AudioSink> sink;
  std::function<void(PlayerItem*)> onEnd;  // main thread

  std::map<ObservationId, std::pair<std::string, KeyObserver>> observers;  // main thread only

  // Item time now (lock held).
  double nowLocked() const {
    // With clockBase 10, framesAtBase 48000 and 96000 frames played at 48000 Hz, the time is 11.
    // sampleRate is set in the same locked step as hasAudio, so it is known by the time this
    // branch is taken.
    if (hasAudio && aq) return clockBase + static_cast<double>(aq->playedFrames() - framesAtBase) / sampleRate;
    // The wall clock runs only once the item is ready (that is when its base is taken): before,
    // the base is not set and the time would be the machine's uptime.
    if (running && status == PlayerStatus::kReadyToPlay) return clockBase + (steady_seconds() - wallBase);
    return clockBase;
  }

  // Moves the pictures that are due out of the queue and keeps the newest. At time 1.00, with
  // pictures at 0.96, 1.00 and 1.04, the first is skipped, the second becomes shown and the third
  // waits. Both the loop and copyCurrentPicture call this, so the queue drains even when nobody
  // draws.
  void pruneLocked() {
    const double now = nowLocked();
    // The first picture (of the item, or after a seek) shows at once, even before playing starts.
    while (!pictures.empty() && (!hasShown || pictures.front().t <= now)) {
      shown = std::move(pictures.front());
      hasShown = true;
      pictures.pop_front();
    }
  }

  // Delivers a change to the item's observers on the main loop.
  void postChange(KeyChange change) {
    std::weak_ptr<PlayerItem> w = self;
    main_post([w, change] {
      auto item = w.lock();
      if (!item) return;
      // The observers are copied before being called, so one of them may add or remove observers
      // without upsetting the iteration. One removed during the delivery still gets this change.
      std::vector<KeyObserver> targets;
      for (auto& [id, o] : item->d->observers) {
        if (o.first == change.keyPath) targets.push_back(o.second);
      }
      for (auto& t : targets) t(change);
    }, "player item change");
  }

  void postNotification(const char* name, std::function<void(bool)> done = {}, bool finished = false) {
    std::weak_ptr<PlayerItem> w = self;
    std::string n = name ? name : "";
    main_post([w, n, done = std::move(done), finished] {
      auto item = w.lock();
      // The completion runs even if the item is gone by now. A null name posts the completion
      // alone.
      if (done) done(finished);
      if (!item || n.empty()) return;
      NotificationCenter::defaultCenter().post(n, item.get());
      // Comes after the notification, so its observers can move the queue on first and itemEnded
      // then finds another current item.
      if (n == kPlayerItemDidPlayToEndTimeNotification && item->d->onEnd) item->d->onEnd(item.get());
    }, "player item notification");
  }

  // Playing has used up everything read so far (lock held): marks the buffer empty once per
  // run-out and answers whether to tell the observers. Only after the buffer had filled once: an
  // item that has not filled yet is loading, not stalled.
  bool noteStallLocked() {
    // At the end of the media, returning buffers are the normal finish, and without sound there
    // are no buffers to judge by.
    if (stalled || !likely || !running || eof || !hasAudio) return false;
    // Sound short of one buffer waits for more data: it cannot keep the queue going either.
    if (static_cast<int>(freeBuffers.size()) != kAudioBuffers ||
        pendingPcm.size() >= static_cast<size_t>(kAudioBufferFrames) * 2) {
      // Either a buffer is still with the queue, or 4096 * 2 = 8192 samples are waiting, enough to
      // fill one.
      return false;
    }
    stalled = true;
    bufferEmpty = true;
    likely = false;
    return true;
  }
  void postStall() {
    postChange(KeyChange{"playbackBufferEmpty", false, nullptr, nullptr, 0, true});
    postChange(KeyChange{"playbackLikelyToKeepUp", false, nullptr, nullptr, 0, false});
    postNotification(kPlayerItemPlaybackStalledNotification);
  }

  void run();
  void loop(AVFormatContext* fmt, int vIndex, int aIndex, AVCodecContext* vdec, AVCodecContext* adec);
};

PlayerItem::PlayerItem() : d(std::make_unique<Impl>()) {}

// The thread works on Impl, so it has to finish before Impl is destroyed. The interrupt flag
// breaks off a blocked read, which stop alone would not do, and the lock is released before the
// join because the thread needs it to see stop.
PlayerItem::~PlayerItem() {
  {
    std::lock_guard<std::mutex> l(d->m);
    d->stop = true;
  }
  d->interrupt = true;
  d->cv.notify_all();
  if (d->thread.joinable()) d->thread.join();
}

// Sets self, without which posted changes would find no item and be dropped. Nothing is opened
// here: loading starts when a player makes the item current.
std::shared_ptr<PlayerItem> PlayerItem::create(const std::string& url) {
  if (url.empty()) return nullptr;
  std::shared_ptr<PlayerItem> item(new PlayerItem());
  item->d->url = url;
  item->d->self = item;
  return item;
}

const std::string& PlayerItem::url() const { return d->url; }
PlayerStatus PlayerItem::status() const {
  std::lock_guard<std::mutex> l(d->m);
  return d->status;
}
std::string PlayerItem::errorText() const {
  std::lock_guard<std::mutex> l(d->m);
  return d->error;
}
double PlayerItem::duration() const {
  std::lock_guard<std::mutex> l(d->m);
  return d->duration;
}
double PlayerItem::currentTime() const {
  std::lock_guard<std::mutex> l(d->m);
  // A seek asked for is where the item is from then on, before its pictures and sound come from
  // there: an item made ready at a time (a video coming back after its mid-rolls) would otherwise
  // say it is at its start until the seek lands, later the more loaded the machine.
  double t = d->seekPending ? d->seekTarget : std::max(0.0, d->nowLocked());
  if (!std::isnan(d->duration)) t = std::min(t, d->duration);
  return t;
}
std::vector<TimeRange> PlayerItem::loadedTimeRanges() const {
  std::lock_guard<std::mutex> l(d->m);
  // There is a single range, from the last seek target (or 0) to the end of what has been decoded.
  if (d->loadedEnd <= d->loadedStart) return {};
  return {TimeRange{d->loadedStart, d->loadedEnd - d->loadedStart}};
}
bool PlayerItem::playbackBufferEmpty() const {
  std::lock_guard<std::mutex> l(d->m);
  return d->bufferEmpty;
}
bool PlayerItem::playbackLikelyToKeepUp() const {
  std::lock_guard<std::mutex> l(d->m);
  return d->likely;
}
int PlayerItem::presentationWidth() const {
  std::lock_guard<std::mutex> l(d->m);
  return d->width;
}
int PlayerItem::presentationHeight() const {
  std::lock_guard<std::mutex> l(d->m);
  return d->height;
}

// Records the request and leaves the work to the loop, so a seek made while the item is still
// opening waits until the loop starts. If another request was still waiting, the new one replaces
// it and the old completion gets false.
void PlayerItem::seekToTime(double seconds, double toleranceBefore, double toleranceAfter,
                            std::function<void(bool)> done) {
  std::function<void(bool)> replaced;
  {
    std::lock_guard<std::mutex> l(d->m);
    replaced = std::exchange(d->seekDone, std::move(done));
    d->seekPending = true;
    // NaN and infinity become 0, and so do negative times.
    d->seekTarget = std::isfinite(seconds) ? std::max(0.0, seconds) : 0.0;
    d->seekBefore = std::max(0.0, toleranceBefore);
    d->seekAfter = std::max(0.0, toleranceAfter);
  }
  d->cv.notify_all();
  if (replaced) d->postNotification(nullptr, std::move(replaced), false);
}

// Reaches a seek that the loop has not picked up yet. One already being carried out goes on and
// completes with its first output.
void PlayerItem::cancelPendingSeeks() {
  std::function<void(bool)> replaced;
  {
    std::lock_guard<std::mutex> l(d->m);
    if (d->seekPending) {
      replaced = std::exchange(d->seekDone, {});
      d->seekPending = false;
    }
  }
  if (replaced) d->postNotification(nullptr, std::move(replaced), false);
}

ObservationId PlayerItem::addObserver(const std::string& keyPath, KeyObserver observer) {
  const ObservationId id = next_observation_id();
  d->observers[id] = {keyPath, std::move(observer)};
  return id;
}

void PlayerItem::removeObserver(ObservationId id) { d->observers.erase(id); }

bool PlayerItem::copyCurrentPicture(std::vector<uint8_t>& rgba, int& width, int& height) const {
  std::lock_guard<std::mutex> l(d->m);
  // Pruning here picks the picture due at this call rather than at the loop's last pass. After a
  // seek hasShown is false until a new picture arrives, so callers get false in between.
  d->pruneLocked();
  if (!d->hasShown) return false;
  rgba = d->shown.rgba;
  width = d->shown.w;
  height = d->shown.h;
  return true;
}

// The body of the item's thread: opens the media, sets up decoders and the audio queue, publishes
// the ready or failed state, then stays in loop() until stop is set and tears everything down.
void PlayerItem::Impl::run() {
  AVFormatContext* fmt = avformat_alloc_context();
  if (!fmt) return;
  // Returning 1 makes FFmpeg give up a blocking call. It has to be in place before the open, which
  // is why the context is allocated by hand.
  fmt->interrupt_callback = {[](void* o) { return static_cast<std::atomic<bool>*>(o)->load() ? 1 : 0; }, &interrupt};
  AVDictionary* opts = nullptr;
  // An absolute path or a file: url may open files alone, and other urls may use network protocols
  // alone, so a remote playlist cannot pull in local files.
  const bool local = url.rfind("/", 0) == 0 || url.rfind("file:", 0) == 0;
  av_dict_set(&opts, "protocol_whitelist", local ? "file" : "http,https,tcp,tls,crypto", 0);
  // On failure this frees the context and sets fmt to null, which the later avformat_close_input
  // accepts.
  int ret = avformat_open_input(&fmt, url.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (ret >= 0) ret = avformat_find_stream_info(fmt, nullptr);
  int vIndex = -1, aIndex = -1;
  AVCodecContext* vdec = nullptr;
  AVCodecContext* adec = nullptr;
  auto open_decoder = [&](int index) -> AVCodecContext* {
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[index]->codecpar->codec_id);
    if (!codec) return nullptr;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c || avcodec_parameters_to_context(c, fmt->streams[index]->codecpar) < 0) {
      avcodec_free_context(&c);
      return nullptr;
    }
    // Decoding stays on the item's thread, with no FFmpeg worker threads.
    c->thread_count = 1;
    c->pkt_timebase = fmt->streams[index]->time_base;
    // avcodec_free_context also sets c to null, so a failed open returns null as the callers
    // expect.
    if (avcodec_open2(c, codec, nullptr) < 0) avcodec_free_context(&c);
    return c;
  };
  if (ret >= 0) {
    vIndex = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    aIndex = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (vIndex >= 0) vdec = open_decoder(vIndex);
    if (aIndex >= 0) adec = open_decoder(aIndex);
    // A stream without a working decoder counts as absent, so the other one can play alone. Having
    // neither is a failure.
    if (!vdec) vIndex = -1;
    if (!adec) aIndex = -1;
    if (vIndex < 0 && aIndex < 0) ret = AVERROR_STREAM_NOT_FOUND;
  }
  if (ret >= 0 && adec) {
    AudioFormat af;
    // The source's sample rate is kept, and the sound becomes 16-bit stereo at 4 bytes a frame,
    // hence the kAudioBufferFrames * 4 bytes per buffer below.
    af.sampleRate = adec->sample_rate;
    af.channels = 2;
    af.bitsPerChannel = 16;
    std::weak_ptr<PlayerItem> w = self;
    Impl* impl = this;
    // The callback holds a plain pointer to Impl. That works because run() stops and destroys the
    // queue before the thread ends, and the thread is joined before Impl goes away.
    auto queue = AudioQueue::create(af, [impl](AudioQueue&, AudioQueueBuffer* b) {
      bool stall;
      {
        std::lock_guard<std::mutex> l(impl->m);
        impl->freeBuffers.push_back(b);
        // Seen here, where the sound runs out, even while the loader waits inside a slow read.
        stall = b->played && impl->noteStallLocked();
      }
      if (stall) impl->postStall();
      impl->cv.notify_all();
    }, sink, &interrupt);
    if (!queue) {
      // Without an audio queue the item goes on with its pictures, timed by the wall clock.
      avcodec_free_context(&adec);
      aIndex = -1;
    } else {
      std::lock_guard<std::mutex> l(m);
      queue->setVolume(volume);
      for (int i = 0; i < kAudioBuffers; ++i) {
        AudioQueueBuffer* b = nullptr;
        if (queue->allocateBuffer(kAudioBufferFrames * 4, &b) == 0) freeBuffers.push_back(b);
      }
      aq = std::move(queue);  // the player's thread reads it under the lock
    }
  }
  // Errors come from the steps before the audio queue was made, so there is no queue to stop on
  // this path.
  if (ret < 0) {
    char text[128];
    av_strerror(ret, text, sizeof text);
    {
      std::lock_guard<std::mutex> l(m);
      status = PlayerStatus::kFailed;
      error = text;
    }
    KeyChange c;
    c.keyPath = "status";
    c.number = static_cast<double>(PlayerStatus::kFailed);
    postChange(c);
    avcodec_free_context(&vdec);
    avcodec_free_context(&adec);
    avformat_close_input(&fmt);
    return;
  }
  bool startPlaying;
  // Held from reading running until the queue has started. Otherwise a setRate(0) in between could
  // pause first, and the start would then leave sound playing at rate 0.
  std::unique_lock<std::mutex> run(runMutex);
  {
    std::lock_guard<std::mutex> l(m);
    hasAudio = aIndex >= 0;
    hasVideo = vIndex >= 0;
    sampleRate = hasAudio ? adec->sample_rate : 0;
    // FFmpeg gives microseconds: 12500000 becomes 12.5. An unknown duration stays NaN, and
    // currentTime then does not clamp to it.
    duration = fmt->duration > 0 ? fmt->duration / static_cast<double>(AV_TIME_BASE) : kNaN;
    if (vdec) width = vdec->width, height = vdec->height;
    status = PlayerStatus::kReadyToPlay;
    framesAtBase = aq ? aq->playedFrames() : 0;
    wallBase = steady_seconds();
    startPlaying = running;
  }
  if (startPlaying && aq) aq->start();
  run.unlock();
  KeyChange size;
  size.keyPath = "presentationSize";
  // Posted ahead of the status, so observers hear of the size before they hear that the item is
  // ready. The change carries no values; they are read from the item.
  postChange(size);
  KeyChange st;
  st.keyPath = "status";
  st.number = static_cast<double>(PlayerStatus::kReadyToPlay);
  postChange(st);

  loop(fmt, vIndex, aIndex, vdec, adec);

  // The queue is taken out of aq under the lock, so other threads find null there, and is stopped
  // after the lock is released, since holding it would deadlock with the callback.
  std::unique_ptr<AudioQueue> queue;
  {
    std::lock_guard<std::mutex> l(m);
    queue = std::move(aq);
  }
  if (queue) {
    queue->stop(true);  // flushed buffers come back through the callback, which takes the lock
    queue.reset();      // no callback afterwards
  }
  avcodec_free_context(&vdec);
  avcodec_free_context(&adec);
  avformat_close_input(&fmt);
}

// Reads, decodes and reports until stop is set. A pass handles the first matter that applies, in
// order: stop, seek, stall, buffer filled, loaded range, end of media, queues full, and last
// reading a packet. Steps that release the lock end in continue, because the state may have
// changed meanwhile and must be looked at again.
void PlayerItem::Impl::loop(AVFormatContext* fmt, int vIndex, int aIndex, AVCodecContext* vdec, AVCodecContext* adec) {
  // Containers may start above zero. With a start of 1.4, a frame stamped 3.4 has item time 2.0;
  // seeking adds the 1.4 back.
  const double start = fmt->start_time != AV_NOPTS_VALUE ? fmt->start_time / static_cast<double>(AV_TIME_BASE) : 0;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* sws = nullptr;
  SwrContext* swr = nullptr;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  if (adec) {
    // Input and output rates are the same, so this changes sample format and channel layout only.
    swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, adec->sample_rate, &adec->ch_layout, adec->sample_fmt,
                        adec->sample_rate, 0, nullptr);
    if (swr && swr_init(swr) < 0) swr_free(&swr);
  }
  const size_t bufferSamples = kAudioBufferFrames * 2;
  double lastAudioEnd = 0;

  auto after_first_output = [&](double t) {
    // The first picture or sound after a seek: the clock starts there and the seek is done.
    std::function<void(bool)> done;
    {
      std::lock_guard<std::mutex> l(m);
      // An exact seek keeps the clock at its target. With target 10 and a tolerance of 1 before, a
      // first picture at 9.2 sets the clock to 9.2.
      if (clockFromFirstFrame) {
        clockBase = t;
        framesAtBase = aq ? aq->playedFrames() : 0;
        wallBase = steady_seconds();
        clockFromFirstFrame = false;
      }
      // Taken out under the lock, so the completion runs once and later frames find it empty.
      done = std::exchange(seekInFlight, {});
    }
    if (done) postNotification(kPlayerItemTimeJumpedNotification, std::move(done), true);
  };

  auto push_audio = [&](bool flushAll) {
    // Moves decoded sound into free buffers of the queue.
    for (;;) {
      AudioQueueBuffer* b = nullptr;
      std::vector<int16_t> chunk;
      {
        std::lock_guard<std::mutex> l(m);
        if (freeBuffers.empty() || pendingPcm.empty()) return;
        // Unless flushing, a buffer is sent only when full. 20000 waiting samples fill two buffers
        // of 8192 and leave 3616, which go out as a short buffer when flushAll is set.
        if (pendingPcm.size() < bufferSamples && !flushAll) return;
        const size_t n = std::min(pendingPcm.size(), bufferSamples);
        b = freeBuffers.back();
        freeBuffers.pop_back();
        chunk.assign(pendingPcm.begin(), pendingPcm.begin() + static_cast<long>(n));
        pendingPcm.erase(pendingPcm.begin(), pendingPcm.begin() + static_cast<long>(n));
      }
      std::memcpy(b->audioData, chunk.data(), chunk.size() * sizeof(int16_t));
      b->byteSize = static_cast<uint32_t>(chunk.size() * sizeof(int16_t));
      // Needs no lock: this thread alone sets or moves aq, and b left freeBuffers above, so it
      // belongs to this thread until it is enqueued.
      aq->enqueueBuffer(b);
    }
  };

  auto decode = [&](AVCodecContext* dec, AVPacket* p, bool video) {
    // A null packet drains the decoder of the frames it still holds, so its result is ignored and
    // receiving goes on. A rejected real packet is skipped.
    if (avcodec_send_packet(dec, p) < 0 && p) return;
    while (avcodec_receive_frame(dec, frame) == 0) {
      const AVRational tb = fmt->streams[video ? vIndex : aIndex]->time_base;
      const int64_t ts = frame->best_effort_timestamp;
      const double t = (ts == AV_NOPTS_VALUE ? 0 : ts * av_q2d(tb)) - start;
      double drop;
      {
        std::lock_guard<std::mutex> l(m);
        drop = dropUntil;
      }
      if (video) {
        // Frames between the keyframe and the target must be decoded, since later ones depend on
        // them, but are not kept. A seek to 10 that lands on a keyframe at 8 drops everything
        // before 10.
        if (t < drop) {
          av_frame_unref(frame);
          continue;
        }
        Picture pic;
        pic.t = t;
        pic.w = frame->width;
        pic.h = frame->height;
        pic.rgba.resize(static_cast<size_t>(pic.w) * pic.h * 4);
        // Reuses the converter until the picture size or pixel format changes, which can happen in
        // mid-stream.
        sws = sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                   frame->width, frame->height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (sws) {
          uint8_t* dst[4] = {pic.rgba.data(), nullptr, nullptr, nullptr};
          int stride[4] = {pic.w * 4, 0, 0, 0};
          sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
        }
        // A frame without a duration counts as 0.04 s, one picture at 25 a second.
        const double frameEnd = t + (frame->pkt_duration > 0 ? frame->pkt_duration * av_q2d(tb) : 0.04);
        after_first_output(t);
        {
          std::lock_guard<std::mutex> l(m);
          pictures.push_back(std::move(pic));
          // With sound, the loaded range follows the audio instead.
          if (!hasAudio) loadedEnd = std::max(loadedEnd, frameEnd);
        }
      } else if (swr) {
        const double dur = frame->nb_samples / static_cast<double>(frame->sample_rate);
        // The whole frame lies before the drop time; one that straddles it is trimmed below.
        if (t + dur <= drop) {
          av_frame_unref(frame);
          continue;
        }
        // The resampler gives an upper bound per channel, hence the factor 2, with some room to
        // spare.
        std::vector<int16_t> out(static_cast<size_t>(swr_get_out_samples(swr, frame->nb_samples)) * 2 + 64);
        uint8_t* o[1] = {reinterpret_cast<uint8_t*>(out.data())};
        int n = swr_convert(swr, o, static_cast<int>(out.size() / 2), const_cast<const uint8_t**>(frame->extended_data),
                            frame->nb_samples);
        if (n > 0) {
          size_t skip = 0;
          // A frame starting 0.01 s before the drop time at 48000 Hz loses about 480 frames, which
          // is 960 entries of out.
          if (t < drop) skip = std::min<size_t>(static_cast<size_t>(n), static_cast<size_t>((drop - t) * frame->sample_rate));
          // When there are pictures, the first of them completes the seek, not the sound.
          if (!hasVideo) after_first_output(t + skip / static_cast<double>(frame->sample_rate));
          std::lock_guard<std::mutex> l(m);
          pendingPcm.insert(pendingPcm.end(), out.begin() + static_cast<long>(skip * 2), out.begin() + n * 2);
          lastAudioEnd = t + dur;
          loadedEnd = std::max(loadedEnd, lastAudioEnd);
        }
      }
      av_frame_unref(frame);
    }
  };

  for (;;) {
    std::unique_lock<std::mutex> l(m);
    if (stop) break;
    if (seekPending) {
      const double target = seekTarget;
      const double before = seekBefore;
      const bool exact = seekBefore == 0 && seekAfter == 0;
      // The request moves to the in-flight slot, so that a new seek can be recorded while this one
      // is carried out.
      seekInFlight = std::exchange(seekDone, {});
      seekPending = false;
      l.unlock();
      // Done without the lock, which the queue's callback needs.
      if (aq) aq->reset();
      const int64_t ts = static_cast<int64_t>((target + start) * AV_TIME_BASE);
      // Stream -1 means the time is in microseconds, and the backward flag picks a keyframe at or
      // before the target, so decoding can reach the target itself.
      av_seek_frame(fmt, -1, ts, AVSEEK_FLAG_BACKWARD);
      // Clears frames and references from the old position, and lets a decoder drained at the end
      // of the media take packets again.
      if (vdec) avcodec_flush_buffers(vdec);
      if (adec) avcodec_flush_buffers(adec);
      l.lock();
      pictures.clear();
      hasShown = false;
      pendingPcm.clear();
      eof = false;
      endPosted = false;
      // A seek to 10 with 1 before keeps output from 9 on, while an infinite tolerance keeps
      // everything from the keyframe. toleranceAfter matters only in deciding whether the seek is
      // exact.
      dropUntil = exact ? target : target - before;
      clockBase = target;
      clockFromFirstFrame = !exact;
      framesAtBase = aq ? aq->playedFrames() : 0;
      wallBase = steady_seconds();
      loadedStart = target;
      loadedEnd = target;
      continue;
    }
    pruneLocked();
    // Full means that all buffers are with the queue and one more buffer's worth of sound is
    // waiting.
    const bool audioFull = !hasAudio || (freeBuffers.empty() && pendingPcm.size() >= bufferSamples);
    const bool videoFull = !hasVideo || pictures.size() >= kPictureQueue;
    // Enough is three of the six audio buffers in use, or two pictures waiting when there is no
    // sound. At the end of the media nothing more will come, so that counts as enough too.
    const bool keepingUp = eof || (hasAudio ? static_cast<int>(freeBuffers.size()) <= kAudioBuffers / 2 : pictures.size() >= 2);
    // The callback makes the same check. Whichever comes first sets stalled, so a run-out is
    // reported once.
    if (noteStallLocked()) {
      l.unlock();
      postStall();
      continue;
    }
    if (keepingUp && (!likely || bufferEmpty)) {
      // Clearing this lets the next run-out be reported. The flags change before the lock is
      // released, so the pair of changes is posted once per refill.
      stalled = false;
      bufferEmpty = false;
      likely = true;
      l.unlock();
      KeyChange e{"playbackBufferEmpty", false, nullptr, nullptr, 0, false};
      postChange(e);
      KeyChange k{"playbackLikelyToKeepUp", false, nullptr, nullptr, 0, true};
      postChange(k);
      continue;
    }
    // Announces after each further 0.25 s of media rather than per frame, and once more at the end
    // for the remainder.
    if (loadedEnd - loadedPosted >= 0.25 || (eof && loadedPosted != loadedEnd)) {
      loadedPosted = loadedEnd;
      l.unlock();
      postChange(KeyChange{"loadedTimeRanges", false, nullptr, nullptr, 0, false});
      continue;
    }
    if (eof) {
      const bool audioDone = !hasAudio || (static_cast<int>(freeBuffers.size()) == kAudioBuffers && pendingPcm.empty());
      const bool videoDone = !hasVideo || pictures.empty();
      // Without sound, the clock must pass the end of the last picture, not just its start, so
      // that picture stays up for its full duration.
      const bool clockDone = hasAudio || nowLocked() >= loadedEnd;
      if (!endPosted && !failed && audioDone && videoDone && clockDone) {
        endPosted = true;
        l.unlock();
        postNotification(kPlayerItemDidPlayToEndTimeNotification);
        continue;
      }
      // Sound that found no free buffer at the end of the media goes out here as buffers return,
      // the last one perhaps short.
      if (!pendingPcm.empty() && !freeBuffers.empty()) {
        l.unlock();
        push_audio(true);
        continue;
      }
      // A timed wait, because pictures fall due as time passes and nothing signals that.
      cv.wait_for(l, std::chrono::milliseconds(20));
      continue;
    }
    if (audioFull && videoFull) {
      cv.wait_for(l, std::chrono::milliseconds(20));
      continue;
    }
    // Reading may block on the network. The lock is free meanwhile, so callers and the audio
    // callback keep working.
    l.unlock();
    if (hasAudio) push_audio(false);
    const int r = av_read_frame(fmt, pkt);
    if (r < 0) {
      // Null packets bring out the frames the decoders still hold before eof is set.
      if (vdec) decode(vdec, nullptr, true);
      if (adec) decode(adec, nullptr, false);
      if (hasAudio) push_audio(true);
      std::lock_guard<std::mutex> g(m);
      eof = true;
      // An error caused by stopping the item is not reported. In other cases failed holds back the
      // end notification, while eof lets what is already decoded play out.
      if (r != AVERROR_EOF && !stop && !interrupt.load()) {
        failed = true;
        postNotification(kPlayerItemFailedToPlayToEndTimeNotification);
      }
      continue;
    }
    if (pkt->stream_index == vIndex) {
      decode(vdec, pkt, true);
    } else if (pkt->stream_index == aIndex) {
      decode(adec, pkt, false);
    }
    av_packet_unref(pkt);
  }
  sws_freeContext(sws);
  swr_free(&swr);
  av_frame_free(&frame);
  av_packet_free(&pkt);
}

// --- the queue player -----------------------------------------------------------------------------

struct QueuePlayer::Impl {
  std::vector<std::shared_ptr<PlayerItem>> items;  // items[0] is current when `current` is set
  std::shared_ptr<PlayerItem> current;
  float rate = 0;
  float volume = 1;
  std::shared_ptr<AudioSink> sink;
  std::map<ObservationId, std::pair<std::string, KeyObserver>> observers;
  std::map<ObservationId, std::shared_ptr<Timer>> timeObservers;

  // Calls the observers directly on the caller's thread, unlike the item's posted changes, and
  // from a copy, so they may add or remove observers.
  void notify(const KeyChange& c) {
    std::vector<KeyObserver> targets;
    for (auto& [id, o] : observers) {
      if (o.first == c.keyPath) targets.push_back(o.second);
    }
    for (auto& t : targets) t(c);
  }
};

// Shared, so that timers and an item's onEnd can hold weak references and notice when the player
// has gone.
QueuePlayer::QueuePlayer() : d(std::make_shared<Impl>()) {}

QueuePlayer::~QueuePlayer() {
  for (auto& [id, t] : d->timeObservers) t->invalidate();
  d->timeObservers.clear();
  if (d->current) {
    auto& impl = *d->current->d;
    {
      std::lock_guard<std::mutex> l(impl.m);
      impl.stop = true;
      // Others may keep the item longer than the player lives, and onEnd points back at this
      // player.
      impl.onEnd = nullptr;
    }
    impl.interrupt = true;
    impl.cv.notify_all();
    if (impl.thread.joinable()) impl.thread.join();
  }
}

std::shared_ptr<QueuePlayer> QueuePlayer::create(const std::vector<std::shared_ptr<PlayerItem>>& items,
                                                 std::shared_ptr<AudioSink> sink) {
  std::shared_ptr<QueuePlayer> p(new QueuePlayer());
  // Without one, each item's queue takes the default on the item's own thread: looking for a sound
  // server (again, at each item, while none answered) never holds the thread that made the player.
  p->d->sink = std::move(sink);
  for (const auto& i : items) {
    // Null items, duplicates and items already used are left out without an error.
    if (i && p->canInsertItem(i, nullptr)) p->d->items.push_back(i);
  }
  if (!p->d->items.empty()) p->makeCurrent(p->d->items.front());
  return p;
}

std::vector<std::shared_ptr<PlayerItem>> QueuePlayer::items() const { return d->items; }
std::shared_ptr<PlayerItem> QueuePlayer::currentItem() const { return d->current; }

bool QueuePlayer::canInsertItem(const std::shared_ptr<PlayerItem>& item, const std::shared_ptr<PlayerItem>& after) const {
  if (!item) return false;
  if (std::find(d->items.begin(), d->items.end(), item) != d->items.end()) return false;
  {
    // An item that has played (or is loading for another player) is not queued again.
    std::lock_guard<std::mutex> l(item->d->m);
    if (item->d->thread.joinable() || item->d->stop) return false;
  }
  return !after || std::find(d->items.begin(), d->items.end(), after) != d->items.end();
}

void QueuePlayer::insertItem(const std::shared_ptr<PlayerItem>& item, const std::shared_ptr<PlayerItem>& after) {
  if (!canInsertItem(item, after)) return;
  auto at = after ? std::find(d->items.begin(), d->items.end(), after) + 1 : d->items.end();
  d->items.insert(at, item);
  // If the queue had run empty, the new item becomes current and starts loading at once.
  if (!d->current) makeCurrent(d->items.front());
}

void QueuePlayer::advanceToNextItem() {
  if (d->items.empty()) return;
  // Removed before makeCurrent, so observers of currentItem already see the queue without the old
  // item.
  d->items.erase(d->items.begin());
  makeCurrent(d->items.empty() ? nullptr : d->items.front());
}

void QueuePlayer::removeItem(const std::shared_ptr<PlayerItem>& item) {
  auto it = std::find(d->items.begin(), d->items.end(), item);
  if (it == d->items.end()) return;
  if (item == d->current) {
    // The current item is at the front, so removing it is the same as advancing.
    advanceToNextItem();
    return;
  }
  d->items.erase(it);
}

void QueuePlayer::removeAllItems() {
  d->items.clear();
  makeCurrent(nullptr);
}

void QueuePlayer::makeCurrent(std::shared_ptr<PlayerItem> next) {
  // Keeps the old item alive through the join and the notification, even after the queue has
  // dropped it.
  auto old = d->current;
  if (old == next) return;
  if (old) {
    auto& impl = *old->d;
    {
      std::lock_guard<std::mutex> l(impl.m);
      impl.stop = true;
      impl.onEnd = nullptr;
    }
    impl.interrupt = true;
    impl.cv.notify_all();
    // Blocks the caller until the old thread has ended, so two items never load or play together
    // under this player. impl.m is released by now, as the thread needs it to finish.
    if (impl.thread.joinable()) impl.thread.join();
  }
  d->current = next;
  if (next) {
    auto& impl = *next->d;
    std::weak_ptr<Impl> wd = d;
    QueuePlayer* self = this;
    {
      std::lock_guard<std::mutex> l(impl.m);
      impl.sink = d->sink;
      impl.volume = d->volume;
      // The item takes over the player's rate, so when the player is already playing, the next
      // item starts by itself once ready.
      impl.running = d->rate != 0;
      impl.onEnd = [wd, self](PlayerItem* item) {
        // self is a plain pointer; wd tells whether the player still exists before it is used.
        if (wd.lock()) self->itemEnded(item);
      };
      // Started with the lock held, so the new thread waits at its first use of it until the
      // settings above are complete.
      impl.thread = start_named_thread("player item", [&impl] { impl.run(); });
    }
  }
  KeyChange c;
  c.keyPath = "currentItem";
  c.oldItem = old;
  c.newItem = next;
  d->notify(c);
}

void QueuePlayer::itemEnded(PlayerItem* item) {
  // The end notification has been delivered; when its observers did not move on themselves, the
  // player does.
  if (d->current.get() == item) advanceToNextItem();
}

PlayerStatus QueuePlayer::status() const { return PlayerStatus::kReadyToPlay; }
float QueuePlayer::rate() const { return d->rate; }

void QueuePlayer::setRate(float rate) {
  // Rates other than 0 count as 1, so 0.5 and 2 both play at normal speed.
  const float r = rate == 0 ? 0.0f : 1.0f;
  if (r == d->rate) return;
  d->rate = r;
  if (d->current) {
    auto& impl = *d->current->d;
    AudioQueue* aq = nullptr;
    std::lock_guard<std::mutex> run(impl.runMutex);
    {
      std::lock_guard<std::mutex> l(impl.m);
      if (impl.running != (r != 0)) {
        // Must come before running changes, since nowLocked depends on it. With clockBase 5 and
        // wallBase 100, pausing at 103 stores 8 and 103, so the time spent paused is not counted
        // on resuming.
        impl.clockBase = impl.nowLocked();
        if (impl.aq) impl.framesAtBase = impl.aq->playedFrames();
        impl.wallBase = steady_seconds();
        impl.running = r != 0;
        // Before the item is ready only running is recorded, and run() starts the queue itself.
        if (impl.status == PlayerStatus::kReadyToPlay) aq = impl.aq.get();
      }
    }
    if (aq) r != 0 ? aq->start() : aq->pause();
    impl.cv.notify_all();
  }
  KeyChange c;
  c.keyPath = "rate";
  c.number = r;
  d->notify(c);
}

float QueuePlayer::volume() const { return d->volume; }

void QueuePlayer::setVolume(float volume) {
  d->volume = std::clamp(volume, 0.0f, 1.0f);
  if (d->current) {
    std::lock_guard<std::mutex> l(d->current->d->m);
    // Kept in the item too, because run() applies it when the audio queue does not exist yet.
    d->current->d->volume = d->volume;
    if (d->current->d->aq) d->current->d->aq->setVolume(d->volume);
  }
}

double QueuePlayer::currentTime() const { return d->current ? d->current->currentTime() : 0; }

void QueuePlayer::seekToTime(double seconds, double toleranceBefore, double toleranceAfter, std::function<void(bool)> done) {
  if (!d->current) {
    // With nothing to seek, the completion still comes later from the main loop, not from inside
    // this call.
    if (done) main_post([done] { done(false); });
    return;
  }
  d->current->seekToTime(seconds, toleranceBefore, toleranceAfter, std::move(done));
}

ObservationId QueuePlayer::addObserver(const std::string& keyPath, KeyObserver observer, bool initial) {
  const ObservationId id = next_observation_id();
  d->observers[id] = {keyPath, observer};
  if (initial) {
    KeyChange c;
    c.keyPath = keyPath;
    c.initial = true;
    c.newItem = d->current;
    c.number = keyPath == "rate" ? d->rate : static_cast<double>(status());
    // Called directly, before the caller has the returned id.
    observer(c);
  }
  return id;
}

void QueuePlayer::removeObserver(ObservationId id) { d->observers.erase(id); }

ObservationId QueuePlayer::addPeriodicTimeObserver(double interval, std::function<void(double)> callback) {
  const ObservationId id = next_observation_id();
  std::weak_ptr<Impl> wd = d;
  // An interval of 0 or less becomes 1 s. The timer runs on real time, so it also ticks while
  // paused, and reports 0 when there is no current item.
  auto timer = Timer::scheduled(interval > 0 ? interval : 1.0, true, [wd, callback](Timer&) {
    auto impl = wd.lock();
    if (!impl) return;
    callback(impl->current ? impl->current->currentTime() : 0);
  }, "periodic time observer");
  d->timeObservers[id] = timer;
  return id;
}

ObservationId QueuePlayer::addBoundaryTimeObserver(std::vector<double> times, std::function<void()> callback) {
  const ObservationId id = next_observation_id();
  std::weak_ptr<Impl> wd = d;
  // Starts at -1 so that a boundary at 0 can fire. The checks share it to remember the time seen
  // by the previous one.
  auto last = std::make_shared<double>(-1);
  auto timer = Timer::scheduled(0.05, true, [wd, callback, times, last](Timer&) {
    auto impl = wd.lock();
    if (!impl || !impl->current) return;
    const double now = impl->current->currentTime();
    for (double b : times) {
      if (*last < b && now >= b) {
        *last = now;
        callback();
        return;
      }
    }
    *last = now;
  }, "boundary time observer");
  d->timeObservers[id] = timer;
  return id;
}

void QueuePlayer::removeTimeObserver(ObservationId id) {
  auto it = d->timeObservers.find(id);
  if (it == d->timeObservers.end()) return;
  it->second->invalidate();
  d->timeObservers.erase(it);
}

}  // namespace platform
