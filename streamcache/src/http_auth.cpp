#include "streamcache/http_auth.h"

#include <cstdio>

#include "streamcache/random_source.h"
#include "streamcache/text_codec.h"
#include "streamcache/url.h"

namespace streamcache {
namespace {

constexpr size_t kMaxValueLength = 383;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "key=value, key2="quoted \" value"" pairs; each goes to `handler(key, value)` with the key's
// '=' kept.
template <typename Handler>
void parse_key_value(std::string_view text, Handler&& handler) {
  size_t i = 0;
  const size_t n = text.size();
  for (;;) {
    while (i < n && (is_blank(text[i]) || text[i] == ',')) ++i;
    if (i >= n) return;
    size_t eq = text.find('=', i);
    if (eq == std::string_view::npos || eq + 1 >= n) return;
    std::string_view key = text.substr(i, eq + 1 - i);
    i = eq + 1;
    std::string value;
    if (text[i] == '"') {
      ++i;
      while (i < n && text[i] != '"') {
        char c = text[i];
        if (c == '\\') {
          if (i + 1 >= n) {
            i = n;
            break;
          }
          c = text[++i];
        }
        if (value.size() < kMaxValueLength) value.push_back(c);
        ++i;
      }
      if (i < n) ++i;  // closing quote
    } else {
      while (i < n && !is_blank(text[i]) && text[i] != ',') {
        if (value.size() < kMaxValueLength) value.push_back(text[i]);
        ++i;
      }
    }
    handler(key, std::string_view(value));
  }
}

// The first "auth" token of the offered list, or nothing: "auth-int" alone is not answered.
std::string choose_qop(const std::string& offered) {
  size_t pos = 0;
  while ((pos = offered.find("auth", pos)) != std::string::npos) {
    size_t after = pos + 4;
    bool end_ok = after == offered.size() || is_blank(offered[after]) || offered[after] == ',';
    bool start_ok = pos == 0 || is_blank(offered[pos - 1]) || offered[pos - 1] == ',';
    if (end_ok && start_ok) return "auth";
    pos = after;
  }
  return {};
}

std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

void http_auth_state_t::handle_basic_params(http_auth_state_t& state, std::string_view key,
                                            std::string_view value) {
  if (iequals(key, "realm=")) state.realm_ = std::string(value);
}

void http_auth_state_t::handle_digest_params(http_auth_state_t& state, std::string_view key,
                                             std::string_view value) {
  std::string v(value);
  if (iequals(key, "realm=")) {
    state.realm_ = v;
  } else if (iequals(key, "nonce=")) {
    state.nonce_ = v;
  } else if (iequals(key, "opaque=")) {
    state.opaque_ = v;
  } else if (iequals(key, "algorithm=")) {
    state.algorithm_ = v;
  } else if (iequals(key, "qop=")) {
    state.qop_ = v;
  } else if (iequals(key, "stale=")) {
    state.stale_ = v;
  }
}

void http_auth_state_t::handle_digest_update(http_auth_state_t& state, std::string_view key,
                                             std::string_view value) {
  if (iequals(key, "nextnonce=") && state.nonce_ != value) {
    state.nonce_ = std::string(value);
    // A new nonce starts its own count (RFC 2617 3.2.2).
    state.nonce_count_ = 0;
  }
}

void http_auth_state_t::handle_header(std::string_view name, std::string_view value) {
  std::lock_guard<std::mutex> lock(mutex_);
  take_locked(name, value);
}

void http_auth_state_t::take_locked(std::string_view name, std::string_view value) {
  const int was_type = auth_type_;
  const std::string was_nonce = nonce_;
  const std::string was_realm = realm_;
  const std::string was_opaque = opaque_;
  const std::string was_algorithm = algorithm_;
  const std::string was_qop = qop_;
  if (iequals(name, "WWW-Authenticate") || iequals(name, "Proxy-Authenticate")) {
    if (istarts_with(value, "Basic ") && auth_type_ <= 1) {
      auth_type_ = 1;
      realm_.clear();
      stale_flag_ = 0;
      parse_key_value(value.substr(6), [this](std::string_view k, std::string_view v) {
        handle_basic_params(*this, k, v);
      });
    } else if (istarts_with(value, "Digest ") && auth_type_ <= 2) {
      auth_type_ = 2;
      nonce_.clear();
      algorithm_.clear();
      qop_.clear();
      opaque_.clear();
      stale_.clear();
      nonce_count_ = 0;
      realm_.clear();
      stale_flag_ = 0;
      parse_key_value(value.substr(7), [this](std::string_view k, std::string_view v) {
        handle_digest_params(*this, k, v);
      });
      qop_ = choose_qop(qop_);
      if (iequals(stale_, "true")) stale_flag_ = 1;
    }
  } else if (iequals(name, "Authentication-Info")) {
    parse_key_value(value, [this](std::string_view k, std::string_view v) {
      handle_digest_update(*this, k, v);
    });
  }
  if (auth_type_ != was_type || nonce_ != was_nonce || realm_ != was_realm ||
      opaque_ != was_opaque || algorithm_ != was_algorithm || qop_ != was_qop) {
    ++generation_;
  }
}

bool http_auth_state_t::take_challenge(std::string_view name, std::string_view value,
                                       basis_t& basis) {
  // Whether the challenge asks this request to try again: from the answer itself, since the
  // shared fields may already hold another download's challenge, older or newer.
  bool fresh = false;
  if (istarts_with(value, "Digest ")) {
    if (basis.auth_type == 1) {
      fresh = true;
    } else if (basis.auth_type == 2) {
      std::string nonce;
      bool stale = false;
      parse_key_value(value.substr(7), [&](std::string_view k, std::string_view v) {
        if (iequals(k, "nonce=")) nonce = std::string(v);
        if (iequals(k, "stale=")) stale = iequals(v, "true");
      });
      fresh = stale || nonce != basis.nonce;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Answers to overlapping requests arrive in any order: a challenge answering a request made
  // before another answer changed the fields may be the older one (a nonce the server has since
  // replaced), and taking it would send every download back to a refused nonce. Each change is
  // thus taken only from an answer to a request made from the fields it replaces, so the fields
  // only ever move to a challenge given after the one they held.
  if (basis.generation == generation_) {
    take_locked(name, value);
    basis.generation = generation_;  // the same answer's further challenges are taken too
  }
  return fresh;
}

std::string http_auth_state_t::create_response(std::string_view user_info,
                                               std::string_view request_target,
                                               std::string_view method, basis_t* basis) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (basis != nullptr) {
    basis->generation = generation_;
    basis->auth_type = auth_type_;
    basis->nonce = nonce_;
  }
  stale_flag_ = 0;
  if (user_info.find(':') == std::string_view::npos) return {};
  std::string decoded = url_decode(user_info);
  if (decoded.empty() || has_control_chars(decoded)) return {};
  if (auth_type_ == 1) {
    return "Authorization: Basic " + base64_encode(decoded) + "\r\n";
  }
  if (auth_type_ == 2) {
    auto colon = decoded.find(':');
    if (colon == std::string::npos) return {};
    return make_digest(decoded.substr(0, colon), decoded.substr(colon + 1), request_target, method);
  }
  return {};
}

std::string http_auth_state_t::make_digest(const std::string& user, const std::string& password,
                                           std::string_view request_target,
                                           std::string_view method) {
  // Challenge fields go back into a header line; a server that sent control characters in them
  // gets no answer rather than a split header.
  for (const std::string* field : {&realm_, &nonce_, &opaque_, &algorithm_, &qop_}) {
    if (has_control_chars(*field)) return {};
  }
  if (has_control_chars(request_target) || has_control_chars(method)) return {};

  const bool sess = iequals(algorithm_, "MD5-sess");
  if (!algorithm_.empty() && !iequals(algorithm_, "MD5") && !sess) return {};
  if (!qop_.empty() && qop_ != "auth") return {};

  nonce_count_ += 1;
  char nc[16];
  std::snprintf(nc, sizeof nc, "%08x", nonce_count_);

  uint8_t random[8];
  if (!secure_random_bytes(random, sizeof random)) return {};
  std::string cnonce(16, '0');
  hex_encode(cnonce.data(), random, sizeof random, true);

  std::string ha1 = md5_hex({user, ":", realm_, ":", password});
  if (sess) ha1 = md5_hex({ha1, ":", nonce_, ":", cnonce});
  std::string ha2 = md5_hex({method, ":", request_target});
  std::string response = qop_.empty()
                             ? md5_hex({ha1, ":", nonce_, ":", ha2})
                             : md5_hex({ha1, ":", nonce_, ":", nc, ":", cnonce, ":", qop_, ":", ha2});
  if (ha1.empty() || ha2.empty() || response.empty()) return {};

  std::string line = "Authorization: Digest ";
  line += "username=" + quoted(user);
  line += ",realm=" + quoted(realm_);
  line += ",nonce=" + quoted(nonce_);
  line += ",uri=" + quoted(request_target);
  line += ",response=" + quoted(response);
  if (!algorithm_.empty()) line += ",algorithm=" + algorithm_;
  if (!opaque_.empty()) line += ",opaque=" + quoted(opaque_);
  if (!qop_.empty()) {
    line += ",qop=" + quoted(qop_);
    line += ",cnonce=" + quoted(cnonce);
    line += std::string(",nc=") + nc;
  }
  line += "\r\n";
  return line;
}

http_auth_state_t::snapshot_t http_auth_state_t::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_t s;
  s.auth_type = auth_type_;
  s.realm = realm_;
  s.nonce = nonce_;
  s.algorithm = algorithm_;
  s.qop = qop_;
  s.opaque = opaque_;
  s.stale = stale_;
  s.nonce_count = nonce_count_;
  s.stale_flag = stale_flag_;
  return s;
}

int http_auth_state_t::auth_type() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return auth_type_;
}

}  // namespace streamcache
