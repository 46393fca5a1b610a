#pragma once

// Checks shared by the fuzz targets: they abort on a broken invariant so that both libFuzzer and the
// unit test runner see it as a crash.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "airplay/xml_document.h"

namespace airplay_fuzz {

inline void require(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "fuzz invariant broken: %s\n", what);
    abort();
  }
}

// Offsets inside the text, parents before children, sibling links that agree (the first child's
// previous link names the last child, whose next link is 0).
inline void checkTable(const airplay::XmlDocument& d) {
  const std::size_t n = d.text().size();
  require(d.record(0).length == n, "document length");
  for (int i = 0; i < d.freeIndex(); ++i) {
    const airplay::ElementRecord& r = d.record(i);
    if (i > 0) {
      require(std::size_t{r.start} + r.length <= n, "element inside the text");
      require(r.startTagLength <= r.length, "start tag inside the element");
      require(r.startTagLength + r.endTagLength <= r.length, "tags inside the element");
      require(r.parent >= 0 && r.parent < d.freeIndex() && r.parent != i, "parent index");
      require(d.text()[r.start] == '<', "element starts at '<'");
    }
    int count = 0;
    int last = 0;
    for (int c = r.firstChild; c != 0; c = d.record(c).nextSibling) {
      require(c > 0 && c < d.freeIndex(), "child index");
      require(d.record(c).parent == i, "child's parent");
      require(((d.record(c).flags & airplay::kElementFirstChild) != 0) == (count == 0), "first-child flag");
      if (count > 0) require(d.record(c).prevSibling == last, "previous sibling");
      last = c;
      require(++count <= d.freeIndex(), "sibling cycle");
    }
    if (r.firstChild) require(d.record(r.firstChild).prevSibling == last, "first child names the last");
  }
}

// The table with elements renumbered in document order.
inline std::string canonicalTable(const airplay::XmlDocument& d) {
  std::vector<int> order;
  for (int i = 1; i < d.freeIndex(); ++i) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return d.record(a).start < d.record(b).start; });
  std::map<int, int> num{{0, 0}};
  for (std::size_t i = 0; i < order.size(); ++i) num[order[i]] = static_cast<int>(i) + 1;
  std::string out;
  for (int i : order) {
    const airplay::ElementRecord& r = d.record(i);
    out += std::to_string(r.start) + "+" + std::to_string(r.length) + "/" + std::to_string(r.startTagLength) + "/" +
           std::to_string(r.endTagLength) + " L" + std::to_string(r.level) + " P" + std::to_string(num[r.parent]) +
           " C" + std::to_string(num[r.firstChild]) + " N" + std::to_string(num[r.nextSibling]) +
           ((r.flags & airplay::kElementUnended) ? " u" : "") + "\n";
  }
  return out;
}

}  // namespace airplay_fuzz
