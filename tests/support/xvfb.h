// An X server (Xvfb) that a test starts for itself, and a look for the tools such tests drive.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// Whether an executable `tool` is on PATH.
bool on_path(const std::string& tool);

// Xvfb on a display number it picks itself (-displayfd), a 1280x1024 screen at depth 24, no TCP:
// a bare server as a user may run one, which resets whenever its last client leaves. Ended with
// the object.
class Xvfb {
 public:
  Xvfb() = default;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb();
  // Starts it with `extra` options added; false (with `error`) when it did not come up.
  bool start(const std::vector<std::string>& extra = {}, std::string* error = nullptr);
  // ":N".
  const std::string& name() const { return name_; }
  // False once the server has ended (it is then reaped).
  bool running();

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace testsupport
