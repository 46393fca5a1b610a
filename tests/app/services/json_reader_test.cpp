// The reader of answers from outside against the JSON library's own parser: every text reads to
// the same value (kinds of numbers included) or fails alike, the common run (plain strings, short
// escapes, UTF-8, numbers of every form) and all that lies past it (\u escapes, byte-order marks,
// overflowing numbers, broken UTF-8, syntax errors, nesting past the bound).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/services/json_limits.h"

using apputils::Json;
using appservices::JsonReadFailure;
using appservices::parseBoundedJson;

namespace {

// The value as text with the kind of every number in it: 1 (unsigned), -1 (integer) and 1.0
// (float) print apart.
void describe(const Json& v, std::string* out) {
  switch (v.type()) {
    case Json::value_t::object:
      *out += "{";
      for (const auto& [k, m] : v.items()) {
        *out += Json(k).dump() + ":";
        describe(m, out);
        *out += ",";
      }
      *out += "}";
      return;
    case Json::value_t::array:
      *out += "[";
      for (const auto& m : v) {
        describe(m, out);
        *out += ",";
      }
      *out += "]";
      return;
    case Json::value_t::number_unsigned: *out += "u"; break;
    case Json::value_t::number_integer: *out += "i"; break;
    case Json::value_t::number_float: *out += "f"; break;
    default: break;
  }
  *out += v.dump();
}

std::string described(const Json& v) {
  std::string out;
  describe(v, &out);
  return out;
}

// What the library makes of `text`: nothing for a text it refuses.
std::optional<Json> libraryRead(const std::string& text) {
  Json v = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

TEST(JsonReaderTest, ReadsEveryTextAsTheLibraryDoes) {
  const std::string longRun(1 << 20, 'Q');
  const std::vector<std::string> texts = {
      // The common run.
      R"({"data":"QUJD+/==","e":{"code":0}})",
      " \t\r\n[1, -1, 0, -0, 1.5, -2.25e3, 1E+2, 1e-2, 0.0, 4.0]\n",
      R"({"a":[true,false,null,{},[],""],"b":{"c":{"d":[[[]]]}}})",
      R"({"dup":1,"dup":2})",
      R"("\" \\ \/ \b \f \n \r \t")",
      "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF \x7F\"",
      "{\"k\xC3\xA9y\":\"v\"}",
      "\"" + longRun + "\"",
      "{\"results\":{\"hd2\":[{\"url\":\"http://h/a?x=1&y=2\",\"fileid\":\"f\",\"id\":1,\"seconds\":5.5,\"size\":123}]}}",
      // Numbers at and past the edges of the integer kinds.
      "[9223372036854775807, -9223372036854775808, 18446744073709551615]",
      "[18446744073709551616, -9223372036854775809, 123456789012345678901234567890]",
      "[1e308, 4.9e-324, 1e-400, -0.0]",
      "1e309",
      "[-1e400]",
      "[" + std::string(70, '9') + "]",
      "[0." + std::string(80, '1') + "]",
      // Past the common run, still JSON.
      R"("\u00e9\u65e5\ud83d\ude00")",
      "\xEF\xBB\xBF{\"bom\":1}",
      // Not JSON.
      "", " ", "{", "[1,]", "{\"a\":1,}", "[01]", "[1.]", "[.5]", "[-]", "[1e]", "[+1]", "[0x10]",
      "{a:1}", "{'a':1}", "[tru]", "[nul]", "[True]", "[1] [2]", "[1]x", "\"open", "\"a\tb\"",
      "\"\x01\"", R"("\x")", R"("\u12")", R"("\ud800")", "[\"a\"\"b\"]", "{\"a\" 1}", "{\"a\":}",
      "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x80\x80\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
      "\"\xF5\x80\x80\x80\"", "\"\x80\"", "\"\xC3\"", "\"\xE6\x97\"", "\"\xFF\"", "\xEF\xBB{}",
      std::string("[1,\0 2]", 7), std::string("\"a\0b\"", 5),
      // Nesting at and past the bound.
      std::string(64, '[') + std::string(64, ']'),
      std::string(65, '[') + std::string(65, ']'),
      std::string(65, '[') + "1,]" + std::string(64, ']'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text.size() > 200 ? text.substr(0, 200) + "..." : text));
    JsonReadFailure why = JsonReadFailure::kNone;
    const auto ours = parseBoundedJson(text, &why);
    const auto theirs = libraryRead(text);
    if (text.rfind(std::string(65, '['), 0) == 0) {
      // Deeper than the bound: refused as such where the bound is passed, before the text goes
      // wrong, whatever the library allows.
      EXPECT_FALSE(ours.has_value());
      EXPECT_EQ(why, JsonReadFailure::kTooDeep);
      continue;
    }
    ASSERT_EQ(ours.has_value(), theirs.has_value());
    EXPECT_EQ(why, ours ? JsonReadFailure::kNone : JsonReadFailure::kSyntax);
    if (ours) {
      EXPECT_EQ(described(*ours), described(*theirs));
    }
  }
}

// Members of the outermost object left out are still read: one that is no JSON fails the whole.
TEST(JsonReaderTest, LeftOutMembersAreReadButNotBuilt) {
  const appservices::TopLevelFilter keep = [](std::string_view key) { return key == "kept"; };
  struct Case {
    std::string text;
    std::optional<std::string> read;  // as described, nothing when refused
  };
  const std::vector<Case> cases = {
      {R"({"kept":[1,"a"],"other":{"x":[1.5,-2]},"more":"\u00e9"})", R"({"kept":[u1,"a",],})"},
      {R"({"other":"\u00e9","kept":{"y":null}})", R"({"kept":{"y":null,},})"},
      {R"({"other":[1,],"kept":1})", std::nullopt},
      {R"({"other":"\ud800","kept":1})", std::nullopt},
      {"{\"other\":" + std::string(64, '[') + std::string(64, ']') + ",\"kept\":1}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    const auto read = parseBoundedJson(c.text, nullptr, &keep);
    ASSERT_EQ(read.has_value(), c.read.has_value());
    if (read) {
      EXPECT_EQ(described(*read), *c.read);
    }
  }
}

}  // namespace
