// The XML reader against libxml2 and expat on the same texts, element text, appends, native UTF
// conversion against iconv, and read mode over a large file.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <iconv.h>
#include <libxml/parser.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "airplay/text_converter.h"
#include "airplay/xml_document.h"
#include "airplay/xml_file.h"
#include "airplay/xml_file_reader.h"
#include "bench_usage.h"

namespace {

// Times XML parsing, text access and encoding conversion with Google Benchmark, running airplay's
// code and other libraries over identical input. The three load helpers share one shape: each
// iteration parses a whole text from scratch and tears the result down, and throughput is
// iterations times text size. The two parse texts sit in function-local statics, so every parser
// sees the same bytes. Other inputs are prepared before the timed loop, except in the append
// benchmark, which needs a fresh document each time. Read mode first writes its input to the
// temporary folder, then streams it.
const std::string& eventBody() {
  static const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n\t<key>category</key>\n"
      "\t<string>video</string>\n\t<key>reason</key>\n\t<string>ended</string>\n\t<key>sessionID</key>\n"
      "\t<integer>17</integer>\n\t<key>state</key>\n\t<string>paused</string>\n</dict>\n</plist>\n";
  return body;
}

// Entries cycle through three shapes by index: key0 gets a string with entities and multibyte
// characters, key1 the integer 7919, key2 a nested dict. The size is checked only before an entry
// is added, so the result exceeds `bytes` by the overshoot of the last entry plus the closing
// tags.
std::string plist(std::size_t bytes) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (int i = 0; s.size() < bytes; ++i) {
    s += "\t<key>key" + std::to_string(i) + "</key>\n";
    s += (i % 3 == 0) ? "\t<string>a &amp; b &lt;\xC3\xA9\xE4\xB8\xAD&#x1F600;</string>\n"
         : (i % 3 == 1) ? "\t<integer>" + std::to_string(i * 7919) + "</integer>\n"
                        : "\t<dict><key>state</key><string>paused</string></dict>\n";
  }
  return s + "</dict>\n</plist>\n";
}

// Callers pass this as an argument, so the one-time build finishes before the timed loop starts.
const std::string& megabytePlist() {
  static const std::string s = plist(1 << 20);
  return s;
}

void loadOurs(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // Declared inside the loop so that construction and destruction are timed too, matching the
    // peers, which free their tree or parser each round.
    airplay::XmlDocument d;
    d.setText(std::string_view(text));
    benchmark::DoNotOptimize(d.freeIndex());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void loadLibxml(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // XML_PARSE_NONET forbids network access; the event body's DOCTYPE names a DTD by http
    // address.
    xmlDoc* d = xmlReadMemory(text.data(), static_cast<int>(text.size()), "b.xml", nullptr, XML_PARSE_NONET);
    benchmark::DoNotOptimize(d);
    xmlFreeDoc(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Expat builds no tree, so this times tokenising and callbacks alone: the handler just counts
// start tags through the user data pointer.
void loadExpat(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    int elements = 0;
    XML_SetUserData(p, &elements);
    XML_SetElementHandler(p, [](void* u, const XML_Char*, const XML_Char**) { ++*static_cast<int*>(u); }, nullptr);
    // The final 1 marks this as the last piece, so the whole text is parsed in a single call.
    XML_Parse(p, text.data(), static_cast<int>(text.size()), 1);
    XML_ParserFree(p);
    benchmark::DoNotOptimize(elements);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_EventBodyOurs(benchmark::State& s) { loadOurs(s, eventBody()); }
void BM_EventBodyLibxml2(benchmark::State& s) { loadLibxml(s, eventBody()); }
void BM_EventBodyExpat(benchmark::State& s) { loadExpat(s, eventBody()); }
void BM_Plist1MBOurs(benchmark::State& s) { loadOurs(s, megabytePlist()); }
void BM_Plist1MBLibxml2(benchmark::State& s) { loadLibxml(s, megabytePlist()); }
void BM_Plist1MBExpat(benchmark::State& s) { loadExpat(s, megabytePlist()); }
BENCHMARK(BM_EventBodyOurs);
BENCHMARK(BM_EventBodyLibxml2);
BENCHMARK(BM_EventBodyExpat);
BENCHMARK(BM_Plist1MBOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plist1MBLibxml2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plist1MBExpat)->Unit(benchmark::kMillisecond);

void BM_ElementTextOfEveryElement(benchmark::State& state) {
  airplay::XmlDocument d;
  d.setText(std::string_view(megabytePlist()));
  for (auto _ : state) {
    std::size_t total = 0;
    // Elements are numbered from 1 up to but not including freeIndex(), which is why the counter
    // below subtracts one.
    for (int i = 1; i < d.freeIndex(); ++i) total += d.elementText(i).size();
    benchmark::DoNotOptimize(total);
  }
  state.counters["elements"] = d.freeIndex() - 1;
}
BENCHMARK(BM_ElementTextOfEveryElement)->Unit(benchmark::kMillisecond);

// Every append shifts the offsets of the whole table: quadratic in the element count.
void BM_Appends(benchmark::State& state) {
  for (auto _ : state) {
    airplay::XmlDocument d;
    d.setText("<plist><dict></dict></plist>");
    // Each find must come before its enter: the two pairs go down into plist and then dict, so the
    // appends land inside the dict.
    d.nextElement("plist");
    d.enterElement();
    d.nextElement("dict");
    d.enterElement();
    for (int64_t i = 0; i < state.range(0); ++i) d.appendElement("key", "value", airplay::kAppendNoLineBreak);
    benchmark::DoNotOptimize(d.text().size());
  }
}
// Ten times the appends makes quadratic growth visible as roughly a hundred times the time.
BENCHMARK(BM_Appends)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Each repeat mixes sequences of one, two, three and four bytes: 34 bytes of UTF-8 that become 52
// bytes of UTF-16, the last character taking a surrogate pair.
std::string utf8Sample() {
  std::string s;
  while (s.size() < (1 << 20)) s += "plain ascii text \xC3\xA9\xC3\xBC \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 ";
  return s;
}

void BM_Utf8ToUtf16Native(benchmark::State& state) {
  const std::string s = utf8Sample();
  for (auto _ : state) benchmark::DoNotOptimize(airplay::convertText(s, "UTF-16", "UTF-8"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
void BM_Utf8ToUtf16Iconv(benchmark::State& state) {
  const std::string s = utf8Sample();
  // Twice the input is enough for the worst case, ASCII, where one byte becomes two; longer
  // sequences never more than keep their size.
  std::string out(s.size() * 2 + 16, '\0');
  for (auto _ : state) {
    // Naming the byte order keeps iconv from writing a byte order mark. Opening and closing the
    // descriptor is part of the measured time.
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    // iconv advances both pointers and lowers both counts, so all four are set again each round.
    char* in = const_cast<char*>(s.data());
    std::size_t il = s.size();
    char* o = out.data();
    std::size_t ol = out.size();
    iconv(cd, &in, &il, &o, &ol);
    iconv_close(cd);
    benchmark::DoNotOptimize(ol);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
void BM_Utf16ToUtf8Native(benchmark::State& state) {
  const std::string s = airplay::convertText(utf8Sample(), "UTF-16", "UTF-8");
  for (auto _ : state) benchmark::DoNotOptimize(airplay::convertText(s, "UTF-8", "UTF-16"));
  // Bytes here are those of the UTF-16 input, so this rate has a different base from the two UTF-8
  // ones.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Utf8ToUtf16Native)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8ToUtf16Iconv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf16ToUtf8Native)->Unit(benchmark::kMillisecond);

// Read mode over a 100 MB property list: the walk of the dict's children and the peak window.
void BM_ReadMode100MB(benchmark::State& state) {
  const std::string path = (std::filesystem::temp_directory_path() / "bench_xml_100mb.plist").string();
  // Existence is tested first because this form of file_size throws for a missing file. Setting
  // BENCH_XML_REMAKE, even to an empty value, forces a rebuild.
  if (!std::filesystem::exists(path) || std::filesystem::file_size(path) < (100u << 20) || std::getenv("BENCH_XML_REMAKE")) {
    // Closed at the end of this block, which flushes the data before file_size is read below.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    std::fwrite(head.data(), 1, head.size(), f.get());
    const std::string chunk = plist(1 << 20);
    // Keeps only the entries: `head` must match the opening plist() writes, and 17 is the length
    // of its closing "</dict>\n</plist>\n". The copies then join into one dict, with keys
    // repeating from copy to copy.
    const std::string body = chunk.substr(head.size(), chunk.size() - head.size() - 17);
    for (int i = 0; i < 100; ++i) std::fwrite(body.data(), 1, body.size(), f.get());
    std::fputs("</dict>\n</plist>\n", f.get());
  }
  const auto size = std::filesystem::file_size(path);
  std::size_t peak = 0;
  for (auto _ : state) {
    // Reopened each round so the walk starts at the beginning; declared before the reader objects
    // so that it is closed after they are gone.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    airplay::XmlFile file(f.get(), size, "UTF-8");
    airplay::XmlFileReader r(file, 4096);
    std::size_t n = 0;
    // A failed step skips the walk and leaves n at 0.
    if (r.nextElement("plist") && r.enterElement() && r.nextElement("dict") && r.enterElement())
      while (r.nextElement()) n += r.elementText().size();
    benchmark::DoNotOptimize(n);
    peak = r.peakWindow();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["peak_window_bytes"] = static_cast<double>(peak);
}
// Fixed at one pass, instead of letting the library repeat the walk to fill its minimum time.
BENCHMARK(BM_ReadMode100MB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

ZZ_BENCHMARK_MAIN(
    "usage: bench_xml [GOOGLE BENCHMARK OPTIONS]\n"
    "The XML reader against libxml2 and expat on the same texts (an event body, a 1 MB property list),\n"
    "element text, appends, native UTF conversion against iconv, and read mode over a 100 MB file made\n"
    "in the temporary folder.\n")
