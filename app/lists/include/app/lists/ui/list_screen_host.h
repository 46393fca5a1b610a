// What the list screens need of the app around them: who is signed in, the way to the login, the
// home container's play hand-over, the category list's push and the playback screen the other list
// screens push themselves. The app shell implements it; tests give a recording one.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/utils/object.h"
#include "platform/ui/view_controller.h"

class ListScreenHost {
 public:
  virtual ~ListScreenHost() = default;

  virtual bool isVisitor() const = 0;
  // The signed-in user's `user_id` (none while nobody is signed in).
  virtual std::optional<std::string> userId() const = 0;
  // Sends a visitor to the login; it returns to the same screen when it finishes.
  virtual void backToLoginPage() = 0;
  // The hot list's play: the home container opens the playback screen (it may refuse while one
  // shows). `videoInfo` is null when the play answer did not decode.
  virtual void playVideoWithVideoInfo(apputils::Json videoInfo, const std::string& videoID) = 0;
  virtual void pushVideosViewControllerWithCategoryID(const std::string& categoryID) = 0;
  // A playback screen for the list screens that push it on their own navigation controller; none
  // when there is nothing to show it with.
  virtual std::shared_ptr<platform::ui::ViewController> makeVideoPlayViewController(apputils::Json videoInfo,
                                                                                    const std::string& videoID) = 0;
};
