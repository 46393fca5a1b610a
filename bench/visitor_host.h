// The playback screen's host in the benchmarks that open the real screen: a visitor, so that the
// screen sends no play log anywhere.
#pragma once

#include <optional>
#include <string>

#include "app/playback/playback_screen_host.h"

namespace bench {

class VisitorHost : public PlaybackScreenHost {
 public:
  bool isVisitor() const override { return true; }
  std::optional<std::string> userId() const override { return "1"; }
  void backToLoginPage() override {}
};

}  // namespace bench
