/*
 * Plays an item by serving its segment lists from a loopback HTTP server and giving an inner
 * scheme player a substitute item that points at that server. Creation goes in a fixed order:
 * server, data source and port, substitute item, inner player, then the relay that passes the
 * inner player's events on with the outer player as sender. If the port is taken, the object
 * exists without server or inner player and reports one refusal to its delegate. Most operations
 * forward to the inner player and give a neutral answer when there is none. Teardown ends the
 * inner player before the server it reads from.
 */
#include "sdk/dv_core_transcoding_player.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "engine/transcoding/pelto_player_ios.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/run_loop.h"
#include "platform/settings_store.h"
#include "sdk/dv_core_playlist.h"

namespace {

// The port the loopback server binds: the setting, or 8080. 0 (any free port) is allowed, which
// is what tests use; anything outside 0..65535 is a broken setting and falls back to the default.
int localHlsPort() {
  // The value is checked at its stored width before it is narrowed to int: 70000 would fit an int
  // but not the 16-bit port field, so it gives the default.
  const auto stored = platform::SettingsStore::standard()->integer_value(kLocalHlsPortSetting);
  if (!stored) return kLocalHlsDefaultPort;
  if (*stored < 0 || *stored > 65535) {
    platform::log_error("DVCoreTranscodingPlayer: setting %s out of range, port %d used", kLocalHlsPortSetting,
                        kLocalHlsDefaultPort);
    return kLocalHlsDefaultPort;
  }
  return static_cast<int>(*stored);
}

// Whether another socket holds 127.0.0.1:port (the server's bind failing for that reason rather
// than for a lack of sockets).
bool loopbackPortInUse(int port) {
  // Port 0 asks the system for any free port, so it cannot be the one that is taken.
  if (port <= 0) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a descriptor nothing can be tested, and the answer is no: a shortage of sockets must
  // not be reported as a taken port.
  if (fd < 0) return false;
  // With SO_REUSEADDR, old connections still in TIME_WAIT on the port do not make the trial bind
  // fail; a socket listening there still does.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // errno is read straight after the failed bind, before close can change it. Other bind errors,
  // such as a port that needs privileges, do not count as in use.
  const bool inUse = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return inUse;
}

}  // namespace

// Passes the scheme 3 player's events on with the transcoding player as the sender. It holds the
// player weakly: the player owns it, and a delegate that lets the player go while it answers keeps
// it alive only until the answer returns.
class DVCoreTranscodingPlayer::Relay : public DVCoreSchemePlayerDelegate {
 public:
  explicit Relay(std::weak_ptr<DVCoreTranscodingPlayer> owner) : owner_(std::move(owner)) {}

  template <class F>
  void pass(F&& f) {
    // Both the owner and its delegate are held by strong pointers for the length of the call, so
    // neither can go while the delegate answers. If either is already gone the event is dropped.
    auto owner = owner_.lock();
    if (!owner) return;
    auto d = owner->mDelegate_.lock();
    if (d) f(*d, *owner);
  }

  void schemePlayerPrepareDone(DVCoreSchemePlayerFeature&) override {
    pass([](auto& d, auto& p) { d.schemePlayerPrepareDone(p); });
  }
  void schemePlayerStopWithErrorCode(DVCoreSchemePlayerFeature&, uint64_t code,
                                     const DVCoreExtraInfo& info) override {
    auto owner = owner_.lock();
    if (!owner) return;
    // The delegate is locked before the owner forgets it, so it still gets this stop. The
    // forgetting comes before the call, so a new delegate set from inside the answer is not wiped
    // afterwards.
    auto d = owner->mDelegate_.lock();
    // The scheme 3 player reports one stop per player and then forgets its delegate (a mid-roll's
    // fault excepted); this player does the same, so that its delegate sees the same rule.
    if (code != DVCorePlayerErrorCodeMidAdError) owner->mDelegate_.reset();
    if (d) d->schemePlayerStopWithErrorCode(*owner, code, info);
  }
  void schemePlayerUpdateNetworkSpeed(DVCoreSchemePlayerFeature&, int64_t v) override {
    pass([v](auto& d, auto& p) { d.schemePlayerUpdateNetworkSpeed(p, v); });
  }
  void schemePlayerUpdateVideoLoadedTime(DVCoreSchemePlayerFeature&, double v) override {
    pass([v](auto& d, auto& p) { d.schemePlayerUpdateVideoLoadedTime(p, v); });
  }
  void schemePlayerUpdateVideoCurrentTime(DVCoreSchemePlayerFeature&, double v) override {
    pass([v](auto& d, auto& p) { d.schemePlayerUpdateVideoCurrentTime(p, v); });
  }
  void schemePlayerUpdateAdCutdownTime(DVCoreSchemePlayerFeature&, double v) override {
    pass([v](auto& d, auto& p) { d.schemePlayerUpdateAdCutdownTime(p, v); });
  }
  void schemePlayerBeginLoading(DVCoreSchemePlayerFeature&, uint64_t t) override {
    pass([t](auto& d, auto& p) { d.schemePlayerBeginLoading(p, t); });
  }
  void schemePlayerEndLoading(DVCoreSchemePlayerFeature&) override {
    pass([](auto& d, auto& p) { d.schemePlayerEndLoading(p); });
  }
  void schemePlayerPrepareNextVideoDone(DVCoreSchemePlayerFeature&) override {
    pass([](auto& d, auto& p) { d.schemePlayerPrepareNextVideoDone(p); });
  }
  void schemePlayerSeekDone(DVCoreSchemePlayerFeature&) override {
    pass([](auto& d, auto& p) { d.schemePlayerSeekDone(p); });
  }
  void schemePlayerStartPlayVideoWithType(DVCoreSchemePlayerFeature&, uint64_t t, int64_t i) override {
    pass([t, i](auto& d, auto& p) { d.schemePlayerStartPlayVideoWithType(p, t, i); });
  }
  void schemePlayerFinishPlayVideoWithType(DVCoreSchemePlayerFeature&, uint64_t t, int64_t i) override {
    pass([t, i](auto& d, auto& p) { d.schemePlayerFinishPlayVideoWithType(p, t, i); });
  }
  void schemePlayerStartVideoClip(DVCoreSchemePlayerFeature&, const std::string& clip, const std::string& index) override {
    // Capturing the strings by reference is enough, because pass runs the lambda before it
    // returns.
    pass([&](auto& d, auto& p) { d.schemePlayerStartVideoClip(p, clip, index); });
  }
  void schemePlayerAdConnectDelay(DVCoreSchemePlayerFeature&, int64_t ms) override {
    pass([ms](auto& d, auto& p) { d.schemePlayerAdConnectDelay(p, ms); });
  }
  void schemePlayerVideoConnectDelay(DVCoreSchemePlayerFeature&, int64_t ms) override {
    pass([ms](auto& d, auto& p) { d.schemePlayerVideoConnectDelay(p, ms); });
  }
  void schemePlayerAdHttp302Delay(DVCoreSchemePlayerFeature&, int64_t ms) override {
    pass([ms](auto& d, auto& p) { d.schemePlayerAdHttp302Delay(p, ms); });
  }
  void schemePlayerVideoHttp302Delay(DVCoreSchemePlayerFeature&, int64_t ms) override {
    pass([ms](auto& d, auto& p) { d.schemePlayerVideoHttp302Delay(p, ms); });
  }
  void schemePlayerHardwareDecodeForegroundSeekBegin(DVCoreSchemePlayerFeature&) override {
    pass([](auto& d, auto& p) { d.schemePlayerHardwareDecodeForegroundSeekBegin(p); });
  }
  void schemePlayerFinishSwitchVideo(DVCoreSchemePlayerFeature&) override {
    pass([](auto& d, auto& p) { d.schemePlayerFinishSwitchVideo(p); });
  }
  void schemePlayerFailedSwitchVideo(DVCoreSchemePlayerFeature&) override {
    pass([](auto& d, auto& p) { d.schemePlayerFailedSwitchVideo(p); });
  }

 private:
  std::weak_ptr<DVCoreTranscodingPlayer> owner_;
};

// --- records -------------------------------------------------------------------------------------

std::shared_ptr<DVCoreTranscodingPlayerURLItem> DVCoreTranscodingPlayerURLItem::copyOf(const DVCoreSchemeURLItem& from) {
  // The copy is a separate record, so the address written into it later leaves the caller's item
  // as it was.
  auto c = create();
  c->setUrl(from.url());
  c->setItemid(from.itemid());
  c->setSeconds(from.seconds());
  c->setSize(from.size());
  c->setM3u8URL(from.m3u8URL());
  c->setM3u8FilePath(from.m3u8FilePath());
  return c;
}

// --- creation ------------------------------------------------------------------------------------

DVCoreTranscodingPlayer::DVCoreTranscodingPlayer(Key, DVCoreAVPlayerTiming timing) : timing_(timing) {}

// Gives null when there is no item or a step fails, with one exception: a taken port still gives a
// player, which has no inner player and only reports the refusal.
std::shared_ptr<DVCoreTranscodingPlayer> DVCoreTranscodingPlayer::create(
    const std::shared_ptr<DVCoreSchemePlayerItem>& item, uint64_t, std::optional<DVCoreAVPlayerTiming> timing) {
  if (!item) return nullptr;
  auto player = std::make_shared<DVCoreTranscodingPlayer>(Key{}, timing ? *timing : DVCoreAVPlayerTiming::fromSettings());
  if (!player->createServer()) return nullptr;
  if (!player->prepareServer(*item)) {
    if (player->mPortTaken_) return player;  // made, but it only reports its refusal
    return nullptr;
  }
  // This needs a prepared server: the addresses in the new item come from it, and the path count
  // that numbers them is set in prepareServer.
  player->mTranscodingPlayerItem_ = player->transcodingPlayerItemFromItem(*item);
  player->mAVPlayer_ = DVCoreAVPlayer::create(player->mTranscodingPlayerItem_, DVCorePlayerSchemeAVPlayer, player->timing_);
  if (!player->mAVPlayer_) return nullptr;  // the destructor stops the jobs
  // The relay is made here and not in the constructor because weak_from_this gives a usable
  // pointer only once make_shared has finished. mRelay_ keeps the relay alive for as long as the
  // inner player may call it.
  player->mRelay_ = std::make_shared<Relay>(player->weak_from_this());
  player->mAVPlayer_->setDelegate(player->mRelay_);
  return player;
}

DVCoreTranscodingPlayer::~DVCoreTranscodingPlayer() { deinit(); }

bool DVCoreTranscodingPlayer::createServer() {
  std::string root = platform::app_data_dir();
  if (root.empty()) return false;
  root += "/Documents/";
  // mkdir makes only the last directory of the path, so the data directory must exist already. A
  // document root left from an earlier run gives EEXIST, which counts as success.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    platform::log_error("DVCoreTranscodingPlayer: cannot make the document root %s", root.c_str());
    return false;
  }
  mServer_ = std::make_unique<PeltoPlayer_IOS>(root.c_str());
  return true;
}

void DVCoreTranscodingPlayer::destroyServer() {
  // Does nothing when there is no server, so it may follow a failed prepareServer, which has
  // already destroyed it.
  if (!mServer_) return;
  mServer_->release();
  mServer_.reset();
}

// The order of the result is a rule that the rest relies on: the pre-roll lists in item order,
// then exactly one video list, the last. Two pre-rolls and a video give indices 0 and 1 for the
// pre-rolls and 2 for the video. A pre-roll without a list fails the whole item, while video
// entries without one are passed over until the first that has it.
std::optional<std::vector<std::string>> DVCoreTranscodingPlayer::m3u8FilePathsFromPlayerItem(
    const DVCoreSchemePlayerItem& item) {
  std::vector<std::string> paths;
  for (const auto& pre : item.preAdURLs()) {
    if (!pre || !pre->m3u8FilePath() || pre->m3u8FilePath()->empty()) return std::nullopt;
    paths.push_back(*pre->m3u8FilePath());
  }
  for (const auto& v : item.videoURLs()) {
    if (v && v->m3u8FilePath() && !v->m3u8FilePath()->empty()) {
      paths.push_back(*v->m3u8FilePath());
      return paths;
    }
  }
  return std::nullopt;
}

bool DVCoreTranscodingPlayer::prepareServer(const DVCoreSchemePlayerItem& item) {
  if (!mServer_) return false;
  const auto paths = m3u8FilePathsFromPlayerItem(item);
  if (!paths) {
    platform::log_error("DVCoreTranscodingPlayer: a stream of the item has no segment list");
    return false;
  }
  const auto text = DVCoreCreatePlaylistURL(&item);
  if (!text) {
    platform::log_error("DVCoreTranscodingPlayer: the item gives no playlist text");
    return false;
  }
  // These pointers borrow the strings inside paths, which must stay unchanged and alive while raw
  // is in use.
  std::vector<const char*> raw;
  for (const auto& p : *paths) raw.push_back(p.c_str());
  // What setDataSource answers counts: jobs made without a data source would serve nothing.
  if (mServer_->setDataSource(text->c_str(), raw.data(), static_cast<int>(raw.size())) != 0) return false;
  mPathsCount_ = static_cast<int64_t>(raw.size());
  const int port = localHlsPort();
  mServer_->setPort(port);
  if (mServer_->prepare() != 0) {
    // The port is probed only when the failed prepare left no server object behind. This has to be
    // asked before destroyServer, which clears mServer_.
    if (!mServer_->server() && loopbackPortInUse(port)) {
      mPortTaken_ = true;
      platform::log_error("DVCoreTranscodingPlayer: port %d of the loopback server is taken, nothing is played", port);
    }
    destroyServer();
    return false;
  }
  return true;
}

// Builds the item the inner player sees: the pre-rolls with loopback addresses, one video entry
// standing for all the video segments, and the mid-rolls and post-rolls handed over as they are,
// with their own addresses.
std::shared_ptr<DVCoreSchemePlayerItem> DVCoreTranscodingPlayer::transcodingPlayerItemFromItem(
    const DVCoreSchemePlayerItem& item) const {
  auto played = DVCorePlayerItemInternal::create();
  DVCoreSchemeURLItemList pre;
  for (size_t i = 0; i < item.preAdURLs().size(); ++i) {
    const auto& from = item.preAdURLs()[i];
    if (!from) continue;
    auto copy = DVCoreTranscodingPlayerURLItem::copyOf(*from);
    // The last path index belongs to the video, so a pre-roll takes an address only below it. With
    // three paths, i of 0 and 1 pass the test and 2 does not.
    if (mServer_ && static_cast<int64_t>(i) + 1 < mPathsCount_) {
      copy->setUrl(mServer_->playlistURL(static_cast<int>(i)));
    }
    pre.push_back(copy);
  }
  played->setPreAdURLs(std::move(pre));
  played->setMidAdURLs(item.midAdURLs());
  played->setPostAdURLs(item.postAdURLs());
  auto video = DVCoreTranscodingPlayerURLItem::create();
  std::optional<std::string> address;
  // The video's list was pushed last, so its index is the count less one: 2 for three paths.
  if (mServer_ && mPathsCount_ > 0) address = mServer_->playlistURL(static_cast<int>(mPathsCount_ - 1));
  video->setUrl(address);
  // The scheme 3 player plays a video segment by its "m3u8" address.
  video->setM3u8URL(address);
  video->setItemid(1);
  // The single entry lasts as long as all the segments together: 300 and 250.5 seconds give 550.5.
  // A length that is not finite is left out, since one NaN would spoil the whole sum.
  double seconds = 0;
  for (const auto& v : item.videoURLs()) {
    if (v && std::isfinite(v->seconds())) seconds += v->seconds();
  }
  video->setSeconds(seconds);
  played->setVideoURLs({video});
  played->setStartTime(item.startTime());
  played->setAudioUrl(item.audioUrl());
  return played;
}

// --- refusal -------------------------------------------------------------------------------------

void DVCoreTranscodingPlayer::reportRefusal() {
  // setDelegate, prepare and play all come here, and the posted flag keeps the report to one. A
  // player whose port was free returns at once.
  if (!mPortTaken_ || mRefusalPosted_ || mIsDeinit_) return;
  mRefusalPosted_ = true;
  std::weak_ptr<DVCoreTranscodingPlayer> weak = weak_from_this();
  // Posted, so that whoever set the delegate has finished setting the player up.
  platform::main_post([weak] {
    auto self = weak.lock();
    if (!self || self->mIsDeinit_) return;
    // Read when the task runs, so a delegate replaced since the post is the one told. As with a
    // relayed stop, it is locked first, then forgotten, then called.
    auto d = self->mDelegate_.lock();
    self->mDelegate_.reset();
    if (d) {
      d->schemePlayerStopWithErrorCode(*self, kPortTakenStopCode,
                                       std::vector<int64_t>{static_cast<int64_t>(kPortTakenStopCode), EADDRINUSE});
    }
  }, "transcoding player refusal");
}

void DVCoreTranscodingPlayer::setDelegate(std::weak_ptr<DVCoreSchemePlayerDelegate> delegate) {
  mDelegate_ = std::move(delegate);
  // An empty or expired delegate does not trigger the report, which is posted only once and would
  // reach nobody.
  if (!mDelegate_.expired()) reportRefusal();
}

// --- operations ----------------------------------------------------------------------------------

void DVCoreTranscodingPlayer::deinit() {
  // The flag makes a second call harmless, as when the destructor follows an explicit deinit. The
  // delegate is dropped before the teardown, so events the inner player may raise while ending do
  // not reach it.
  if (mIsDeinit_) return;
  mIsDeinit_ = true;
  mDelegate_.reset();
  // The platform player first: its reads from the loopback server end before the server goes.
  if (mAVPlayer_) {
    mAVPlayer_->deinit();
    mAVPlayer_.reset();
  }
  mRelay_.reset();
  destroyServer();
}

void DVCoreTranscodingPlayer::prepare() {
  if (mAVPlayer_) mAVPlayer_->prepare();
  reportRefusal();
}
void DVCoreTranscodingPlayer::play() {
  if (mAVPlayer_) mAVPlayer_->play();
  reportRefusal();
}
void DVCoreTranscodingPlayer::pause() {
  if (mAVPlayer_) mAVPlayer_->pause();
}
// From here on a null mAVPlayer_ means a refusing player or one after deinit: queries answer false
// or zero, and commands do nothing.
bool DVCoreTranscodingPlayer::pause2() { return mAVPlayer_ ? mAVPlayer_->pause2() : false; }
bool DVCoreTranscodingPlayer::isPlaying() { return mAVPlayer_ && mAVPlayer_->isPlaying(); }
bool DVCoreTranscodingPlayer::isSeeking() { return mAVPlayer_ && mAVPlayer_->isSeeking(); }
bool DVCoreTranscodingPlayer::isPausing() { return mAVPlayer_ && mAVPlayer_->isPausing(); }
void DVCoreTranscodingPlayer::pauseVideoRender() {
  if (mAVPlayer_) mAVPlayer_->pauseVideoRender();
}
void DVCoreTranscodingPlayer::continueVideoRender() {
  if (mAVPlayer_) mAVPlayer_->continueVideoRender();
}
double DVCoreTranscodingPlayer::duration() { return mAVPlayer_ ? mAVPlayer_->duration() : 0; }
double DVCoreTranscodingPlayer::currentTime() { return mAVPlayer_ ? mAVPlayer_->currentTime() : 0; }
double DVCoreTranscodingPlayer::loadedTime() { return mAVPlayer_ ? mAVPlayer_->loadedTime() : 0; }
void DVCoreTranscodingPlayer::seekToTime(double seconds) {
  if (mAVPlayer_) mAVPlayer_->seekToTime(seconds);
}
void DVCoreTranscodingPlayer::seekToTime(double seconds, std::function<void(bool)> completionHandler) {
  if (mAVPlayer_) {
    mAVPlayer_->seekToTime(seconds, std::move(completionHandler));
  } else if (completionHandler) {
    // A refusing or ended player seeks nothing; the handler hears so, from the loop as a seek would.
    platform::main_post([h = std::move(completionHandler)] { h(false); }, "transcoding player seek handler");
  }
}
void DVCoreTranscodingPlayer::setEnableLoadData(bool on) {
  if (mAVPlayer_) mAVPlayer_->setEnableLoadData(on);
}
void DVCoreTranscodingPlayer::skipCurrentVideo() {
  if (mAVPlayer_) mAVPlayer_->skipCurrentVideo();
}
int64_t DVCoreTranscodingPlayer::currentReadSize() { return mAVPlayer_ ? mAVPlayer_->currentReadSize() : 0; }
void DVCoreTranscodingPlayer::setHttpUserAgent(const std::string& userAgent) {
  if (mAVPlayer_) mAVPlayer_->setHttpUserAgent(userAgent);
}
// The empty view is made on the first request and kept, so repeated calls return the same one.
std::shared_ptr<DVCoreSchemePlayerView> DVCoreTranscodingPlayer::view() {
  if (mAVPlayer_) return mAVPlayer_->view();
  // A refusing player still has a view for its container to show: an empty one.
  if (!mEmptyView_) mEmptyView_ = std::make_shared<DVCoreAVPlayerView>(platform::ui::Rect{});
  return mEmptyView_;
}
float DVCoreTranscodingPlayer::rate() { return mAVPlayer_ ? mAVPlayer_->rate() : 0.0f; }
void DVCoreTranscodingPlayer::setRate(float rate) {
  if (mAVPlayer_) mAVPlayer_->setRate(rate);
}
float DVCoreTranscodingPlayer::volume() { return mAVPlayer_ ? mAVPlayer_->volume() : 0.0f; }
void DVCoreTranscodingPlayer::setVolume(float volume) {
  if (mAVPlayer_) mAVPlayer_->setVolume(volume);
}
// The stored value answers when there is no inner player. The setter writes it in both cases, so a
// value set on a refusing player can be read back, and one set earlier still answers after deinit;
// a rate or volume set without an inner player is lost.
bool DVCoreTranscodingPlayer::localPlay() { return mAVPlayer_ ? mAVPlayer_->localPlay() : localPlay_; }
void DVCoreTranscodingPlayer::setLocalPlay(bool on) {
  localPlay_ = on;
  if (mAVPlayer_) mAVPlayer_->setLocalPlay(on);
}
bool DVCoreTranscodingPlayer::backgroundAudioPlaying() {
  return mAVPlayer_ ? mAVPlayer_->backgroundAudioPlaying() : backgroundAudioPlaying_;
}
void DVCoreTranscodingPlayer::setBackgroundAudioPlaying(bool on) {
  backgroundAudioPlaying_ = on;
  if (mAVPlayer_) mAVPlayer_->setBackgroundAudioPlaying(on);
}
uint64_t DVCoreTranscodingPlayer::currentShowType() { return mAVPlayer_ ? mAVPlayer_->currentShowType() : 0; }
