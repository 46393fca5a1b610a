// Every picture the app's screens ask for by name is in the bundle the build draws. The names are
// read from the app's sources, so a screen that starts asking for a new picture fails here until
// the artwork program draws it, rather than showing an empty button.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/bundle/app_bundle.h"
#include "platform/ui/image.h"

namespace {

namespace fs = std::filesystem;
using platform::ui::Image;

// Name -> the first source file that asks for it.
std::map<std::string, std::string> namesAskedInSources() {
  // A literal handed straight to a lookup by name, and the literals that read as asset names
  // wherever they stand (tables of names, placeholders passed on to a loader).
  static const std::regex byCall(R"re([Nn]amed\(\s*"([^"]+)")re");
  static const std::regex assetLike(R"re("((?:ic|about|bg)_[A-Za-z0-9_]+|[a-z]+_bg)")re");
  std::map<std::string, std::string> names;
  const fs::path root = fs::path(ZZ_SOURCE_DIR) / "app";
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const fs::path& p = entry.path();
    if (p.extension() != ".cpp" && p.extension() != ".h") continue;
    if (p.parent_path().filename() == "artwork") continue;  // the drawing program names what it draws
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    for (const auto* re : {&byCall, &assetLike}) {
      for (std::sregex_iterator it(s.begin(), s.end(), *re), end; it != end; ++it)
        names.emplace((*it)[1].str(), fs::relative(p, ZZ_SOURCE_DIR).string());
    }
  }
  return names;
}

TEST(NamedImages, EveryNameTheAppAsksForIsDrawnAtEachScale) {
  const auto names = namesAskedInSources();
  // The scan itself must see the screens: one name from each of the shell, the lists and the
  // playback overlay, and the one the about page asks for through its image view.
  for (const char* known : {"ic_anonymous", "ic_default_cover", "ic_play", "topview_bg", "about_logo"})
    EXPECT_TRUE(names.count(known)) << known << " was not found in the sources";
  ASSERT_GE(names.size(), 30u);

  Image::setAssetDirectory(appbundle::directory());
  for (const auto& [name, source] : names) {
    SCOPED_TRACE(name + " (asked for in " + source + ")");
    platform::ui::Size points{};
    for (int scale = 1; scale <= 3; ++scale) {
      auto image = Image::named(name, scale);
      ASSERT_TRUE(image) << "not in " << appbundle::directory();
      // Each scale has its own file, not a lower one stretched.
      EXPECT_EQ(image->scale(), scale);
      if (scale == 1) points = image->size();
      EXPECT_DOUBLE_EQ(image->size().width, points.width);
      EXPECT_DOUBLE_EQ(image->size().height, points.height);
      bool drawn = false;
      for (uint32_t px : image->pixels()) drawn = drawn || (px >> 24) != 0;
      EXPECT_TRUE(drawn) << "every pixel is clear at scale " << scale;
    }
    EXPECT_GT(points.width, 0);
    EXPECT_GT(points.height, 0);
  }
}

}  // namespace
