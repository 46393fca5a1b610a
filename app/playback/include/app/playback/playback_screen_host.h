// What the playback screen needs of the app around it and cannot link: who is signed in, the way
// to the login, and the side-menu container's "isShowPlayer" flag. The app shell implements it;
// tests give a recording one. Main thread only.
#pragma once

#include <optional>
#include <string>

class PlaybackScreenHost {
 public:
  virtual ~PlaybackScreenHost() = default;

  virtual bool isVisitor() const = 0;
  // The signed-in user's `user_id` (none while nobody is signed in).
  virtual std::optional<std::string> userId() const = 0;
  // Presents the login over the playback screen; the screen shows again when the login finishes.
  virtual void backToLoginPage() = 0;
  // Called only on the host set as the screen's side controller (the side-menu container that
  // opened it), with false each time the screen leaves the display, so that the next play is
  // let through.
  virtual void setIsShowPlayer(bool /*showing*/) {}
};
