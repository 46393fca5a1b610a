// Operations on URLs (groups Utils and url_type): query parsing and joining, rebuilding a URL from
// its parts, and the URL escapes. A URL is held as its parts; `parse` reads the generic
// scheme://user@host:port/path?query#fragment form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/utils/string_groups.h"

namespace apputils {

struct URL {
  std::string scheme, user, password, host;
  std::optional<long> port;
  std::string path, query, fragment;
  bool hasQuery = false, hasFragment = false;

  static std::optional<URL> parse(std::string_view text);
  std::string absoluteString() const;
};

}  // namespace apputils

namespace Utils {

std::string encodedURIComponent(const std::optional<std::string>& text);
apputils::OrderedJson parseQueryComponentsFromQueryString(const std::optional<std::string>& query,
                                                          bool includingDuplicateParamName = true);
apputils::OrderedJson queryComponents(const apputils::URL& url);
apputils::OrderedJson queryComponentsIgnoringDuplicateParamName(const apputils::URL& url);
apputils::OrderedJson queryComponentsOfUrlString(std::string_view text);
std::string joinQueryComponents(const apputils::OrderedJson& dictionary);
std::optional<std::string> queryComponentNamed(const apputils::URL& url, const std::string& name, size_t index = 0);
apputils::URL URLByAppendingQueryComponentNamed(const apputils::URL& url, const std::string& name,
                                                const std::optional<std::string>& value);
apputils::URL URLByRemovingQueryComponents(const apputils::URL& url, const std::vector<std::string>& names);
apputils::URL URLByReplacingQuery(const apputils::URL& url, const apputils::OrderedJson& dictionary);
std::optional<apputils::URL> URLWithScheme(const std::string& scheme, const std::string& host,
                                           std::optional<long> port, const std::string& path,
                                           const std::string& query, const std::string& fragment);
apputils::URL URLByAppendingRandomToken(const apputils::URL& url);
bool isOfficalAccountJumpPage(const std::optional<apputils::URL>& url);
// "+" to space, then percent escapes decoded as UTF-8.
std::optional<std::string> decodeUrl(const std::optional<std::string>& text);
// Only ASCII letters, digits and "-", "_", "." stay.
std::optional<std::string> encodeUrl(const std::optional<std::string>& text);

}  // namespace Utils

namespace url_type {
bool isTel(const apputils::URL& url);
bool isAppStoreURL(const apputils::URL& url);
std::optional<std::string> appStoreID(const apputils::URL& url);
}  // namespace url_type
