/*
 * Turns one playlist text into local HLS jobs and gives out their loopback addresses. The player
 * splits the text into pre-roll addresses and the main video, pairs them in order with the
 * caller's m3u8 files, and makes one job per pair. A job rewrites its m3u8 file into the document
 * root and starts a transcoder whose output folder is keyed by the job number; a shared UServer
 * answers from both. Calls go setDataSource, prepare, then playlistURL, and release undoes them.
 * Job numbers and servers are shared across the process, each table under its own mutex.
 */
#include "engine/transcoding/pelto_player_ios.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "ffmpeg_additions/circle_buffer.h"
#include "platform/log.h"

namespace {

constexpr const char* kLoopbackBase = "http://127.0.0.1:";

bool is_segment_line(const std::string& line) { return line.size() >= 7 && line.rfind("http://", 0) == 0; }

std::string without_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The job numbers held by running players.
std::mutex gJobIdsMutex;
std::set<int> gJobIdsTaken;

// The lowest `n` free numbers, or none when fewer are free.
std::vector<int> takeJobIds(int n) {
  std::lock_guard<std::mutex> l(gJobIdsMutex);
  std::vector<int> ids;
  // With 0 and 2 taken, a request for two numbers gives 1 and 3.
  for (int id = 0; static_cast<int>(ids.size()) < n && id < kMaxLocalHlsJobs * 16; ++id) {
    if (!gJobIdsTaken.count(id)) ids.push_back(id);
  }
  // Checked before the insert, so a request that can't be met in full reserves nothing.
  if (static_cast<int>(ids.size()) < n) return {};
  gJobIdsTaken.insert(ids.begin(), ids.end());
  return ids;
}

void giveJobIdsBack(const std::vector<int>& ids) {
  std::lock_guard<std::mutex> l(gJobIdsMutex);
  for (int id : ids) gJobIdsTaken.erase(id);
}

// The servers of running players, by the port asked for and the document root. Held weakly: the
// last player that lets its server go stops it.
std::mutex gServersMutex;
// The key holds the port asked for, not the one bound: two players that ask for port 0 with the
// same root meet on one server.
std::map<std::pair<int, std::string>, std::weak_ptr<UServer>> gServers;

std::shared_ptr<UServer> sharedServer(int port, const std::string& documentRoot) {
  // Held through bind and start, so two players preparing at once can't both create a server for
  // the same key.
  std::lock_guard<std::mutex> l(gServersMutex);
  auto& slot = gServers[{port, documentRoot}];
  if (auto running = slot.lock()) return running;
  auto server = std::make_shared<UServer>("userver", documentRoot.c_str());
  if (server->bind(port) != 0 || server->start() != 0) return nullptr;
  // Stored only once the server runs; after a failure the slot stays expired and the next call
  // tries again.
  slot = server;
  return server;
}

}  // namespace

// UServer::answer builds the same name from the job number, and mPlaylistURL ends in it, so the
// three must change together.
std::string localPlaylistPath(const std::string& documentRoot, int id) {
  std::string path = documentRoot;
  if (path.empty() || path.back() != '/') path += '/';
  path += "pelto_mobile_" + std::to_string(id) + ".m3u8";
  if (path.size() > 1023) path.resize(1023);
  return path;
}

// Returns how many address lines were replaced, or -1. For id 3 the second address becomes
// "3/1.ts", which a player resolves against "/pelto_mobile_3.m3u8" to "/3/1.ts", the form
// UServer::answer takes apart. The count later becomes the server's upper bound for segment
// numbers.
int generateM3u8File(int id, const std::string& source, const std::string& target) {
  if (source.empty() || target.empty()) {
    platform::log_error("Quvix_IOS::generateM3u8File wrong input parameter!");
    return -1;
  }
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    platform::log_error("Quvix_IOS::generateM3u8File open file failed!");
    return -1;
  }
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) {
    platform::log_error("Quvix_IOS::generateM3u8File open file failed!");
    return -1;
  }
  int n = 0;
  std::string line;
  while (std::getline(in, line)) {
    // getline drops the "\n" but leaves the "\r" of a CRLF file, which would otherwise end up in
    // the copied lines.
    line = without_line_end(line);
    if (is_segment_line(line)) {
      out << id << "/" << n++ << ".ts\n";
    } else {
      out << line << "\n";
    }
  }
  // Buffered text may fail to reach the disk only now, so the stream is tested after the flush.
  out.flush();
  return out ? n : -1;
}

// --- Quvix_IOS --------------------------------------------------------------------------------------

Quvix_IOS::Quvix_IOS(int id, int port) : mId(id) {
  platform::log_info("Quvix_IOS_IOS::Quvix_IOS enter");
  mPlaylistURL = kLoopbackBase + std::to_string(port) + "/pelto_mobile_" + std::to_string(id) + ".m3u8";
  // FFmpeg's log is left as the process set it: silencing it here would hide every other
  // component's messages too.
}

Quvix_IOS::~Quvix_IOS() {
  platform::log_info("Quvix_IOS_IOS::~Quvix_IOS enter");
  // The transcoder is gone before the folder is emptied, so it can't add segments behind the
  // clearing.
  if (mTranscoder) {
    mTranscoder->stop();
    mTranscoder.reset();
    // The folder outlives the job (folders are process-wide): its segments need not.
    if (auto* factory = ffmpeg_additions::CircleBufferFactory::get(std::to_string(mId), false)) {
      factory->clearCircleQueues(true, nullptr);
    }
  }
}

int Quvix_IOS::setDataSource(const char* input, const char* m3u8Path, const char* docRoot) {
  ULockGuard g(mLock);
  platform::log_info("Quvix_IOS::setDataSource enter");
  if (!input || !*input) {
    platform::log_error("Quvix_IOS::setDataSource dup input_url failed!");
    mState = 0;
    return -1;
  }
  if (!m3u8Path || !*m3u8Path) {
    platform::log_error("Quvix_IOS::setDataSource dup m3u8_path failed!");
    mState = 0;
    return -1;
  }
  if (!docRoot || !*docRoot) {
    platform::log_error("Quvix_IOS::setDataSource dup doc_root failed!");
    mState = 0;
    return -1;
  }
  mInput = input;
  mM3u8Path = m3u8Path;
  mDocRoot = docRoot;
  mState = 2;
  platform::log_info("Quvix_IOS::setDataSource done");
  return 0;
}

int Quvix_IOS::prepare() {
  ULockGuard g(mLock);
  platform::log_info("Quvix_IOS::prepare enter");
  // State 2 means a source is set, 4 that prepare is running, 8 that it is done. A failure sets 0,
  // and from there only a new setDataSource opens the way to prepare again.
  if (mState != 2 && mState != 8) return -1;
  mState = 4;
  const std::string local = localPlaylistPath(mDocRoot, mId);
  const int segments = generateM3u8File(mId, mM3u8Path, local);
  if (segments < 0) {
    mState = 0;
    return -1;
  }
  mSegmentCount = segments;
  // A repeated prepare in state 8 rewrites the local playlist and the count but keeps the
  // transcoder that already exists.
  if (!mTranscoder) {
    // The folder may hold an earlier player's segments of the same job number.
    auto* factory = ffmpeg_additions::CircleBufferFactory::get(std::to_string(mId), true);
    factory->clearCircleQueues(true, nullptr);
    {
      std::lock_guard<std::mutex> l(factory->seekMutex());
      // UServer::sendSegment leaves its seek requests here; one meant for an earlier holder of the
      // number must not reach the new transcoder.
      factory->seekState() = {};
    }
    // The number in this address is the same string that keys the folder above and in
    // UServer::sendSegment.
    const std::string output = "peltopipe://" + std::to_string(mId) + "/.m3u8";
    mTranscoder = std::make_unique<UTranscoder>("transcoder", mInput.c_str(), output.c_str(), mM3u8Path.c_str(),
                                                mInput.c_str());
    if (mTranscoder->start() != 0) {
      // Dropped so that a later prepare doesn't take a transcoder that failed to start for a
      // running one.
      mTranscoder.reset();
      mState = 0;
      return -1;
    }
  }
  mState = 8;
  platform::log_info("Quvix_IOS::prepare done");
  return 0;
}

std::optional<std::string> Quvix_IOS::playlistURL() const {
  if (mPlaylistURL.empty()) return std::nullopt;
  return mPlaylistURL;
}

// --- PeltoPlayer_IOS --------------------------------------------------------------------------------

PeltoPlayer_IOS::PeltoPlayer_IOS(const char* documentRoot) : mDocRoot(documentRoot ? documentRoot : "") {
  platform::log_info("PeltoPlayer_IOS::PeltoPlayer_IOS enter: ");
  platform::log_info("PeltoPlayer_IOS::PeltoPlayer_IOS document root is %s", mDocRoot.c_str());
}

PeltoPlayer_IOS::~PeltoPlayer_IOS() {
  platform::log_info("PeltoPlayer_IOS::~PeltoPlayer_IOS enter: ");
  release();
}

int PeltoPlayer_IOS::setDataSource(const char* playlist, const char* const* m3u8Paths, int count) {
  platform::log_info("PeltoPlayer_IOS::setDataSource enter: ");
  // Cleared before the checks: after a refused call there are no inputs, and prepare returns -1
  // instead of using the old ones.
  mInputs.clear();
  mPaths.clear();
  if (!playlist || !m3u8Paths || count < 1 || count > kMaxLocalHlsJobs) {
    platform::log_error("PeltoPlayer_IOS::setDataSource input error!");
    return -1;
  }
  platform::log_info("PeltoPlayer_IOS::setDataSource there are %d videos", count);
  const std::string text = playlist;
  if (text.empty()) {
    platform::log_error("PeltoPlayer_IOS::setDataSource wrong Url!");
    return -1;
  }
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    // The line keeps its "\n", so the lines that remain join up to the video text unchanged.
    const size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  std::vector<std::string> preRolls;
  std::string video;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("PRE_AD") != std::string::npos) {
      // The entry and its address line leave the video text; the address is the pre-roll's input.
      if (i + 1 < lines.size()) {
        const std::string address = without_line_end(lines[i + 1]);
        if (is_segment_line(address)) {
          // The 1 added is the main video's place. Were the limit 4, three pre-rolls would be kept
          // and a fourth dropped, its two lines still leaving the video text.
          if (static_cast<int>(preRolls.size()) + 1 >= kMaxLocalHlsJobs) {
            platform::log_error("parseUrlToM3u8: too many ads");
          } else {
            preRolls.push_back(address);
          }
        }
      }
      // Skips the line after the entry even when it was no usable address.
      ++i;
      continue;
    }
    video += lines[i];
  }
  const int found = static_cast<int>(preRolls.size()) + 1;
  if (found != count) {
    // Pairing streams with lists of another count would play one stream's segments under another's
    // names: refused.
    platform::log_info("PeltoPlayer_IOS::setDataSource parseNum does not match VideoNum!");
    return -1;
  }
  // The paths are checked before anything is stored, so mInputs and mPaths are either both filled
  // with count entries or both empty.
  for (int i = 0; i < count; ++i) {
    if (!m3u8Paths[i] || !*m3u8Paths[i]) {
      platform::log_error("PeltoPlayer_IOS::setDataSource input error!");
      return -1;
    }
  }
  mInputs = preRolls;
  // The video comes last, so the caller's last m3u8 path must be its list. If only pre-roll
  // entries were given, this text is empty and the job refuses it in prepare.
  mInputs.push_back(video);
  for (int i = 0; i < count; ++i) {
    mPaths.emplace_back(m3u8Paths[i]);
    platform::log_info("PeltoPlayer_IOS::setDataSource m3u8 file %d: %s", i, m3u8Paths[i]);
  }
  return 0;
}

int PeltoPlayer_IOS::prepare() {
  platform::log_info("PeltoPlayer_IOS::prepare enter: ");
  if (mInputs.empty()) return -1;
  if (!mServer) {
    mServer = sharedServer(mPort, mDocRoot);
    if (!mServer) return -1;
  }
  // Numbers from an earlier failed prepare are still held, so only the shortfall is taken: with
  // one held and three needed, two are asked for.
  if (static_cast<int>(mJobIds.size()) < count()) {
    const auto more = takeJobIds(count() - static_cast<int>(mJobIds.size()));
    if (more.empty()) {
      platform::log_error("PeltoPlayer_IOS::prepare no free job numbers");
      return -1;
    }
    mJobIds.insert(mJobIds.end(), more.begin(), more.end());
  }
  for (int i = 0; i < count(); ++i) {
    // After a partial failure a new call resumes at the job that failed. Jobs already made keep
    // their old source, so changing it takes release, then setDataSource, then prepare.
    if (i < static_cast<int>(mJobs.size()) && mJobs[i]) continue;
    const int id = mJobIds[static_cast<size_t>(i)];
    auto job = std::make_unique<Quvix_IOS>(id, mServer->port());
    if (job->setDataSource(mInputs[i].c_str(), mPaths[i].c_str(), mDocRoot.c_str()) != 0 || job->prepare() != 0) {
      return -1;
    }
    // Registered only after the job's prepare, which is what determines the segment count.
    mServer->addJob(id, job->segmentCount());
    if (static_cast<int>(mJobs.size()) <= i) mJobs.resize(static_cast<size_t>(i) + 1);
    mJobs[i] = std::move(job);
  }
  return 0;
}

std::optional<std::string> PeltoPlayer_IOS::playlistURL(int index) const {
  const Quvix_IOS* j = job(index);
  return j ? j->playlistURL() : std::nullopt;
}

int PeltoPlayer_IOS::jobId(int index) const {
  if (index < 0 || index >= static_cast<int>(mJobIds.size())) return -1;
  return mJobIds[static_cast<size_t>(index)];
}

Quvix_IOS* PeltoPlayer_IOS::job(int index) const {
  if (index < 0 || index >= static_cast<int>(mJobs.size())) return nullptr;
  return mJobs[index].get();
}

void PeltoPlayer_IOS::release() {
  platform::log_info("PeltoPlayer_IOS::release enter: ");
  // The jobs leave the server first: no answer waits on a transcoder that is being stopped (a
  // waiting answer gives up once its job is gone). The server itself stops with its last player.
  if (mServer) {
    for (const auto& job : mJobs) {
      if (job) mServer->removeJob(job->id());
    }
  }
  mJobs.clear();
  if (mServer) mServer.reset();
  // Returned only after the jobs are destroyed: a number names a playlist file and a segment
  // folder, and another player may take it at once.
  giveJobIdsBack(mJobIds);
  mJobIds.clear();
  mInputs.clear();
  mPaths.clear();
}
