// URL, codec, authentication-state and redirect-memory rules of the HTTP client, checked as text.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "streamcache/http_auth.h"
#include "streamcache/redirect_manager.h"
#include "streamcache/text_codec.h"
#include "streamcache/url.h"
#include "support/http_faults.h"

namespace streamcache {
namespace {

// Feeds literal strings to stateless URL, codec and date functions and to two stateful objects,
// then compares the text or numbers that come back. Most stateless checks are table loops whose
// failure message prints the input, so a new rule is usually one more row. The authentication
// tests share a path: a challenge header goes into the state, create_response turns credentials,
// path and method into a header line, and digest_params splits that line for checking. In those
// tests and the redirect test the order of calls matters, because earlier calls decide what later
// ones return.
TEST(HttpHelpers, UrlSplitFindsEveryPart) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* user_info;
    const char* host;
    // -1 stands for no usable port, whether it is absent, empty ("h:") or rejected. bad_port tells
    // the last case apart: "h:x" and "h:99999" (above 65535) set it, "h:" does not.
    int port;
    const char* path;
    bool bad_port;
  };
  // The user info ends at the last '@', so "a@b@h" gives "a@b" and host "h", and it stays
  // percent-encoded. IPv6 brackets are stripped from the host. The query stays in the path, even
  // when no slash precedes it. Text without a scheme lands whole in the path.
  const Case cases[] = {
      {"http://example.com/a/b?c=d", "http", "", "example.com", -1, "/a/b?c=d", false},
      {"http://h:8080/x", "http", "", "h", 8080, "/x", false},
      {"http://user:pa%40ss@h:81?q", "http", "user:pa%40ss", "h", 81, "?q", false},
      {"http://a@b@h/", "http", "a@b", "h", -1, "/", false},
      {"http://[::1]:8080/v", "http", "", "::1", 8080, "/v", false},
      {"http://[::1]/v", "http", "", "::1", -1, "/v", false},
      {"http://h:/p", "http", "", "h", -1, "/p", false},
      {"http://h:x/p", "http", "", "h", -1, "/p", true},
      {"http://h:99999/p", "http", "", "h", -1, "/p", true},
      {"http://h", "http", "", "h", -1, "", false},
      {"no-colon/at/all", "", "", "", -1, "no-colon/at/all", false},
      {"rwstream:/one-slash", "rwstream", "", "one-slash", -1, "", false},
  };
  for (const auto& c : cases) {
    url_parts_t p = url_split(c.url);
    EXPECT_EQ(p.scheme, c.scheme) << c.url;
    EXPECT_EQ(p.user_info, c.user_info) << c.url;
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
    EXPECT_EQ(p.path, c.path) << c.url;
    EXPECT_EQ(p.bad_port, c.bad_port) << c.url;
  }
}

TEST(HttpHelpers, UrlJoinAndDecode) {
  EXPECT_EQ(url_join("http", "u:p", "h", 8080), "http://u:p@h:8080");
  // An empty scheme, empty user info and negative port each drop out together with their
  // separators.
  EXPECT_EQ(url_join("", "", "h", -1), "h");
  // A host containing colons gets its brackets back, the reverse of the split; otherwise the port
  // could not be told from the address.
  EXPECT_EQ(url_join("", "", "::1", 80), "[::1]:80");
  struct Case {
    const char* in;
    const char* out;
  };
  // '+' becomes a space and hex digits match in either case. A '%' without two hex digits after it
  // is kept as written, and in "%%41" the second '%' is not decoded either, so the text comes back
  // unchanged rather than as "%A".
  const Case cases[] = {{"a%20b", "a b"}, {"a+b", "a b"},     {"%4a%4A", "JJ"},
                        {"%zz1", "%zz1"}, {"100%", "100%"},   {"%4", "%4"},
                        {"%%41", "%%41"}, {"p%3Aw", "p:w"}};
  for (const auto& c : cases) EXPECT_EQ(url_decode(c.in), c.out) << c.in;
}

TEST(HttpHelpers, RelativeLocationsResolveAgainstTheCurrentUrl) {
  struct Case {
    const char* base;
    const char* location;
    const char* want;
  };
  // A relative location replaces everything after the last slash of the base path, and the base
  // query is dropped first: "/a/b/c" with "../d?x=1" becomes "/a/b/../d?x=1", then "/a/d?x=1". A
  // location of only "?r" keeps the whole path. Surplus ".." steps stop at the root, fragments are
  // removed, and user info survives as long as the host is inherited.
  const Case cases[] = {
      {"http://h:1/a/b/c?q", "d", "http://h:1/a/b/d"},
      {"http://h:1/a/b/c", "../d?x=1", "http://h:1/a/d?x=1"},
      {"http://h:1/a/b/c", "/e/./f/../g", "http://h:1/e/g"},
      {"http://h:1/a/b/c", "//other:2/p", "http://other:2/p"},
      {"http://h:1/a/b/c?q", "?r", "http://h:1/a/b/c?r"},
      {"http://h:1/a", "http://x/y#frag", "http://x/y"},
      {"http://h:1", "z", "http://h:1/z"},
      {"http://u:p@h/a/b", "c", "http://u:p@h/a/c"},
      {"http://h/a/b", "../../../../c", "http://h/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_resolve(c.base, c.location), c.want) << c.base << " + " << c.location;
  }
}

TEST(HttpHelpers, LocalMeansTheParsedHostIs127001) {
  EXPECT_TRUE(url_is_local("http://127.0.0.1/a"));
  EXPECT_TRUE(url_is_local("http://127.0.0.1:8080/a"));
  // The address in a query, in a path or as the start of a longer host name must not count, so a
  // substring or prefix search over the URL would fail these cases.
  EXPECT_FALSE(url_is_local("http://127.0.0.2/a?next=127.0.0.1"));
  EXPECT_FALSE(url_is_local("http://example.com/127.0.0.1/x"));
  EXPECT_FALSE(url_is_local("http://127.0.0.1.example.com/"));
}

TEST(HttpHelpers, HexBase64AndMd5MatchTheirStandards) {
  const uint8_t bytes[] = {0x00, 0x7f, 0xa5, 0xff};
  // Four bytes give eight digits plus the terminator. The array starts zeroed, so the string
  // comparison ends correctly even if only the digits are written.
  char out[9] = {};
  hex_encode(out, bytes, 4, false);
  EXPECT_STREQ(out, "007FA5FF");
  hex_encode(out, bytes, 4, true);
  EXPECT_STREQ(out, "007fa5ff");
  // RFC 4648 section 10.
  const char* b64[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                          {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}};
  for (auto& c : b64) EXPECT_EQ(base64_encode(c[0]), c[1]) << c[0];
  // RFC 1321 appendix A.5, fed in pieces.
  EXPECT_EQ(md5_hex({""}), "d41d8cd98f00b204e9800998ecf8427e");
  // Splitting the input must not change the digest: the pieces hash as the single string "message
  // digest".
  EXPECT_EQ(md5_hex({"message ", "digest"}), "f96b697d7cb7938d525a2f31aaf161d0");
}

// The three forms RFC 9110 §5.6.7 names, its own example in each (784111777 s after 1970), and
// dates that only look like them.
TEST(HttpHelpers, HttpDatesInEveryFormHttpNames) {
  const int64_t kExample = 784111777;
  const struct {
    const char* text;
    // Zero is a valid result (the first second of 1970), so refusal needs a negative marker and
    // the loop tests want >= 0.
    int64_t want;  // -1: refused
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kExample},
      {"Sun Nov  6 08:49:37 1994", kExample},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Wed, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Thu, 29 Feb 2027 00:00:00 GMT", -1},
      {"Sun, 31 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", -1},
      {"Sun, 6 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 94 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:3", -1},
      {"Sun Nov 06 08:49:37 1994 ", -1},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", -1},
      {"784111777", -1},
      {"", -1},
      {",", -1},
  };
  for (const auto& c : cases) {
    // A starting value that no row expects, so a parser that reports success without storing a
    // result fails the comparison.
    int64_t seconds = -7;
    const bool ok = parse_http_date(c.text, seconds);
    EXPECT_EQ(ok, c.want >= 0) << c.text;
    if (ok) {
      EXPECT_EQ(seconds, c.want) << c.text;
    }
  }
  // A two-digit year more than 50 years ahead of this clock is of the century before.
  int64_t seconds = 0;
  // Year 99 read as 2099 is over 50 years ahead while the clock is before 2049, so it becomes
  // 1999. That day was a Friday, so this row also shows that a weekday name that disagrees with
  // the date is accepted.
  ASSERT_TRUE(parse_http_date("Monday, 01-Jan-99 00:00:00 GMT", seconds));
  EXPECT_EQ(seconds, 915148800);
}

// Splits a Digest line into its parameters. The prefix is 22 characters and the closing CR LF is
// 2, hence the start at 22 and the length of size - 24. Pass only Digest answers: a Basic line
// fails the prefix check.
std::map<std::string, std::string> digest_params(const std::string& line) {
  EXPECT_EQ(line.rfind("Authorization: Digest ", 0), 0u) << line;
  EXPECT_GE(line.size(), 2u);
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
  return testsupport::parse_auth_params(line.substr(22, line.size() - 24));
}

// Each call builds a separate state, so a nonce, count or scheme left by one case cannot reach the
// next.
shared_obj_t<http_auth_state_t> fresh_state() { return make_shared_obj<http_auth_state_t>(); }

TEST(HttpAuthState, DigestAnswerFollowsRfc2617) {
  struct Case {
    const char* challenge;
    bool want_qop;
    const char* algorithm;
  };
  // qop is used only when the offer includes "auth". An offer of "auth-int" alone is answered in
  // the older form, without qop, cnonce or nc.
  const Case cases[] = {
      {"Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
       true, ""},
      {"Digest realm=\"r\", nonce=\"n1\", algorithm=MD5-sess, qop=\"auth\"", true, "MD5-sess"},
      {"Digest realm=\"r\", nonce=\"n1\", algorithm=MD5", false, "MD5"},
      {"Digest realm=\"r\", nonce=\"n1\", qop=\"auth-int\"", false, ""},
  };
  for (const auto& c : cases) {
    auto state = fresh_state();
    state->handle_header("WWW-Authenticate", c.challenge);
    std::string line = state->create_response("Mufasa:Circle%20Of%20Life", "/dir/index.html", "GET");
    auto p = digest_params(line);
    EXPECT_EQ(p["username"], "Mufasa") << c.challenge;
    EXPECT_EQ(p["uri"], "/dir/index.html");
    // These presence checks use count and must come before p["nc"] and p["cnonce"] are read,
    // because operator[] on a map inserts a missing key.
    EXPECT_EQ(p.count("qop") == 1, c.want_qop) << c.challenge;
    EXPECT_EQ(p.count("cnonce") == 1, c.want_qop);
    EXPECT_EQ(p.count("nc") == 1, c.want_qop);
    EXPECT_EQ(p["algorithm"], c.algorithm);
    if (c.want_qop) {
      EXPECT_EQ(p["nc"], "00000001");
      EXPECT_TRUE(std::regex_match(p["cnonce"], std::regex("[0-9a-f]{16}"))) << p["cnonce"];
    }
    // The credentials were passed percent-encoded, yet the hash must match the decoded password
    // "Circle Of Life".
    EXPECT_TRUE(testsupport::digest_response_valid(p, "Circle Of Life", "GET")) << line;
  }
}

TEST(HttpAuthState, NonceCountRisesAndACnonceIsNeverReused) {
  auto state = fresh_state();
  state->handle_header("WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"");
  auto a = digest_params(state->create_response("u:p", "/", "GET"));
  auto b = digest_params(state->create_response("u:p", "/", "GET"));
  EXPECT_EQ(a["nc"], "00000001");
  EXPECT_EQ(b["nc"], "00000002");
  EXPECT_NE(a["cnonce"], b["cnonce"]);
  // A nextnonce replaces the nonce without a new challenge, and the count restarts at 1 because it
  // counts uses of one nonce.
  state->handle_header("Authentication-Info", "nextnonce=\"n2\"");
  auto c = digest_params(state->create_response("u:p", "/", "GET"));
  EXPECT_EQ(c["nonce"], "n2");
  EXPECT_EQ(c["nc"], "00000001");
}

TEST(HttpAuthState, BasicNeverReplacesDigestAndBadInputGivesNoLine) {
  auto state = fresh_state();
  state->handle_header("WWW-Authenticate", "Basic realm=\"zz\"");
  EXPECT_EQ(state->create_response("alice:secret", "/", "GET"),
            "Authorization: Basic YWxpY2U6c2VjcmV0\r\n");
  EXPECT_EQ(state->create_response("alice", "/", "GET"), "");  // no ':'
  EXPECT_EQ(state->create_response("alice%0d%0aX:1", "/", "GET"), "");  // CR LF after decoding
  state->handle_header("WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\"");
  state->handle_header("WWW-Authenticate", "Basic realm=\"zz\"");
  // Type 2 is Digest; the later Basic challenge left it in place.
  EXPECT_EQ(state->auth_type(), 2);
  // A challenge value smuggling a line break gets no answer at all.
  auto evil = fresh_state();
  evil->handle_header("WWW-Authenticate", "Digest realm=\"r\rX-Evil: 1\", nonce=\"n\"");
  EXPECT_EQ(evil->create_response("u:p", "/", "GET"), "");
}

TEST(HttpAuthState, QuotesAndBackslashesAreEscapedBothWays) {
  auto state = fresh_state();
  state->handle_header("WWW-Authenticate", "Digest realm=\"a \\\"q\\\" b\\\\\", nonce=\"n\"");
  EXPECT_EQ(state->snapshot().realm, "a \"q\" b\\");
  // %22 decodes to a quote first and is escaped afterwards, which is why the line holds we\"ird.
  std::string line = state->create_response("we%22ird:p", "/", "GET");
  EXPECT_NE(line.find("username=\"we\\\"ird\""), std::string::npos) << line;
  EXPECT_NE(line.find("realm=\"a \\\"q\\\" b\\\\\""), std::string::npos) << line;
  EXPECT_TRUE(testsupport::digest_response_valid(digest_params(line), "p", "GET"));
}

TEST(HttpAuthState, StaleFlagIsSetByAChallengeAndClearedByAnAnswer) {
  auto state = fresh_state();
  // The upper-case TRUE also pins that the value is matched without regard to case.
  state->handle_header("WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\", stale=TRUE");
  EXPECT_EQ(state->snapshot().stale_flag, 1);
  state->create_response("u:p", "/", "GET");
  EXPECT_EQ(state->snapshot().stale_flag, 0);
}

// Answers of overlapping requests land in any order: the state only moves on from what a request
// answered, and the request's own answer says whether a retry is worth it.
TEST(HttpAuthState, OnlyAnAnswerToWhatTheStateHoldsMovesIt) {
  auto state = fresh_state();
  // create_response fills a basis with what its answer was built from. Handing it back to
  // take_challenge lets the state tell a current answer from an outdated one.
  http_auth_state_t::basis_t unanswered, first, second;
  state->create_response("u:p", "/", "GET", &unanswered);  // made before any challenge
  // The result is false, yet the challenge is stored: the next two answers are built from n1.
  EXPECT_FALSE(state->take_challenge("WWW-Authenticate", "Digest realm=\"r\", nonce=\"n1\"",
                                     unanswered));
  state->create_response("u:p", "/", "GET", &first);
  state->create_response("u:p", "/", "GET", &second);
  EXPECT_EQ(first.nonce, "n1");
  EXPECT_TRUE(state->take_challenge("WWW-Authenticate",
                                    "Digest realm=\"r\", nonce=\"n2\", stale=true", first));
  EXPECT_EQ(state->snapshot().nonce, "n2");
  // `second` answered n1 too: its own stale answer asks for a retry, which the n2 held serves.
  EXPECT_TRUE(state->take_challenge("WWW-Authenticate",
                                    "Digest realm=\"r\", nonce=\"n3\", stale=true", second));
  EXPECT_EQ(state->snapshot().nonce, "n2");
  // The late answer to the request made before any challenge changes nothing.
  http_auth_state_t::basis_t late = unanswered;
  EXPECT_FALSE(state->take_challenge("WWW-Authenticate", "Digest realm=\"r\", nonce=\"n1\"", late));
  EXPECT_EQ(state->snapshot().nonce, "n2");
  // The same nonce answered again without stale: wrong credentials, no retry.
  http_auth_state_t::basis_t third;
  state->create_response("u:p", "/", "GET", &third);
  EXPECT_FALSE(state->take_challenge("WWW-Authenticate", "Digest realm=\"r\", nonce=\"n2\"", third));
  // A Digest challenge after a Basic one is fresh; a Basic one never replaces Digest.
  auto basic = fresh_state();
  basic->handle_header("WWW-Authenticate", "Basic realm=\"zz\"");
  http_auth_state_t::basis_t b;
  basic->create_response("u:p", "/", "GET", &b);
  // The basis recorded a Basic answer, so a Digest challenge counts as an upgrade worth retrying.
  EXPECT_TRUE(basic->take_challenge("WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\"", b));
  EXPECT_EQ(basic->snapshot().auth_type, 2);
  EXPECT_FALSE(basic->take_challenge("WWW-Authenticate", "Basic realm=\"zz\"", b));
  EXPECT_EQ(basic->snapshot().auth_type, 2);
}

TEST(RedirectMemory, KeepsTheFirstTargetAndForgetsFailures) {
  url_redirect_manager_t m;
  m.on_redirect("http://a/x", "http://b/x");
  // The second target for the same source is ignored, so the lookup still gives b.
  m.on_redirect("http://a/x", "http://c/x");
  EXPECT_EQ(m.lookup("http://a/x"), "http://b/x");
  // An unknown URL comes back unchanged, so callers need no separate "not found" case; the later
  // checks use this to show that an entry is absent.
  EXPECT_EQ(m.lookup("http://z/"), "http://z/");
  m.on_redirect("http://127.0.0.1:8080/p", "http://b/p");
  m.on_redirect("http://127.0.0.1/p", "http://b/p");
  EXPECT_EQ(m.lookup("http://127.0.0.1:8080/p"), "http://127.0.0.1:8080/p");
  EXPECT_EQ(m.lookup("http://127.0.0.1/p"), "http://127.0.0.1/p");
  // An empty source or an empty target stores nothing.
  m.on_redirect("", "http://b/");
  m.on_redirect("http://d/", "");
  EXPECT_EQ(m.lookup("http://d/"), "http://d/");
  // A failure of the target forgets the entry that leads to it.
  m.on_redirect("http://e/", "http://f/");
  m.on_failure("http://f/");
  EXPECT_EQ(m.lookup("http://e/"), "http://e/");
  // Failure of the source URL itself drops its entry too, not only failure of the target.
  m.on_failure("http://a/x");
  EXPECT_EQ(m.lookup("http://a/x"), "http://a/x");
  m.on_redirect("http://g/", "http://h/");
  m.clear();
  EXPECT_EQ(m.lookup("http://g/"), "http://g/");
}

}  // namespace
}  // namespace streamcache
