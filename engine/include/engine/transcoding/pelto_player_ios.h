// Local HLS jobs of the transcoding scheme: `PeltoPlayer_IOS` owns one loopback server and one
// `Quvix_IOS` job per stream (each pre-roll, then the video); each job writes its local playlist
// into the document root and runs a `UTranscoder` into the circle-buffer folder named by its id.
//
// Job numbers name the circle-buffer folders, the local playlists and the server's paths, which are
// all process-wide, so each player takes numbers no other running player holds (the lowest free
// ones: a player alone numbers its jobs 0 to n-1) and gives them back in release. Players that run
// at once on the same port and document root share one server, which stops with the last of them.
//
// Job order: job i remuxes input i with segment list i. The inputs are the pre-roll addresses in
// playlist order followed by the video text (the playlist without its pre-roll entries), the same
// order in which the player lists the segment lists, so every stream is paired with its own list.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/ulock.h"
#include "engine/transcoding/userver.h"
#include "engine/transcoding/utranscoder.h"

// The setting that holds the server's port (read by the player that owns the jobs, which hands it
// to setPort), and its default.
inline constexpr const char* kLocalHlsPortSetting = "LocalHlsServerPort";
inline constexpr int kLocalHlsDefaultPort = 8080;
inline constexpr int kMaxLocalHlsJobs = 64;

// "%s/%s%d.m3u8" or "%s%s%d.m3u8" (no doubled '/'), the local playlist path of job `id`.
std::string localPlaylistPath(const std::string& documentRoot, int id);
// Copies a segment list into a local playlist: every line of 7 characters or more that begins with
// "http://" becomes "<id>/<n>.ts" (n counting those lines); others are copied. Answers the number
// of segment lines, or -1 when a path is missing or a file cannot be opened.
int generateM3u8File(int id, const std::string& source, const std::string& target);

class Quvix_IOS {
 public:
  Quvix_IOS(int id, int port);
  ~Quvix_IOS();
  Quvix_IOS(const Quvix_IOS&) = delete;
  Quvix_IOS& operator=(const Quvix_IOS&) = delete;

  int setDataSource(const char* input, const char* m3u8Path, const char* docRoot);
  // Writes the local playlist and starts the transcoder. 0, or -1 (state 0) when the segment list
  // cannot be read.
  int prepare();
  // "http://127.0.0.1:<port>/pelto_mobile_<id>.m3u8"; nothing when empty.
  std::optional<std::string> playlistURL() const;
  int state() const { return mState; }
  int id() const { return mId; }
  int segmentCount() const { return mSegmentCount; }
  UTranscoder* transcoder() { return mTranscoder.get(); }

 private:
  int mId;
  std::string mDocRoot;
  ULock mLock{ULock::kRecursive};
  int mState = 1;
  std::string mInput, mM3u8Path;
  std::string mPlaylistURL;
  int mSegmentCount = 0;
  std::unique_ptr<UTranscoder> mTranscoder;
};

class PeltoPlayer_IOS {
 public:
  explicit PeltoPlayer_IOS(const char* documentRoot);
  ~PeltoPlayer_IOS();
  PeltoPlayer_IOS(const PeltoPlayer_IOS&) = delete;
  PeltoPlayer_IOS& operator=(const PeltoPlayer_IOS&) = delete;

  // (playlist text, segment-list paths, count) -> 0 or -1: splits the pre-rolls out of the text
  // (one input each, line end dropped) and pairs the inputs with the paths. -1 for a missing or
  // empty text, a count below 1 or above the job limit, or a count that differs from the streams
  // found in the text.
  int setDataSource(const char* playlist, const char* const* m3u8Paths, int count);
  // Binds the server on the port set with setPort (8080 unless set), or joins the server that
  // another running player has there, and starts the jobs. 0, or -1 when the port is held by a
  // socket of someone else, no job number is free or a job could not start.
  int prepare();
  std::optional<std::string> playlistURL(int index) const;
  void release();

  // The port to bind (0 picks a free one); takes effect at the next prepare without a server.
  void setPort(int port) { mPort = port; }
  int port() const { return mServer ? mServer->port() : -1; }
  int count() const { return static_cast<int>(mInputs.size()); }
  const std::vector<std::string>& inputs() const { return mInputs; }
  Quvix_IOS* job(int index) const;
  UServer* server() const { return mServer.get(); }
  // The job number of input `index`, or -1 before prepare.
  int jobId(int index) const;

 private:
  std::string mDocRoot;
  std::vector<std::string> mInputs;
  std::vector<std::string> mPaths;
  std::shared_ptr<UServer> mServer;
  std::vector<int> mJobIds;  // taken from the process-wide numbers in prepare
  std::vector<std::unique_ptr<Quvix_IOS>> mJobs;
  int mPort = kLocalHlsDefaultPort;
};
