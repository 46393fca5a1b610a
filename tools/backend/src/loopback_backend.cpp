/*
 * Runs four HTTP servers in one process over shared state. Each request becomes a journal entry,
 * is matched with a fault and waited out if need be, goes to its face's handler, and is recorded
 * just before the library sends the response. The faces depend on each other: play answers store a
 * sid and token that the media face later checks, and the app face builds addresses on the picture
 * port. start() fills the keys, catalogue and file bytes before a listener exists, so handlers
 * read those without a lock, while the state that requests change sits behind a mutex.
 */
#include "backend/loopback_backend.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "play_crypto.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/thread.h"

namespace loopback {
namespace {

// The user agreement page the app's agreement screen shows (a small page of the maker's web host).
constexpr const char* kAgreementPage = R"html(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>用户使用协议</title>
<style>
body { margin: 12px; color: #333333; font-size: 15px; line-height: 1.6; }
h1 { font-size: 20px; text-align: center; color: #03a9f4; margin: 8px 0 16px 0; }
h2 { font-size: 16px; margin: 18px 0 6px 0; padding-bottom: 4px; border-bottom: 1px solid #dddddd; }
p { margin: 6px 0; }
.note { background-color: #f2f9fd; border-left: 3px solid #03a9f4; padding: 6px 8px; }
</style>
</head>
<body>
<h1>用户使用协议</h1>
<p class="note">欢迎使用 ZizezER。请在使用本应用前仔细阅读本协议；使用本应用即表示您同意以下条款。</p>
<h2>一、服务内容</h2>
<p>ZizezER 为用户提供 360 度全景视频的浏览、播放、收藏与观看记录等服务。</p>
<h2>二、用户账号</h2>
<ol>
<li>您可以通过微信或 QQ 登录，也可以选择“随便逛逛”以访客身份浏览。</li>
<li>请妥善保管您的账号，因账号使用产生的行为由您本人负责。</li>
</ol>
<h2>三、用户行为规范</h2>
<ul>
<li>不得利用本服务传播违法或侵权内容；</li>
<li>不得干扰本服务的正常运行。</li>
</ul>
<h2>四、隐私保护</h2>
<p>我们仅为提供服务所需收集必要的信息，并依法保护您的个人信息。</p>
<h2>五、其他</h2>
<p>本协议的解释权归 ZizezER 所有。ZizezER loopback agreement.</p>
</body>
</html>
)html";

using nlohmann::json;
using FaultRef = std::shared_ptr<const Fault>;


// Gives -1 for anything that is not a hexadecimal digit, which decode_component uses as its test
// before it trusts a "%". Both cases are taken: 'b' and 'B' give 11.
int from_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of one query or form component ("+" is a space in both).
std::string decode_component(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && from_hex(s[i + 1]) >= 0 &&
               from_hex(s[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a plus sign. The index then skips both digits, so a decoded
      // "+" is not looked at again and does not turn into a space.
      out.push_back(static_cast<char>(from_hex(s[i + 1]) * 16 + from_hex(s[i + 2])));
      i += 2;
    } else {
      // A "%" without two hexadecimal digits behind it lands here and is kept as it stands: in
      // "100%" the index test fails at the end of the text, and in "%zz" the digit test does.
      out.push_back(s[i]);
    }
  }
  return out;
}

// Adds to `out` without clearing it, so a request's query and form body can be collected in one
// map, and a repeated key keeps each of its values. Empty pieces, as in "a=1&&b=2" or after a
// trailing "&", add nothing.
void parse_pairs(const std::string& text, std::multimap<std::string, std::string>* out) {
  size_t pos = 0;
  while (pos <= text.size() && !text.empty()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string::npos) amp = text.size();
    const std::string pair = text.substr(pos, amp - pos);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      // The pair is split before it is decoded, so an encoded "=" or "&" stays part of its name or
      // value. Only the first "=" splits: "ep=ab==" gives the value "ab==". A name with no "="
      // gets an empty value, which param() can still tell from a missing one.
      out->emplace(decode_component(pair.substr(0, eq)),
                   eq == std::string::npos ? std::string() : decode_component(pair.substr(eq + 1)));
    }
    // With no further "&", amp is the text's size and pos becomes size + 1, which ends the loop. A
    // text that ends in "&" takes one more round, with an empty pair.
    pos = amp + 1;
  }
}

// Nothing means the key was not sent; an empty string means it was sent without a value. Callers
// that treat both alike use value_or(""), while those that accept an empty value test for presence
// alone.
std::optional<std::string> param(const JournalEntry& e, const std::string& key) {
  auto it = e.params.find(key);
  if (it == e.params.end()) return std::nullopt;
  return it->second;
}

json envelope(json result) { return json{{"msg", "success"}, {"result", std::move(result)}}; }
// The app face refuses with HTTP status 200 and a message other than "success"; the client has to
// look at "msg", not at the status. The result stays an object, so the shape of the answer is the
// same either way.
json refusal(const std::string& msg) { return json{{"msg", msg}, {"result", json::object()}}; }

// Returns an empty string for a file that cannot be opened as well as for an empty one; no error
// reaches the caller.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool is_lower_hex(const std::string& s, size_t len) {
  if (s.size() != len) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string media_type(const std::string& name) {
  // The length test comes first because size() - 4 would wrap round for a shorter name and substr
  // would throw. Every name without the ending counts as MP4.
  return name.size() > 4 && name.substr(name.size() - 4) == ".flv" ? "video/x-flv" : "video/mp4";
}

// cpp-httplib's pool of request workers, but with the workers named after the face they serve:
// in a process that runs the backend beside the app (the demo, zizezer) its 128 workers would
// otherwise carry the process's own name and could not be told from the app's threads. `made`
// is called once every worker has been started.
class NamedPool final : public httplib::TaskQueue {
 public:
  // The threads start in the body, not in the initialiser list: by then the queue, mutex and
  // condition variable that work() uses at once are all built. `made` runs on the constructing
  // thread, after the last worker was started.
  NamedPool(size_t n, const std::string& name, const std::function<void()>& made) {
    for (size_t i = 0; i < n; ++i) threads_.push_back(platform::start_named_thread(name, [this] { work(); }));
    made();
  }
  // Joins nothing itself. shutdown() must have run before, as destroying a std::thread that is
  // still joinable ends the process; the library calls it when its listening loop ends.
  ~NamedPool() override = default;

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(fn));
    }
    // One job needs one worker, so one is woken, and after the lock is released so that it does
    // not wake only to wait for the mutex. When all workers are busy nobody is waiting, and the
    // job stays queued until a worker comes back to look.
    cond_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex: a worker that has just found nothing to do and is about to sleep
      // would otherwise miss both the flag and the wake-up below, and the join would never return.
      shutdown_ = true;
    }
    cond_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void work() {
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
        // A worker leaves only when the queue is empty too, so jobs queued before shutdown() are
        // still run. With three jobs left and the flag set, all three are taken before the workers
        // go.
        if (shutdown_ && jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Run with the mutex released; held, it would let one request at a time through and block
      // enqueue() for as long as a handler takes.
      fn();
    }
  }

  std::vector<std::thread> threads_;
  std::deque<std::function<void()>> jobs_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool shutdown_ = false;
};

}  // namespace

// Three kinds of members live here. Configuration, keys, videos and file bytes are written by
// start() before the listeners exist and are only read afterwards, without a lock. The sealed
// answer has sealMutex, and what requests change has `mutex`. The two mutexes are never held
// together, so there is no order between them to keep.
struct LoopbackBackend::Impl {
  Options options;
  json config;
  std::string answerKey, epKey, signingSecret, partnerId;

  std::vector<Video> videos;
  std::map<std::string, std::string> fileContents;  // media file path -> bytes

  httplib::Server app, play, media, pictures;
  // One thread for each face that was bound, running its listening loop. They use the servers of
  // this object, so stop() joins them before it can go away.
  std::vector<std::thread> listeners;
  // Set by each face's listener once its workers exist: from then on it accepts connections.
  std::map<const httplib::Server*, std::shared_ptr<std::atomic<bool>>> accepting;
  // 0 means the face is not bound. start() relies on that: it gives such a face no listener and
  // does not wait for it.
  int appPort = 0, playPort = 0, mediaPort = 0, picturePort = 0;
  std::map<std::string, std::string> pictureBytes;  // picture name -> file bytes

  // The last fault's play answer as sent: a fault serves the same answer to every request, and a
  // long one takes longer to encrypt and print than the client takes to read it. Made when the
  // fault is set.
  std::mutex sealMutex;  // the three below
  // Weak, so that the cache does not keep a cleared fault alive. Once the fault is gone lock()
  // gives null, which never equals the fault a request holds.
  std::weak_ptr<const Fault> sealedFor;
  std::string sealedKey;
  std::shared_ptr<const std::string> sealedBody;
  mutable std::mutex mutex;  // everything below
  // Where wait_out() sleeps. Each change it waits for, in `stopping` or in `faults`, must be
  // followed by notify_all, as stop(), setFault() and clearFaults() do.
  std::condition_variable cond;
  bool stopping = false;
  std::vector<JournalEntry> journalEntries;
  // Shared, never changed once set: a request takes its fault without copying a long body.
  std::map<std::string, FaultRef> faults;
  // One pair is added for each accepted play request and none is removed, so media addresses from
  // an earlier play answer go on working after a later one.
  std::map<std::string, std::string> tokens;  // sid -> token
  struct Entry {
    std::string videoId;
    int64_t whenMs;  // milliseconds since 1970, strictly increasing over the backend's life
  };
  // Newest first, and each video at most once per user: app_answer() erases a video's old entry
  // before it puts the new one in front.
  std::map<std::string, std::vector<Entry>> favourites, playlogs;  // user -> entries
  std::map<std::string, int64_t> favorCounts;                      // video -> users keeping it
  int64_t lastMs = 0;

  // The caller must hold `mutex`, as lastMs is shared. The clock gives whole seconds, so several
  // calls in one second are told apart by counting up: 1700000000000, then 1700000000001. A clock
  // set back does not turn the order round either.
  int64_t now_ms() {
    const int64_t ms = static_cast<int64_t>(std::time(nullptr)) * 1000;
    lastMs = std::max(lastMs + 1, ms);
    return lastMs;
  }

  static std::string date_text(int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    // The reentrant form, because several workers may format dates at once and localtime() shares
    // one buffer. The milliseconds are dropped, so two entries of the same second show the same
    // text although their timestamps differ.
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
  }

  std::string picture_base() const { return "http://" + options.host + ":" + std::to_string(picturePort); }

  // --- shared request handling -------------------------------------------------------------

  JournalEntry entry_for(const std::string& face, const httplib::Request& req) {
    JournalEntry e;
    e.face = face;
    e.method = req.method;
    e.target = req.target;
    const size_t q = req.target.find('?');
    // Cut from the raw target rather than taken from the library's own path, so it is still
    // percent-encoded. Without a "?" the position is npos and the whole target is the path.
    e.path = req.target.substr(0, q);
    if (q != std::string::npos) parse_pairs(req.target.substr(q + 1), &e.params);
    const std::string type = req.get_header_value("Content-Type");
    // Compared as a prefix, so that a type followed by "; charset=UTF-8" counts as a form too.
    // Form fields join the query parameters in one map, and handlers do not see which of the two a
    // value came from.
    if (type.rfind("application/x-www-form-urlencoded", 0) == 0) parse_pairs(req.body, &e.params);
    // The target is a plain map: names keep the case they came in, and of a header sent twice
    // under one spelling only the value visited last stays.
    for (const auto& [k, v] : req.headers) e.headers[k] = v;
    return e;
  }

  FaultRef fault_for(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [key, f] : faults) {
      if (key == path) return f;
      if (!key.empty() && key.back() == '*' && path.rfind(key.substr(0, key.size() - 1), 0) == 0)
        return f;
    }
    return nullptr;
  }

  void record(JournalEntry e) {
    std::lock_guard<std::mutex> lock(mutex);
    // Called after the handler has filled in status and note, and before the library sends the
    // response: a client that has its answer will find the request in the journal. Entries
    // therefore stand in the order they were finished, not the order they arrived.
    journalEntries.push_back(std::move(e));
  }

  // Applies delay, hold and stall; false when the request must go unanswered.
  bool wait_out(const Fault& f, const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex);
    // The delay sleeps on the condition variable rather than with sleep_for, because that gives up
    // the mutex for other requests and lets stop() cut the delay short.
    if (f.delayMs > 0)
      cond.wait_for(lock, std::chrono::milliseconds(f.delayMs), [&] { return stopping; });
    if (f.stall || f.hold) {
      cond.wait(lock, [&] {
        auto it = faults.find(path);
        return stopping || it == faults.end() || !(it->second->stall || it->second->hold);
      });
      // A stalled request ends without a real answer even when the fault was cleared, whereas a
      // held one goes on to its handler unless the backend is stopping.
      if (f.stall) return false;
    }
    return !stopping;
  }

  // Sends `body` as answer, bent by the fault if there is one.
  void answer(httplib::Response& res, JournalEntry& e, int status, std::string body,
              std::string type, const FaultRef& f) {
    // The order matters: a replacement body is put in first and then halved, so the two switches
    // combine. "no such picture" with its line end is 16 bytes and goes out as 8. The length the
    // library announces is that of the halved body, so the client sees a complete but short
    // answer.
    if (f) {
      if (f->status) status = f->status;
      if (!f->contentType.empty()) type = f->contentType;
      if (f->body) body = *f->body;
      if (f->truncate) body = body.substr(0, body.size() / 2);
    }
    res.status = status;
    res.body = std::move(body);
    res.set_header("Content-Type", type);
    e.status = status;
  }

  // As answer(), for a body that many requests share: sent from where it lies rather than copied
  // into each response. A copy of a long play answer (7 MB) is fresh memory to fill before the
  // first byte goes out, which held each answer back by 10-40 ms on a busy machine.
  void answer(httplib::Response& res, JournalEntry& e, int status, std::shared_ptr<const std::string> body,
              std::string type, const FaultRef& f) {
    // Changing the bytes needs a copy of one's own: *body is copied into the string parameter of
    // the other overload, and the shared one stays as it is for other requests. That overload
    // applies status and content type as well.
    if (f && (f->body || f->truncate)) {
      answer(res, e, status, *body, std::move(type), f);
      return;
    }
    if (f && f->status) status = f->status;
    if (f && !f->contentType.empty()) type = f->contentType;
    res.status = status;
    // Read here because the capture below moves `body` away.
    const size_t size = body->size();
    // The library calls the provider after the handler has returned, possibly in several pieces.
    // The lambda therefore owns a share of the body: another fault may be set and sealed meanwhile
    // without taking the bytes from under a running transfer.
    res.set_content_provider(size, type, [body = std::move(body)](size_t offset, size_t length, httplib::DataSink& sink) {
      return sink.write(body->data() + offset, length);
    });
    e.status = status;
  }

  // Gives a face one handler for every path, so that unknown paths are journalled and can be bent
  // by faults as well. It must run for each server before start() launches the listeners, since it
  // sets up the worker pool and the `accepting` flag they are waited for by.
  template <typename Handler>
  void serve(httplib::Server& server, const std::string& face, Handler handler) {
    auto h = [this, face, handler](const httplib::Request& req, httplib::Response& res) {
      JournalEntry e = entry_for(face, req);
      // Taken once and kept for the whole request: the answer is bent by the fault found here,
      // even if it is replaced or cleared while the request waits.
      auto f = fault_for(e.path);
      if (f && !wait_out(*f, e.path)) {
        // e.status is left at 0 although the client does get a 503 in the end. A request whose
        // delay was cut short by stop() is noted the same way.
        e.note = "stalled";
        record(std::move(e));
        res.status = 503;
        return;
      }
      handler(req, res, e, f);
      record(std::move(e));
    };
    // The library sends HEAD requests to the GET handlers too, which is why serve_media() has to
    // know that method.
    server.Get(".*", h);
    server.Post(".*", h);
    server.Put(".*", h);
    server.Delete(".*", h);
    // Each kept-alive connection holds a worker until it idles out (1 s), and stopping waits for
    // them: enough workers for many clients at once, and a short idle time.
    auto ready = std::make_shared<std::atomic<bool>>(false);
    accepting[&server] = ready;
    // The library calls this when its listening loop begins, on the listener's thread, so the flag
    // turns true only after all 32 workers were started. Flag and name are captured by value
    // because serve() has long returned by then.
    server.new_task_queue = [face, ready] { return new NamedPool(32, "backend-" + face, [ready] { *ready = true; }); };
    server.set_keep_alive_timeout(1);
    // Headers and body go out in separate writes; without this, delayed ACKs add ~40 ms a request.
    server.set_tcp_nodelay(true);
  }

  // --- the app backend ---------------------------------------------------------------------

  json video_json(const Video& v, const std::string& user) const {
    // The caller must hold `mutex`: this reads favourites and counts. It looks users up with find,
    // so asking for an unknown or empty user adds no list and simply marks nothing as a favourite.
    bool favour = false;
    if (auto it = favourites.find(user); it != favourites.end())
      for (const auto& f : it->second) favour = favour || f.videoId == v.id;
    const std::string pic = picture_base();
    auto count = favorCounts.find(v.id);
    json owner{{"id", "owner1"},
               {"name", "Loopback"},
               {"description", "uploads the loopback catalogue"},
               {"avatar", pic + "/avatar/owner1.jpg"},
               {"avatar_large", pic + "/avatar/owner1_l.jpg"},
               {"latestPublished", "2026-12-01"}};
    // Many facts go out twice under different names and types, such as "vv" and "playCount", or
    // "isFavor" as a boolean and "isFavorite" as 1 or 0; change both together. The duration is
    // rounded to whole seconds: two segments of 2.02 s give 4.
    return json{{"id", v.id},
                {"title", v.title},
                {"categoryID", v.categoryId},
                {"vv", v.vv},
                {"img", pic + "/cover/" + v.id + ".jpg"},
                {"panorama", v.panorama},
                {"isFavor", favour},
                {"owner", owner},
                {"videoID", v.id},
                {"videoTitle", v.title},
                {"videoBigThumb", pic + "/cover/" + v.id + ".png"},
                {"videoThumb", pic + "/cover/" + v.id + ".jpg"},
                {"intro", "A loopback video: " + v.title},
                {"shareUrl", "http://" + options.host + ":" + std::to_string(appPort) + "/share/" + v.id},
                {"sharePic", pic + "/cover/" + v.id + ".jpg"},
                {"published", "2026-12-01"},
                {"isParanoma", v.panorama ? 1 : 0},
                {"playCount", v.vv},
                {"favorCount", count == favorCounts.end() ? 0 : count->second},
                {"isFavorite", favour ? 1 : 0},
                {"duration", std::lround(play_seconds(v))},
                {"user", owner}};
  }

  // The pointer leads into `videos`, which does not change once the servers run, so it stays valid
  // without a lock. Null means an unknown id.
  const Video* find_video(const std::string& id) const {
    for (const auto& v : videos)
      if (v.id == id) return &v;
    return nullptr;
  }

  // Reads the page number, counted from 1, and the page length, 1 to 100. The outputs may have
  // been written even when it returns false, so callers must not use them then.
  static bool page(const JournalEntry& e, int64_t* pn, int64_t* pl) {
    auto a = param(e, "pn"), b = param(e, "pl");
    if (!a || !b || a->empty() || b->empty()) return false;
    char* end = nullptr;
    *pn = std::strtoll(a->c_str(), &end, 10);
    // strtoll stops at the first character it cannot use: only when that is the end of the text
    // was all of it a number. "2x" stops at the "x" and is refused.
    if (*end) return false;
    *pl = std::strtoll(b->c_str(), &end, 10);
    if (*end) return false;
    return *pn >= 1 && *pl >= 1 && *pl <= 100;
  }

  static json paged(const json& all, int64_t pn, int64_t pl, const char* key) {
    json items = json::array();
    // With 45 items, page 3 of 20 runs from 40 to 44 and gives five. Page 4 would start at 60 and
    // gives an empty list, but "total" still says 45, by which a client can tell the end from an
    // error.
    for (int64_t i = (pn - 1) * pl; i < pn * pl && i < static_cast<int64_t>(all.size()); ++i)
      items.push_back(all[static_cast<size_t>(i)]);
    return json{{key, items}, {"total", all.size()}, {"pn", pn}, {"pl", pl}};
  }

  json app_answer(const JournalEntry& e, int* status) {
    *status = 200;
    const std::string& p = e.path;
    const bool get = e.method == "GET", post = e.method == "POST";
    const std::string user = param(e, "userID").value_or("");
    // One lock covers the whole answer, so changing a list and its count is one step to other
    // requests. The mutex is not recursive: nothing called from here, such as video_json() or
    // now_ms(), may take it again.
    std::lock_guard<std::mutex> lock(mutex);
    if (get && p == "/category/getCategories") {
      const char* names[] = {"风景", "运动", "城市"};
      // Six hexadecimal digits without a mark: the grid reads "0x" + the text as one number.
      const char* colours[] = {"3A7BD5", "E94E1B", "27AE60"};
      json list = json::array();
      for (int i = 0; i < 3; ++i) {
        const std::string id = std::to_string(i + 1);
        int64_t total = 0;
        // The comparison adds 1 for each video of the category and 0 for the others.
        for (const auto& v : videos) total += v.categoryId == id;
        if (i == 2 && total == 0) break;  // the hand-named catalogue has two categories
        list.push_back({{"id", id},
                        {"name", names[i]},
                        {"picurl", picture_base() + "/tile/" + id + ".png"},
                        {"tabColor", colours[i]},
                        {"desc", std::string(names[i]) + "的全景视频"},
                        {"videoTotal", std::to_string(total)},
                        {"createtime", "2026-01-01 00:00:00"},
                        {"last_ut", "2026-12-01 00:00:00"}});
      }
      return envelope({{"categories", list}});
    }
    if (get && (p == "/category/getVideosOfCategory" || p == "/recommand/recommandonly/sortedByVv" ||
                p == "/recommand/recommandonly/videos")) {
      int64_t pn, pl;
      // "accessUserID" has to be sent but may be empty; an empty viewer gets the list with no
      // favourites marked.
      if (!page(e, &pn, &pl) || !e.params.count("accessUserID")) return refusal("invalid parameters");
      const std::string viewer = param(e, "accessUserID").value_or("");
      std::vector<const Video*> list;
      if (p == "/category/getVideosOfCategory") {
        auto cat = param(e, "categoryID");
        if (!cat) return refusal("invalid parameters");
        for (const auto& v : videos)
          if (v.categoryId == *cat) list.push_back(&v);
      } else {
        for (const auto& v : videos) list.push_back(&v);
        // Both recommendation paths answer with this order. The stable sort keeps videos with
        // equal view counts in catalogue order, so that pages fetched one after another fit
        // together.
        std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->vv > b->vv; });
      }
      json all = json::array();
      // Every video is turned into JSON before the page is cut out, because paged() takes "total"
      // from the size of the whole list.
      for (auto* v : list) all.push_back(video_json(*v, viewer));
      return envelope(paged(all, pn, pl, "videos"));
    }
    if (post && (p == "/favorite/collectVideo" || p == "/favorite/discardVideo" ||
                 p == "/playlog/playVideo")) {
      if (user.empty()) return refusal("请先登录");
      const std::string vid = param(e, "videoID").value_or("");
      if (!find_video(vid)) return refusal("no such video");
      auto& list = (p == "/playlog/playVideo") ? playlogs[user] : favourites[user];
      const size_t before = list.size();
      // Old entry out, new one in front: collecting or playing a video again moves it to the top
      // with a new time instead of listing it twice. The change in size tells whether it was
      // there, which the counting below needs.
      std::erase_if(list, [&](const Entry& x) { return x.videoId == vid; });
      const bool had = list.size() != before;
      if (p != "/favorite/discardVideo") list.insert(list.begin(), Entry{vid, now_ms()});
      // Counts users, not requests: collecting twice and discarding once goes 1, 1, 0, since the
      // second collect finds the video there already. Discarding a video the user never kept
      // changes nothing.
      if (p == "/favorite/collectVideo" && !had) ++favorCounts[vid];
      if (p == "/favorite/discardVideo" && had && favorCounts[vid] > 0) --favorCounts[vid];
      return envelope(json::object());
    }
    if (post && (p == "/favorite/findFavorVideos" || p == "/playlog/findPlaylogs")) {
      int64_t pn, pl;
      if (user.empty() || !page(e, &pn, &pl)) return refusal("invalid parameters");
      const bool logs = p == "/playlog/findPlaylogs";
      json all = json::array();
      for (const auto& x : (logs ? playlogs : favourites)[user]) {
        const Video* v = find_video(x.videoId);
        if (!v) continue;
        json item{{"date", date_text(x.whenMs)}, {"video", video_json(*v, user)}};
        if (logs) item["timestamp"] = x.whenMs;
        all.push_back(item);
      }
      return envelope(paged(all, pn, pl, "data"));
    }
    if (post && p == "/playlog/deletePlaylogs") {
      if (user.empty() || !e.params.count("vids")) return refusal("invalid parameters");
      // Commas are put round the list and round each id, so only whole ids match: with "A1,B2" the
      // text is ",A1,B2,", which holds ",A1," but not ",A,".
      const std::string vids = "," + param(e, "vids").value_or("") + ",";
      std::erase_if(playlogs[user],
                    [&](const Entry& x) { return vids.find("," + x.videoId + ",") != std::string::npos; });
      return envelope(json::object());
    }
    if (post && p == "//weChat/user/login") {
      auto code = param(e, "code");
      if (!code || code->empty()) return refusal("授权失败");
      // Derived from the code alone, so the same code gives the same user again, with the
      // favourites and play log kept under that id. The prefixes keep WeChat and QQ users apart.
      const std::string id = "wx_" + crypto::md5_hex("wx:" + *code).substr(0, 12);
      return envelope({{"user", {{"id", id}, {"name", "WeChat user"},
                                 {"avatar", picture_base() + "/avatar/" + id + ".jpg"},
                                 {"avatar_large", picture_base() + "/avatar/" + id + "_l.jpg"}}}});
    }
    if (post && p == "//qq/user/login") {
      auto openid = param(e, "openid");
      // "access_token" must have a value, while "oauth_consumer_key" only has to be there. Neither
      // goes into the user's id, which follows from "openid" alone.
      if (!openid || openid->empty() || param(e, "access_token").value_or("").empty() ||
          !e.params.count("oauth_consumer_key"))
        return refusal("授权失败");
      const std::string id = "qq_" + crypto::md5_hex("qq:" + *openid).substr(0, 12);
      return envelope({{"user", {{"id", id}, {"name", "QQ user"},
                                 {"avatar", picture_base() + "/avatar/" + id + ".jpg"},
                                 {"avatar_large", picture_base() + "/avatar/" + id + "_l.jpg"}}}});
    }
    if (post && p == "//weChat/user/loginTemp") return envelope(json::object());
    *status = 404;
    // A path that no branch took is the one case in which the app face fails by HTTP status.
    return json{{"msg", "no such path"}};
  }

  // --- the play service --------------------------------------------------------------------

  std::string check_play_request(const JournalEntry& e) {
    // An empty text means that the check passed, here and in the whole method; anything else
    // becomes the journal's note and the error of the 403. Only the first failure is reported, in
    // the order of the checks.
    auto need = [&](const char* key, const char* want) -> std::string {
      auto v = param(e, key);
      if (!v) return std::string("missing ") + key;
      if (want && *v != want) return std::string("wrong ") + key;
      return {};
    };
    for (auto [k, w] : {std::pair<const char*, const char*>{"format", "1,6,5,7"}, {"ver", "1.0"},
                        {"ctype", "21"}, {"encode", "1"}, {"operator", "ios"},
                        {"network", "WIFI"}, {"_e_", "md5"}}) {
      if (auto why = need(k, w); !why.empty()) return why;
    }
    // A missing parameter differs from every string, also from an empty partner id, so "pid" must
    // always be sent.
    if (param(e, "pid") != partnerId) return "wrong pid";
    if (!is_lower_hex(param(e, "guid").value_or(""), 32)) return "wrong guid";
    if (param(e, "did").value_or("").empty()) return "missing did";
    if (!param(e, "id")) return "missing id";
    const std::string t = param(e, "_t_").value_or("");
    // Digits only, so atoll below cannot meet a sign, blanks or trailing text.
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return "wrong _t_";
    const long long when = std::atoll(t.c_str());
    if (std::llabs(when - static_cast<long long>(std::time(nullptr))) > options.timeWindowSeconds)
      return "stale _t_";
    // The hash is taken over the time exactly as it was sent, not over the parsed number, so a
    // client must sign the same text that it puts into the query.
    if (param(e, "_s_") != crypto::md5_hex("GET:/common/v3/play:" + t + ":" + signingSecret))
      return "wrong signature";
    return {};
  }

  // The length of the video as its media play it: the segments' probed lengths added up (the
  // qualities are cut alike; the last one counts, as in the play answer's "totalseconds").
  static double play_seconds(const Video& v) {
    double total = 0;
    for (const auto& [quality, segs] : v.qualities) {
      // Starts again for each quality: three qualities with two segments of 2 s each give 4, not
      // 12.
      total = 0;
      for (const auto& s : segs) total += s.seconds;
    }
    return total;
  }

  json video_info(const Video& v, const std::string& sid, const std::string& token) const {
    // Takes no lock, as the catalogue is fixed and sid and token are handed in; the play handler
    // calls it with the mutex free.
    json results = json::object();
    for (const auto& [quality, segs] : v.qualities) {
      json list = json::array();
      int n = 0;
      for (const auto& s : segs) {
        // The address carries neither "ep" nor sid nor token. The client has to add them, from the
        // "sid_data" below, before check_media_request() lets the segment go.
        list.push_back({{"url", "http://" + options.host + ":" + std::to_string(mediaPort) +
                                    "/fileid/" + s.fileid + "/" + s.name + "?vid=" + v.id + "&q=" + quality},
                        {"fileid", s.fileid},
                        {"id", ++n},
                        {"seconds", s.seconds},
                        {"size", s.size}});
      }
      results[quality] = list;
    }
    const double total = play_seconds(v);
    json info{{"status", "success"},
              {"title", v.title},
              {"videoid", v.id},
              {"showname", v.title},
              {"totalseconds", total},
              {"sid_data", {{"sid", sid}, {"token", token}, {"oip", "2130706433"}}},
              {"results", results}};
    info["type"] = json::array({v.panorama ? "panorama" : "normal"});
    return info;
  }

  // {"data": the encrypted answer, "e": {"code": 0}}, as the JSON library prints it (Base64 needs
  // no escaping).
  std::string answer_body(const std::string& plain, const std::string& key) {
    return "{\"data\":\"" + encrypt_answer(plain, key) + "\",\"e\":{\"code\":0}}";
  }

  // The answer body of a fault that replaces the play answer, made once per fault and key, and
  // shared by every request that sends it.
  std::shared_ptr<const std::string> sealed_answer(const FaultRef& f, const std::string& key) {
    // Held while the answer is encrypted: requests that arrive together wait for the first and
    // then share its result instead of each making their own. The fault must have a play answer,
    // as it is read without a test.
    std::lock_guard<std::mutex> lock(sealMutex);
    // Faults are compared by identity, not by content, so setting an equal fault again seals it
    // anew. The key counts too, because the sealed text depends on it.
    if (sealedFor.lock() != f || sealedKey != key) {
      sealedBody = std::make_shared<const std::string>(answer_body(*f->playAnswer, key));
      sealedFor = f;
      sealedKey = key;
    }
    return sealedBody;
  }

  std::string encrypt_answer(const std::string& plain, const std::string& key) {
    std::string filled = plain;
    // The answer is brought to whole blocks with NUL bytes, which the client cuts off.
    if (filled.size() % 16) filled.append(16 - filled.size() % 16, '\0');
    // An answer of 30 bytes has been given two NUL bytes by now and goes in as 32; one of 32 goes
    // in unchanged. If the encryption fails, the result is an empty string and the answer goes out
    // with empty "data".
    auto enc = crypto::aes128_ecb(filled, key, true);
    return enc ? crypto::base64_encode(*enc) : std::string();
  }

  // --- the media server --------------------------------------------------------------------

  std::string check_media_request(const JournalEntry& e, const Segment** out) {
    // /fileid/<fileid>/<name>
    const std::string prefix = "/fileid/";
    if (e.path.rfind(prefix, 0) != 0) return "not a segment path";
    // The search starts behind the prefix. In "/fileid/ab12/x.mp4" that is position 8; the slash
    // is found at 12, which gives the id "ab12" and the name "x.mp4".
    const size_t slash = e.path.find('/', prefix.size());
    if (slash == std::string::npos) return "not a segment path";
    const std::string fileid = e.path.substr(prefix.size(), slash - prefix.size());
    const std::string name = e.path.substr(slash + 1);
    // Both id and name must fit. The videos share their media files and thus the names; only the
    // id tells whose segment is meant.
    const Segment* seg = nullptr;
    for (const auto& v : videos)
      for (const auto& [q, segs] : v.qualities)
        for (const auto& s : segs)
          if (s.fileid == fileid && s.name == name) seg = &s;
    if (!seg) return "unknown segment";
    // Being there is enough for "oip" and "did"; their values are not compared with anything.
    // After this loop the parameters can be dereferenced without another test.
    for (const char* k : {"ep", "sid", "token", "oip", "did"})
      if (!param(e, k)) return std::string("missing ") + k;
    if (param(e, "ctype") != "21" || param(e, "ev") != "1") return "wrong ctype or ev";
    const std::string sid = *param(e, "sid"), token = *param(e, "token");
    {
      // Locked for the look-up only; decoding and decrypting below use nothing that requests
      // change.
      std::lock_guard<std::mutex> lock(mutex);
      auto it = tokens.find(sid);
      if (it == tokens.end() || it->second != token) return "unknown sid or token";
    }
    auto raw = crypto::base64_decode(*param(e, "ep"));
    if (!raw) return "ep is not Base64";
    auto plain = crypto::aes128_ecb(*raw, epKey, false);
    if (!plain) return "ep does not decrypt";
    // The loop below strips the spaces that fill up the last block. Neither part of the expected
    // text ends in a space, so nothing that counts is lost.
    std::string text = *plain;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // The file id comes from the path, so an "ep" made for one segment does not open another, even
    // with the same sid and token.
    if (text != sid + "_" + fileid + "_" + token) return "ep does not match";
    *out = seg;
    return {};
  }

  void serve_media(const httplib::Request& req, httplib::Response& res, JournalEntry& e,
                   const FaultRef& f) {
    // Ranges are answered here; httplib must not slice the body a second time.
    const_cast<httplib::Request&>(req).ranges.clear();
    const Segment* seg = nullptr;
    if (e.method != "GET" && e.method != "HEAD") {
      answer(res, e, 405, "method not allowed\n", "text/plain", f);
      return;
    }
    if (std::string why = check_media_request(e, &seg); !why.empty()) {
      e.note = why;
      answer(res, e, 403, why + "\n", "text/plain", f);
      return;
    }
    const std::string& data = fileContents.at(seg->file);
    // Signed, so that the suffix case below can go below zero and be clamped instead of wrapping
    // round.
    const int64_t size = static_cast<int64_t>(data.size());
    res.set_header("Accept-Ranges", "bytes");
    const std::string range = req.get_header_value("Range");
    if (range.empty()) {
      answer(res, e, 200, data, media_type(seg->name), f);
      return;
    }
    int64_t first = -1, last = -1;
    // One range at most: a list such as "bytes=0-1,5-6" is answered with 416, and so is every text
    // that cannot be read as a range.
    bool ok = range.rfind("bytes=", 0) == 0 && range.find(',') == std::string::npos;
    if (ok) {
      const std::string range_text = range.substr(6);
      const size_t dash = range_text.find('-');
      ok = dash != std::string::npos;
      if (ok) {
        const std::string a = range_text.substr(0, dash), b = range_text.substr(dash + 1);
        // At most 18 digits, which always fit into 64 bits, so atoll cannot overflow.
        auto num = [](const std::string& s, int64_t* v) {
          if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 18)
            return false;
          *v = std::atoll(s.c_str());
          return true;
        };
        // "-n" asks for the last n bytes: of 1000, "-200" gives 800 to 999, and "-5000" starts at
        // 0 and gives the whole file. "-0" asks for nothing and is refused.
        if (a.empty()) {
          int64_t n = 0;
          ok = num(b, &n) && n > 0;
          first = std::max<int64_t>(0, size - n);
          last = size - 1;
        } else {
          ok = num(a, &first);
          if (ok && !b.empty()) ok = num(b, &last);
          // An open or too distant end becomes the last byte: of 1000, both "500-" and "500-2000"
          // end at 999. An end before the start, as in "5-3", fails on the next line.
          if (ok && (b.empty() || last >= size)) last = size - 1;
          ok = ok && first <= last;
        }
      }
    }
    // The second test catches what the parsing lets through for an empty file: there "-5" gives
    // first = 0, which is not below a size of 0.
    if (!ok || first >= size) {
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      e.note = "unsatisfiable range";
      answer(res, e, 416, "", "text/plain", f);
      return;
    }
    // Both ends are inclusive: "0-99" is 100 bytes, hence the + 1 in the length below. The header
    // must be set before answer(), which knows nothing of ranges.
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                        "/" + std::to_string(size));
    answer(res, e, 206, data.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1)),
           media_type(seg->name), f);
  }
};

bool isLoopbackHost(const std::string& host, std::string* why) {
  auto fail = [&](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  if (host.empty()) return fail("no host given");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type named, the resolver lists each address once rather than once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
    return fail("cannot resolve " + host + ": " + gai_strerror(rc));
  // Frees the list on every way out, including the early return at the first address that fails.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(found, &freeaddrinfo);
  for (const addrinfo* a = found; a; a = a->ai_next) {
    bool loopback = false;
    const void* address = nullptr;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
      address = &in->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      // The macro knows ::1 alone. In a mapped address the IPv4 part sits in the last four bytes,
      // so byte 12 is its first number.
      loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
                 (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127);
      address = &in6->sin6_addr;
    }
    // One address outside loopback is enough to refuse the name, since a bind might pick just that
    // one.
    if (!loopback) {
      char text[INET6_ADDRSTRLEN] = "an address of another family";
      if (address) inet_ntop(a->ai_family, address, text, sizeof text);
      return fail(host + " resolves to " + text + ", which is not a loopback address");
    }
  }
  return true;
}

// Only stores the options; whatever can fail waits for start(), which can say why.
LoopbackBackend::LoopbackBackend(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

// Ends the listener threads before the Impl they work on is destroyed. Harmless after an explicit
// stop(): the list of listeners is empty by then.
LoopbackBackend::~LoopbackBackend() { stop(); }

bool LoopbackBackend::start(std::string* error) {
  Impl& m = *impl_;
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (std::string why; !isLoopbackHost(m.options.host, &why))
    return fail("the loopback backend listens on loopback addresses only: " + why);
  {
    std::ifstream in(m.options.configPath);
    std::stringstream ss;
    ss << in.rdbuf();
    // Parsing without exceptions gives a discarded value for bad text. A missing file reads as
    // empty text, which is no JSON either, so both end in the one error below.
    m.config = json::parse(ss.str(), nullptr, false);
  }
  if (!m.config.is_object() || !m.config.contains("play_service"))
    return fail("cannot read the services configuration " + m.options.configPath);
  const json& ps = m.config["play_service"];
  // A key that is missing or not a string reads as empty, and the checks below turn that into an
  // error where the value is needed. The partner id may stay empty.
  auto text = [&](const char* k) { return ps.contains(k) && ps[k].is_string() ? ps[k].get<std::string>() : ""; };
  m.answerKey = text("answer_key");
  m.epKey = text("ep_key");
  m.signingSecret = text("signing_secret");
  m.partnerId = text("partner_id");
  // AES-128 takes 16 bytes of key, so a shorter one is refused here rather than at the first
  // request.
  if (m.answerKey.size() < 16 || m.epKey.size() < 16 || m.signingSecret.empty())
    return fail("the services configuration lacks the play service's keys");

  std::map<std::string, std::vector<Segment>> media;
  std::string why;
  if (!makeMedia(m.options.mediaDir, m.options.segmentSeconds, m.options.segmentsPerQuality, &media,
                 &why))
    return fail(why);
  // Loaded once and found by path: all videos play the same few files, so a large catalogue needs
  // no more memory for media than a small one.
  for (const auto& [q, segs] : media)
    for (const auto& s : segs) m.fileContents[s.file] = read_file(s.file);

  // Holds bare pointers to text, so the strings behind them must outlive the loop that builds the
  // videos. That is why the generated ids and titles are declared outside the branch that fills
  // them.
  struct Def { const char* id; const char* title; const char* cat; bool pano; int64_t vv; };
  std::vector<Def> defs = {{"XNjQ0MTk2ODA0", "雪山全景", "1", true, 3200},
                           {"XNjQ0MTk2ODA4", "海边日落", "1", true, 5100},
                           {"XNjQ0MTk2ODEy", "滑板公园", "2", false, 900}};
  std::vector<std::string> generatedIds, generatedTitles;
  if (m.options.catalogueSize > 0) {
    defs.clear();
    // Ids in the catalogue's form: "X" and the Base64 of a nine-digit number.
    for (int i = 0; i < m.options.catalogueSize; ++i) {
      // Nine digits are a multiple of three bytes, so the Base64 needs no "=" at its end:
      // 700000000 becomes "XNzAwMDAwMDAw".
      generatedIds.push_back("X" + crypto::base64_encode(std::to_string(700000000 + i)));
      generatedTitles.push_back("全景视频 " + std::to_string(i + 1));
    }
    // Pointers are taken in a second loop, after both vectors have their final size: a growing
    // vector moves its strings, and earlier pointers would dangle. Video 3 gets category "1", is
    // the flat one of its group of four, and has 99997 views; views fall by one each, so the hot
    // list keeps this order.
    static const char* cats[] = {"1", "2", "3"};
    for (int i = 0; i < m.options.catalogueSize; ++i)
      defs.push_back({generatedIds[static_cast<size_t>(i)].c_str(), generatedTitles[static_cast<size_t>(i)].c_str(),
                      cats[i % 3], i % 4 != 3, 100000 - i});
  }
  {
    std::map<std::string, std::string> files;
    if (!makePictures(m.options.mediaDir + "/pictures", &files, &why)) return fail(why);
    for (const auto& [name, file] : files) m.pictureBytes[name] = read_file(file);
  }
  for (const auto& d : defs) {
    Video v{d.id, d.title, d.cat, d.pano, d.vv, {}};
    for (const auto& [q, segs] : media) {
      int n = 0;
      // Copied by value because each video gives the shared segment a file id of its own.
      for (Segment s : segs) {
        // Hashed from video, quality and position, so the ids differ between videos yet stay the
        // same from one run to the next.
        s.fileid = crypto::md5_hex(std::string(d.id) + "/" + q + "/" + std::to_string(n++)).substr(0, 20);
        v.qualities[q].push_back(s);
      }
    }
    m.videos.push_back(std::move(v));
  }

  // The handlers hold a reference to the Impl, which lives at a fixed place behind its pointer.
  // All faces are set up before anything is bound.
  m.serve(m.app, "app", [&m](const httplib::Request&, httplib::Response& res, JournalEntry& e,
                             const FaultRef& f) {
    // The maker's web page with the user agreement, which the app's agreement page shows.
    if (e.method == "GET" && e.path == "/pub/pelto/service/agreement.shtml") {
      m.answer(res, e, 200, kAgreementPage, "text/html; charset=utf-8", f);
      return;
    }
    int status = 200;
    json body = m.app_answer(e, &status);
    m.answer(res, e, status, body.dump(), "application/json", f);
  });
  m.serve(m.play, "play", [&m](const httplib::Request&, httplib::Response& res, JournalEntry& e,
                               const FaultRef& f) {
    if (e.method != "GET" || e.path != "/common/v3/play") {
      m.answer(res, e, 404, json{{"error", "no such path"}}.dump(), "application/json", f);
      return;
    }
    if (std::string why = m.check_play_request(e); !why.empty()) {
      e.note = why;
      m.answer(res, e, 403, json{{"error", why}}.dump(), "application/json", f);
      return;
    }
    const Video* v = m.find_video(*param(e, "id"));
    if (!v) {
      // An unknown video is an answer of the service, not a refused request: status 200 with an
      // error code in plain JSON, where a wrong parameter gives 403.
      e.note = "unknown video";
      m.answer(res, e, 200, json{{"e", {{"code", -101}, {"desc", "unknown video"}}}}.dump(),
               "application/json", f);
      return;
    }
    const std::string sid = crypto::random_hex(8);
    // A token with characters that must be escaped in a URL, so that escaping is exercised.
    const std::string token = crypto::random_hex(4) + "+/=" + crypto::random_hex(2);
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      // Stored before the answer leaves, so that the first media request already finds the pair.
      // It is stored even if a fault replaces the answer.
      m.tokens[sid] = token;
    }
    const std::string& key = f && f->answerKey ? *f->answerKey : m.answerKey;
    if (f && f->playAnswer)
      m.answer(res, e, 200, m.sealed_answer(f, key), "application/json", f);
    else
      m.answer(res, e, 200, m.answer_body(m.video_info(*v, sid, token).dump(), key), "application/json", f);
  });
  m.serve(m.media, "media", [&m](const httplib::Request& req, httplib::Response& res,
                                 JournalEntry& e, const FaultRef& f) {
    m.serve_media(req, res, e, f);
  });
  m.serve(m.pictures, "picture", [&m](const httplib::Request&, httplib::Response& res, JournalEntry& e,
                                      const FaultRef& f) {
    // /cover/<id>.png|.jpg, /tile/<id>.png, /avatar/<id>.jpg: one picture per kind whatever the id.
    const std::string& p = e.path;
    // The search for the slash starts behind the leading one. In "/cover/ab.png" slash is 6 and
    // dot is 9, giving the kind "cover", the id "ab" and the ending ".png". An empty id fails the
    // last test below.
    const size_t slash = p.find('/', 1), dot = p.rfind('.');
    std::string name;
    if (e.method == "GET" && slash != std::string::npos && dot != std::string::npos && dot > slash + 1) {
      const std::string kind = p.substr(1, slash - 1), ext = p.substr(dot);
      const std::string id = p.substr(slash + 1, dot - slash - 1);
      // Slashes and dots are not in the list, so an id is one plain path part: "/cover/a/b.png"
      // gives no picture.
      const bool plain = id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-=") ==
                         std::string::npos;
      if (plain && kind == "cover" && (ext == ".png" || ext == ".jpg")) name = "cover" + ext;
      if (plain && kind == "tile" && ext == ".png") name = "tile.png";
      if (plain && kind == "avatar" && ext == ".jpg") name = "avatar.jpg";
    }
    // The name is still empty when nothing above fitted, and the look-up then leads to the 404.
    auto it = m.pictureBytes.find(name);
    if (it == m.pictureBytes.end()) {
      e.note = "no such picture";
      m.answer(res, e, 404, "no such picture\n", "text/plain", f);
      return;
    }
    m.answer(res, e, 200, it->second, name.substr(name.size() - 3) == "png" ? "image/png" : "image/jpeg", f);
  });

  // The HTTP library's own socket options include SO_REUSEPORT, with which a second backend on the
  // same ports starts without a word and the kernel hands each connection to one of the two: the
  // catalogue, favourites and play logs would alternate between them. SO_REUSEADDR alone still lets
  // a port be taken again at once after a backend ended, but never while one listens on it.
  auto bind = [&](httplib::Server& s, const char* face, int wanted, int* port) {
    s.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Cleared so that a value left by an earlier call is not given as the reason if the bind fails
    // without setting one.
    errno = 0;
    if (wanted > 0) {
      if (s.bind_to_port(m.options.host.c_str(), wanted)) *port = wanted;
    } else {
      *port = s.bind_to_any_port(m.options.host.c_str());
    }
    if (*port > 0) return true;
    *port = 0;
    // Saved at once, since building the message may change errno.
    const int why = errno;
    fail(std::string("cannot listen on the ") + face + " port " +
         (wanted > 0 ? m.options.host + ":" + std::to_string(wanted) : "(any free one) on " + m.options.host) +
         ": " + (why == EADDRINUSE ? "another program listens there" : why ? std::strerror(why) : "the bind failed"));
    return false;
  };
  // Stops at the first face that fails, so the error names that one, and the faces after it keep
  // port 0.
  const bool bound = bind(m.app, "backend", m.options.backendPort, &m.appPort) &&
                     bind(m.play, "play", m.options.playPort, &m.playPort) &&
                     bind(m.media, "media", m.options.mediaPort, &m.mediaPort) &&
                     bind(m.pictures, "picture", m.options.picturePort, &m.picturePort);
  // A server's stop() does nothing until its listening loop has begun, and the loop would then
  // run for ever: start returns only once every loop runs (or has already ended), so that a stop
  // that follows at once (a program told to end while it starts) ends them. The servers bound
  // before one failed listen too, only to be stopped: stop() is the library's one way to close a
  // bound socket, which would otherwise hold its port as long as the process lives.
  // A loop makes its workers before it accepts its first connection, which on a busy machine takes
  // seconds (a thread at a time): start waits until every face accepts, so that no client's
  // time-out runs while the backend cannot answer.
  auto ended = std::make_shared<std::array<std::atomic<bool>, 4>>();
  // The two arrays, `ended` and the thread names share one index; a new face has to be added to
  // all four at the same place.
  httplib::Server* const servers[4] = {&m.app, &m.play, &m.media, &m.pictures};
  int* const ports[4] = {&m.appPort, &m.playPort, &m.mediaPort, &m.picturePort};
  for (size_t i = 0; i < 4; ++i) {
    httplib::Server* s = servers[i];
    // An unbound face has no loop to wait for. Marked as ended, it does not keep the waiting loop
    // below spinning for ever.
    if (*ports[i] == 0) {
      (*ended)[i] = true;
      continue;
    }
    static const char* const kListenerNames[4] = {"listen-app", "listen-play", "listen-media", "listen-picture"};
    m.listeners.push_back(platform::start_named_thread(kListenerNames[i], [s, ended, i] {
      s->listen_after_bind();
      (*ended)[i] = true;
    }));
  }
  for (size_t i = 0; i < 4; ++i) {
    const std::shared_ptr<std::atomic<bool>> ready = m.accepting.at(servers[i]);
    while (!*ready && !(*ended)[i]) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The error text is set already. The ports go back to 0 so that the getters do not report
  // sockets that were just closed.
  if (!bound) {
    stop();
    for (int* port : ports) *port = 0;
  }
  return bound;
}

void LoopbackBackend::stop() {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    // Must come before the servers are stopped: a server's loop ends only when its workers do, and
    // a worker held by a fault returns only when it sees this flag. Without it the join below
    // would wait for ever.
    m.stopping = true;
  }
  m.cond.notify_all();
  m.app.stop();
  m.play.stop();
  m.media.stop();
  m.pictures.stop();
  for (auto& t : m.listeners)
    if (t.joinable()) t.join();
  m.listeners.clear();
}

int LoopbackBackend::backendPort() const { return impl_->appPort; }
int LoopbackBackend::playPort() const { return impl_->playPort; }
int LoopbackBackend::mediaPort() const { return impl_->mediaPort; }
int LoopbackBackend::picturePort() const { return impl_->picturePort; }
std::string LoopbackBackend::pictureBase() const { return impl_->picture_base(); }
int64_t LoopbackBackend::favorCount(const std::string& videoId) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->favorCounts.find(videoId);
  return it == impl_->favorCounts.end() ? 0 : it->second;
}
std::string LoopbackBackend::playHost() const {
  return impl_->options.host + ":" + std::to_string(impl_->playPort);
}

bool LoopbackBackend::writeClientConfig(const std::string& path, std::string* error) const {
  // Works on a copy, so the configuration the backend runs with stays as it was read. Call it
  // after start(), when the ports are known.
  json c = impl_->config;
  // The addresses the configuration named, each with the one in use now.
  auto authority = [](const json& section, bool withPort) -> std::string {
    // Empty for a section without a host, which the replacement below skips.
    if (!section.is_object() || !section.contains("host") || !section["host"].is_string()) return "";
    std::string a = section["host"].get<std::string>();
    if (withPort && section.contains("port") && section["port"].is_number_integer())
      a += ":" + std::to_string(section["port"].get<long long>());
    return a;
  };
  const std::string host = impl_->options.host;
  // Must be worked out before the lines below overwrite the hosts and ports it reads. The play
  // service keeps its port inside "host", so its port is not added, and playHost() writes it back
  // in that form.
  const std::pair<std::string, std::string> moved[] = {
      {authority(c.value("backend", json::object()), true), host + ":" + std::to_string(impl_->appPort)},
      {authority(c.value("play_service", json::object()), false), playHost()},
      {authority(c.value("media", json::object()), true), host + ":" + std::to_string(impl_->mediaPort)},
  };
  c["backend"]["host"] = host;
  c["backend"]["port"] = impl_->appPort;
  c["play_service"]["host"] = playHost();
  c["media"]["host"] = host;
  c["media"]["port"] = impl_->mediaPort;
  // The server tables ("services" "debug" and "release") name the same servers by address: they
  // name the ports in use too, not the ones the configuration was written for.
  if (c.contains("services") && c["services"].is_object()) {
    for (const char* table : {"debug", "release"}) {
      if (!c["services"].contains(table) || !c["services"][table].is_object()) continue;
      for (auto& value : c["services"][table]) {
        if (!value.is_string()) continue;
        const std::string url = value.get<std::string>();
        const size_t scheme = url.find("://");
        if (scheme == std::string::npos) continue;
        // Everything between "://" and the next "/" is the server. Without a path find gives npos,
        // which min turns into the end of the text.
        const size_t from = scheme + 3, to = std::min(url.find('/', from), url.size());
        const std::string was = url.substr(from, to - from);
        for (const auto& [old, now] : moved)
          if (!old.empty() && was == old) {
            value = url.substr(0, from) + now + url.substr(to);
            break;
          }
      }
    }
  }
  // The copy holds every key and secret of the services: readable by its owner only, and never
  // seen half-written by a client that starts at that moment.
  std::string why;
  if (!platform::write_file_atomically(path, c.dump(2) + "\n", 0600, &why)) {
    if (error) *error = "cannot write " + path + " (" + why + ")";
    return false;
  }
  return true;
}

// Handed out by reference without a lock, which works because the list is complete when start()
// returns and does not change afterwards. The reference is valid as long as the backend.
const std::vector<Video>& LoopbackBackend::catalogue() const { return impl_->videos; }

std::vector<JournalEntry> LoopbackBackend::journal() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // A copy made under the lock, so the caller can go through it while requests are still adding
  // entries.
  return impl_->journalEntries;
}

void LoopbackBackend::clearJournal() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->journalEntries.clear();
}

void LoopbackBackend::setFault(const std::string& path, Fault fault) {
  FaultRef ref;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Replaces the fault object instead of changing it: requests that already took the old one
    // finish with it. The extra reference lets the sealing below run with the mutex free, so a
    // long encryption does not hold up other requests.
    ref = impl_->faults[path] = std::make_shared<const Fault>(std::move(fault));
  }
  impl_->cond.notify_all();
  // Sealed now rather than when asked for, as any body given is ready before its request.
  if (ref->playAnswer) impl_->sealed_answer(ref, ref->answerKey ? *ref->answerKey : impl_->answerKey);
}

void LoopbackBackend::clearFaults() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A held request that this releases still has its own share of the fault, so status, type and
    // body bend its answer all the same.
    impl_->faults.clear();
  }
  impl_->cond.notify_all();
}

std::map<std::string, std::string> LoopbackBackend::issuedTokens() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->tokens;
}

}  // namespace loopback
