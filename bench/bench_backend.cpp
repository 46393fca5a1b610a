// Backend services figures: decoding a play answer into videoInfo, building the segment addresses
// with their "ep" tokens, and the round trip of a signed play request through the libcurl I/O
// thread to the loopback backend and back onto the main run loop; the bounded parse of an 8 MiB
// answer of small objects beside the library's plain parse (the bound must stay within twice it).
#include <benchmark/benchmark.h>

#include <memory>

#include "app/services/json_limits.h"
#include "app/services/play_info.h"
#include "app/services/services_config.h"
#include "app/services/vr_http_api.h"
#include "backend/loopback_backend.h"
#include "bench_usage.h"
#include "platform/env.h"
#include "platform/run_loop.h"
#include "support/test_paths.h"

namespace {

// State that the benchmarks below share: the running loopback server, and a play answer and video
// id taken from it once. Setup therefore costs one request, and every user of `answer` decodes the
// same bytes.
struct Backend {
  std::unique_ptr<loopback::LoopbackBackend> server;
  apputils::Json answer;  // one real play answer
  std::string vid;
};

// Built on the first call by the static's initializer and handed out by reference afterwards. The
// object is never deleted, so the server keeps running until the process ends. Call it before a
// timed loop, or the server start and the first request count as measured time.
Backend& backend() {
  static Backend* b = [] {
    auto* out = new Backend;
    const std::string home = testsupport::make_scratch_dir("bench-backend");
    // The order matters: the scratch home has to be in place before the configuration is reloaded,
    // because the server's `configPath` is read from it just below.
    platform::set_env_override("ZIZEZER_HOME", home);
    appservices::reload_services_config();
    loopback::Options o;
    o.configPath = appservices::services_config_path();
    o.mediaDir = testsupport::test_data_dir() + "/media/loopback";
    out->server = std::make_unique<loopback::LoopbackBackend>(o);
    std::string error;
    if (!out->server->start(&error)) {
      std::fprintf(stderr, "loopback backend: %s\n", error.c_str());
      std::exit(1);
    }
    out->server->writeClientConfig(home + "/client.json", &error);
    // The client file is written first, then named by the variable, then loaded by the second
    // reload. The request below has to come after all three.
    platform::set_env_override("ZIZEZER_SERVICES_CONFIG", home + "/client.json");
    appservices::reload_services_config();
    // Takes the first catalogue entry, so the catalogue must not be empty.
    out->vid = out->server->catalogue().front().id;
    bool done = false;
    VRHttpAPI::get_m3u8_by_vid(
        apputils::Json(out->vid),
        [&](const apputils::Json& a, const appservices::HttpResponse&) {
          out->answer = a;
          done = true;
        },
        [&](const appservices::HttpError&, const std::optional<appservices::HttpResponse>&) {
          // A failed request also sets `done`, so the wait below ends at once instead of running
          // to its limit.
          done = true;
        });
    // The callbacks arrive on the main run loop, so this thread has to run that loop for `done` to
    // change.
    platform::run_main_until([&] { return done; }, 30000);
    return out;
  }();
  return *b;
}

void BM_DecodePlayAnswer(benchmark::State& state) {
  const apputils::Json answer = backend().answer;
  for (auto _ : state) {
    auto info = appservices::videoInfoFromPlayAnswer(answer);
    benchmark::DoNotOptimize(info);
  }
  // The byte rate counts only the string under "data", not the whole JSON answer.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(answer["data"].get_ref<const std::string&>().size()));
}
BENCHMARK(BM_DecodePlayAnswer);

void BM_SegmentAddresses(benchmark::State& state) {
  // Decoding and construction happen once, outside the loop, so only `segments()` is timed.
  auto play = PlayInfo::Instance(appservices::videoInfoFromPlayAnswer(backend().answer));
  size_t n = 0;
  for (auto _ : state) {
    for (const char* q : {"hd2", "mp4", "flvhd"}) {
      auto segs = play->segments(q);
      n += segs->size();
      benchmark::DoNotOptimize(segs);
    }
  }
  // Items are segment addresses, not iterations: if each of the three qualities had 10 segments,
  // one iteration would add 30.
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_SegmentAddresses);

void BM_PlayRequestRoundTrip(benchmark::State& state) {
  const std::string vid = backend().vid;
  for (auto _ : state) {
    bool done = false;
    VRHttpAPI::get_m3u8_by_vid(
        apputils::Json(vid), [&](const apputils::Json&, const appservices::HttpResponse&) { done = true; },
        [&](const appservices::HttpError&, const std::optional<appservices::HttpResponse>&) {
          done = true;
        });
    // Waits for each answer before the next request goes out, so one iteration is one full round
    // trip.
    platform::run_main_until([&] { return done; }, 30000);
  }
}
BENCHMARK(BM_PlayRequestRoundTrip)->Unit(benchmark::kMicrosecond);

// Sixteen requests in flight at once on the one I/O thread.
void BM_SixteenConcurrentBackendRequests(benchmark::State& state) {
  // Called only for its effect: the server and client configuration must be ready before timing
  // starts.
  backend();
  for (auto _ : state) {
    // Success and failure both count down, so one failed request cannot hold up the batch. The
    // callbacks and the check below run on the same loop, so a plain int is enough.
    int left = 16;
    for (int i = 0; i < 16; ++i)
      VRHttpAPI::category_getCategories(
          0, [&](const apputils::Json&, const appservices::HttpResponse&) { --left; },
          [&](const appservices::HttpError&, const std::optional<appservices::HttpResponse>&) { --left; });
    platform::run_main_until([&] { return left == 0; }, 30000);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_SixteenConcurrentBackendRequests)->Unit(benchmark::kMicrosecond);

// An 8 MiB answer of small objects, the longest the client takes and the costliest shape to parse.
const std::string& longAnswer() {
  // Rows are added while another row and 2 more bytes fit in 8 MiB (8388608). The opening takes 27
  // bytes and a row 8, so 1048572 rows give 8388603 bytes, and the closing brace makes 8388604.
  static const std::string text = [] {
    std::string t = R"({"msg":"success","result":[)";
    const std::string row = R"({"a":1},)";
    while (t.size() + row.size() + 2 <= (size_t{8} << 20)) t += row;
    // Overwrites the last row's trailing comma, which would make the JSON invalid.
    t.back() = ']';
    t += '}';
    return t;
  }();
  return text;
}

void BM_LongAnswerBoundedParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(appservices::parseBoundedJson(longAnswer()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(longAnswer().size()));
}
BENCHMARK(BM_LongAnswerBoundedParse)->Unit(benchmark::kMillisecond);

void BM_LongAnswerPlainParse(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(apputils::Json::parse(longAnswer(), nullptr, /*allow_exceptions=*/false));
  // Same text and same byte count as the bounded parse, so the two rates compare directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(longAnswer().size()));
}
BENCHMARK(BM_LongAnswerPlainParse)->Unit(benchmark::kMillisecond);

}  // namespace

ZZ_BENCHMARK_MAIN(
    "usage: bench_backend [GOOGLE BENCHMARK OPTIONS]\n"
    "Backend services: decoding a play answer into videoInfo, building the segment addresses with their\n"
    "\"ep\" tokens, a signed play request's round trip through the libcurl I/O thread to the loopback\n"
    "backend, and the bounded parse of an 8 MiB answer beside the library's plain parse.\n")
