// The deep link: "zizezer://play/video/?vid=<id>" opens that video's playback screen on the app's
// navigation controller, over whatever shows. Taken only while a login is stored; the play request
// goes out on a later turn of the main loop, after the open-URL callback has answered. Main thread
// only.
#pragma once

#include <optional>
#include <string>

class URLScheme {
 public:
  static constexpr const char* kPrefix = "zizezer://play/video/";

  static URLScheme& getInstance();

  // True when the link is taken (the play step then runs later), false otherwise.
  bool openURL(const std::string& url);

  // The one video id of the link's query ("vid" after the first "video/?"), or none with the
  // reason in `why`: no query, no "vid" or an empty one, more than one, or an id that is not plain
  // (letters, digits, "_", "-", "=", at most kMaxVideoIDLength characters).
  static std::optional<std::string> videoIDOfLink(const std::string& url, std::string* why = nullptr);
  static constexpr size_t kMaxVideoIDLength = 128;

 private:
  void play(const std::string& url);
};
