// The loopback backend: starts the app backend, the play service and the media server on free
// loopback ports, asks the play service for a video through the backend client and lists the
// segment addresses of each quality (secret values redacted). Later steps find the addresses in
// ctx.values ("backend.segment.<quality>.<n>") and the backend in ctx.keep.
#include <filesystem>

#include "app/services/http_engine.h"
#include "app/services/play_info.h"
#include "app/services/services_config.h"
#include "app/services/vr_http_api.h"
#include "backend/loopback_backend.h"
#include "demo_step.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/run_loop.h"

namespace {

int backend_step(demo::Context& ctx) {
  // The demo keeps its settings (device GUID) beside its output unless told otherwise.
  if (!platform::get_env("ZIZEZER_HOME"))
    platform::set_env_override("ZIZEZER_HOME", ctx.out_dir() + "/home");

  loopback::Options o;
  o.configPath = appservices::services_config_path();
  o.mediaDir = platform::app_data_dir() + "/loopback-media";
  // Three segments of 6 s per quality: long enough for the playlist step's mid-roll, seek and
  // smooth quality switch (which begins 10 s ahead of the position).
  o.segmentSeconds = 6;
  o.segmentsPerQuality = 3;
  ctx.values["backend.segment_seconds"] = "6";
  auto backend = std::make_shared<loopback::LoopbackBackend>(o);
  std::string error;
  if (ctx.timed("start the backend (media made with ffmpeg on first use)", [&] {
        return backend->start(&error) ? 0 : 1;
      }) != 0) {
    ctx.note("cannot start the loopback backend: %s", error.c_str());
    return 1;
  }
  ctx.keep.push_back(backend);
  const std::string config = ctx.out_dir() + "/client-services.json";
  if (!backend->writeClientConfig(config, &error)) {
    ctx.note("%s", error.c_str());
    return 1;
  }
  platform::set_env_override("ZIZEZER_SERVICES_CONFIG", config);
  appservices::reload_services_config();
  ctx.note("app backend 127.0.0.1:%d, play service %s, media 127.0.0.1:%d", backend->backendPort(),
           backend->playHost().c_str(), backend->mediaPort());
  ctx.values["backend.config"] = config;
  ctx.values["backend.play_host"] = backend->playHost();

  const std::string vid = backend->catalogue().front().id;
  ctx.values["backend.video_id"] = vid;
  std::optional<apputils::Json> answer;
  std::string failure;
  bool done = false;
  const int rc = ctx.timed("signed play request " + vid, [&] {
    VRHttpAPI::get_m3u8_by_vid(
        apputils::Json(vid),
        [&](const apputils::Json& a, const appservices::HttpResponse&) {
          answer = a;
          done = true;
        },
        [&](const appservices::HttpError& e, const std::optional<appservices::HttpResponse>&) {
          failure = e.message;
          done = true;
        });
    return platform::run_main_until([&] { return done; }, 30000) && answer ? 0 : 1;
  });
  if (rc != 0) {
    ctx.note("play request failed: %s", failure.empty() ? "no answer" : failure.c_str());
    return 1;
  }
  auto info = appservices::videoInfoFromPlayAnswer(*answer);
  auto play = info ? PlayInfo::Instance(*info) : nullptr;
  if (!play) {
    ctx.note("the play answer did not decode into videoInfo");
    return 1;
  }
  ctx.note("videoInfo: \"%s\", %s", play->title().value_or("?").c_str(),
           play->panorama() ? "panoramic" : "flat");
  for (const char* quality : {"hd2", "mp4", "flvhd"}) {
    auto segs = play->segments(quality);
    if (!segs || segs->empty()) {
      ctx.note("%s: no segments", quality);
      return 1;
    }
    for (size_t i = 0; i < segs->size(); ++i) {
      const auto& s = (*segs)[i];
      ctx.values["backend.segment." + std::string(quality) + "." + std::to_string(i)] = s.url;
      ctx.note("%s #%lld %.2f s %lld bytes %s", quality, static_cast<long long>(s.itemid), s.seconds,
               static_cast<long long>(s.size),
               platform::redact_urls(appservices::redactRequestURL(s.url)).c_str());
    }
  }
  return 0;
}

}  // namespace

ZZ_DEMO_STEP(15, "loopback-backend", backend_step);
