// The HTTP client against real servers on loopback: nginx for ranges, redirects, Basic
// authentication and error statuses; our fault server for Digest peers, proxies, broken answers
// and stalls. General behaviour runs on 127.0.0.2 so that nothing passes for being "local".
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "platform/clock.h"
#include "platform/env.h"
#include "streamcache/http_client.h"
#include "streamcache/settings.h"
#include "streamcache/text_codec.h"
#include "support/fault_server.h"
#include "support/http_faults.h"
#include "support/http_peers.h"
#include "support/nginx_server.h"

namespace streamcache {
namespace {
namespace http_client_test {

using testsupport::FaultConnection;
using testsupport::FaultServer;
using testsupport::HttpRequest;

constexpr size_t kDataSize = 300000;

std::string make_data(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

std::string sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out(len * 2, '0');
  hex_encode(out.data(), digest, len, true);
  return out;
}

struct fetch_result_t {
  int open = 0;
  int last_read = 0;  // the read result that ended the body
  std::string body;
  int64_t size = -1;
  int status = 0;
  int redirects = 0;
};

// Opens [start, end) and reads the body in 1 KiB calls until 0 or an error.
fetch_result_t fetch(const std::string& url, int64_t start = 0, int64_t end = 0,
                     shared_obj_t<http_auth_state_t> auth = {},
                     url_redirect_listener_t* redirects = nullptr,
                     const std::atomic<int>* abort_flag = nullptr) {
  fetch_result_t r;
  if (auth.empty()) auth = make_shared_obj<http_auth_state_t>();
  http_client_t client(url, auth, abort_flag);
  client.set_redirect_listener(redirects);
  r.open = client.open(start, end);
  r.size = client.size();
  r.status = client.status();
  r.redirects = client.redirects_followed();
  if (r.open != 0) return r;
  char piece[1024];
  for (;;) {
    int n = client.read(piece, sizeof piece);
    if (n <= 0) {
      r.last_read = n;
      break;
    }
    r.body.append(piece, static_cast<size_t>(n));
  }
  return r;
}

// Environment without any proxy for every test unless it sets one.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_env_override("http_proxy", std::nullopt);
    platform::set_env_override("no_proxy", std::nullopt);
  }
  void TearDown() override {
    platform::clear_env_override("http_proxy");
    platform::clear_env_override("no_proxy");
  }
};

class HttpClientNginx : public HttpClientTest {
 protected:
  static void SetUpTestSuite() {
    data_ = new std::string(make_data(kDataSize, 7));
    nginx_ = new testsupport::NginxServer("127.0.0.2");
    nginx_->write_file("data.bin", *data_);
    nginx_->write_file("private/data.bin", *data_);
    nginx_->add_basic_auth_user("alice", "s3cret");
    nginx_->add_server_config("location /private/ { auth_basic \"zz\"; auth_basic_user_file " +
                              nginx_->htpasswd_path() + "; }");
    nginx_->add_server_config("location = /busy { return 503; }");
    nginx_->add_server_config("location = /forbidden { return 403; }");
    nginx_->add_server_config("location = /payme { return 402; }");
    // Chains of 11 and 12 redirects that end at the data, each hop a path-only Location.
    for (int hops : {11, 12}) {
      for (int i = 0; i < hops; ++i) {
        std::string next = i + 1 == hops ? "/data.bin"
                                         : "/r" + std::to_string(hops) + "/" + std::to_string(i + 1);
        nginx_->add_server_config("location = /r" + std::to_string(hops) + "/" +
                                  std::to_string(i) + " { return 302 " + next + "; }");
      }
    }
    for (int code : {301, 302, 303, 307, 308}) {
      nginx_->add_server_config("location = /code" + std::to_string(code) + " { return " +
                                std::to_string(code) + " /data.bin; }");
    }
    // A relative target, resolved against /dir/sub/start.
    nginx_->add_server_config("location = /dir/sub/start { return 302 ../../data.bin; }");
    ASSERT_TRUE(nginx_->start());
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    delete data_;
    data_ = nullptr;
  }
  static testsupport::NginxServer* nginx_;
  static std::string* data_;
};
testsupport::NginxServer* HttpClientNginx::nginx_ = nullptr;
std::string* HttpClientNginx::data_ = nullptr;

TEST_F(HttpClientNginx, ByteRangesArriveIntact) {
  struct Case {
    int64_t start, end;
  };
  const Case cases[] = {{0, 0}, {0, 1000}, {1000, 5000}, {299000, 0}, {12345, 300000}, {299999, 0}};
  for (const auto& c : cases) {
    fetch_result_t r = fetch(nginx_->url("/data.bin"), c.start, c.end);
    ASSERT_EQ(r.open, 0) << c.start << "-" << c.end << " " << tag_text(r.open);
    EXPECT_EQ(r.size, static_cast<int64_t>(kDataSize));
    EXPECT_EQ(r.last_read, 0);
    const int64_t stop = c.end > 0 ? c.end : static_cast<int64_t>(kDataSize);
    EXPECT_EQ(sha256(r.body), sha256(data_->substr(c.start, stop - c.start)))
        << c.start << "-" << c.end << " got " << r.body.size() << " bytes";
  }
}

TEST_F(HttpClientNginx, RedirectsAreFollowedUpToElevenAndRemembered) {
  struct Case {
    const char* path;
    int want_open;
    int want_redirects;
  };
  const Case cases[] = {
      {"/r11/0", 0, 11},          {"/r12/0", kHORD, 11},      {"/code301", 0, 1},
      {"/code302", 0, 1},         {"/code303", 0, 1},         {"/code307", 0, 1},
      {"/code308", 0, 1},         {"/dir/sub/start", 0, 1},
  };
  for (const auto& c : cases) {
    url_redirect_manager_t memory;
    const std::string url = nginx_->url(c.path);
    fetch_result_t r = fetch(url, 100, 200, {}, &memory);
    EXPECT_EQ(r.open, c.want_open) << c.path << " " << tag_text(r.open);
    EXPECT_EQ(r.redirects, c.want_redirects) << c.path;
    if (c.want_open == 0) {
      EXPECT_EQ(r.body, data_->substr(100, 100)) << c.path;
      EXPECT_EQ(memory.lookup(url), c.want_redirects == 1 ? nginx_->url("/data.bin")
                                                          : nginx_->url("/r11/1"))
          << c.path;
    } else {
      // The failing URL is forgotten, so the memory no longer leads to it.
      EXPECT_EQ(memory.lookup(nginx_->url("/r12/10")), nginx_->url("/r12/10"));
    }
  }
}

TEST_F(HttpClientNginx, StatusesBecomeTags) {
  struct Case {
    const char* path;
    int want;
  };
  const Case cases[] = {{"/missing", kH404}, {"/busy", kH5XX}, {"/forbidden", kH403},
                        {"/payme", kH4XX}};
  for (const auto& c : cases) {
    url_redirect_manager_t memory;
    EXPECT_EQ(fetch(nginx_->url(c.path), 0, 0, {}, &memory).open, c.want) << c.path;
  }
}

TEST_F(HttpClientNginx, BasicAuthenticationAnswersTheChallengeOnce) {
  const std::string path = nginx_->host_port() + "/private/data.bin";
  struct Case {
    std::string url;
    int want;
  };
  const Case cases[] = {{"http://alice:s3cret@" + path, 0},
                        {"http://alice:wrong@" + path, kH401},
                        {"http://" + path, kH401}};
  for (const auto& c : cases) {
    auto auth = make_shared_obj<http_auth_state_t>();
    fetch_result_t r = fetch(c.url, 0, 1000, auth);
    EXPECT_EQ(r.open, c.want) << c.url << " " << tag_text(r.open);
    EXPECT_EQ(auth->auth_type(), 1);
    if (c.want == 0) {
      EXPECT_EQ(r.body, data_->substr(0, 1000));
      // The learnt challenge serves the next download of the stream at once.
      EXPECT_EQ(fetch(c.url, 5000, 6000, auth).body, data_->substr(5000, 1000));
    }
  }
}

TEST_F(HttpClientNginx, OnlyPlainHttpIsFetched) {
  const std::string hp = nginx_->host_port();
  const std::string cases[] = {"https://" + hp + "/data.bin", "ftp://" + hp + "/data.bin",
                               "HTTPS://" + hp + "/data.bin", "//" + hp + "/data.bin",
                               "http://" + hp + "/data.bin\r\nX-Injected: 1",
                               "http://" + nginx_->host() + ":99999/data.bin", "http:///data.bin"};
  for (const auto& url : cases) {
    EXPECT_EQ(fetch(url).open, kH400) << url;
  }
  EXPECT_EQ(fetch("HTTP://" + hp + "/data.bin", 0, 10).body, data_->substr(0, 10));
}

// ---- request text and answers, seen through our own server --------------------------------

class HttpClientFaults : public HttpClientTest {
 protected:
  std::unique_ptr<FaultServer> serve(FaultServer::Handler handler, const char* host = "127.0.0.2") {
    auto server = std::make_unique<FaultServer>(std::move(handler), host);
    EXPECT_TRUE(server->start());
    return server;
  }
};

FaultServer::Handler reply(std::string text) {
  return [text](FaultConnection& c, const HttpRequest&) {
    c.send(text);
    c.close_after();
  };
}

TEST_F(HttpClientFaults, RequestTextCarriesTheDefaultHeadersAndRange) {
  auto server = serve(reply(FaultServer::response(200, "OK", "hello")));
  struct Case {
    int64_t start, end;
    const char* want_range;
  };
  const Case cases[] = {{0, 0, "bytes=0-"}, {0, 1000, "bytes=0-999"}, {100, 0, "bytes=100-"},
                        {100, 101, "bytes=100-100"}};
  for (const auto& c : cases) {
    http_client_t client(server->url("/a/b?c=d e"), {}, nullptr);
    client.open(c.start, c.end);
    HttpRequest req = server->requests().back();
    EXPECT_EQ(req.header("Range"), c.want_range);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/a/b?c=d%20e");
    EXPECT_EQ(req.header("User-Agent"), "pelto-marsk");
    EXPECT_EQ(req.header("Accept"), "*/*");
    EXPECT_EQ(req.header("Connection"), "close");
    EXPECT_EQ(req.header("Host"), server->host_port());
    EXPECT_EQ(req.header("Accept-Encoding"), "identity");
    EXPECT_FALSE(req.has_header("Authorization"));
  }
  // Header lines that the "HTTP-Header" setting names are left out.
  scoped_setting_t extra(kHttpHeader, std::string("x-other: 1\r\nuser-agent: mine"));
  http_client_t client(server->url("/"), {}, nullptr, /*head=*/true);
  client.open(0, 0);
  HttpRequest req = server->requests().back();
  EXPECT_EQ(req.method, "HEAD");
  EXPECT_FALSE(req.has_header("User-Agent"));
  EXPECT_TRUE(req.has_header("Range"));
}

TEST_F(HttpClientFaults, AnswersThatAreNotSuccess) {
  struct Case {
    std::string answer;
    int want;
  };
  const Case cases[] = {
      {FaultServer::response(300, "Multiple Choices", "x", {{"Location", "/a"}}), 300},
      {FaultServer::response(304, "Not Modified", ""), 304},
      {FaultServer::response(302, "Found", "no location"), 302},
      {FaultServer::response(401, "Unauthorized", "no challenge"), 401},
      {FaultServer::response(407, "Proxy Authentication Required", "",
                             {{"Proxy-Authenticate", "Basic realm=\"p\""}}),
       kH4XX},
      {FaultServer::response(650, "Odd", "x"), 650},
      {"HTTP/1.1 302 Found\r\nLocation: /next\rX-Evil: 1\r\nContent-Length: 0\r\n\r\n", kHORD},
      {"HTTP/1.1 302 Found\r\nLocation: http://x/\x01\r\nContent-Length: 0\r\n\r\n", kHORD},
      {"HTTP/1.1 200 OK\r\nContent-Len", kHEOF},
      {"garbage\r\n\r\n", kHEIO},
      {"HTTP/1.1 2000 Huge\r\n\r\n", kHEIO},
  };
  for (const auto& c : cases) {
    auto server = serve(reply(c.answer));
    url_redirect_manager_t memory;
    EXPECT_EQ(fetch(server->url("/x"), 0, 0, {}, &memory).open, c.want) << c.answer;
    EXPECT_LE(server->requests_seen(), 1) << c.answer;
  }
}

TEST_F(HttpClientFaults, RangeIgnoredByTheServerIsSkippedNotStored) {
  const std::string body = make_data(50000, 3);
  auto server = serve(testsupport::range_ignoring_handler(body));
  fetch_result_t r = fetch(server->url("/whole"), 20000, 21024);
  ASSERT_EQ(r.open, 0);
  EXPECT_EQ(r.body.substr(0, 1024), body.substr(20000, 1024));
  EXPECT_EQ(r.size, 50000);

  // A 206 that starts after the requested offset cannot serve it.
  auto late = serve(reply(FaultServer::response(206, "Partial Content", "abc",
                                                {{"Content-Range", "bytes 200-202/5000"}})));
  EXPECT_EQ(fetch(late->url("/late"), 100, 0).open, kHRNG);
}

// Bytes past the end an answer declared are not the resource's: reads stop there. A part that
// starts elsewhere than asked answers another request.
TEST_F(HttpClientFaults, AnAnswerEndsWhereItsHeaderSaid) {
  const std::string junk(3000, 'J');
  struct Case {
    const char* name;
    std::string answer;
    int64_t start;
    int want_open;
    size_t want_bytes;
  };
  const Case cases[] = {
      {"part ends before the bytes sent",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/5000\r\nContent-Length: 3100\r\n\r\n" +
           std::string(100, 'a') + junk,
       100, 0, 100},
      {"Content-Length shorter than the part",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-4999/5000\r\nContent-Length: 40\r\n\r\n" +
           std::string(40, 'a') + junk,
       100, 0, 40},
      {"whole answer longer than its Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n" + std::string(60, 'a') + junk, 0, 0, 60},
      {"part past the whole size",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4900-5999/5000\r\n\r\n" + std::string(100, 'a') + junk,
       4900, 0, 100},
      // HTTP lets a server send more than asked when it says where its bytes are: they are read
      // from the offset asked.
      {"part starts before the offset asked",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-199/5000\r\nContent-Length: 200\r\n\r\n" +
           std::string(100, 'b') + std::string(100, 'a'),
       100, 0, 100},
      {"part starts 64 KiB before the offset asked",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-65635/90000\r\nContent-Length: 65636\r\n\r\n" +
           std::string(65536, 'b') + std::string(100, 'a'),
       65536, 0, 100},
      {"part starts before the offset asked and ends before it",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/5000\r\nContent-Length: 100\r\n\r\n" +
           std::string(100, 'b'),
       100, kHRNG, 0},
      {"part ends before it starts",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-50/5000\r\nContent-Length: 0\r\n\r\n", 100,
       kHRNG, 0},
      // A part that does not say where its bytes start places none of them.
      {"part without Content-Range",
       "HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), 100, kHRNG, 0},
      {"part of an unsatisfied range",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes */5000\r\nContent-Length: 100\r\n\r\n" +
           std::string(100, 'b'),
       100, kHRNG, 0},
      {"part with two Content-Ranges",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/5000\r\nContent-Range: bytes 0-99/5000\r\n"
       "Content-Length: 100\r\n\r\n" + std::string(100, 'b'),
       100, kHRNG, 0},
      {"part with a Content-Range of other units",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: items 100-199/5000\r\nContent-Length: 100\r\n\r\n" +
           std::string(100, 'b'),
       100, kHRNG, 0},
      {"part with a Content-Range without its last byte",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-/5000\r\nContent-Length: 100\r\n\r\n" +
           std::string(100, 'b'),
       100, kHRNG, 0},
      // Numbers at the edge of what a header can hold: no end is worked out past the largest offset.
      {"part at 9e18 with a length as large",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 9000000000000000000-9000000000000000099/*\r\n"
       "Content-Length: 9000000000000000000\r\n\r\n" + std::string(100, 'b'),
       100, kHRNG, 0},
      {"part whose last byte is the largest offset read",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-9223372036854775799/*\r\n\r\n" +
           std::string(100, 'a'),
       100, 0, 100},
      {"part with the largest length read",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/5000\r\nContent-Length: 9223372036854775799\r\n"
       "\r\n" + std::string(100, 'a') + junk,
       100, 0, 100},
      {"multipart/byteranges",
       "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=zz\r\nContent-Length: 163\r\n\r\n"
       "--zz\r\nContent-Range: bytes 100-149/5000\r\n\r\n" + std::string(50, 'b') + "\r\n--zz\r\n"
       "Content-Range: bytes 150-199/5000\r\n\r\n" + std::string(50, 'b') + "\r\n--zz--\r\n",
       100, kHRNG, 0},
  };
  for (const auto& c : cases) {
    auto server = serve(reply(c.answer));
    fetch_result_t r = fetch(server->url("/x"), c.start, 0);
    EXPECT_EQ(r.open, c.want_open) << c.name << ": " << tag_text(r.open);
    EXPECT_EQ(r.body, std::string(c.want_bytes, 'a')) << c.name;
    if (c.want_open == 0) {
      EXPECT_EQ(r.last_read, 0) << c.name;
    }
  }
}

// With the validators of the version held, each request asks "If-Range" with them where HTTP allows
// it (a strong tag, or a strong date when no tag is held), and an answer of another version is refused
// before any of its body is read: one whose strong tag differs from the one held, one without a
// strong tag on both sides whose validators differ in any that both carry, and a whole answer to an
// "If-Range" request that does not carry the validator sent.
TEST_F(HttpClientFaults, AnAnswerOfAnotherVersionIsRefused) {
  const std::string date = "Mon, 01 Dec 2026 08:00:00 GMT";
  const std::string new_date = "Tue, 02 Dec 2026 08:00:00 GMT";
  const std::string part = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/100\r\n";
  const std::string whole = "HTTP/1.1 200 OK\r\n";
  struct Case {
    validators_t held;
    std::string status;  // status line and, for a part, its range
    std::string answer_headers;
    std::string want_if_range;
    int want_open;
  };
  const Case cases[] = {
      {{"\"a\"", date}, part, "ETag: \"b\"\r\n", "\"a\"", kHCHG},
      {{"\"a\"", date}, part, "ETag: \"b\"\r\nLast-Modified: " + date + "\r\n", "\"a\"", kHCHG},
      {{"\"a\"", date}, part, "ETag: \"a\"\r\nLast-Modified: " + date + "\r\n", "\"a\"", 0},
      // Two strong tags decide alone: the same one under another date is the same version (another
      // node of the service stamped it), a weak one beside it proves nothing.
      {{"\"a\"", date}, part, "ETag: \"a\"\r\nLast-Modified: " + new_date + "\r\n", "\"a\"", 0},
      {{"\"a\"", date}, part, "ETag: W/\"a\"\r\nLast-Modified: " + new_date + "\r\n", "\"a\"", kHCHG},
      {{"\"a\"", date}, part, "Last-Modified: " + new_date + "\r\n", "\"a\"", kHCHG},
      // A weak tag is never sent, nor a date beside it; what comes back is compared.
      {{"W/\"a\"", date}, part, "Last-Modified: " + new_date + "\r\n", "", kHCHG},
      {{"W/\"a\"", date}, part, "ETag: W/\"a\"\r\nLast-Modified: " + new_date + "\r\n", "", kHCHG},
      {{"W/\"a\"", date}, part, "ETag: W/\"a\"\r\nLast-Modified: " + date + "\r\n", "", 0},
      {{"W/\"a\"", ""}, part, "ETag: W/\"a\"\r\n", "", 0},
      {{"W/\"a\"", ""}, part, "ETag: W/\"b\"\r\n", "", kHCHG},
      {{"", date, true}, part, "Last-Modified: " + new_date + "\r\n", date, kHCHG},
      // A weak date is never sent: a part is compared, a whole answer is a server that ignores ranges.
      {{"", date}, part, "Last-Modified: " + new_date + "\r\n", "", kHCHG},
      {{"", date}, part, "Last-Modified: " + date + "\r\n", "", 0},
      {{"", date}, whole, "Last-Modified: " + date + "\r\n", "", 0},
      {{"", date}, whole, "Last-Modified: " + new_date + "\r\n", "", kHCHG},
      {{"", ""}, part, "ETag: \"b\"\r\n", "", 0},          // nothing held: nothing to compare
      {{"\"a\"", ""}, part, "", "\"a\"", 0},                 // the part names no version
      // A whole answer to "If-Range": the file changed, unless it carries the very validator sent
      // (a server that ignores ranges).
      {{"\"a\"", date}, whole, "", "\"a\"", kHCHG},
      {{"\"a\"", date}, whole, "Last-Modified: " + date + "\r\n", "\"a\"", kHCHG},
      {{"\"a\"", date}, whole, "ETag: \"a\"\r\nLast-Modified: " + date + "\r\n", "\"a\"", 0},
      {{"\"a\"", date}, whole, "ETag: \"a\"\r\nLast-Modified: " + new_date + "\r\n", "\"a\"", 0},
      {{"", date, true}, whole, "", date, kHCHG},
      {{"", date, true}, whole, "Last-Modified: " + date + "\r\n", date, 0},
      // Without "If-Range" a whole answer is a server that ignores ranges, compared as any other.
      {{"W/\"a\"", date}, whole, "ETag: W/\"a\"\r\nLast-Modified: " + date + "\r\n", "", 0},
      {{"W/\"a\"", date}, whole, "ETag: W/\"a\"\r\nLast-Modified: " + new_date + "\r\n", "", kHCHG},
  };
  const std::string body(100, 'x');
  for (const auto& c : cases) {
    const bool is_part = c.status == part;
    auto server = serve(reply(c.status + c.answer_headers + "Content-Length: " + (is_part ? "10" : "100") +
                              "\r\n\r\n" + body.substr(0, is_part ? 10 : 100)));
    http_client_t client(server->url("/v"), {}, nullptr);
    client.set_expected(c.held);
    const std::string what = c.held.etag + " " + c.held.last_modified + " / " + c.status + c.answer_headers;
    EXPECT_EQ(client.open(10, 20), c.want_open) << what;
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].header("If-Range"), c.want_if_range) << what;
    EXPECT_EQ(server->requests()[0].has_header("If-Range"), !c.want_if_range.empty()) << what;
  }
}

// A date is a strong validator only when the answer that carried it was dated at least a minute
// after it; a transforming proxy's answer (203) says that its bytes are not the origin's.
TEST_F(HttpClientFaults, AnAnswerTellsWhetherItsDateIsStrongAndWhetherItIsTransformed) {
  const std::string modified = "Mon, 01 Dec 2026 08:00:00 GMT";
  struct Case {
    std::string status;
    std::string headers;
    bool want_strong;
    bool want_transformed;
  };
  const Case cases[] = {
      {"200 OK", "Last-Modified: " + modified + "\r\nDate: Mon, 01 Dec 2026 08:01:00 GMT\r\n", true, false},
      {"200 OK", "Last-Modified: " + modified + "\r\nDate: Mon, 01 Dec 2026 08:00:59 GMT\r\n", false, false},
      {"200 OK", "Last-Modified: " + modified + "\r\nDate: Mon, 01 Dec 2026 08:00:01 GMT\r\n", false, false},
      {"200 OK", "Last-Modified: " + modified + "\r\n", false, false},                      // no Date
      {"200 OK", "Last-Modified: " + modified + "\r\nDate: yesterday\r\n", false, false},  // unreadable
      {"200 OK", "Last-Modified: soon\r\nDate: Mon, 01 Dec 2026 09:00:00 GMT\r\n", false, false},
      {"203 Non-Authoritative Information",
       "Last-Modified: " + modified + "\r\nDate: Mon, 01 Dec 2026 09:00:00 GMT\r\n", true, true},
  };
  for (const auto& c : cases) {
    auto server = serve(reply("HTTP/1.1 " + c.status + "\r\n" + c.headers + "Content-Length: 4\r\n\r\nbody"));
    http_client_t client(server->url("/v"), {}, nullptr);
    EXPECT_EQ(client.open(0, 0), 0) << c.headers;
    EXPECT_EQ(client.validators().strong_date, c.want_strong) << c.headers;
    EXPECT_EQ(client.validators().if_range().empty(), !c.want_strong) << c.headers;
    EXPECT_EQ(client.transformed(), c.want_transformed) << c.status;
  }
}

// Requests ask for the bytes as they are; an answer in any other coding is refused before any of
// its body is read.
TEST_F(HttpClientFaults, AnAnswerInACodingIsRefused) {
  struct Case {
    std::string headers;
    int want_open;
  };
  const Case cases[] = {
      {"Content-Encoding: gzip\r\n", kHENC},
      {"Content-Encoding: identity\r\n", 0},
      {"Content-Encoding: identity, br\r\n", kHENC},
      {"Content-Encoding: x-zz\r\n", kHENC},
      {"Transfer-Encoding: identity\r\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    auto server = serve(reply("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/100\r\n" + c.headers +
                              "Content-Length: 10\r\n\r\n0123456789"));
    fetch_result_t r = fetch(server->url("/e"), 10, 20);
    EXPECT_EQ(r.open, c.want_open) << c.headers << tag_text(r.open);
    EXPECT_EQ(r.body, c.want_open == 0 ? "0123456789" : "") << c.headers;
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].header("Accept-Encoding"), "identity");
  }
  // A chunked answer whose chunks carry a coding as well.
  auto server = serve(reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
  EXPECT_EQ(fetch(server->url("/t")).open, kHENC);
}

TEST_F(HttpClientFaults, ContentRangeGivesOffsetAndWholeSize) {
  auto server = serve(reply("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/5000\r\n"
                            "Content-Length: 100\r\nConnection: close\r\n\r\n" +
                            std::string(100, 'z')));
  http_client_t client(server->url("/"), {}, nullptr);
  ASSERT_EQ(client.open(100, 200), 0);
  EXPECT_EQ(client.offset(), 100);
  EXPECT_EQ(client.size(), 5000);
}

TEST_F(HttpClientFaults, ChunkedBodiesAreDecoded) {
  struct Case {
    std::string answer;
    std::string want_body;
    int want_end;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {FaultServer::chunked_response({"hello"}), "hello", 0},
      {FaultServer::chunked_response({"ab", std::string(3000, 'c'), "d"}),
       "ab" + std::string(3000, 'c') + "d", 0},
      {head + "5;ext=1\r\nhello\r\n0\r\n\r\n", "hello", 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       "hello", 0},
      {head + "5\r\nhello\r\nzz\r\n", "hello", kHEIO},
      {head + "ffffffffffffffffff\r\n", "", kHEIO},
  };
  for (const auto& c : cases) {
    auto server = serve(reply(c.answer));
    fetch_result_t r = fetch(server->url("/c"));
    ASSERT_EQ(r.open, 0);
    EXPECT_EQ(r.size, -1);
    EXPECT_EQ(r.body, c.want_body);
    EXPECT_EQ(r.last_read, c.want_end) << c.answer;
  }
}

TEST_F(HttpClientFaults, OverLongAndInterimHeaderLinesAreSurvived) {
  const std::string long_line = "X-Long: " + std::string(20000, 'a') + "\r\n";
  auto server = serve(reply("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + long_line +
                            "Content-Length: 4\r\n\r\nbody"));
  fetch_result_t r = fetch(server->url("/long"));
  EXPECT_EQ(r.open, 0);
  EXPECT_EQ(r.body, "body");
  EXPECT_EQ(r.size, 4);

  std::string endless = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 1000; ++i) endless += "X-" + std::to_string(i) + ": v\r\n";
  auto flood = serve(reply(endless + "\r\n"));
  EXPECT_EQ(fetch(flood->url("/flood")).open, kHEIO);
}

TEST_F(HttpClientFaults, StallsEndInReadTimeOuts) {
  scoped_setting_t read_timeout(kTcpReadTimeout, 300);
  // Header that stops half-way.
  auto header_stall = serve([](FaultConnection& c, const HttpRequest&) {
    c.send("HTTP/1.1 200 OK\r\nContent-Le");
    c.stall_until_closed();
  });
  EXPECT_EQ(fetch(header_stall->url("/h")).open, kTTOT);
  // Body that stops after some bytes.
  auto body_stall = serve([](FaultConnection& c, const HttpRequest&) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + std::string(3000, 'b'));
    c.stall_until_closed();
  });
  fetch_result_t r = fetch(body_stall->url("/b"));
  EXPECT_EQ(r.open, 0);
  EXPECT_EQ(r.body.size(), 3000u);
  EXPECT_EQ(r.last_read, kTTOT);
}

TEST_F(HttpClientFaults, TheOpenDeadlineBoundsTheHeaderButNeverTheBody) {
  // Header lines that never end, each well inside the TCP read time-out.
  auto endless = serve([](FaultConnection& c, const HttpRequest&) {
    if (!c.send("HTTP/1.1 200 OK\r\n")) return;
    while (c.stall(200) && c.send("X-More: 1\r\n")) {
    }
  });
  http_client_t cut(endless->url("/h"), {}, nullptr);
  cut.set_open_deadline(platform::now_us() + 800000);
  EXPECT_EQ(cut.open(0, 0), kHTOT);
  char b[16];
  EXPECT_EQ(cut.read(b, sizeof b), kHEIO);  // nothing held

  // An abort is still an abort, deadline or not.
  std::atomic<int> abort_flag{1};
  http_client_t aborted(endless->url("/a"), {}, &abort_flag);
  aborted.set_open_deadline(platform::now_us() + 800000);
  EXPECT_EQ(aborted.open(0, 0), kHABT);

  // A header in time and a body slower than the deadline: the body is read whole.
  const std::string body(6000, 'q');
  auto slow_body = serve([&](FaultConnection& c, const HttpRequest&) {
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 6000\r\n\r\n")) return;
    c.send_slowly(body, 1000, 500);  // five pauses: 2.5 s at least
  });
  http_client_t client(slow_body->url("/b"), {}, nullptr);
  client.set_open_deadline(platform::now_us() + 1000000);
  ASSERT_EQ(client.open(0, 0), 0);
  std::string got;
  for (;;) {
    const int n = client.read(b, sizeof b);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, body);
}

TEST_F(HttpClientFaults, AbortWhileWaitingForTheHeaderLeavesNoConnection) {
  auto server = serve([](FaultConnection& c, const HttpRequest&) { c.stall_until_closed(); });
  std::atomic<int> abort_flag{0};
  http_client_t client(server->url("/stall"), {}, &abort_flag);
  std::thread aborter([&] {
    server->wait_requests(1, 10000);
    abort_flag.store(1);
  });
  const int64_t t0 = platform::now_ms();
  EXPECT_EQ(client.open(0, 0), kHABT);
  aborter.join();
  EXPECT_LT(platform::now_ms() - t0, 10000);
  char b[16];
  EXPECT_EQ(client.read(b, sizeof b), kHEIO);  // nothing held
}

// ---- Digest ---------------------------------------------------------------------------------

TEST_F(HttpClientFaults, DigestPeersAreAnswered) {
  struct Case {
    const char* algorithm;
    const char* qop_offer;
    bool want_qop;
  };
  const Case cases[] = {{"", "auth", true},         {"MD5", "auth,auth-int", true},
                        {"MD5-sess", "auth", true}, {"", "auth-int", false},
                        {"MD5", "", false}};
  for (const auto& c : cases) {
    testsupport::DigestPeer::Options o;
    o.algorithm = c.algorithm;
    o.qop_offer = c.qop_offer;
    testsupport::DigestPeer peer(o);
    auto server = serve(peer.handler());
    const std::string url = "http://mufasa:circle%20of%20life@" + server->host_port() + "/d?x=1";
    fetch_result_t r = fetch(url);
    EXPECT_EQ(r.open, 0) << c.algorithm << "/" << c.qop_offer << " " << tag_text(r.open) << " "
                         << peer.last_authorization();
    EXPECT_EQ(r.body, o.body);
    EXPECT_EQ(peer.last_authorization().find("qop=") != std::string::npos, c.want_qop);
    EXPECT_EQ(server->requests_seen(), 2);
  }
}

TEST_F(HttpClientFaults, StaleOrChangedNonceIsRetriedOnce) {
  for (bool stale : {true, false}) {
    testsupport::DigestPeer peer({});
    auto server = serve(peer.handler());
    const std::string url = "http://mufasa:circle%20of%20life@" + server->host_port() + "/d";
    auto auth = make_shared_obj<http_auth_state_t>();
    ASSERT_EQ(fetch(url, 0, 0, auth).open, 0);
    EXPECT_EQ(fetch(url, 0, 0, auth).open, 0);  // the learnt nonce serves at once
    EXPECT_EQ(server->requests_seen(), 3);
    peer.rotate_nonce(stale);
    EXPECT_EQ(fetch(url, 0, 0, auth).open, 0) << "stale " << stale;
    EXPECT_EQ(server->requests_seen(), 5);
    EXPECT_EQ(peer.accepted(), 3);
  }
  // Wrong credentials end after a bounded number of tries.
  testsupport::DigestPeer peer({});
  auto server = serve(peer.handler());
  EXPECT_EQ(fetch("http://mufasa:wrong@" + server->host_port() + "/d").open, kH401);
  EXPECT_LE(server->requests_seen(), 3);
}

TEST_F(HttpClientFaults, OverlappingDownloadsShareOneAuthState) {
  testsupport::DigestPeer peer({});
  auto server = serve(peer.handler());
  const std::string url = "http://mufasa:circle%20of%20life@" + server->host_port() + "/d";
  auto auth = make_shared_obj<http_auth_state_t>();
  std::atomic<int> ok{0};
  std::mutex failures_mutex;
  std::string failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (t == 0 && i == 2) peer.rotate_nonce(true);
        fetch_result_t r = fetch(url, 0, 0, auth);
        if (r.open == 0 && r.body == "digest-protected body") {
          ++ok;
        } else {
          std::lock_guard<std::mutex> lock(failures_mutex);
          failures += " [thread " + std::to_string(t) + " fetch " + std::to_string(i) + ": open " +
                      tag_text(r.open) + " status " + std::to_string(r.status) + " last read " +
                      tag_text(r.last_read) + " body " + std::to_string(r.body.size()) + "]";
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every download gets through: a nonce rotated under the others costs each at most one retry.
  EXPECT_EQ(ok.load(), 20) << failures << " connections " << server->connections_seen()
                           << " requests " << server->requests_seen() << " accepted "
                           << peer.accepted() << " challenged " << peer.challenged();
}

// A challenge that answered an early request but lands only after another download of the stream
// learnt the rotated nonce must not put the old nonce back: that download's one retry would answer
// the refused nonce again. The first request's answer is held until the rotated nonce was taken.
TEST_F(HttpClientFaults, ALateOldChallengeDoesNotUndoARotatedNonce) {
  // The held answer is waited for as long as the other downloads take, on a loaded machine too.
  scoped_setting_t read_timeout(kTcpReadTimeout, 60000);
  testsupport::DigestPeer peer({});
  std::mutex m;
  std::condition_variable cv;
  bool release_first = false;
  peer.set_reply_hooks(
      [&](FaultConnection& c, const HttpRequest&) {
        if (c.request_number() != 1) return;
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return release_first; });
      },
      [&](FaultConnection& c, const HttpRequest&) {
        if (c.request_number() != 4) return;
        c.stall_until_closed();  // the client has taken the rotated nonce and goes on
        {
          std::lock_guard<std::mutex> lock(m);
          release_first = true;
        }
        cv.notify_all();
      });
  auto server = serve(peer.handler());
  const std::string url = "http://mufasa:circle%20of%20life@" + server->host_port() + "/d";
  auto auth = make_shared_obj<http_auth_state_t>();
  fetch_result_t early;
  std::thread early_thread([&] { early = fetch(url, 0, 0, auth); });  // request 1, held
  ASSERT_TRUE(server->wait_requests(1, 10000));
  fetch_result_t first = fetch(url, 0, 0, auth);  // requests 2 and 3 learn and answer the nonce
  peer.rotate_nonce(true);
  fetch_result_t rotated = fetch(url, 0, 0, auth);  // request 4 is refused as stale
  {
    std::lock_guard<std::mutex> lock(m);
    release_first = true;
  }
  cv.notify_all();
  early_thread.join();
  EXPECT_EQ(first.open, 0) << tag_text(first.open);
  EXPECT_EQ(rotated.open, 0) << tag_text(rotated.open) << " " << rotated.status << " "
                             << peer.last_authorization();
  EXPECT_EQ(early.open, 0) << tag_text(early.open) << " " << early.status;
  EXPECT_EQ(peer.accepted(), 3);
  // Each download after the first answer: at most one refusal.
  EXPECT_LE(server->requests_seen(), 8);
}

TEST_F(HttpClientFaults, LighttpdDigestPeerAcceptsOurAnswers) {
  const std::string body = make_data(5000, 9);
  testsupport::LighttpdDigest lighttpd("127.0.0.2", "mufasa", "circle of life", "zz realm", body);
  ASSERT_TRUE(lighttpd.start());
  auto auth = make_shared_obj<http_auth_state_t>();
  fetch_result_t r = fetch(lighttpd.url_with("mufasa:circle%20of%20life", "/secret/file.txt"), 0, 0, auth);
  ASSERT_EQ(r.open, 0) << tag_text(r.open);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(auth->snapshot().qop, "auth");
  // The learnt nonce serves a ranged request of the same stream.
  r = fetch(lighttpd.url_with("mufasa:circle%20of%20life", "/secret/file.txt"), 1000, 2000, auth);
  ASSERT_EQ(r.open, 0) << tag_text(r.open);
  EXPECT_EQ(r.body, body.substr(1000, 1000));
  EXPECT_EQ(fetch(lighttpd.url_with("mufasa:wrong", "/secret/file.txt")).open, kH401);
}

// ---- proxy ----------------------------------------------------------------------------------

TEST_F(HttpClientFaults, ProxyGetsTheAbsoluteTargetAndOnlyItsOwnCredentials) {
  // The proxy asks the origin's challenge back once, as an origin behind it would.
  auto proxy = serve([](FaultConnection& c, const HttpRequest& r) {
    if (!r.has_header("Authorization")) {
      c.send(FaultServer::response(401, "Unauthorized", "",
                                   {{"WWW-Authenticate", "Basic realm=\"origin\""}}));
    } else {
      c.send(FaultServer::response(200, "OK", "via proxy"));
    }
    c.close_after();
  }, "127.0.0.3");
  platform::set_env_override("http_proxy", "http://pu:pp@" + proxy->host_port());
  fetch_result_t r = fetch("http://user:pw@origin.invalid:8080/file?q=1");
  EXPECT_EQ(r.open, 0) << tag_text(r.open);
  EXPECT_EQ(r.body, "via proxy");
  auto reqs = proxy->requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& req : reqs) {
    EXPECT_EQ(req.target, "http://origin.invalid:8080/file?q=1");
    EXPECT_EQ(req.header("Host"), "origin.invalid:8080");
    EXPECT_EQ(req.header("Proxy-Authorization"), "Basic " + base64_encode("pu:pp"));
    EXPECT_EQ(req.raw.find("pu:pp"), std::string::npos);
  }
  EXPECT_EQ(reqs[1].header("Authorization"), "Basic " + base64_encode("user:pw"));

  // Any "no_proxy" value, even empty, goes direct.
  auto origin = serve(reply(FaultServer::response(200, "OK", "direct")));
  platform::set_env_override("no_proxy", "");
  EXPECT_EQ(fetch(origin->url("/file")).body, "direct");
  EXPECT_EQ(proxy->requests_seen(), 2);

  // A proxy that wants credentials we do not have fails like other 4xx answers.
  platform::set_env_override("no_proxy", std::nullopt);
  auto strict = serve(reply(FaultServer::response(407, "Proxy Authentication Required", "")),
                      "127.0.0.3");
  platform::set_env_override("http_proxy", "http://" + strict->host_port());
  EXPECT_EQ(fetch("http://origin.invalid/file").open, kH4XX);
}

TEST_F(HttpClientFaults, TinyproxyCarriesRequestsWithItsOwnCredentials) {
  const std::string body = make_data(20000, 4);
  auto origin = serve(testsupport::range_serving_handler(body));
  testsupport::TinyProxy proxy("127.0.0.3", "pu", "pp");
  ASSERT_TRUE(proxy.start());
  const std::string url = "http://" + origin->host_port() + "/file";

  platform::set_env_override("http_proxy", "http://pu:pp@" + proxy.host_port());
  fetch_result_t r = fetch(url, 500, 1500);
  ASSERT_EQ(r.open, 0) << tag_text(r.open);
  EXPECT_EQ(r.body, body.substr(500, 1000));
  ASSERT_EQ(origin->requests_seen(), 1);
  HttpRequest seen = origin->requests().back();
  EXPECT_EQ(seen.target, "/file");  // the proxy's own request to the origin
  EXPECT_FALSE(seen.has_header("Proxy-Authorization"));
  EXPECT_EQ(seen.header("Range"), "bytes=500-1499");

  platform::set_env_override("http_proxy", "http://pu:wrong@" + proxy.host_port());
  // tinyproxy refuses with 401 and a Basic challenge (not 407); either way the open ends at once.
  EXPECT_EQ(fetch(url).open, kH401);
  EXPECT_EQ(origin->requests_seen(), 1);

  platform::set_env_override("no_proxy", "");
  EXPECT_EQ(fetch(url, 0, 100).body, body.substr(0, 100));
  EXPECT_EQ(origin->requests_seen(), 2);
}

// ---- the local address -----------------------------------------------------------------------

TEST_F(HttpClientFaults, RedirectsFromTheLocalHostAreNotRemembered) {
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    auto server = serve([](FaultConnection& c, const HttpRequest& r) {
      if (r.target == "/from") {
        c.send(FaultServer::response(302, "Found", "", {{"Location", "/to"}}));
      } else {
        c.send(FaultServer::response(200, "OK", "there"));
      }
      c.close_after();
    }, host);
    url_redirect_manager_t memory;
    EXPECT_EQ(fetch(server->url("/from"), 0, 0, {}, &memory).body, "there");
    const bool remembered = memory.lookup(server->url("/from")) == server->url("/to");
    EXPECT_EQ(remembered, std::string(host) != "127.0.0.1") << host;
  }
}

}  // namespace http_client_test
}  // namespace
}  // namespace streamcache
