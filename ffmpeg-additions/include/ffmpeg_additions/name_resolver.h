// Host name resolution for the inputs this layer lets FFmpeg open directly (http and https items).
// FFmpeg 5.1's own tcp protocol cannot be changed, so the name is resolved here first with the
// behaviour the system wants from its TCP open: the lookup runs on a detached thread (a slow DNS
// answer never holds the caller past its budget or past an interrupt), the caller first looks at
// the answer after 500 ms and gives up after 10 s; the result is recorded as the CDN address and
// the status 61457 (resolved) or 104 (not resolved).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace ffmpeg_additions {

struct NameResolverTiming {
  int64_t look_interval_us = 500000;  // the answer is looked at every 500 ms, first after 500 ms
  int64_t budget_us = 10000000;       // 10 s in all
};

// The lookup itself: getaddrinfo-like, 0 and the first IPv4 address (network order) on success.
// The default is getaddrinfo (any family, stream sockets); tests can slow it down.
using NameLookup = std::function<int(const std::string& host, const std::string& port,
                                     uint32_t* ipv4_network_order)>;

// Resolves `host`:`port`. 0 on success (ff_set_cdn_ip with the first IPv4 address when there is
// one, status 61457); AVERROR(EIO) when it failed or the budget ran out (status 104); AVERROR_EXIT
// when `interrupt` fired (status 104). AVERROR(EINVAL) for an empty host or a port outside 1..65535.
int resolve_host_name(const std::string& host, int port, AVIOInterruptCB interrupt,
                      const NameResolverTiming& timing = {}, NameLookup lookup = {});

// Resolves the host of an "http://" or "https://" URL (default ports 80 and 443). Any other URL,
// or a URL without a host, gives AVERROR(EINVAL).
int resolve_url_host(const std::string& url, AVIOInterruptCB interrupt,
                     const NameResolverTiming& timing = {});

// Process-wide timing used by the playlist reader's http opens (tests shorten it).
void set_default_name_resolver_timing(const NameResolverTiming& timing);
NameResolverTiming default_name_resolver_timing();

}  // namespace ffmpeg_additions
