// Where a play had got to when a given report came: position reports come every half second or so,
// later still on a loaded machine, and the play goes on in real time after each, so the last position
// reported before that call and the wall time from its report to the call tell how far it played.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace playertest {

struct ReportedReach {
  double position = -1;  // the last position reported before the call; -1 when none was
  double seconds = 0;    // wall seconds from that report to the call
  double reach() const { return position + seconds; }
};

inline ReportedReach reachBefore(const std::vector<std::string>& calls,
                                 const std::vector<std::chrono::steady_clock::time_point>& at, size_t index) {
  ReportedReach out;
  for (size_t i = std::min(index, calls.size()); i-- > 0;) {
    if (calls[i].rfind("time ", 0) != 0) continue;
    out.position = std::stod(calls[i].substr(5));
    if (index < at.size()) out.seconds = std::chrono::duration<double>(at[index] - at[i]).count();
    break;
  }
  return out;
}

}  // namespace playertest
