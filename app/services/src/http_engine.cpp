#include "app/services/http_engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "app/services/json_limits.h"
#include "app/services/services_config.h"
#include "platform/curl_multi.h"
#include "platform/log.h"
#include "platform/operation_queue.h"
#include "platform/run_loop.h"
#include "platform/thread.h"
#include "text_util.h"

namespace appservices {

// One request in flight. The I/O thread owns its curl handle; the engine and the caller only hold
// the task to cancel it.
class HttpTask {
 public:
  std::string method;
  std::string url;
  std::string body;  // form body of a POST
  int timeoutMs = 20000;
  int stallSeconds = HttpEngine::kDefaultStallSeconds;
  size_t sizeLimit = HttpEngine::kDefaultAnswerSizeLimit;
  SuccessBlock success;
  FailureBlock failure;

  // I/O thread only.
  std::string received;
  HttpResponse response;
  bool tooLarge = false;  // the body passed sizeLimit and the transfer was ended
  char curlError[CURL_ERROR_SIZE] = {};

  std::atomic<bool> finished{false};
  std::weak_ptr<platform::CurlTransfer> transfer;  // set once handed to the I/O thread
};

namespace {

// Read by the I/O thread: a constant table with nothing to destroy at exit.
constexpr std::array<std::string_view, 5> kAcceptableTypes = {
    "application/json", "text/html", "text/json", "text/javascript", "text/plain"};
std::atomic<int> g_timeout_override{0};
std::atomic<int> g_stall_seconds{HttpEngine::kDefaultStallSeconds};
constexpr int kFallbackTimeoutMs = 20000;
std::atomic<size_t> g_size_limit{HttpEngine::kDefaultAnswerSizeLimit};
constexpr long kReceiveBufferBytes = 256L << 10;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Workers that parse answer bodies. Two of them, so that one long answer never holds a short
// one back; made on first use and kept to the end of the process, like the I/O thread.
platform::OperationQueue& parseQueue() {
  static platform::OperationQueue* queue = [] {
    auto* q = new platform::OperationQueue(2);
    q->setName("http-parse");
    return q;
  }();
  return *queue;
}

// Hands the outcome to the main run loop; exactly one callback runs there, once.
void deliver(const std::shared_ptr<HttpTask>& task, std::optional<apputils::Json> answer,
             std::optional<HttpError> error, std::optional<HttpResponse> response) {
  if (task->finished.exchange(true)) return;
  platform::main_post([task, answer = std::move(answer), error = std::move(error),
                       response = std::move(response)]() mutable {
    auto success = std::exchange(task->success, nullptr);
    auto failure = std::exchange(task->failure, nullptr);
    if (error) {
      if (error->kind != HttpError::Kind::kCancelled)
        platform::log_plain("HttpEngine: %s %s failed: %s", task->method.c_str(),
                            redactRequestURL(task->url).c_str(), error->message.c_str());
      if (failure) failure(*error, response);
    } else if (success) {
      success(*answer, *response);
    }
    // A long answer (millions of nodes) takes as long to free as to parse: a worker frees it.
    if (answer) parseQueue().addOperation([doomed = std::move(answer)]() mutable { doomed.reset(); });
  });
}

HttpError make_error(HttpError::Kind kind, long code, std::string message,
                     const char* domain = "zizezer.http") {
  HttpError e;
  e.kind = kind;
  e.domain = domain;
  e.code = code;
  e.message = std::move(message);
  return e;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* task = static_cast<HttpTask*>(user);
  const size_t bytes = size * n;
  if (bytes > task->sizeLimit - task->received.size()) {
    // Returning less than was handed over makes curl end the transfer at once: a long body is
    // never held in memory, whatever its sender declares.
    task->tooLarge = true;
    return 0;
  }
  if (task->received.empty()) {
    // Room for the declared length at once: a long answer grown by doubling is copied as often
    // and touches twice its size of fresh memory. A length that is not told stays unknown.
    auto it = task->response.headers.find("content-length");
    if (it != task->response.headers.end()) {
      const std::string& text = it->second;
      size_t declared = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
      if (ec == std::errc() && end == text.data() + text.size() && declared <= task->sizeLimit)
        task->received.reserve(declared);
    }
  }
  task->received.append(data, bytes);
  return bytes;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* task = static_cast<HttpTask*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    task->response.headers.clear();  // a new answer after a redirect or a 100 Continue
    return size * n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string::npos)
    task->response.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  return size * n;
}

// The transfer of one task on the shared curl I/O thread.
class TaskTransfer : public platform::CurlTransfer {
 public:
  explicit TaskTransfer(std::shared_ptr<HttpTask> task) : t(std::move(task)) {}

  void configure(CURL* e) override {
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t->timeoutMs));
    // A peer that sends nothing for a while ends the request before its whole time-out.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(t->stallSeconds));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // Requests go straight to the configured hosts; a proxy from the environment is not used.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    // A declared length over the limit is refused before any of the body is read.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->sizeLimit));
    // A long answer is read from the socket in large pieces: in curl's default 16 KiB ones a 7 MB
    // answer took some 450 reads and as many turns of the I/O loop, each with its poll.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->curlError);
    if (t->method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(t->body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, t->body.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
  }

  void completed(CURL* easy, CURLcode result) override {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    HttpResponse& r = t->response;
    r.statusCode = status;
    r.url = effective ? effective : t->url;
    auto ct = r.headers.find("content-type");
    r.contentType = ct == r.headers.end() ? std::string() : lower(trim(ct->second.substr(0, ct->second.find(';'))));
    std::optional<HttpResponse> response;
    if (status != 0) response = r;
    if (cancelled) {
      deliver(t, std::nullopt, make_error(HttpError::Kind::kCancelled, 0, "cancelled"), response);
      return;
    }
    if (t->tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
      deliver(t, std::nullopt,
              make_error(HttpError::Kind::kTooLarge, status,
                         "answer longer than " + std::to_string(t->sizeLimit) + " bytes"),
              response);
      return;
    }
    if (result != CURLE_OK) {
      const auto kind = result == CURLE_OPERATION_TIMEDOUT ? HttpError::Kind::kTimeout
                                                           : HttpError::Kind::kTransport;
      // curl's own text may quote the URL; keep it out of the error.
      deliver(t, std::nullopt, make_error(kind, result, curl_easy_strerror(result), "curl"), response);
      return;
    }
    if (status < 200 || status > 299) {
      deliver(t, std::nullopt,
              make_error(HttpError::Kind::kStatus, status,
                         "unacceptable status " + std::to_string(status)),
              response);
      return;
    }
    if (std::find(kAcceptableTypes.begin(), kAcceptableTypes.end(), r.contentType) ==
        kAcceptableTypes.end()) {
      // The message goes into a log line: the server's own header text stays out of it (the
      // response still carries it for the caller).
      deliver(t, std::nullopt,
              make_error(HttpError::Kind::kContentType, status, "unacceptable content type"),
              response);
      return;
    }
    // The body is parsed on a worker: the I/O thread serves every transfer of the process (the
    // web view's and the pictures' too), and a long answer takes a while to parse.
    parseQueue().addOperation([t = t, body = std::move(t->received), status, r]() mutable {
      parseAndDeliver(t, std::move(body), status, r);
    });
  }

  // Worker thread: the parsed answer or why it is none, to the main loop.
  static void parseAndDeliver(const std::shared_ptr<HttpTask>& t, std::string body, long status,
                              const HttpResponse& r) {
    JsonReadFailure why = JsonReadFailure::kNone;
    // A long answer's one long text keeps the body's buffer (a copy of megabytes is as many fresh
    // pages); what remains of the body is freed after the outcome has gone to the main thread:
    // giving a long one back to the system takes a few milliseconds.
    std::optional<apputils::Json> parsed = parseBoundedJson(std::move(body), &why);
    if (why == JsonReadFailure::kTooDeep) {
      deliver(t, std::nullopt,
              make_error(HttpError::Kind::kTooDeep, status,
                         "answer nests deeper than " + std::to_string(kMaxJsonDepth) + " levels"),
              r);
      return;
    }
    if (!parsed) {
      deliver(t, std::nullopt, make_error(HttpError::Kind::kNotJson, status, "answer is not JSON"), r);
      return;
    }
    if (!parsed->is_object()) {
      deliver(t, std::nullopt,
              make_error(HttpError::Kind::kNotObject, status, "answer is not a JSON object"), r);
      return;
    }
    deliver(t, std::move(parsed), std::nullopt, r);
  }

  void cancelledByCaller() override {
    deliver(t, std::nullopt, make_error(HttpError::Kind::kCancelled, 0, "cancelled"), std::nullopt);
  }

  std::shared_ptr<HttpTask> t;
};

}  // namespace

std::string encodeParams(const Params& params) {
  Params sorted = params;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Param& a, const Param& b) { return a.key < b.key; });
  std::string out;
  for (const auto& p : sorted) {
    if (!out.empty()) out.push_back('&');
    out += detail::percent_escape(p.key);
    if (p.value) {
      out.push_back('=');
      out += detail::percent_escape(*p.value);
    }
  }
  return out;
}

std::string redactRequestURL(const std::string& url) {
  static const char* const kHidden[] = {"_s_", "_t_", "guid", "did", "ep", "token", "sid", "oip",
                                        "code", "openid", "access_token", "oauth_consumer_key",
                                        "userID", "accessUserID"};
  const size_t q = url.find('?');
  if (q == std::string::npos) return url;
  std::string out = url.substr(0, q + 1);
  size_t pos = q + 1;
  while (pos <= url.size()) {
    size_t amp = url.find('&', pos);
    if (amp == std::string::npos) amp = url.size();
    const std::string pair = url.substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    const std::string key = pair.substr(0, eq);
    bool hide = false;
    for (const char* k : kHidden) hide = hide || key == k;
    out += (hide && eq != std::string::npos) ? key + "=***" : pair;
    if (amp < url.size()) out.push_back('&');
    pos = amp + 1;
  }
  return out;
}

}  // namespace appservices

using appservices::HttpError;
using appservices::HttpTask;

HttpEngine::~HttpEngine() = default;

void HttpEngine::setRequestTimeoutForTesting(int timeoutMs) {
  appservices::g_timeout_override = timeoutMs;
}

void HttpEngine::setStallLimitForTesting(int seconds) {
  appservices::g_stall_seconds = seconds > 0 ? seconds : kDefaultStallSeconds;
}

void HttpEngine::setAnswerSizeLimit(size_t bytes) {
  appservices::g_size_limit = bytes > 0 ? bytes : kDefaultAnswerSizeLimit;
}

size_t HttpEngine::answerSizeLimit() { return appservices::g_size_limit.load(); }

HttpEngine::SessionManager HttpEngine::createStandardManagerWithExtra(
    const appservices::Params& /*extra*/) const {
  SessionManager m;
  const int override_ms = appservices::g_timeout_override.load();
  m.timeoutMs = override_ms > 0 ? override_ms : appservices::services_config()->request_timeout_ms;
  m.urlCache = false;
  m.acceptableContentTypes.assign(appservices::kAcceptableTypes.begin(),
                                  appservices::kAcceptableTypes.end());
  return m;
}

void HttpEngine::getWithUrl(const std::string& url, const appservices::Params& params,
                            appservices::SuccessBlock success, appservices::FailureBlock failuer) {
  start("GET", url, params, std::move(success), std::move(failuer));
}

void HttpEngine::postWithUrl(const std::string& url, const appservices::Params& params,
                             appservices::SuccessBlock success, appservices::FailureBlock failuer) {
  start("POST", url, params, std::move(success), std::move(failuer));
}

void HttpEngine::start(const char* method, const std::string& url, const appservices::Params& params,
                       appservices::SuccessBlock success, appservices::FailureBlock failure) {
  if (dataTask_) {
    cancelRequest();
    dataTask_.reset();
  }
  const SessionManager manager = createStandardManagerWithExtra(params);
  auto task = std::make_shared<HttpTask>();
  task->method = method;
  // A time-out of 0 would mean none at all to curl.
  task->timeoutMs = manager.timeoutMs > 0 ? manager.timeoutMs : appservices::kFallbackTimeoutMs;
  task->stallSeconds = appservices::g_stall_seconds.load();
  task->sizeLimit = answerSizeLimit();
  task->success = std::move(success);
  task->failure = std::move(failure);
  const std::string encoded = appservices::encodeParams(params);
  if (task->method == "GET") {
    task->url = encoded.empty() ? url : url + (url.find('?') == std::string::npos ? "?" : "&") + encoded;
  } else {
    task->url = url;
    task->body = encoded;
  }
  // Control characters never reach a request line.
  for (char c : task->url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') {
      appservices::deliver(task, std::nullopt,
                           appservices::make_error(HttpError::Kind::kTransport, 0,
                                                   "the request address holds control characters or spaces"),
                           std::nullopt);
      dataTask_ = task;
      return;
    }
  }
  dataTask_ = task;
  auto transfer = std::make_shared<appservices::TaskTransfer>(task);
  task->transfer = transfer;
  platform::CurlMulti::shared().add(transfer);
}

void HttpEngine::cancelRequest() {
  if (!dataTask_) return;
  if (auto transfer = dataTask_->transfer.lock()) platform::CurlMulti::shared().cancel(transfer);
}
