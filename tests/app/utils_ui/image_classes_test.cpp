// The app's image classes over the image loader's shared cache and downloads, against a loopback
// server with pictures made by the ffmpeg tool; the layer is driven on the headless driver's main
// queue, so answers from the loader's thread are seen arriving.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/utils/file_refer.h"
#include "app/utils/mx_image_cache.h"
#include "app/utils/mx_image_layer.h"
#include "app/utils/mx_image_manager.h"
#include "platform/curl_multi.h"
#include "platform/env.h"
#include "platform/ui/testing/driver.h"
#include "support/fault_server.h"
#include "support/media.h"
#include "support/test_paths.h"

using platform::ui::Image;

namespace {

// The shared loader takes its folder from the app data directory on first use.
const std::string& scratchHome() {
  // The static initialiser runs once per process: the first caller makes the folder and sets the
  // override, later callers get the same path back. Tests call this before they touch the shared
  // loader, because an override set after the loader has picked its folder would come too late.
  static const std::string dir = [] {
    std::string d = testsupport::make_scratch_dir("image-classes-home");
    platform::set_env_override("ZIZEZER_HOME", d);
    return d;
  }();
  return dir;
}

// A file that cannot be opened gives an empty string rather than an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

platform::ui::testing::DriverOptions imageDriverOptions() {
  platform::ui::testing::DriverOptions o;
  o.fail = [](const std::string& m) { ADD_FAILURE() << m; };
  return o;
}

// Counts the direct entries of a folder without descending. The error_code overloads keep a
// missing folder from throwing: the iterator then equals the end and the answer is 0, the same as
// for an empty folder.
size_t filesIn(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Pictures of the server: "/red.png" 40 x 30 PNG, "/blue.jpg" 64 x 48 JPEG, "/slow-*.png" held until
// the gate opens, everything else 404.
struct PictureServer {
  std::string red = readAll(testsupport::ensure_media("layer-red.png", "-f lavfi -i color=c=red:s=40x30 -frames:v 1"));
  std::string blue = readAll(testsupport::ensure_media("layer-blue.jpg", "-f lavfi -i color=c=blue:s=64x48 -frames:v 1"));
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // Declared last on purpose: the handler uses the pictures, the mutex, the condition variable and
  // the flag through this, so they have to be built before the server and destroyed after it.
  testsupport::FaultServer server{[this](testsupport::FaultConnection& c, const testsupport::HttpRequest& r) {
    if (r.target.rfind("/slow-", 0) == 0) {
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return open || c.stopping(); });
    }
    // A "/slow-" request falls through to here once the gate opens and gets the red picture, so a
    // released slow download shows up in the tests as width 40.
    if (r.target == "/red.png" || r.target.rfind("/slow-", 0) == 0) {
      c.send(testsupport::FaultServer::response(200, "OK", red, {{"Content-Type", "image/png"}}));
    } else if (r.target == "/blue.jpg") {
      c.send(testsupport::FaultServer::response(200, "OK", blue, {{"Content-Type", "image/jpeg"}}));
    } else {
      c.send(testsupport::FaultServer::response(404, "Not Found", "none", {}));
    }
  }};
  void release() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
  ~PictureServer() {
    // The gate opens before the server stops. The condition variable is notified nowhere but in
    // release(), so a handler still waiting there might otherwise not wake to see that its
    // connection is stopping.
    release();
    server.stop();
  }
};

class Recorder : public MXImageLayerDelegate {
 public:
  std::vector<int> widths;  // 0 for "no picture"
  void didImageDownloadFinish(const std::shared_ptr<const Image>& image) override {
    widths.push_back(image ? image->width() : 0);
  }
};

// Reports on the transfers alone. An answer may still sit on the main queue when this turns true,
// which is why tests that check for the absence of an effect call settle() afterwards.
bool noTransfers() { return platform::CurlMulti::shared().activeCount() == 0; }

}  // namespace

TEST(ImageClasses, TheStoreWorksOnTheSharedCacheAndClearsItsDisk) {
  scratchHome();
  auto& shared = platform::ui::ImageLoader::shared();
  auto& store = MXImageCache::sharedImageCache();
  EXPECT_EQ(&store, &MXImageCache::sharedImageCache());
  EXPECT_EQ(store.nameSpace(), "ImageStore");
  EXPECT_FALSE(shared.decompressImages()) << "the store turns decompression off on the shared loader";
  EXPECT_EQ(shared.diskCacheDir(), scratchHome() + "/ImageCache");
  // The folder is shared by the tests of one process, so it is emptied first to make the exact
  // file counts below hold.
  shared.clearDisk();

  auto pic = Image::decode([&] {
    const std::string b = readAll(testsupport::ensure_media("layer-blue.jpg", "-f lavfi -i color=c=blue:s=64x48 -frames:v 1"));
    return std::vector<uint8_t>(b.begin(), b.end());
  }());
  ASSERT_TRUE(pic);
  ASSERT_TRUE(store.storeImage(pic, "http://127.0.0.1:1/cover.jpg"));
  // Counted straight after storeImage returns, so the file has to be written by then, not at some
  // later time.
  EXPECT_EQ(filesIn(shared.diskCacheDir()), 1u);
  EXPECT_EQ(filesIn(store.ownDiskCacheDir()), 0u) << "nothing goes to the store's own folder";
  // With memory emptied, the lookup that follows has to come from the disk file.
  shared.clearMemory();
  auto back = store.imageFromKey("http://127.0.0.1:1/cover.jpg");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels(), pic->pixels());
  // A load of that address is answered from the store, with no server behind it (decoded on the
  // loader's decode worker).
  std::mutex m;
  std::condition_variable cv;
  int answers = 0;
  bool answered = false;
  // No driver turns the main queue in this test, so the answer has to arrive on another thread.
  // That is why the test waits on a condition variable and not with runUntil.
  MXImageManager::sharedManager().downloadImageWithURL("http://127.0.0.1:1/cover.jpg", {}, nullptr,
                                                      [&](std::shared_ptr<const Image> img, const std::string&) {
                                                        std::lock_guard<std::mutex> l(m);
                                                        answered = img && img->width() == 64;
                                                        ++answers;
                                                        // Notified with the lock held: the waiting test
                                                        // cannot leave its wait, and so cannot destroy the
                                                        // condition variable, before this call is done.
                                                        cv.notify_all();
                                                      });
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return answers > 0; }));
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(answers, 1);

  store.removeImageForKey("http://127.0.0.1:1/cover.jpg");
  // The lookup falls back to disk, as shown above, so a miss means the picture has left both
  // memory and disk.
  EXPECT_FALSE(store.imageFromKey("http://127.0.0.1:1/cover.jpg"));
  ASSERT_TRUE(store.storeImage(pic, "a"));
  ASSERT_TRUE(store.storeImage(pic, "b"));
  EXPECT_EQ(store.cleanDisk(), 0) << "fresh files are not expired";
  // Two files, "a" and "b": the cover's file went with removeImageForKey.
  EXPECT_EQ(store.clearDisk(), 2);
  EXPECT_EQ(filesIn(shared.diskCacheDir()), 0u);
  // Emptying the disk proves nothing about copies in memory, so these go too before the miss is
  // checked.
  shared.clearMemory();
  EXPECT_FALSE(store.imageFromKey("a"));
}

TEST(ImageClasses, CancelAllEndsEveryDownloadOfTheSharedManager) {
  scratchHome();
  PictureServer pics;
  ASSERT_TRUE(pics.server.start());
  std::mutex m;
  std::vector<std::string> errors;
  // An answer with a picture is recorded as "image", so a download that finished in spite of the
  // cancel would show in the comparison below.
  auto done = [&](std::shared_ptr<const Image> img, const std::string& e) {
    std::lock_guard<std::mutex> l(m);
    errors.push_back(img ? "image" : e);
  };
  auto& manager = MXImageManager::sharedManager();
  manager.downloadImageWithURL(pics.server.url("/slow-1.png"), {}, nullptr, done);
  manager.downloadImageWithURL(pics.server.url("/slow-2.png"), {}, nullptr, done);
  // Both requests are at the server and held by the gate before the cancel, so it meets two
  // transfers in flight and neither can have finished.
  ASSERT_TRUE(pics.server.wait_requests(2, 20000));
  manager.cancelAll();
  platform::ui::testing::Driver d(imageDriverOptions());
  ASSERT_TRUE(d.runUntil([&] {
    std::lock_guard<std::mutex> l(m);
    return errors.size() == 2;
  }));
  EXPECT_EQ(errors, (std::vector<std::string>{"cancelled", "cancelled"}));
  pics.release();
  // The loader and its transfers are shared by the whole process, so the test ends with none still
  // running.
  ASSERT_TRUE(d.runUntil(noTransfers));
}

TEST(ImageClasses, TheLayerShowsItsDefaultThenTheLatestAddressOnly) {
  scratchHome();
  // A picture left by another test could be answered without a download, so memory and disk both
  // start empty.
  platform::ui::ImageLoader::shared().clearMemory();
  platform::ui::ImageLoader::shared().clearDisk();
  PictureServer pics;
  ASSERT_TRUE(pics.server.start());
  platform::ui::testing::Driver d(imageDriverOptions());
  auto grey = Image::solid(8, 8, platform::ui::Color::rgb(128, 128, 128));
  auto layer = MXImageLayer::makeWithDefaultImage(grey);
  EXPECT_EQ(layer->frame().size.width, 8);
  EXPECT_EQ(layer->contentsScale(), 2) << "the screen's scale";
  EXPECT_EQ(layer->contentsImage(), nullptr) << "the default shows from the first setImage on";
  auto rec = std::make_shared<Recorder>();
  layer->setDelegate(rec);

  // A download: the default at once, the picture only once main has taken the answer.
  layer->setImageWithPath(pics.server.url("/blue.jpg"));
  EXPECT_EQ(layer->contentsImage(), grey);
  EXPECT_FALSE(layer->imageDelegate().expired()) << "the operation in flight";
  EXPECT_EQ(layer->image(), grey) << "showing the default is a setImage with it";
  ASSERT_TRUE(d.runUntil([&] { return layer->image() != grey; }));
  EXPECT_EQ(layer->contentsImage()->width(), 64);
  // One entry: putting up the default picture did not reach the delegate.
  EXPECT_EQ(rec->widths, (std::vector<int>{64}));

  // The same address again: no request, the delegate hears "no picture".
  const int seen = pics.server.requests_seen();
  layer->setImageWithPath(pics.server.url("/blue.jpg"));
  EXPECT_EQ(rec->widths, (std::vector<int>{64, 0}));
  EXPECT_EQ(layer->image()->width(), 64);

  // 404: the default stays, nobody is told.
  layer->setImageWithPath(pics.server.url("/missing.png"));
  EXPECT_EQ(layer->contentsImage(), grey);
  ASSERT_TRUE(pics.server.wait_requests(seen + 1, 20000));
  // The unchanged default means something only after the 404 has come all the way through: first
  // the transfer ends, then settle() runs whatever it posted to main.
  ASSERT_TRUE(d.runUntil(noTransfers));
  d.settle();
  EXPECT_EQ(layer->contentsImage(), grey);
  EXPECT_EQ(rec->widths, (std::vector<int>{64, 0}));

  // A JSON null changes nothing; no address clears the path and shows the default; an empty
  // address is refused by the loader and leaves the default.
  layer->setImageWithPath(MXImageLayer::Null{});
  // The path stays at the missing picture, yet the delegate still gets a "no picture" entry, the
  // third in the list.
  EXPECT_EQ(layer->path(), pics.server.url("/missing.png"));
  EXPECT_EQ(rec->widths, (std::vector<int>{64, 0, 0}));
  layer->setImageWithPath(std::nullopt);
  EXPECT_FALSE(layer->path());
  EXPECT_EQ(layer->contentsImage(), grey);
  EXPECT_EQ(rec->widths, (std::vector<int>{64, 0, 0, 0}));
  layer->setImageWithPath(std::string());
  EXPECT_EQ(layer->path(), std::string());
  d.settle();
  EXPECT_EQ(layer->contentsImage(), grey);
  // Still four entries: unlike the null and the absent address, the empty one adds none.
  EXPECT_EQ(rec->widths.size(), 4u);
  // The 404 is the single request since the count was taken, so the repeated, null, absent and
  // empty addresses sent nothing.
  EXPECT_EQ(pics.server.requests_seen(), seen + 1);
}

TEST(ImageClasses, AnAnswerTakenAfterANewerAddressDoesNotSetTheOldPicture) {
  scratchHome();
  platform::ui::ImageLoader::shared().clearMemory();
  platform::ui::ImageLoader::shared().clearDisk();
  PictureServer pics;
  ASSERT_TRUE(pics.server.start());
  platform::ui::testing::Driver d(imageDriverOptions());
  auto grey = Image::solid(8, 8, platform::ui::Color::rgb(128, 128, 128));
  auto layer = MXImageLayer::makeWithDefaultImage(grey);
  auto rec = std::make_shared<Recorder>();
  layer->setDelegate(rec);

  // The red picture arrives and its answer waits on the main queue, which the driver does not turn
  // until asked: the finished download can no longer be cancelled.
  d.settle();
  // The queue has to be empty here, or the loop below could take some other task for the loader's
  // answer.
  ASSERT_EQ(platform::main_queue_size(), 0u);
  layer->setImageWithPath(pics.server.url("/red.png"));
  // Polls the queue's size without turning it. runUntil would run the answer at once, and the
  // moment between arrival and delivery would be lost.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (platform::main_queue_size() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_GT(platform::main_queue_size(), 0u) << "the loader's answer was posted to main";

  // A newer address, held at the server; then main takes the old answer.
  layer->setImageWithPath(pics.server.url("/slow-newer.png"));
  // The newer picture is still held by the gate, so the old answer is the one download result that
  // can run here.
  d.settle();
  EXPECT_EQ(layer->contentsImage(), grey) << "the red picture belongs to an address no longer shown";
  EXPECT_EQ(layer->image(), grey);
  EXPECT_TRUE(rec->widths.empty());

  pics.release();
  ASSERT_TRUE(d.runUntil([&] { return layer->image() != grey; }));
  // Both addresses serve the same red picture, so the width cannot tell them apart. The proof that
  // the old answer was dropped is the grey picture and the empty list checked before the release.
  EXPECT_EQ(layer->image()->width(), 40);
  EXPECT_EQ(rec->widths, (std::vector<int>{40}));
}

TEST(ImageClasses, ALayerGoneBeforeItsAnswerIsNotTouched) {
  scratchHome();
  platform::ui::ImageLoader::shared().clearMemory();
  platform::ui::ImageLoader::shared().clearDisk();
  PictureServer pics;
  ASSERT_TRUE(pics.server.start());
  platform::ui::testing::Driver d(imageDriverOptions());
  auto rec = std::make_shared<Recorder>();
  std::weak_ptr<MXImageLayer> weak;
  {
    auto layer = MXImageLayer::make(platform::ui::Rect{0, 0, 10, 10});
    layer->setDelegate(rec);
    layer->setImageWithPath(pics.server.url("/slow-gone.png"));
    weak = layer;
  }
  EXPECT_TRUE(weak.expired()) << "the download holds the layer weakly";
  // Opening the gate before the request has arrived would not show that it was pending when the
  // layer went.
  ASSERT_TRUE(pics.server.wait_requests(1, 20000));
  pics.release();
  ASSERT_TRUE(d.runUntil(noTransfers));
  d.settle();
  // The recorder outlives the layer, so a late call to the delegate would leave an entry here.
  EXPECT_TRUE(rec->widths.empty());
}

TEST(ImageClasses, MakedirCreatesMissingParentsAndReportsAFileInTheWay) {
  const std::string dir = testsupport::make_scratch_dir("image-classes-makedir");
  EXPECT_TRUE(FileRefer::makedir(dir + "/x/y"));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/x/y"));
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before makedir meets it.
  std::ofstream(dir + "/file") << "x";
  EXPECT_FALSE(FileRefer::makedir(dir + "/file"));
}
