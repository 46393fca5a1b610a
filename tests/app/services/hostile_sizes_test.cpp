// Long answers and bent configuration files: the depth check costs what a plain parse costs, a long
// answer is parsed away from the shared I/O thread, a silent server ends a request, and every number
// of the services configuration is held to its range.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "app/services/http_engine.h"
#include "app/services/json_limits.h"
#include "app/services/services_config.h"
#include "backend_fixture.h"
#include "platform/clock.h"
#include "services_env.h"
#include "support/fault_server.h"

using apputils::Json;
using appservices::HttpError;
using servicestest::BackendTest;
using servicestest::Outcome;

namespace {

// An answer of `bytes` (about) made of small objects, the shape that costs a parser most per byte.
std::string manySmallObjects(size_t bytes, const std::string& row = R"({"a":1},)") {
  std::string text = R"({"msg":"success","result":[)";
  while (text.size() + row.size() + 2 <= bytes) text += row;
  text.back() = ']';
  text += '}';
  return text;
}

// The long answer of the test below: the longest the client takes; under a sanitizer, whose parse
// is many times slower, a quarter of it still takes far longer to parse than the short answer's wait.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kLongAnswerBytes = HttpEngine::kDefaultAnswerSizeLimit / 4;
#else
constexpr size_t kLongAnswerBytes = HttpEngine::kDefaultAnswerSizeLimit;
#endif

// The least CPU time of three runs of `work`.
template <typename Work>
double leastCpuSeconds(Work work) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double start = platform::thread_cpu_seconds();
    work();
    best = std::min(best, platform::thread_cpu_seconds() - start);
  }
  return best;
}

}  // namespace

// --- the depth check ------------------------------------------------------------------------------

// The bound on nesting used to look back over the whole parent container after each value: 256 KiB
// of small objects took seconds. It now costs about what the library's plain parse costs (the
// benchmark bench_backend prints the figures for 8 MiB).
TEST(JsonLimits, TheDepthCheckCostsAboutWhatAPlainParseCosts) {
  const std::string text = manySmallObjects(512 << 10);
  size_t rows = 0;
  const double bounded = leastCpuSeconds([&] {
    auto parsed = appservices::parseBoundedJson(text);
    ASSERT_TRUE(parsed);
    rows = (*parsed)["result"].size();
  });
  const double plain = leastCpuSeconds([&] {
    Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(parsed.is_discarded());
  });
  EXPECT_GT(rows, 30000u);
  // Generous: the figures are CPU time of this thread, and the old check took over 100 times as long.
  EXPECT_LT(bounded, 3 * plain + 0.05) << "bounded " << bounded << " s, plain " << plain << " s";
}

// --- the shared I/O thread ------------------------------------------------------------------------

// A long answer is parsed on a worker: a short answer that arrives while it is parsed reaches its
// caller first. (The I/O thread serves the web view and the pictures too; while it parsed, every
// transfer of the process waited.) The server sends the short answer 300 ms after the whole long one,
// when the client has read the last bytes and is parsing: 8 MiB of empty objects take seconds to
// parse on a loaded machine, and several times 300 ms on an idle one.
TEST(AnswerParsing, AShortAnswerIsNotHeldBehindTheParseOfALongOne) {
  servicestest::use_scratch_home("answer-parse");
  const std::string big = manySmallObjects(kLongAnswerBytes, "{},");
  std::mutex mutex;
  std::condition_variable sent;
  bool bigSent = false;
  testsupport::FaultServer server([&](testsupport::FaultConnection& c, const testsupport::HttpRequest& r) {
    const auto json = std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}};
    if (r.target == "/big") {
      c.send(testsupport::FaultServer::response(200, "OK", big, json));
      std::lock_guard<std::mutex> lock(mutex);
      bigSent = true;
      sent.notify_all();
      return;
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      sent.wait_for(lock, std::chrono::seconds(30), [&] { return bigSent; });
    }
    c.stall(300);
    c.send(testsupport::FaultServer::response(200, "OK", R"({"msg":"short"})", json));
  });
  ASSERT_TRUE(server.start());
  // Held by the callbacks: a late one never writes into a test that ended.
  auto order = std::make_shared<std::vector<std::string>>();
  auto failed = [order](const std::string& name) {
    return [order, name](const HttpError& e, const std::optional<appservices::HttpResponse>&) {
      order->push_back(name + " failed: " + e.message);
    };
  };
  auto longOne = HttpEngine::create();
  longOne->getWithUrl(
      server.url("/big"), {}, [order](const Json&, const appservices::HttpResponse&) { order->push_back("long"); },
      failed("long"));
  auto shortOne = HttpEngine::create();
  shortOne->getWithUrl(
      server.url("/small"), {},
      [order](const Json& answer, const appservices::HttpResponse&) { order->push_back(answer.value("msg", "")); },
      failed("short"));
  ASSERT_TRUE(platform::run_main_until([&] { return order->size() == 2; }, 120000));
  EXPECT_EQ(*order, (std::vector<std::string>{"short", "long"}));
}

// --- a silent server ------------------------------------------------------------------------------

// A server that takes the request and sends nothing ends the request after the stall limit, well
// inside a long time-out.
TEST(AnswerParsing, ASilentServerEndsTheRequestAfterTheStallLimit) {
  servicestest::use_scratch_home("stall");
  HttpEngine::setRequestTimeoutForTesting(300000);
  HttpEngine::setStallLimitForTesting(1);
  testsupport::FaultServer server(
      [](testsupport::FaultConnection& c, const testsupport::HttpRequest&) { c.stall_until_closed(); });
  ASSERT_TRUE(server.start());
  Outcome o;
  auto engine = HttpEngine::create();
  engine->getWithUrl(server.url("/silent"), {}, o.success(), o.failure());
  const bool ended = BackendTest::waitFor([&] { return o.calls > 0; });
  HttpEngine::setStallLimitForTesting(0);
  HttpEngine::setRequestTimeoutForTesting(0);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind, HttpError::Kind::kTimeout);
  engine->cancelRequest();
  server.stop();
}

// --- the services configuration -------------------------------------------------------------------

class ServicesConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = servicestest::use_scratch_home("services-config");
    shipped_ = Json::parse(servicestest::read_file(std::string(ZZ_SOURCE_DIR) + "/app/services/config/services.json"));
  }
  std::string write(const std::string& text) {
    const std::string path = dir_ + "/services.json";
    servicestest::write_file(path, text);
    return path;
  }
  std::string dir_;
  Json shipped_;
};

// Every number of the file is held to its range: out of it (or not a whole number) the file is
// refused with a message naming the key. Ports and time-outs used to wrap (4294967297 read as port 1)
// or to mean no time-out at all (0, -5, 2147483648).
TEST_F(ServicesConfigFileTest, EveryNumberOutsideItsRangeRefusesTheFileNamingItsKey) {
  struct Case {
    const char* section;
    const char* key;
    std::vector<std::string> refused;   // JSON texts
    std::vector<std::string> accepted;  // JSON texts, read back as they are
  };
  const Case cases[] = {
      {"backend", "port", {"0", "-1", "70000", "65536", "4294967297", "4294975377", "8080.5", "\"8080\"", "true", "null"},
       {"1", "8080", "65535"}},
      {"media", "port", {"0", "-1", "70000", "4294967297", "18446744073709551615", "8082.0", "[8082]"},
       {"1", "65535"}},
      {"http", "request_timeout_ms", {"0", "-5", "99", "600001", "2147483648", "4294969999", "1e9", "\"20000\""},
       {"100", "20000", "600000"}},
  };
  for (const auto& c : cases) {
    const std::string name = std::string("\"") + c.section + "\".\"" + c.key + "\"";
    for (const std::string& value : c.refused) {
      SCOPED_TRACE(name + " = " + value);
      Json doc = shipped_;
      doc[c.section][c.key] = Json::parse(value);
      const auto config = appservices::read_services_config(write(doc.dump()));
      EXPECT_NE(config.error.find(name), std::string::npos) << config.error;
    }
    for (const std::string& value : c.accepted) {
      SCOPED_TRACE(name + " = " + value);
      Json doc = shipped_;
      doc[c.section][c.key] = Json::parse(value);
      const auto config = appservices::read_services_config(write(doc.dump()));
      EXPECT_EQ(config.error, "");
      const int read = std::string(c.section) == "backend" ? config.backend_port
                       : std::string(c.section) == "media" ? config.media_port
                                                           : config.request_timeout_ms;
      EXPECT_EQ(read, std::stoi(value));
    }
  }
  // The shipped file itself passes.
  EXPECT_EQ(appservices::read_services_config(write(shipped_.dump(2))).error, "");
}

// A file past 1 MiB is refused without being read whole: a sparse 100 MB file answers at once.
TEST_F(ServicesConfigFileTest, AFileOverTheSizeLimitIsRefusedUnread) {
  std::string atLimit = shipped_.dump();
  atLimit.append(appservices::kServicesConfigMaxBytes - atLimit.size(), ' ');
  EXPECT_EQ(appservices::read_services_config(write(atLimit)).error, "");
  EXPECT_NE(appservices::read_services_config(write(atLimit + " ")).error.find("longer than 1048576 bytes"),
            std::string::npos);

  const std::string huge = write(shipped_.dump());
  ASSERT_EQ(truncate(huge.c_str(), 100'000'000), 0);
  const double start = platform::thread_cpu_seconds();
  const auto config = appservices::read_services_config(huge);
  const double spent = platform::thread_cpu_seconds() - start;
  EXPECT_NE(config.error.find("longer than 1048576 bytes"), std::string::npos) << config.error;
  EXPECT_LT(spent, 1.0) << "CPU seconds spent on a 100 MB file";
}
