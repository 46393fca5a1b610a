// What a benchmark prints about the machine it ran on, beside each round's figures: the load
// average when the round ended, and the cores the process (and every child it starts, which
// inherits them) may run on.
#pragma once

#include <sched.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

namespace bench {

// The one-minute load average, "?" when it cannot be read.
inline std::string loadNow() {
  double l[1] = {0};
  if (::getloadavg(l, 1) != 1) return "?";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", l[0]);
  return buf;
}

// "N cores (a-b,c)": the processors this process may run on.
inline std::string coresAllowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "? cores";
  std::string list;
  int count = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    int last = c;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    count += last - c + 1;
    if (!list.empty()) list += ",";
    list += std::to_string(c);
    if (last > c) list += "-" + std::to_string(last);
    c = last;
  }
  return std::to_string(count) + " cores (" + list + ")";
}

// Runs the two sides of round `round` in an order that alternates: `a` first in even rounds, `b`
// first in odd ones, so that neither side always meets the machine as the other left it.
template <typename A, typename B>
void inAlternatingOrder(int round, A&& a, B&& b) {
  if (round % 2 == 0) {
    a();
    b();
  } else {
    b();
    a();
  }
}

}  // namespace bench
