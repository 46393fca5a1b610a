// What the backend client does with hostile answers and a missing configuration: nesting past the
// bound, bodies past the size limit, header text kept out of logs, no request without a readable
// configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/services/aes.h"
#include "app/services/json_limits.h"
#include "app/services/play_info.h"
#include "app/services/vr_http_api.h"
#include "backend_fixture.h"
#include "platform/log.h"
#include "support/fault_server.h"

using apputils::Json;
using appservices::HttpError;
using servicestest::BackendTest;
using servicestest::Outcome;

namespace {

// `levels` arrays one inside the other, around `inner`.
std::string nested(size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Collects every log line while it lives.
class LogLines {
 public:
  LogLines() {
    platform::set_log_sink([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(l);
    });
    platform::set_log_to_stdout(false);
  }
  ~LogLines() {
    platform::set_log_sink({});
    platform::set_log_to_stdout(true);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace

// --- nesting --------------------------------------------------------------------------------------

TEST(JsonLimits, NestingIsBoundedAtSixtyFourLevels) {
  struct Case {
    std::string text;
    appservices::JsonReadFailure want;
  };
  const Case cases[] = {
      {nested(64), appservices::JsonReadFailure::kNone},
      {"{\"a\":" + nested(63) + "}", appservices::JsonReadFailure::kNone},
      {nested(65), appservices::JsonReadFailure::kTooDeep},
      {"{\"a\":" + nested(64) + "}", appservices::JsonReadFailure::kTooDeep},
      {"[1,2,{\"b\":" + nested(100000, "1") + "}]", appservices::JsonReadFailure::kTooDeep},
      {nested(100000), appservices::JsonReadFailure::kTooDeep},
      {nested(10, "1,"), appservices::JsonReadFailure::kSyntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    appservices::JsonReadFailure why = appservices::JsonReadFailure::kNone;
    auto parsed = appservices::parseBoundedJson(c.text, &why);
    EXPECT_EQ(why, c.want);
    EXPECT_EQ(parsed.has_value(), c.want == appservices::JsonReadFailure::kNone);
  }
}

// Within the bound the value read is the one the library's own parse gives, member order, kinds of
// number, repeated keys (the last one counts) and all.
TEST(JsonLimits, AValueWithinTheBoundReadsAsThePlainParseReadsIt) {
  const std::string texts[] = {
      R"({"b":1,"a":[true,false,null,"x\u00e9\ud83d\ude00"],"c":{"d":-1,"e":18446744073709551615,"f":1.5e300}})",
      R"({"k":1,"k":{"z":[[],{}]},"k2":"v"})",
      R"([1,[2,[3,[4]]],{"a":{"b":{"c":[]}}}])",
      R"("just a text")",
      "  42  ",
      "null",
      "[" + nested(60) + "," + nested(63) + "]",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    auto parsed = appservices::parseBoundedJson(text);
    ASSERT_TRUE(parsed);
    const Json plain = Json::parse(text);
    EXPECT_EQ(*parsed, plain);
    EXPECT_EQ(parsed->dump(), plain.dump());
  }
  for (const std::string bad : {"", "{", "[1,]", "{\"a\"}", "{\"a\":1}x", "[1] [2]", "tru", "\"\\x\""}) {
    SCOPED_TRACE(bad);
    appservices::JsonReadFailure why = appservices::JsonReadFailure::kNone;
    EXPECT_FALSE(appservices::parseBoundedJson(bad, &why));
    EXPECT_EQ(why, appservices::JsonReadFailure::kSyntax);
  }
}

// Members of the outermost object that a filter refuses are read and checked but not built: the
// rest reads as it would whole, and a refused member still fails the parse when it is not JSON or
// nests past the bound.
TEST(JsonLimits, AFilteredMemberIsCheckedButNotBuilt) {
  const appservices::TopLevelFilter keep = [](std::string_view key) { return key != "skip"; };
  struct Case {
    std::string text;
    appservices::JsonReadFailure want;
    std::string read;  // the value read, as JSON text
  };
  const Case cases[] = {
      {R"({"a":1,"skip":{"a":[1,{"b":2}],"c":"x"},"b":[{"skip":3}]})", appservices::JsonReadFailure::kNone,
       R"({"a":1,"b":[{"skip":3}]})"},
      {R"({"skip":"text","skip":7,"z":null})", appservices::JsonReadFailure::kNone, R"({"z":null})"},
      {R"({"skip":[[[]]],"a":{"skip":true}})", appservices::JsonReadFailure::kNone, R"({"a":{"skip":true}})"},
      {R"([{"skip":1}])", appservices::JsonReadFailure::kNone, R"([{"skip":1}])"},
      {"{\"skip\":" + nested(63) + ",\"a\":2}", appservices::JsonReadFailure::kNone, R"({"a":2})"},
      {"{\"skip\":" + nested(64) + ",\"a\":2}", appservices::JsonReadFailure::kTooDeep, ""},
      {R"({"skip":[1,2,,3],"a":2})", appservices::JsonReadFailure::kSyntax, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    appservices::JsonReadFailure why = appservices::JsonReadFailure::kNone;
    auto parsed = appservices::parseBoundedJson(c.text, &why, &keep);
    EXPECT_EQ(why, c.want);
    if (c.want == appservices::JsonReadFailure::kNone) {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, Json::parse(c.read));
    }
  }
}

TEST(JsonLimits, PlayAnswerNestedDeeperThanTheBoundIsRefusedWithoutCopyingIt) {
  servicestest::use_scratch_home("deep-play-answer");
  const std::string deep = nested(100000);  // 200 KB
  const std::string text =
      R"({"status":"success","results":{},"next_video":)" + deep + R"(,"title":"t"})";
  // Decoded from the service's encrypted form: no videoInfo.
  const std::string key = "plok7huj2mn9vbtr";
  std::string nul_filled = text;
  nul_filled.append(16 - nul_filled.size() % 16, '\0');
  const Json answer{{"data", Base64::encode(*AES::AESEncryptWithPassphrase(nul_filled, key, 128))}};
  EXPECT_FALSE(appservices::videoInfoFromPlayAnswer(answer, key));
  // A value built by a caller's own parse (the parser keeps its own stack): the model refuses it
  // instead of copying it level by level on the thread's stack.
  const Json value = Json::parse(text);
  EXPECT_FALSE(PlayInfo::Instance(value));
  EXPECT_FALSE(appservices::jsonDepthWithin(value));
  // At the bound the model is made.
  const Json at_bound = Json::parse(R"({"status":"success","results":{},"next_video":)" +
                                    nested(63) + "}");
  EXPECT_TRUE(appservices::jsonDepthWithin(at_bound));
  EXPECT_TRUE(PlayInfo::Instance(at_bound));
}

TEST_F(BackendTest, AnswersNestedPastTheBoundFailClearly) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<HttpError::Kind> kind;  // nothing: success
  };
  const Case cases[] = {
      {"64 levels", R"({"msg":"success","result":)" + nested(63) + "}", std::nullopt},
      {"65 levels", R"({"msg":"success","result":)" + nested(64) + "}", HttpError::Kind::kTooDeep},
      {"100,000 levels", R"({"msg":"success","result":)" + nested(99999) + "}",
       HttpError::Kind::kTooDeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend_->setFault("/category/getCategories", servicestest::bodyFault(c.body));
    Outcome o;
    VRHttpAPI::category_getCategories(0, o.success(), o.failure());
    ASSERT_TRUE(waitFor([&] { return o.calls > 0; }));
    EXPECT_EQ(o.calls, 1);
    if (!c.kind) {
      EXPECT_TRUE(o.answer);
      EXPECT_FALSE(o.error) << o.error->message;
      continue;
    }
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind, *c.kind);
    EXPECT_NE(o.error->message.find("64 levels"), std::string::npos) << o.error->message;
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->statusCode, 200);
  }
  // The play service's answer, decrypted: nothing comes of it.
  backend_->setFault("/common/v3/play", servicestest::answerFault(
                                            R"({"status":"success","results":)" + nested(100000) + "}"));
  Outcome o;
  VRHttpAPI::get_m3u8_by_vid(Json(backend_->catalogue().front().id), o.success(), o.failure());
  ASSERT_TRUE(waitFor([&] { return o.calls > 0; }));
  ASSERT_TRUE(o.answer);
  EXPECT_FALSE(appservices::videoInfoFromPlayAnswer(*o.answer));
}

// --- size -----------------------------------------------------------------------------------------

class AnswerSizeTest : public ::testing::Test {
 protected:
  static constexpr size_t kLimit = 1 << 20;
  void SetUp() override {
    servicestest::use_scratch_home("answer-size");
    HttpEngine::setAnswerSizeLimit(kLimit);
  }
  void TearDown() override {
    HttpEngine::setAnswerSizeLimit(0);
    platform::drain_main_queue();
  }
  static Outcome get(const std::string& url) {
    Outcome o;
    auto engine = HttpEngine::create();
    engine->getWithUrl(url, {}, o.success(), o.failure());
    EXPECT_TRUE(BackendTest::waitFor([&] { return o.calls > 0; }));
    return o;
  }
};

TEST_F(AnswerSizeTest, TheDefaultLimitIsEightMebibytes) {
  HttpEngine::setAnswerSizeLimit(0);
  EXPECT_EQ(HttpEngine::answerSizeLimit(), 8u << 20);
}

TEST_F(AnswerSizeTest, AnAnswerUpToTheLimitIsReadAndOneByteMoreFails) {
  // A JSON object filled with white space to an exact length.
  auto body_of = [](size_t size) {
    std::string b = R"({"msg":"success"})";
    b.append(size - b.size(), ' ');
    return b;
  };
  testsupport::FaultServer server([&](testsupport::FaultConnection& c, const testsupport::HttpRequest& r) {
    const size_t size = r.target == "/at" ? kLimit : kLimit + 1;
    c.send(testsupport::FaultServer::response(200, "OK", body_of(size),
                                              {{"Content-Type", "application/json"}}));
  });
  ASSERT_TRUE(server.start());
  Outcome at = get(server.url("/at"));
  EXPECT_EQ(at.calls, 1);
  ASSERT_TRUE(at.answer) << (at.error ? at.error->message : "");
  EXPECT_EQ((*at.answer)["msg"], "success");
  Outcome over = get(server.url("/over"));
  EXPECT_EQ(over.calls, 1);
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error->kind, HttpError::Kind::kTooLarge);
  EXPECT_EQ(over.error->message, "answer longer than 1048576 bytes");
}

// The limit holds however the body's end is told, and a declared length is believed only as far as
// curl believes it: a length that lies low cuts the body there, one that lies high leaves it short,
// one over the limit (or past any number) is refused before the body.
TEST_F(AnswerSizeTest, TheLimitHoldsWhateverLengthTheServerDeclares) {
  const std::string small = R"({"msg":"success"})";
  const auto filled = [&](size_t size) { return small + std::string(size - small.size(), ' '); };
  struct Case {
    const char* path;
    std::optional<std::string> declared;  // the Content-Length header; none: the end is told otherwise
    bool chunked;                         // without a declared length: chunks, or else the close
    std::string body;
    std::optional<HttpError::Kind> kind;  // nothing: read, {"msg":"success"}
  };
  const std::vector<Case> cases = {
      {"/exact-until-close", std::nullopt, false, filled(kLimit), std::nullopt},
      {"/exact-chunked", std::nullopt, true, filled(kLimit), std::nullopt},
      {"/over-until-close", std::nullopt, false, filled(kLimit + 1), HttpError::Kind::kTooLarge},
      {"/over-chunked", std::nullopt, true, filled(kLimit + 1), HttpError::Kind::kTooLarge},
      {"/declared-exact", std::to_string(kLimit), false, filled(kLimit), std::nullopt},
      {"/lies-low", std::to_string(small.size()), false, small + std::string(kLimit, 'x'), std::nullopt},
      {"/lies-high", std::to_string(kLimit), false, small, HttpError::Kind::kTransport},
      {"/lies-high-over-the-limit", std::to_string(kLimit + 1), false, small, HttpError::Kind::kTooLarge},
      {"/lies-past-any-number", "99999999999999999999999999", false, small, HttpError::Kind::kTooLarge},
      {"/negative", "-17", false, small, HttpError::Kind::kTransport},
  };
  testsupport::FaultServer server([&](testsupport::FaultConnection& c, const testsupport::HttpRequest& r) {
    c.close_after();
    for (const auto& k : cases) {
      if (r.target != k.path) continue;
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
      if (k.declared) head += "Content-Length: " + *k.declared + "\r\n";
      if (k.chunked) head += "Transfer-Encoding: chunked\r\n";
      if (!c.send(head + "\r\n")) return;
      if (!k.chunked) {
        c.send(k.body);
        return;
      }
      for (size_t at = 0; at < k.body.size(); at += 100000) {
        const std::string piece = k.body.substr(at, 100000);
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
        if (!c.send(size_line + piece + "\r\n")) return;
      }
      c.send("0\r\n\r\n");
    }
  });
  ASSERT_TRUE(server.start());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    Outcome o = get(server.url(k.path));
    EXPECT_EQ(o.calls, 1);
    if (!k.kind) {
      ASSERT_TRUE(o.answer) << (o.error ? o.error->message : "");
      EXPECT_EQ((*o.answer)["msg"], "success");
      continue;
    }
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind, *k.kind) << o.error->message;
  }
}

// A server that sends 256 MiB of white space (with a declared length, without one, or in chunks)
// sees the connection close after little more than the limit: the body is never held whole.
TEST_F(AnswerSizeTest, ALongBodyEndsTheTransferSoonAfterTheLimit) {
  constexpr size_t kOffered = size_t{256} << 20;
  std::atomic<size_t> sent{0};
  std::atomic<int> done{0};
  testsupport::FaultServer server([&](testsupport::FaultConnection& c, const testsupport::HttpRequest& r) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    const bool chunked = r.target == "/chunked";
    if (r.target == "/declared") head += "Content-Length: " + std::to_string(kOffered) + "\r\n";
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: close\r\n\r\n";
    c.close_after();
    size_t n = 0;
    if (c.send(head)) {
      const std::string piece(64 << 10, ' ');
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      while (n < kOffered) {
        if (chunked && !c.send(size_line)) break;
        if (!c.send(piece)) break;
        if (chunked && !c.send("\r\n")) break;
        n += piece.size();
      }
    }
    sent = n;
    ++done;
  });
  ASSERT_TRUE(server.start());
  int ended = 0;
  for (const char* path : {"/declared", "/undeclared", "/chunked"}) {
    SCOPED_TRACE(path);
    Outcome o = get(server.url(path));
    EXPECT_EQ(o.calls, 1);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind, HttpError::Kind::kTooLarge);
    ++ended;
    ASSERT_TRUE(BackendTest::waitFor([&] { return done.load() == ended; }));
    // Kernel socket buffers hold a few MiB at most; the rest was never sent.
    EXPECT_LT(sent.load(), size_t{64} << 20) << sent.load() << " bytes sent";
  }
}

// --- log lines ------------------------------------------------------------------------------------

TEST_F(BackendTest, AServersHeaderTextNeverReachesALogLine) {
  const std::string hostile = "application/x-zz-header-text\x1b[2J";
  loopback::Fault f;
  f.contentType = hostile;
  backend_->setFault("/category/getCategories", f);
  Outcome o;
  {
    LogLines log;
    VRHttpAPI::category_getCategories(0, o.success(), o.failure());
    ASSERT_TRUE(waitFor([&] { return o.calls > 0; }));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind, HttpError::Kind::kContentType);
    bool logged = false;
    for (const auto& l : log.lines()) {
      logged = logged || l.find("/category/getCategories") != std::string::npos;
      EXPECT_EQ(l.find("zz-header-text"), std::string::npos) << l;
    }
    EXPECT_TRUE(logged) << "the failure is logged";
  }
  EXPECT_EQ(o.error->message.find("zz-header-text"), std::string::npos) << o.error->message;
  ASSERT_TRUE(o.response);
  EXPECT_EQ(o.response->contentType, "application/x-zz-header-text\x1b[2j");
}

// --- configuration --------------------------------------------------------------------------------

TEST_F(BackendTest, TheClientConfigurationCopyIsReadableByItsOwnerOnly) {
  struct stat st {};
  ASSERT_EQ(stat((home_ + "/client-services.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BackendTest, WithoutAReadableConfigurationNothingIsSentAndTheCallFails) {
  const std::string missing = home_ + "/no-such-services.json";
  const std::string hostless = home_ + "/hostless-services.json";
  servicestest::write_file(hostless, R"({"backend":{"port":8080},"play_service":{}})");
  const std::string broken = home_ + "/broken-services.json";
  servicestest::write_file(broken, "{\"backend\": {\"host\": \"127.0.0.1\",}}");
  struct Case {
    const char* what;
    std::string path;
    std::string reason;  // in the message and in the log line
  };
  const Case cases[] = {
      {"a file that does not exist", missing, missing},
      {"a directory", home_, home_},
      {"a file without addresses", hostless, "names no"},
      // Where the parse stopped and why, for a file edited by hand.
      {"a file that is not JSON", broken, "line 1, column 34: syntax error while parsing object key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::set_env_override("ZIZEZER_SERVICES_CONFIG", c.path);
    appservices::reload_services_config();
    backend_->clearJournal();
    LogLines log;
    Outcome backend_call, play_call;
    VRHttpAPI::category_getCategories(0, backend_call.success(), backend_call.failure());
    VRHttpAPI::get_m3u8_by_vid(Json("XNjQ0MTk2ODA0"), play_call.success(), play_call.failure());
    ASSERT_TRUE(waitFor([&] { return backend_call.calls > 0 && play_call.calls > 0; }));
    for (const Outcome* o : {&backend_call, &play_call}) {
      EXPECT_EQ(o->calls, 1);
      EXPECT_TRUE(o->onMain);
      ASSERT_TRUE(o->error);
      EXPECT_EQ(o->error->kind, HttpError::Kind::kNoConfiguration);
      EXPECT_NE(o->error->message.find(c.reason), std::string::npos) << o->error->message;
      EXPECT_FALSE(o->response);
    }
    int naming = 0;
    for (const auto& l : log.lines())
      if (l.find(c.reason) != std::string::npos) ++naming;
    EXPECT_GE(naming, 2) << "a log line for each refused call";
    EXPECT_TRUE(backend_->journal().empty());
  }
}
