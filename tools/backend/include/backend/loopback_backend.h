// The loopback backend: three HTTP faces on loopback ports that stand in for the servers of the
// backend services.
//   - the app backend: categories, hot list, favourites and play log (in memory, per user), the
//     WeChat and QQ sign-in paths (with their double slash);
//   - the play service: GET /common/v3/play checks every parameter and the signature and answers
//     with the encrypted play answer of its catalogue;
//   - the media server: segments made with the ffmpeg tool, served with Range, each request's "ep"
//     token verified;
//   - the picture face: covers, tiles and avatars made with the ffmpeg tool, as PNG and JPEG.
// Keys and the signing secret come from the same services configuration file the client reads;
// the cryptography here is its own (OpenSSL), independent of the client's helpers. Every request
// goes into a journal; per-path fault switches bend the answers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace loopback {

struct Segment {
  std::string fileid;
  std::string file;  // path of the media file on disk
  std::string name;  // file name in the URL
  double seconds = 0;
  int64_t size = 0;
};

struct Video {
  std::string id;
  std::string title;
  std::string categoryId;
  bool panorama = true;
  int64_t vv = 0;  // view count, orders the hot list
  std::map<std::string, std::vector<Segment>> qualities;  // "hd2", "mp4", "flvhd"
};

// One bent answer. Fields combine: delay, then hold or stall, then status/content type/body.
struct Fault {
  int status = 0;                   // answer with this HTTP status (0: the normal one)
  int delayMs = 0;                  // wait before answering
  bool stall = false;               // never answer (until the fault is cleared or the backend stops)
  bool hold = false;                // answer only once the fault is cleared
  std::string contentType;          // replace the content type
  std::optional<std::string> body;  // replace the body
  bool truncate = false;            // send only the first half of the body
  // Play service only: replace the decrypted play answer (before encryption) with this JSON text.
  std::optional<std::string> playAnswer;
  // Play service only: encrypt the answer with this key instead of the configured one.
  std::optional<std::string> answerKey;
};

struct JournalEntry {
  std::string face;    // "app", "play", "media", "picture"
  std::string method;  // as received
  std::string path;    // the request path, double slashes kept
  std::string target;  // path and query as received
  std::multimap<std::string, std::string> params;  // query and form parameters, decoded
  std::map<std::string, std::string> headers;
  int status = 0;      // what was answered (0 for a stalled request)
  std::string note;    // why a request was refused
};

struct Options {
  std::string configPath;  // services configuration (required)
  std::string host = "127.0.0.1";
  int backendPort = 0;     // 0: any free port
  int playPort = 0;
  int mediaPort = 0;
  std::string mediaDir;    // where segments are made (required)
  double segmentSeconds = 2;
  int segmentsPerQuality = 2;
  int timeWindowSeconds = 600;  // accepted distance of "_t_" from the backend's clock
  int picturePort = 0;
  // 0: the three hand-named videos; otherwise that many generated videos over the categories
  // (45 or more page the lists over three pages of 20).
  int catalogueSize = 0;
};

// True when `host` resolves and every address it resolves to is a loopback address (127.0.0.0/8,
// ::1, or 127.0.0.0/8 written as an IPv4-mapped IPv6 address). A name is judged by what it resolves
// to, never by its text: "localhost" may be mapped anywhere. `why` (when given) says what failed.
bool isLoopbackHost(const std::string& host, std::string* why = nullptr);

// Makes (once; safe across processes) the segment files of each quality in `dir`. Fills `out`
// with quality -> files.
bool makeMedia(const std::string& dir, double seconds, int count,
               std::map<std::string, std::vector<Segment>>* out, std::string* error);

// Makes (once) the pictures of the picture face in `dir`: "cover.png" and "cover.jpg" (2:1, left
// half red, right half blue), "tile.png" (green square), "avatar.jpg" (yellow square). Fills `out`
// with name -> file.
bool makePictures(const std::string& dir, std::map<std::string, std::string>* out, std::string* error);

class LoopbackBackend {
 public:
  explicit LoopbackBackend(Options options);
  ~LoopbackBackend();
  LoopbackBackend(const LoopbackBackend&) = delete;
  LoopbackBackend& operator=(const LoopbackBackend&) = delete;

  // Refuses a host that is not loopback (isLoopbackHost) before it binds anything. Returns once
  // every face accepts connections.
  bool start(std::string* error);
  void stop();

  int backendPort() const;
  int playPort() const;
  int mediaPort() const;
  int picturePort() const;
  // "http://host:port" of the picture face; every picture address of an answer starts with it.
  std::string pictureBase() const;
  // How many users keep a video as a favourite now.
  int64_t favorCount(const std::string& videoId) const;
  std::string playHost() const;  // "host:port"

  // Writes a copy of the services configuration whose addresses point at this backend's ports.
  bool writeClientConfig(const std::string& path, std::string* error) const;

  const std::vector<Video>& catalogue() const;

  std::vector<JournalEntry> journal() const;
  void clearJournal();
  // `path` is an exact request path, or a prefix when it ends with "*".
  void setFault(const std::string& path, Fault fault);
  void clearFaults();

  // The sid and token handed out in play answers (so tests can check what segments carry).
  std::map<std::string, std::string> issuedTokens() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace loopback
