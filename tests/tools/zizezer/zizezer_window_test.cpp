// zizezer end to end in a window: Xvfb on a display number it picks itself, the program on it with
// its own loopback backend, the login compared pixel by pixel with the snapshot renderer's picture
// of the same screen, then clicks sent with xdotool: "随便逛逛", the first row's picture, and the
// video's frames changing in the window. Click positions and the reference picture come from the
// same app launched here on the test driver against the program's backend.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/bundle/app_bundle.h"
#include "app/lists/ui/video_list_view_controllers.h"
#include "app/lists/ui/video_rows.h"
#include "app/playback/video_play_view.h"
#include "app/playback/video_play_view_controller.h"
#include "app/services/services_config.h"
#include "app/shell/app_delegate.h"
#include "app/shell/home.h"
#include "app/shell/login.h"
#include "platform/env.h"
#include "platform/run_loop.h"
#include "platform/ui/image.h"
#include "platform/ui/testing/driver.h"
#include "support/process.h"
#include "support/pulse_server.h"
#include "support/test_paths.h"
#include "support/xvfb.h"

extern char** environ;

namespace {

namespace ui = platform::ui;
using Clock = std::chrono::steady_clock;

// A child whose standard output (and error) the test reads line by line with a deadline.
struct Child {
  pid_t pid = -1;  // -1 once it has been reaped (or never started)
  std::optional<int> ended;  // its exit status once it has been reaped
  int out = -1;
  std::string buffered;
  std::string all;

  bool start(const std::vector<std::string>& args, const std::vector<std::string>& env, int extraFd = -1) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    if (extraFd >= 0) posix_spawn_file_actions_adddup2(&fa, extraFd, 3);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The given variables replace the test's own (which sets ZIZEZER_AUDIO_SINK=null, for one).
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string var(*e);
      const std::string name = var.substr(0, var.find('=') + 1);
      if (std::none_of(env.begin(), env.end(), [&](const std::string& v) { return v.rfind(name, 0) == 0; }))
        envs.push_back(var);
    }
    for (const auto& e : env) envs.push_back(e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out = fds[0];
    if (rc != 0) pid = -1;
    return rc == 0;
  }
  // The next line containing `needle`, waiting at most `seconds`.
  std::optional<std::string> waitForLine(const std::string& needle, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
      size_t nl;
      while ((nl = buffered.find('\n')) != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        if (line.find(needle) != std::string::npos) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;  // the child closed its output (it ended)
      keep(buf, n);
    }
  }
  // Waits up to `seconds` for the child to end; its exit status, or nullopt when it did not. What it
  // reads meanwhile stays there for waitForLine too. Once it is reaped the status it ended with is
  // the answer, at once: waitpid is never given the -1 left in `pid`, which would reap any other
  // child of the test (the X server, the sound server) behind its owner's back, and the owner
  // would later signal a pid that is no longer its child's.
  std::optional<int> waitExit(double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    char buf[4096];
    while (!ended && pid > 0 && Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        ssize_t n;
        while (out >= 0 && (n = ::read(out, buf, sizeof buf)) > 0) keep(buf, n);
        ended = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        const ssize_t n = ::read(out, buf, sizeof buf);
        if (n > 0) keep(buf, n);
      }
    }
    return ended;
  }
  void keep(const char* bytes, ssize_t n) {
    buffered.append(bytes, static_cast<size_t>(n));
    all.append(bytes, static_cast<size_t>(n));
  }
  ~Child() {
    testsupport::stop_process(pid);
    if (out >= 0) ::close(out);
  }
};

// Runs a short-lived tool to its end (bounded); its exit status.
int runTool(const std::vector<std::string>& args, std::string* output = nullptr) {
  Child c;
  if (!c.start(args, {})) return -1;
  auto rc = c.waitExit(60);
  if (output) *output = c.all;
  return rc ? *rc : -1;
}

// A program the test has reaped is asked again whether it ended (a log wait asks it every tenth of
// a second): it answers with the status it ended with, and leaves the test's other children alone.
// Asked with the -1 left in its pid, waitpid reaped whichever other child had ended (the X
// server's), and that child's owner went on to signal a pid that was no longer its child's.
TEST(ZizezerWindowChild, OnceReapedItAnswersItsOwnEndAndReapsNoOtherChild) {
  Child app;
  ASSERT_TRUE(app.start({"sh", "-c", "exit 3"}, {}));
  ASSERT_EQ(app.waitExit(60), 3);
  const pid_t other = testsupport::start_quiet({"sh", "-c", "exit 5"});
  ASSERT_GT(other, 0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0);  // it has ended, unreaped
  EXPECT_EQ(app.waitExit(0.2), 3);
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, WNOHANG), other) << "the other child was reaped behind its owner's back";
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

// The lines a running program appends to its log file, waited for with a deadline.
struct LogTail {
  std::string path;
  size_t offset = 0;
  std::string buffered;
  std::optional<std::string> waitForLine(const std::string& needle, double seconds, Child* alive = nullptr) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
      size_t nl;
      while ((nl = buffered.find('\n')) != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        if (line.find(needle) != std::string::npos) return line;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      if (alive && alive->waitExit(0.1)) return std::nullopt;  // it ended
      if (!alive) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;
      in.seekg(static_cast<std::streamoff>(offset));
      std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      offset += more.size();
      buffered += more;
    }
  }
};

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using testsupport::Xvfb;

struct Diff {
  double meanAbs = 1e9;     // mean absolute channel difference, 0..255
  double fractionOver = 1;  // share of pixels with a channel off by more than 16
};

Diff compare(const ui::Image& a, const ui::Image& b) {
  Diff d;
  if (a.width() != b.width() || a.height() != b.height()) return d;
  double sum = 0;
  size_t over = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const uint32_t p = a.pixel(x, y), q = b.pixel(x, y);
      int worst = 0;
      for (int s = 0; s < 24; s += 8) {
        const int c = std::abs(static_cast<int>((p >> s) & 0xff) - static_cast<int>((q >> s) & 0xff));
        sum += c;
        worst = std::max(worst, c);
      }
      if (worst > 16) ++over;
    }
  }
  const double n = static_cast<double>(a.width()) * a.height();
  d.meanAbs = sum / (3 * n);
  d.fractionOver = static_cast<double>(over) / n;
  return d;
}

class ZizezerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "import"}) {
      if (!testsupport::on_path(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs xvfb, xdotool, imagemagick)";
    }
    dir_ = testsupport::make_scratch_dir("zizezer-window");
    // The app's stream cache keeps its files under a name relative to the working directory.
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    delegate_.reset();
    driver_.reset();
    if (!cwd_.empty()) std::filesystem::current_path(cwd_);
    platform::clear_env_override("ZIZEZER_HOME");
    platform::clear_env_override("ZIZEZER_SERVICES_CONFIG");
    appservices::reload_services_config();
    ui::Image::setAssetDirectory("");
  }

  std::shared_ptr<const ui::Image> capture(const Xvfb& x, unsigned long window, const std::string& name) {
    const std::string path = dir_ + "/" + name + ".png";
    std::string out;
    if (runTool({"env", "DISPLAY=" + x.name(), "import", "-window", std::to_string(window), path}, &out) != 0) {
      ADD_FAILURE() << "import failed: " << out;
      return nullptr;
    }
    return ui::Image::fromFile(path);
  }

  // The log from here on.
  LogTail logFromNow() const {
    LogTail t;
    t.path = log_.path;
    t.offset = readWhole(log_.path).size();
    return t;
  }

  // Clicks the playback screen's close button until the screen closes (the side menu's screen is
  // logged after `from`), at most `attempts` times: where the overlay is hidden a click shows it
  // first, and it hides again VideoPlayView::kAutoHideDelay after, so the next click comes well
  // before. Whether it closed.
  bool closeVideo(const Xvfb& x, Child& app, unsigned long window, LogTail from, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
      if (!click(x, window, places()->close.center())) return false;
      if (from.waitForLine("screen SideViewController", VideoPlayView::kAutoHideDelay / 2, &app)) return true;
    }
    // What the app did last (screens, transitions, the player's end) is what tells why a close
    // went unanswered: the log stays in the test's folder, gone after the test.
    std::ifstream in(from.path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    std::string last;
    for (size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i) last += "  " + lines[i] + "\n";
    std::printf("the app's log before the close went unanswered (%s):\n%s", from.path.c_str(), last.c_str());
    return false;
  }

  bool click(const Xvfb& x, unsigned long window, ui::Point p) {
    std::string out;
    const int rc = runTool({"env", "DISPLAY=" + x.name(), "xdotool", "mousemove", "--window", std::to_string(window),
                            std::to_string(static_cast<int>(p.x)), std::to_string(static_cast<int>(p.y)), "click", "1"},
                           &out);
    EXPECT_EQ(rc, 0) << out;
    return rc == 0;
  }

  // Starts zizezer on `x` with its own data folder (the backend's generated videos shared between
  // runs) and waits for its login screen; the window's X id, 0 when it did not get there.
  unsigned long launch(const Xvfb& x, Child& app, const std::vector<std::string>& env = {}) {
    const std::string home = dir_ + "/zizezer-home";
    const std::string media = testsupport::test_data_dir() + "/zizezer-loopback-media";
    std::filesystem::create_directories(media);
    std::filesystem::create_directories(home + "/loopback");
    std::filesystem::create_directory_symlink(media, home + "/loopback/loopback-media");
    std::vector<std::string> all = {"DISPLAY=" + x.name(), "ZIZEZER_HOME=" + home, "SDL_RENDER_DRIVER=software"};
    all.insert(all.end(), env.begin(), env.end());
    if (!app.start({ZZ_ZIZEZER_BIN, "--scale", "1", "--no-airplay-search"}, all)) return 0;
    auto opened = app.waitForLine("window open (x11 id ", 300);  // the first start makes the backend's media
    if (!opened) return 0;
    const unsigned long window = std::stoul(opened->substr(opened->find("x11 id ") + 7));
    // Everything but the start goes to the log in the app data directory.
    log_ = LogTail{};
    log_.path = home + "/zizezer.log";
    if (window == 0 || !log_.waitForLine("screen LoginViewController", 60, &app)) return 0;
    return window;
  }

  // The same app here on the test driver, one point per pixel, against the program's backend: where
  // the window shows what.
  void startReference() {
    platform::set_env_override("ZIZEZER_HOME", dir_ + "/driver-home");
    platform::set_env_override("ZIZEZER_SERVICES_CONFIG", dir_ + "/zizezer-home/loopback/client-services.json");
    appservices::reload_services_config();
    appbundle::useForNamedImages();
    ui::testing::DriverOptions o;
    o.screen = {375, 667};
    o.scale = 1;
    o.fail = [](const std::string& m) { ADD_FAILURE() << m; };
    driver_ = std::make_unique<ui::testing::Driver>(o);
    delegate_ = launchApplication(driver_->app(), driver_->window());
    driver_->settle();
  }

  // Where the login's "随便逛逛" and the home screen's first row are, from the reference app: found
  // once per process (the reference app signs in for good, so a second launch would not show the
  // login); the program's window is laid out the same every time.
  struct Places {
    ui::Point visit;
    ui::Rect thumb;
    ui::Rect close;  // the playback screen's close button
  };
  static std::optional<Places>& places() {
    static std::optional<Places> found;
    return found;
  }
  void findPlaces() {
    if (places()) return;
    if (!driver_) startReference();
    auto& d = *driver_;
    auto nav = std::dynamic_pointer_cast<AuthorizeNavigationController>(delegate_->navigationController->presentedViewController());
    ASSERT_TRUE(nav);
    auto login = std::dynamic_pointer_cast<LoginViewController>(nav->viewControllers().front());
    ASSERT_TRUE(login);
    auto visit = login->loginView()->visitLabel();
    Places found;
    found.visit = visit->convertPoint(visit->bounds().center(), nullptr);
    // The first row's picture: where the driver's home screen shows it once the hot list is in.
    ASSERT_TRUE(d.tap(visit));
    std::shared_ptr<SideViewController> side;
    for (const auto& vc : delegate_->navigationController->viewControllers())
      if (auto s = std::dynamic_pointer_cast<SideViewController>(vc)) side = s;
    ASSERT_TRUE(side);
    auto hot = side->sideContentViewController()->recommendViewController();
    ASSERT_TRUE(d.runUntil([&] { return hot->listDataSource()->videoCount() > 0; }, 120));
    d.settle();
    auto first = std::dynamic_pointer_cast<RecommendCell>(hot->recommendTableView()->cellForRow({0, 0}));
    ASSERT_TRUE(first && first->videoThumbBtn);
    found.thumb = first->videoThumbBtn->convertRect(first->videoThumbBtn->bounds(), nullptr);
    // The playback screen's close button: the row played here once, and closed with it.
    auto playing = [&]() -> std::shared_ptr<VideoPlayViewController> {
      return std::dynamic_pointer_cast<VideoPlayViewController>(delegate_->navigationController->topViewController());
    };
    ASSERT_TRUE(d.tap(first->videoThumbBtn));
    ASSERT_TRUE(d.runUntil([&] { return playing() != nullptr; }, 60)) << "the reference's row opened no playback screen";
    d.settle();
    auto close = playing()->videoPlayView()->backButon.lock();
    ASSERT_TRUE(close);
    found.close = close->convertRect(close->bounds(), nullptr);
    ASSERT_TRUE(d.tap(close));
    ASSERT_TRUE(d.runUntil([&] { return playing() == nullptr; }, 60));
    d.settle();
    places() = found;
  }

  // From the login: "随便逛逛", then the first row's picture once the window shows its cover, until
  // the playback screen is up.
  void visitAndPlayFirstVideo(const Xvfb& x, Child& app, unsigned long window) {
    findPlaces();
    if (HasFatalFailure()) return;
    const ui::Rect thumb = places()->thumb;
    ASSERT_TRUE(click(x, window, places()->visit));
    ASSERT_TRUE(log_.waitForLine("screen SideViewController", 60, &app)) << readWhole(log_.path);

    // The window's row shows its cover (the loopback picture: red and blue halves) before the click.
    auto coverShown = [&](const ui::Image& shot) {
      bool red = false, blue = false;
      for (int y = static_cast<int>(thumb.minY()) + 2; y < static_cast<int>(thumb.maxY()) - 2; y += 4) {
        for (int xx = static_cast<int>(thumb.minX()) + 2; xx < static_cast<int>(thumb.maxX()) - 2; xx += 4) {
          const auto c = shot.rgbaAt(xx, y);
          red = red || (c.r > 200 && c.g < 60 && c.b < 60);
          blue = blue || (c.b > 200 && c.r < 60 && c.g < 60);
        }
      }
      return red && blue;
    };
    bool shown = false;
    for (auto until = Clock::now() + std::chrono::seconds(120); !shown && Clock::now() < until;) {
      auto shot = capture(x, window, "home-window");
      ASSERT_TRUE(shot);
      shown = coverShown(*shot);
      if (!shown) {
        ASSERT_TRUE(app.waitExit(0.2) == std::nullopt) << "zizezer ended: " << app.all;
      }
    }
    ASSERT_TRUE(shown) << "the first row's cover never showed in the window";
    ASSERT_TRUE(click(x, window, thumb.center()));
    ASSERT_TRUE(log_.waitForLine("screen VideoPlayViewController", 60, &app)) << readWhole(log_.path);
  }

  // Ends the reference app and the program (SIGTERM); the program's exit status. A program that
  // has already ended and been reaped is not signalled: its pid is -1, which kill takes for every
  // process there is.
  void closeBoth(Child& app) {
    delegate_.reset();
    if (driver_) driver_->settle();
    if (!testsupport::signal_child(app.pid, SIGTERM)) ADD_FAILURE() << "zizezer had ended before it was closed: " << app.all;
    auto rc = app.waitExit(60);
    ASSERT_TRUE(rc.has_value()) << "zizezer did not end on SIGTERM";
    EXPECT_EQ(*rc, 0) << app.all;
  }

  // The console shows the start and nothing else: the engine's, the libraries' and the screens'
  // lines are in the log, which holds no sign of a GL context current on two threads.
  void expectQuietConsoleAndLog(const std::string& console) {
    const char* const startLines[] = {"zizezer: log ", "zizezer: starting the loopback backend",
                                      "zizezer: loopback backend on ", "zizezer: services configuration ",
                                      "zizezer: window open "};
    size_t lines = 0;
    for (size_t at = 0; at < console.size();) {
      size_t nl = console.find('\n', at);
      if (nl == std::string::npos) nl = console.size();
      const std::string line = console.substr(at, nl - at);
      at = nl + 1;
      ++lines;
      bool known = false;
      for (const char* start : startLines) known = known || line.rfind(start, 0) == 0;
      EXPECT_TRUE(known) << "on the console: " << line;
    }
    EXPECT_LE(lines, 5u) << console;
    const std::string all = readWhole(log_.path);
    EXPECT_NE(all.find("quvix"), std::string::npos) << "the engine's lines are in the log";
    EXPECT_EQ(all.find("eglMakeCurrent failed"), std::string::npos) << "a GL context current on two threads";
  }

  std::string dir_;
  std::filesystem::path cwd_;
  std::unique_ptr<ui::testing::Driver> driver_;
  std::shared_ptr<AppDelegate> delegate_;
  LogTail log_;  // the running program's log
};

// Without a display, whichever way it is missing, the console has the program's own lines only:
// what is wrong and what to run instead (no library's complaint about its environment before them).
TEST_F(ZizezerWindowTest, WithoutADisplayItSaysSoAndPointsAtTheDemo) {
  int unused = 900;
  while (::access(("/tmp/.X11-unix/X" + std::to_string(unused)).c_str(), F_OK) == 0) ++unused;
  struct Case {
    const char* what;
    std::vector<std::string> env;  // set for the program, after DISPLAY, WAYLAND_DISPLAY and XDG_RUNTIME_DIR are unset
  };
  const Case cases[] = {
      {"none named", {}},
      {"an X display with no server", {"DISPLAY=:" + std::to_string(unused)}},
      {"a Wayland display without XDG_RUNTIME_DIR", {"WAYLAND_DISPLAY=wayland-" + std::to_string(unused)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "XDG_RUNTIME_DIR",
                                     "ZIZEZER_HOME=" + dir_ + "/home"};
    args.insert(args.end(), c.env.begin(), c.env.end());
    args.push_back(ZZ_ZIZEZER_BIN);
    Child app;
    ASSERT_TRUE(app.start(args, {}));
    auto rc = app.waitExit(60);
    ASSERT_TRUE(rc.has_value());
    EXPECT_NE(*rc, 0);
    EXPECT_NE(app.all.find("no display"), std::string::npos) << app.all;
    EXPECT_NE(app.all.find("scripts/demo"), std::string::npos) << app.all;
    for (size_t at = 0; at < app.all.size();) {
      const size_t nl = std::min(app.all.find('\n', at), app.all.size());
      EXPECT_EQ(app.all.compare(at, 9, "zizezer: "), 0) << "on the console: " << app.all.substr(at, nl - at);
      at = nl + 1;
    }
    // It started nothing: no loopback backend's files under its data directory.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/home/loopback"));
  }
}

// A services file that cannot be used is refused at the start, as a missing one is, wherever it was
// named, with the reason: one that is not JSON, and one that is JSON but names no backend (every
// list would fail with it) or no play service (every play would).
TEST_F(ZizezerWindowTest, UnusableServicesFileIsRefusedAtTheStartWithTheReason) {
  Xvfb x;
  std::string xError;
  ASSERT_TRUE(x.start({}, &xError)) << xError;
  struct File {
    const char* what;
    std::string text;
    std::vector<std::string> reasons;  // each on the console and in the log
  };
  const File files[] = {
      {"not JSON", "{\"backend\": {\"host\": \"127.0.0.1\", \"port\": 8080,}}\n", {"line 1, column", "unexpected '}'"}},
      {"no backend", "{}\n", {"names no backend host"}},
      {"no play service", "{\"backend\": {\"host\": \"127.0.0.1\", \"port\": 8080}}\n", {"names no play service host"}},
  };
  int n = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.what);
    const std::string dir = dir_ + "/" + std::to_string(++n);
    std::filesystem::create_directories(dir);
    const std::string named = dir + "/services.json";
    std::ofstream(named) << f.text;
    const std::string home = dir + "/home-with-it";
    std::filesystem::create_directories(home);
    std::filesystem::copy_file(named, home + "/services.json");
    struct Case {
      const char* how;
      std::vector<std::string> args, env;
    };
    const std::vector<Case> cases = {
        {"--services-config", {ZZ_ZIZEZER_BIN, "--services-config", named}, {"ZIZEZER_HOME=" + dir + "/home1"}},
        {"ZIZEZER_SERVICES_CONFIG", {ZZ_ZIZEZER_BIN}, {"ZIZEZER_HOME=" + dir + "/home2", "ZIZEZER_SERVICES_CONFIG=" + named}},
        {"services.json in the app data", {ZZ_ZIZEZER_BIN}, {"ZIZEZER_HOME=" + home}},
        {"--services-config, --verbose", {ZZ_ZIZEZER_BIN, "--verbose", "--services-config", named}, {"ZIZEZER_HOME=" + dir + "/home3"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.how);
      const std::string file = std::string(c.how).find("data") != std::string::npos ? home + "/services.json" : named;
      std::vector<std::string> env = c.env;
      env.push_back("DISPLAY=" + x.name());
      Child app;
      ASSERT_TRUE(app.start(c.args, env));
      auto rc = app.waitExit(60);
      ASSERT_TRUE(rc.has_value()) << "zizezer went on with an unusable services file: " << app.all;
      EXPECT_NE(*rc, 0);
      EXPECT_NE(app.all.find(file), std::string::npos) << app.all;
      EXPECT_EQ(app.all.find("window open"), std::string::npos) << app.all;
      // The console says where the log is; the log holds the same reason.
      const size_t at = app.all.find("zizezer: log ");
      ASSERT_NE(at, std::string::npos) << app.all;
      std::string logPath = app.all.substr(at + 13, app.all.find('\n', at) - at - 13);
      const bool verbose = std::string(c.how).find("verbose") != std::string::npos;
      if (verbose) logPath = logPath.substr(0, logPath.find(" (and here)"));
      const std::string log = readWhole(logPath);
      for (const auto& reason : f.reasons) {
        EXPECT_NE(app.all.find(reason), std::string::npos) << "why: " << app.all;
        EXPECT_NE(log.find(reason), std::string::npos) << logPath;
        // Each line once on the console, with --verbose too.
        EXPECT_EQ(app.all.find(reason), app.all.rfind(reason)) << app.all;
      }
    }
  }
}

TEST_F(ZizezerWindowTest, OpensAtTheLoginSignsInAsVisitorAndPlaysTheFirstVideo) {
  Xvfb x;
  std::string xError;
  ASSERT_TRUE(x.start({}, &xError)) << xError;
  Child app;
  const unsigned long window = launch(x, app);
  ASSERT_NE(window, 0u) << app.all;
  startReference();
  auto reference = driver_->render(1);
  ASSERT_TRUE(reference);
  ASSERT_TRUE(reference->writePng(dir_ + "/login-reference.png"));

  // The window shows the login as the snapshot renderer draws it: at most 0.5% of the pixels off by
  // more than 16 in a channel, and a mean difference under 1 (of 255). Polled: the first frames may
  // come before the window is mapped.
  Diff diff;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    auto shot = capture(x, window, "login-window");
    ASSERT_TRUE(shot);
    ASSERT_EQ(shot->width(), 375);
    ASSERT_EQ(shot->height(), 667);
    diff = compare(*shot, *reference);
    if (diff.fractionOver <= 0.005 && diff.meanAbs < 1) break;
    ASSERT_TRUE(app.waitExit(0.2) == std::nullopt) << "zizezer ended: " << app.all;
  }
  std::printf("login in the window against the snapshot: %.3f%% of pixels off by more than 16, mean difference %.3f\n",
              100 * diff.fractionOver, diff.meanAbs);
  EXPECT_LE(diff.fractionOver, 0.005) << "mean " << diff.meanAbs;
  EXPECT_LT(diff.meanAbs, 1.0);

  visitAndPlayFirstVideo(x, app, window);
  if (HasFatalFailure()) return;

  // The video plays in the window: a picture in the middle (not the black of an empty GL layer),
  // and successive screenshots that differ there.
  auto videoDrawn = [](const ui::Image& shot) {
    size_t lit = 0, n = 0;
    for (int y = shot.height() / 4; y < shot.height() * 3 / 4; y += 3) {
      for (int xx = shot.width() / 4; xx < shot.width() * 3 / 4; xx += 3, ++n) {
        const auto c = shot.rgbaAt(xx, y);
        if (std::max({c.r, c.g, c.b}) > 80) ++lit;
      }
    }
    return lit * 5 > n;  // a fifth of the middle is lit
  };
  // Compared in a band clear of the overlay (its bars and the centre button may hide meanwhile):
  // the band of a later picture differs from the first one's in more than 1% of its pixels.
  auto band = [](const ui::Image& shot) {
    const int y0 = shot.height() * 15 / 100, y1 = shot.height() * 40 / 100;
    std::vector<uint32_t> px(shot.pixels().begin() + static_cast<long>(y0) * shot.width(),
                             shot.pixels().begin() + static_cast<long>(y1) * shot.width());
    return ui::Image::fromPixels(shot.width(), y1 - y0, 1, std::move(px));
  };
  std::shared_ptr<const ui::Image> firstDrawn;
  bool changed = false;
  for (auto until = Clock::now() + std::chrono::seconds(120); !changed && Clock::now() < until;) {
    auto shot = capture(x, window, firstDrawn ? "play-window-later" : "play-window-first");
    ASSERT_TRUE(shot);
    if (!videoDrawn(*shot)) continue;
    if (!firstDrawn) firstDrawn = band(*shot);
    else changed = compare(*band(*shot), *firstDrawn).fractionOver > 0.01;
  }
  EXPECT_TRUE(firstDrawn) << "no video picture showed in the window";
  EXPECT_TRUE(changed) << "the video's frames did not change in the window";

  // The video (8 s) plays to its end: its player, threads and GL context go.
  ASSERT_TRUE(log_.waitForLine("playback stopped with code 100", 120, &app)) << readWhole(log_.path);
  ASSERT_TRUE(log_.waitForLine("PeltoPlayer::~PeltoPlayer exit", 60, &app)) << readWhole(log_.path);

  // Closing ends it cleanly.
  closeBoth(app);
  if (HasFatalFailure()) return;

  expectQuietConsoleAndLog(app.all);
}

// With no sound server the video plays silent, and one console line says so and why; the rest of
// the console is the start as ever.
TEST_F(ZizezerWindowTest, WithoutASoundServerOneConsoleLineSaysThePlayIsSilent) {
  Xvfb x;
  std::string xError;
  ASSERT_TRUE(x.start({}, &xError)) << xError;
  Child app;
  // Left to choose, and the sound server it would use is not there.
  const unsigned long window =
      launch(x, app, {"ZIZEZER_AUDIO_SINK=", "PULSE_SERVER=unix:" + dir_ + "/no-sound-server", "XDG_RUNTIME_DIR=" + dir_});
  ASSERT_NE(window, 0u) << app.all;
  visitAndPlayFirstVideo(x, app, window);
  if (HasFatalFailure()) return;
  auto line = app.waitForLine("zizezer: playing without sound: no sound server answered", 120);
  ASSERT_TRUE(line) << app.all;
  ASSERT_TRUE(log_.waitForLine("playback stopped with code 100", 120, &app)) << readWhole(log_.path);
  closeBoth(app);
  if (HasFatalFailure()) return;
  EXPECT_EQ(app.all.find("playing without sound"), app.all.rfind("playing without sound")) << "said more than once";
  const size_t at = app.all.find(*line);
  ASSERT_NE(at, std::string::npos);
  expectQuietConsoleAndLog(app.all.substr(0, at) + app.all.substr(at + line->size() + 1));
}

// 16 plays in a row in the window, each closed with its close button once its first picture is
// drawn, its player gone before the next: the console still shows the start lines only, and the log
// says nothing of a GL context made current on a second thread. ZZ_WINDOW_PLAYS sets another count,
// ZZ_WINDOW_PLAYS_TO_END=N lets every Nth play run to its end before it is closed.
TEST_F(ZizezerWindowTest, SixteenPlaysInARowShowOnlyTheStartOnTheConsole) {
  int plays = 16, toEndEvery = 0;
  if (const char* n = std::getenv("ZZ_WINDOW_PLAYS")) plays = std::max(1, std::atoi(n));
  if (const char* n = std::getenv("ZZ_WINDOW_PLAYS_TO_END")) toEndEvery = std::max(1, std::atoi(n));
  Xvfb x;
  std::string xError;
  ASSERT_TRUE(x.start({}, &xError)) << xError;
  Child app;
  const unsigned long window = launch(x, app);
  ASSERT_NE(window, 0u) << app.all;
  findPlaces();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(click(x, window, places()->visit));
  ASSERT_TRUE(log_.waitForLine("screen SideViewController", 60, &app)) << readWhole(log_.path);
  // The program's lines from now on, each awaited on its own: the engine's and the screen's come
  // in either order.
  for (int play = 1; play <= plays; ++play) {
    SCOPED_TRACE("play " + std::to_string(play));
    const auto t0 = Clock::now();
    const LogTail opening = logFromNow();
    // The row is clicked until the playback screen comes (the first time the list may still be loading).
    LogTail screen = opening;
    bool opened = false;
    for (int attempt = 0; attempt < 24 && !opened; ++attempt) {
      ASSERT_TRUE(click(x, window, places()->thumb.center()));
      opened = screen.waitForLine("screen VideoPlayViewController", 5, &app).has_value();
    }
    ASSERT_TRUE(opened) << readWhole(log_.path);
    LogTail drawn = opening;
    ASSERT_TRUE(drawn.waitForLine("[EGL]:imagewidth=", 120, &app)) << "no picture drawn: " << readWhole(log_.path);
    // Its player goes at its end, or when the screen is closed.
    const bool toEnd = toEndEvery > 0 && play % toEndEvery == 0;
    if (toEnd) {
      LogTail ended = opening;
      ASSERT_TRUE(ended.waitForLine("playback stopped with code 100", 120, &app)) << readWhole(log_.path);
      LogTail gone = opening;
      ASSERT_TRUE(gone.waitForLine("PeltoPlayer::~PeltoPlayer exit", 60, &app)) << readWhole(log_.path);
    }
    const LogTail closing = logFromNow();
    ASSERT_TRUE(closeVideo(x, app, window, closing, 20)) << "the close button did not close the video";
    if (!toEnd) {
      LogTail gone = closing;
      ASSERT_TRUE(gone.waitForLine("PeltoPlayer::~PeltoPlayer exit", 60, &app)) << readWhole(log_.path);
    }
    std::printf("play %d: %.1f s\n", play, std::chrono::duration<double>(Clock::now() - t0).count());
    std::fflush(stdout);
  }
  closeBoth(app);
  if (HasFatalFailure()) return;
  expectQuietConsoleAndLog(app.all);
}

// SDL_FRAMEBUFFER_ACCELERATION=1 in the user's environment asks SDL to back the window's pixels
// with a GLX texture, and an environment variable beats a hint the program sets. The program keeps
// GL off its main thread all the same: the window it printed is the one shown (SDL does not make it
// again for GL), and a play closed after its first picture tears its video layer down on the main
// thread with no "eglMakeCurrent failed" in the log (a GLX context current there makes every EGL
// context fail with EGL_BAD_ACCESS, and GL calls reach SDL's context).
TEST_F(ZizezerWindowTest, AGlFramebufferAskedInTheEnvironmentKeepsGlOffTheMainThread) {
  Xvfb x;
  std::string xError;
  ASSERT_TRUE(x.start({}, &xError)) << xError;
  Child app;
  const unsigned long printed = launch(x, app, {"SDL_FRAMEBUFFER_ACCELERATION=1"});
  ASSERT_NE(printed, 0u) << app.all;
  std::string info;
  unsigned long window = printed;
  if (runTool({"env", "DISPLAY=" + x.name(), "xwininfo", "-id", std::to_string(printed)}, &info) != 0) {
    ADD_FAILURE() << "the window the program printed is gone: " << info;
    // The rest against the window SDL made again, for what the play's teardown logs.
    std::string found;
    for (int i = 0; i < 100 && found.empty(); ++i) {
      if (runTool({"env", "DISPLAY=" + x.name(), "xdotool", "search", "--onlyvisible", "--name", "^zizezer$"}, &found) != 0)
        found.clear();
      if (found.empty()) {
        ASSERT_TRUE(app.waitExit(0.1) == std::nullopt) << "zizezer ended: " << app.all;
      }
    }
    ASSERT_FALSE(found.empty()) << "no zizezer window";
    window = std::stoul(found);
  }
  const LogTail fromStart = log_;
  visitAndPlayFirstVideo(x, app, window);
  if (HasFatalFailure()) return;
  LogTail drawn = fromStart;
  ASSERT_TRUE(drawn.waitForLine("[EGL]:imagewidth=", 120, &app)) << "no picture drawn: " << readWhole(log_.path);
  ASSERT_TRUE(closeVideo(x, app, window, logFromNow(), 20)) << "the close button did not close the video";
  LogTail gone = fromStart;
  ASSERT_TRUE(gone.waitForLine("PeltoPlayer::~PeltoPlayer exit", 60, &app)) << readWhole(log_.path);
  ASSERT_TRUE(gone.waitForLine("VideoPlayViewController..........dealloc", 60, &app)) << readWhole(log_.path);
  closeBoth(app);
  if (HasFatalFailure()) return;
  EXPECT_EQ(readWhole(log_.path).find("eglMakeCurrent failed"), std::string::npos) << "a GL context current on two threads";
}

// The first play in a fresh data folder, turned with the arrow keys and dragged across its end as a
// person does: afterwards a click shows the controls, they hide by themselves, and the close button
// closes the screen. Run it with --gtest_repeat beside load: each repetition is a fresh folder.
TEST_F(ZizezerWindowTest, AfterTheEndUnderArrowKeysAndADragTheScreenStillAnswers) {
  Xvfb x;
  std::string xError;
  ASSERT_TRUE(x.start({}, &xError)) << xError;
  Child app;
  const unsigned long window = launch(x, app);
  ASSERT_NE(window, 0u) << app.all;
  const LogTail fromStart = log_;
  visitAndPlayFirstVideo(x, app, window);
  if (HasFatalFailure()) return;
  LogTail drawn = fromStart;
  ASSERT_TRUE(drawn.waitForLine("[EGL]:imagewidth=", 120, &app)) << "no picture drawn: " << readWhole(log_.path);
  const std::string w = std::to_string(window);
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "DISPLAY=" + x.name(), "xdotool"});
    std::string out;
    const int rc = runTool(args, &out);
    EXPECT_EQ(rc, 0) << out;
  };
  auto at = [](double v) { return std::to_string(static_cast<int>(v)); };
  // Turned with the keys while it plays, then a drag held across the end, the keys still pressed.
  const char* const keys[] = {"Left", "Up", "Right", "Down"};
  for (int i = 0; i < 8; ++i) {
    xdo({"mousemove", "--window", w, "187", "250", "key", keys[i % 4]});
    ASSERT_TRUE(app.waitExit(0.25) == std::nullopt) << "zizezer ended: " << app.all;
  }
  LogTail ended = fromStart;
  xdo({"mousemove", "--window", w, "120", "250", "mousedown", "1"});
  bool end = false;
  for (int i = 0; !end && i < 2000; ++i) {
    xdo({"mousemove", "--window", w, at(120 + (i % 40) * 4), "250", "key", keys[i % 4]});
    end = ended.waitForLine("playback stopped with code 100", 0.05, &app).has_value();
  }
  ASSERT_TRUE(end) << "the video did not end: " << readWhole(log_.path);
  for (int i = 0; i < 5; ++i) xdo({"mousemove", "--window", w, at(200 - i * 10), "260", "key", keys[i % 4]});
  xdo({"mouseup", "1"});
  LogTail gone = fromStart;
  ASSERT_TRUE(gone.waitForLine("PeltoPlayer::~PeltoPlayer exit", 60, &app)) << readWhole(log_.path);

  // The controls told from the window's pixels at the close button: against the picture with them
  // hidden, its cross's strokes (some hundred pixels) differ where they show.
  const ui::Rect close = places()->close;
  auto closeShown = [&](const ui::Image& shot, const ui::Image& hidden) {
    size_t off = 0, n = 0;
    for (int y = static_cast<int>(close.minY()); y < static_cast<int>(close.maxY()); ++y) {
      for (int xx = static_cast<int>(close.minX()); xx < static_cast<int>(close.maxX()); ++xx, ++n) {
        const auto a = shot.rgbaAt(xx, y), b = hidden.rgbaAt(xx, y);
        if (std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)}) > 48) ++off;
      }
    }
    return off * 40 > n;
  };
  // Whatever the end left shown hides by itself.
  ASSERT_TRUE(app.waitExit(VideoPlayView::kAutoHideDelay + 2) == std::nullopt) << "zizezer ended: " << app.all;
  auto hidden = capture(x, window, "end-hidden");
  ASSERT_TRUE(hidden);
  auto waitFor = [&](bool shown, double seconds, const char* name) {
    for (auto until = Clock::now() + std::chrono::duration<double>(seconds); Clock::now() < until;) {
      auto shot = capture(x, window, name);
      if (shot && closeShown(*shot, *hidden) == shown) return true;
      if (app.waitExit(0.2)) return false;
    }
    return false;
  };
  // Where the screen does not answer, the program's threads as they stand, for the report.
  auto stacks = [&] {
    if (!std::getenv("ZZ_WINDOW_STACKS")) return std::string();
    std::string out;
    runTool({"gdb", "-p", std::to_string(app.pid), "-batch", "-ex", "thread apply all bt 30"}, &out);
    return out;
  };
  ASSERT_TRUE(click(x, window, {187, 200}));
  ASSERT_TRUE(waitFor(true, 10, "end-tap-shown")) << "a click after the end did not show the controls" << stacks();
  ASSERT_TRUE(waitFor(false, VideoPlayView::kAutoHideDelay + 10, "end-hid-again")) << "the controls never hid" << stacks();
  EXPECT_TRUE(closeVideo(x, app, window, logFromNow(), 8)) << "the close button did not close the video";
  closeBoth(app);
}

// The first video of the catalogue in the window, its sound through a sound server of the test's
// own (a PulseAudio daemon with a null sink, its monitor recorded): the sound runs without a silent
// 10 ms window from its first sound to its last, at the catalogue's tones (330 Hz, 440 Hz, ... one
// per segment) within 3 %. A server that holds too little sound runs dry whenever the loaded
// machine is late to hand it more, and each time it does a gap is heard: run it beside a build.
TEST_F(ZizezerWindowTest, PlaysTheFirstVideoThroughASoundServerWithoutGapsAtItsTones) {
  testsupport::PulseServer pulse;
  std::string why;
  if (!pulse.start(&why)) GTEST_SKIP() << "no sound server for this test: " << why;
  constexpr int kRate = 44100;
  testsupport::MonitorRecorder recorder;
  ASSERT_TRUE(recorder.start(pulse.address(), "zz", kRate, &why)) << why;
  Xvfb x;
  std::string xError;
  ASSERT_TRUE(x.start({}, &xError)) << xError;
  Child app;
  const unsigned long window = launch(x, app, {"PULSE_SERVER=" + pulse.address(), "ZIZEZER_AUDIO_SINK=pulse"});
  ASSERT_NE(window, 0u) << app.all;
  startReference();
  std::optional<testsupport::WakeLateness> lateness(std::in_place);  // while the video plays
  visitAndPlayFirstVideo(x, app, window);
  if (HasFatalFailure()) return;
  // The catalogue's videos last 8 or 12 s: recorded for 30 s of sound from the click, which leaves a
  // loaded machine time to start the play.
  const size_t atClick = recorder.samplesSoFar();
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (recorder.samplesSoFar() < atClick + 30 * kRate && Clock::now() < until)
    ASSERT_TRUE(app.waitExit(0.2) == std::nullopt) << "zizezer ended: " << app.all;
  const testsupport::Recording rec = recorder.stop();
  const double lateMs = lateness->worstMs();
  lateness.reset();
  closeBoth(app);

  // 10 ms blocks: loud above a quarter of the tone's level (ffmpeg's sine: amplitude 1/8).
  const size_t block = kRate / 100;
  const double loud = 32768.0 / 8 / std::sqrt(2.0) / 4;
  size_t first = std::string::npos, last = 0;
  for (size_t i = 0; i + block <= rec.samples.size(); i += block) {
    if (rec.rms(i, i + block) <= loud) continue;
    if (first == std::string::npos) first = i;
    last = i + block;
  }
  std::string said;  // what the program said about its sound
  size_t ranDry = 0;  // dropouts it logged, each once the sound played again
  const std::string logged = readWhole(log_.path);
  for (size_t at = logged.find("audio output"); at != std::string::npos; at = logged.find("audio output", at + 1)) {
    const std::string line = logged.substr(at, logged.find('\n', at) - at);
    said += line + "\n";
    if (line.find("ran dry") != std::string::npos) ++ranDry;
  }
  ASSERT_NE(first, std::string::npos) << "no sound was heard; the program said:\n" << said;
  const double heardSeconds = double(last - first) / kRate;
  // The first video lasts 8 s: its sound is heard to its end, not cut by what the output still held
  // when the item completed.
  EXPECT_GE(heardSeconds, 7.9) << "the video's sound was not heard to its end";
  auto toneOf = [](double hz) {
    for (int i = 0; i < 8; ++i) {
      const double tone = 330 + 110 * i;
      if (std::abs(hz - tone) <= 0.03 * tone) return i;
    }
    return -1;
  };
  const size_t window100 = kRate / 10;
  // Silent 10 ms windows, looked for in 1 ms steps between the first sound and the last: none,
  // the joins of two segments included (each segment's AAC stream ends in the encoder's padding,
  // which its edit list marks for discard: the player does not play it).
  std::vector<double> gapsMs, gapsAt;
  size_t silentFrom = std::string::npos;
  for (size_t i = first; i + block <= last; i += kRate / 1000) {
    const bool silent = rec.rms(i, i + block) <= loud;
    if (silent && silentFrom == std::string::npos) silentFrom = i;
    if (!silent && silentFrom != std::string::npos) {
      gapsMs.push_back(1000.0 * double(i - silentFrom + block) / kRate);
      gapsAt.push_back(double(silentFrom - first) / kRate);
      silentFrom = std::string::npos;
    }
  }
  std::string gapText;
  for (size_t i = 0; i < gapsMs.size(); ++i) {
    char one[64];
    std::snprintf(one, sizeof one, " %.0f ms at %.2f s", gapsMs[i], gapsAt[i]);
    gapText += one;
  }
  std::printf("sound heard for %.2f s, %zu silent stretches:%s; %zu dropouts logged; threads woke up to %.1f ms late\n",
              heardSeconds, gapsMs.size(), gapText.c_str(), ranDry, lateMs);
  // The server holds half a second ahead: it runs dry only where a thread that feeds it (the
  // program's, libpulse's, the server's own) was starved for about that long. A machine that wakes
  // threads within kLoadedMs is not loaded so: every gap there is a fault. On a machine that does
  // not, a gap may be the load's, but never one the program did not log (a dropout heard is said
  // once, when the sound plays again): more gaps than lines is a fault at any load.
  constexpr double kLoadedMs = 50;
  if (lateMs < kLoadedMs) {
    EXPECT_TRUE(gapsMs.empty()) << "silent stretches inside the sound:" << gapText << " while threads woke at most "
                                << lateMs << " ms late\nthe program said:\n" << said;
  }
  EXPECT_LE(gapsMs.size(), ranDry) << "silent stretches inside the sound the program did not log:" << gapText
                                   << "\nthe program said:\n" << said;
  // The tones: each 100 ms window within 3 % of one of them, but for the windows where one
  // segment's tone gives way to the next one's.
  std::vector<int> tones;
  std::vector<double> hzs;
  for (size_t i = first; i + window100 <= last; i += window100) {
    if (rec.soundHeard(i, i + window100, loud) < 0.099) continue;  // a gap judged above, or a join's edge
    hzs.push_back(rec.frequency(i, i + window100));
    tones.push_back(toneOf(hzs.back()));
  }
  int offTone = 0;
  for (size_t i = 0; i < tones.size(); ++i) {
    if (tones[i] >= 0) continue;
    // A change of segment: at most two windows off between two different tones.
    size_t from = i, to = i;
    while (from > 0 && tones[from] < 0 && i - from < 2) --from;
    while (to + 1 < tones.size() && tones[to] < 0 && to - i < 2) ++to;
    const bool change = tones[from] >= 0 && tones[to] >= 0 && tones[from] != tones[to] && to - from <= 3;
    if (!change) {
      ++offTone;
      ADD_FAILURE() << "at " << double(i) / 10 << " s into the sound: " << hzs[i] << " Hz, no tone of the catalogue";
    }
  }
  EXPECT_EQ(offTone, 0);
  std::string heardTones;
  for (size_t i = 0; i < tones.size(); ++i)
    if (tones[i] >= 0 && (i == 0 || tones[i] != tones[i - 1])) heardTones += " " + std::to_string(330 + 110 * tones[i]) + " Hz";
  std::printf("tones heard:%s\n", heardTones.c_str());
}

}  // namespace
