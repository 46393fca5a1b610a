// The request engine under the backend client: one engine per request, running it through one
// process-wide libcurl I/O thread (curl multi; no thread per request). Both callbacks arrive on the
// main run loop (platform/run_loop.h), and exactly one of them is called for every request started.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/object.h"

namespace appservices {

struct HttpResponse {
  long statusCode = 0;
  std::string url;          // the address finally answered (after redirects)
  std::string contentType;  // media type of the answer, lower case, without parameters
  std::map<std::string, std::string> headers;  // names in lower case
};

struct HttpError {
  enum class Kind {
    kTransport,          // could not connect, broken answer, …
    kTimeout,            // the request time-out passed
    kStatus,             // an HTTP status outside 200-299
    kContentType,        // not one of the accepted content types
    kNotJson,            // the body does not parse as JSON
    kNotObject,          // JSON, but not an object
    kTooDeep,            // JSON nested deeper than kMaxJsonDepth (json_limits.h)
    kTooLarge,           // the body is longer than the answer size limit; its transfer was ended
    kNoConfiguration,    // the services configuration could not be read; nothing was sent
    kCancelled,          // cancelRequest
    kUnsupportedMethod,  // neither GET nor POST; nothing was sent
  };
  Kind kind = Kind::kTransport;
  std::string domain;   // "zizezer.http" for our own kinds, "curl" for transport errors
  long code = 0;        // HTTP status for kStatus, curl code for transport errors
  std::string message;  // for people; never carries a URL's secret values
};

// One request parameter. A value of std::nullopt stands for the null object and is sent as the
// bare key (no "="), as form encoding writes a null value.
struct Param {
  std::string key;
  std::optional<std::string> value;
};
using Params = std::vector<Param>;

using SuccessBlock = std::function<void(const apputils::Json& answer, const HttpResponse& response)>;
using FailureBlock =
    std::function<void(const HttpError& error, const std::optional<HttpResponse>& response)>;

// Form encoding of parameters, keys in ascending order, each key and value percent-escaped.
std::string encodeParams(const Params& params);

// A URL with the values of signed, personal and secret query keys replaced by "***", for logs.
std::string redactRequestURL(const std::string& url);

class HttpTask;

}  // namespace appservices

class HttpEngine {
 public:
  // What the engine builds for each request; kept for what callers may inspect.
  struct SessionManager {
    int timeoutMs = 20000;
    bool urlCache = false;
    std::vector<std::string> acceptableContentTypes;
  };

  static std::shared_ptr<HttpEngine> create() { return std::shared_ptr<HttpEngine>(new HttpEngine); }
  ~HttpEngine();

  // The argument is not used.
  SessionManager createStandardManagerWithExtra(const appservices::Params& extra) const;

  void getWithUrl(const std::string& url, const appservices::Params& params,
                  appservices::SuccessBlock success, appservices::FailureBlock failuer);
  void postWithUrl(const std::string& url, const appservices::Params& params,
                   appservices::SuccessBlock success, appservices::FailureBlock failuer);
  void cancelRequest();

  std::shared_ptr<appservices::HttpTask> dataTask() const { return dataTask_; }
  void setDataTask(std::shared_ptr<appservices::HttpTask> task) { dataTask_ = std::move(task); }

  // Replaces the request time-out of later requests (tests shorten it); 0 restores the configured
  // one.
  static void setRequestTimeoutForTesting(int timeoutMs);

  // A request that receives no byte for this many seconds ends with kTimeout, whatever its
  // time-out. Tests shorten it; 0 restores the default.
  static constexpr int kDefaultStallSeconds = 30;
  static void setStallLimitForTesting(int seconds);

  // The longest answer body a request accepts. A longer one ends the transfer as soon as the limit
  // is passed (or at once when the declared length is already over it) and the request fails with
  // kTooLarge. Applies to requests started afterwards; 0 restores the default.
  static constexpr size_t kDefaultAnswerSizeLimit = 8u << 20;
  static void setAnswerSizeLimit(size_t bytes);
  static size_t answerSizeLimit();

 private:
  HttpEngine() = default;
  void start(const char* method, const std::string& url, const appservices::Params& params,
             appservices::SuccessBlock success, appservices::FailureBlock failure);

  std::shared_ptr<appservices::HttpTask> dataTask_;
};
