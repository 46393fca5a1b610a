// The SDK's playlist writer against the playlist reader: whatever text the writer hands out, the
// reader reads back as it was written (every url byte for byte, in order, with its whole seconds).
//
// Input, one entry a line (readable, so seeds are plain text):
//   S <start seconds>            start time of the item
//   P|V|M <seconds> <url>        pre-roll, video segment, mid-roll; "<seconds>" is read by strtod
//                                ("nan", "-3", "1e12" included), the url is the rest of the line
//                                after one space, and absent (not empty) when the line ends earlier.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg_additions/playlist_text.h"
#include "fuzz_check.h"
#include "platform/log.h"
#include "sdk/dv_core_playlist.h"

namespace {

struct Written {
  std::string url;
  double seconds = 0;
};

std::shared_ptr<DVCoreURLItem> make_segment(std::string_view rest, Written* written) {
  auto segment = DVCoreURLItem::create();
  const size_t space = rest.find(' ');
  const std::string number(rest.substr(0, space));
  char* end = nullptr;
  const double seconds = std::strtod(number.c_str(), &end);
  segment->setSeconds(seconds);
  written->seconds = seconds;
  if (space != std::string_view::npos) {
    written->url = std::string(rest.substr(space + 1));
    segment->setUrl(written->url);
  }
  return segment;
}

// The text read back holds the written entries, in order, with their whole seconds, and the total
// of the item durations.
void check_read_back(const std::string& text, const std::vector<Written>& entries) {
  ffmpeg_additions::ParsedPlaylist playlist;
  const int result = ffmpeg_additions::parse_playlist_text(text, &playlist);
  if (result != 0) std::fprintf(stderr, "the reader refuses the written text:\n%s\n", text.c_str());
  FUZZ_CHECK(result == 0);
  if (playlist.items.size() != entries.size())
    std::fprintf(stderr, "written %zu entries, read %zu:\n%s\n", entries.size(),
                 playlist.items.size(), text.c_str());
  FUZZ_CHECK(playlist.items.size() == entries.size());
  int64_t sum = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ffmpeg_additions::PlaylistItem& item = playlist.items[i];
    if (item.url != entries[i].url)
      std::fprintf(stderr, "entry %zu written as \"%s\", read as \"%s\"\n", i,
                   entries[i].url.c_str(), std::string(item.url).c_str());
    FUZZ_CHECK(item.url == entries[i].url);
    FUZZ_CHECK(item.duration_us == static_cast<int64_t>(std::trunc(entries[i].seconds)) * 1000000);
    sum += item.duration_us;
  }
  // The header's target is the video's length in milliseconds, read as seconds: the reader takes the
  // sum of the items instead whenever the target is at least 1.1 times that sum. Only pre-rolls some
  // 900 times longer than the video keep the header's figure.
  const std::string tag = "#EXT-X-TARGETDURATION:";
  const size_t at = text.find(tag);
  FUZZ_CHECK(at != std::string::npos);
  const int64_t header_us = std::strtoll(text.c_str() + at + tag.size(), nullptr, 10) * 1000000;
  const bool replaced = static_cast<long double>(header_us) >= 1.1L * static_cast<long double>(sum);
  FUZZ_CHECK(playlist.target_duration_us == (replaced ? sum : header_us));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::set_log_to_stdout(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto item = DVCorePlayerItemInternal::create();
  DVCoreURLItemList pre, video, mid;
  std::vector<Written> pre_written, video_written, mid_written;
  size_t pos = 0;
  while (pos < input.size()) {
    size_t end = input.find('\n', pos);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() < 2 || line[1] != ' ') continue;
    const std::string_view rest = line.substr(2);
    Written w;
    switch (line[0]) {
      case 'S': item->setStartTime(std::strtoll(std::string(rest).c_str(), nullptr, 10)); break;
      case 'P': pre.push_back(make_segment(rest, &w)); pre_written.push_back(w); break;
      case 'V': video.push_back(make_segment(rest, &w)); video_written.push_back(w); break;
      case 'M': mid.push_back(make_segment(rest, &w)); mid_written.push_back(w); break;
      default: break;
    }
  }
  item->setPreAdURLs(DVCoreSchemeURLItems(pre));
  item->setVideoURLs(DVCoreSchemeURLItems(video));

  if (std::optional<std::string> text = DVCoreCreatePlaylistURL(item.get())) {
    std::vector<Written> entries = pre_written;
    entries.insert(entries.end(), video_written.begin(), video_written.end());
    check_read_back(*text, entries);
  }
  if (std::optional<std::string> text = DVCoreCreateMidAdPlaylistText(DVCoreSchemeURLItems(mid))) {
    check_read_back(*text, mid_written);
  }
  return 0;
}
