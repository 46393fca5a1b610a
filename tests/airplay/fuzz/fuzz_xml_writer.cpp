// Edits driven by the input. The first byte picks the document: a well-formed seed (then every edit
// must leave the table a fresh load would build) or the rest of the input as text (then only the
// table's own consistency is checked).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "airplay/xml_file.h"
#include "fuzz_check.h"

namespace {
const char* const kSeeds[] = {
    "<plist version=\"1.0\"><dict><key>state</key><string>paused</string></dict></plist>",
    "<a/>",
    "<r>\n  <a x='1'/>\n  <b>t</b>\n</r>\n",
    "<r><s></s><t/></r>",
    "<?xml version=\"1.0\"?>\n<!DOCTYPE r>\n<r><!-- c --><a><![CDATA[x]]></a></r>",
};
const char* const kNames[] = {"a", "key", "string", "dict", "x_1", "\xC3\xA9l"};
const unsigned kOptionBits[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x1000, 0x2000, 0x4000};
}  // namespace

namespace {

// The same edits in write mode, into a memory stream: what went out plus what is left must be the
// text the in-memory writer builds, and the element being edited must stay readable.
void writeModeAgrees(const char* seed, const std::uint8_t* data, std::size_t size) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  if (!out) return;
  {
    airplay::XmlFile file(out, 0, "UTF-8");
    std::size_t pos = 1;
    auto next = [&]() -> std::uint8_t { return pos < size ? data[pos++] : 0; };
    file.writeSize = next() % 96;
    airplay::XmlDocument memory, doc;
    memory.setText(seed);
    doc.startWriteMode(file, seed);
    for (int edit = 0; edit < 24 && pos < size; ++edit) {
      const std::uint8_t op = next();
      bool a = true, b = true;
      switch (op % 4) {
        case 0:
          a = memory.enterElement();
          b = doc.enterElement();
          break;
        case 1:
        case 2: {
          unsigned options = 0;
          const std::uint8_t bits = next();
          for (int bit = 0; bit < 7; ++bit)  // never the child form, which write mode refuses
            if (bits & (1u << bit)) options |= kOptionBits[bit];
          const char* name = kNames[next() % (sizeof kNames / sizeof kNames[0])];
          std::optional<std::string> text;
          if (op & 0x40) text = std::string(next() % 40, static_cast<char>('a' + op % 26));
          const auto t = text ? std::optional<std::string_view>(*text) : std::nullopt;
          a = memory.appendElement(name, t, options);
          b = doc.appendElement(name, t, options);
          break;
        }
        default: {
          const std::string value(next() % 64, 'v');
          a = memory.setAttribute(memory.currentPos(), "x", value);
          b = doc.setAttribute(doc.currentPos(), "x", value);
          break;
        }
      }
      airplay_fuzz::require(a == b, "write mode accepts what the in-memory writer accepts");
      airplay_fuzz::require(doc.checkTree() && doc.freeIndex() <= 3, "write mode keeps one record");
      airplay_fuzz::require(doc.elementName() == memory.elementName(), "current element in write mode");
      airplay_fuzz::require(doc.elementText(doc.currentPos()) == memory.elementText(memory.currentPos()),
                            "current element text in write mode");
      std::fflush(out);
      airplay_fuzz::require(std::string(buf, len) + doc.text() == memory.text(), "written plus kept text");
    }
    airplay_fuzz::require(doc.finishWriteMode(), "final write");
    std::fflush(out);
    airplay_fuzz::require(std::string(buf, len) == memory.text(), "written text");
  }
  std::fclose(out);
  std::free(buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t pick = data[0];
  std::size_t pos = 1;
  auto next = [&]() -> std::uint8_t { return pos < size ? data[pos++] : 0; };
  airplay::XmlDocument d;
  const bool seeded = pick < 200;
  if (seeded) {
    d.setText(kSeeds[pick % (sizeof kSeeds / sizeof kSeeds[0])]);
    writeModeAgrees(kSeeds[pick % (sizeof kSeeds / sizeof kSeeds[0])], data, size);
  } else {
    d.setText(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    pos = size > 64 ? size - 64 : 1;  // the tail drives the edits
  }
  for (int edit = 0; edit < 24 && pos < size; ++edit) {
    const std::uint8_t op = next();
    switch (op % 6) {
      case 0: d.nextElement(); break;
      case 1: d.enterElement(); break;
      case 2:
      case 3: {
        unsigned options = 0;
        const std::uint8_t bits = next();
        for (int b = 0; b < 8; ++b)
          if (bits & (1u << b)) options |= kOptionBits[b];
        const char* name = kNames[next() % (sizeof kNames / sizeof kNames[0])];
        std::optional<std::string> text;
        if (op & 0x40) {
          const std::size_t len = next() % 12;
          text = std::string();
          for (std::size_t i = 0; i < len; ++i) text->push_back(static_cast<char>(next()));
        }
        d.appendElement(name, text ? std::optional<std::string_view>(*text) : std::nullopt, options);
        break;
      }
      case 4: {
        const int index = d.freeIndex() > 1 ? 1 + next() % (d.freeIndex() - 1) : 0;
        std::string value;
        const std::size_t len = next() % 8;
        for (std::size_t i = 0; i < len; ++i) value.push_back(static_cast<char>(next()));
        d.setAttribute(index, (op & 0x40) ? "x" : "v", value);
        break;
      }
      default:
        d.elementText(d.currentPos());
        break;
    }
    airplay_fuzz::checkTable(d);
    // A start tag written alone is closed by whichever later end tag bears its name, so only a
    // table without unended elements must survive the reload.
    bool unended = false;
    for (int i = 1; i < d.freeIndex(); ++i) unended |= (d.record(i).flags & airplay::kElementUnended) != 0;
    if (seeded && !unended) {
      airplay::XmlDocument fresh;
      fresh.setText(std::string_view(d.text()));
      if (airplay_fuzz::canonicalTable(fresh) != airplay_fuzz::canonicalTable(d)) {
        fprintf(stderr, "op %u text:\n%s\nedited:\n%sreloaded:\n%s", op, d.text().c_str(),
                airplay_fuzz::canonicalTable(d).c_str(), airplay_fuzz::canonicalTable(fresh).c_str());
        airplay_fuzz::require(false, "reload after edit");
      }
    }
  }
  return 0;
}
