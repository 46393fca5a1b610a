#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <map>
#include <vector>
#include <string>

#include "airplay/xml_document.h"

namespace airplay_test {

// The whole content of a file (empty when it cannot be read).
inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Runs a shell command and answers its standard output (empty when it could not run).
inline std::string runCommand(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

inline std::string scriptPath(const char* name) { return std::string(ZZ_AIRPLAY_TEST_DIR) + "/" + name; }

// One line per element in table order: name, level, parent, flags (u unended, e error inside,
// f first child) and the element's text.
inline std::string describe(const airplay::XmlDocument& d) {
  std::string out;
  for (int i = 1; i < d.freeIndex(); ++i) {
    const airplay::ElementRecord& r = d.record(i);
    out += std::string(airplay::xmlTagName(d.text(), r.start)) + ":" + std::to_string(r.level) + ":" +
           std::to_string(r.parent);
    if (r.flags & airplay::kElementUnended) out += 'u';
    if (r.flags & airplay::kElementErrorInside) out += 'e';
    out += "=" + d.elementText(i) + ";";
  }
  return out;
}

// The table in full, elements renumbered in document order, so that an edited document (whose new
// records sit at the end of the table) can be compared with a fresh load of its text.
inline std::string dumpTable(const airplay::XmlDocument& d) {
  std::vector<int> order;
  for (int i = 1; i < d.freeIndex(); ++i) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return d.record(a).start < d.record(b).start; });
  std::map<int, int> number{{0, 0}};
  for (std::size_t i = 0; i < order.size(); ++i) number[order[i]] = static_cast<int>(i) + 1;
  order.insert(order.begin(), 0);
  std::string out;
  for (int i : order) {
    const airplay::ElementRecord& r = d.record(i);
    char line[200];
    snprintf(line, sizeof line, "%d:%u+%u/%u/%u L%u F%x P%d C%d N%d S%d\n", number[i], r.start, r.length,
             r.startTagLength, r.endTagLength, r.level,
             i == 0 ? 0u : r.flags & (airplay::kElementUnended | airplay::kElementFirstChild), number[r.parent],
             number[r.firstChild], number[r.nextSibling], number[r.prevSibling]);
    out += line;
  }
  return out;
}

// The event connection's walk over a receiver's event body.
inline std::string eventStateWord(const std::string& body) {
  airplay::XmlDocument d;
  d.setText(std::string_view(body));
  if (!d.nextElement("plist") || !d.enterElement() || !d.nextElement("dict") || !d.enterElement()) return "<none>";
  while (d.nextElement()) {
    if (d.elementText(d.currentPos()) == "state") {
      if (!d.nextElement()) return "<none>";
      return d.elementText(d.currentPos());
    }
  }
  return "<none>";
}

}  // namespace airplay_test
