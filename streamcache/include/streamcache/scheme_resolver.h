// Parser of one "rwstream://" address: "rwstream://" followed by one or more items
// [[:key="value":]] written back to back, nothing before, between or after them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace streamcache {

class rws_scheme_resolver_t {
 public:
  explicit rws_scheme_resolver_t(std::string_view text);

  // True only when the whole text parsed and carried exactly one non-empty "url" item.
  bool ok() const { return ok_; }
  const std::string& url() const { return url_; }
  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<std::string>& values() const { return values_; }

  // Value of the first item named `key` as a 32-bit signed integer: an optional sign followed only by
  // decimal digits ("+7" reads 7, a lone sign reads 0). False when absent, malformed or out of range.
  bool int_value(std::string_view key, int& out) const;

 private:
  bool parse();

  std::string input_;
  std::vector<std::string> keys_;
  std::vector<std::string> values_;
  std::string url_;
  bool ok_ = false;
};

}  // namespace streamcache
