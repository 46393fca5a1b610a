// The reader of answers from outside against the JSON library's own parser: every text reads to
// the same value (kinds of numbers included) or fails alike, the common run (plain strings, short
// escapes, UTF-8, numbers of every form) and all that lies past it (\u escapes, byte-order marks,
// overflowing numbers, broken UTF-8, syntax errors, nesting past the bound).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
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

// A long run of plain characters is looked at several bytes at a time: whatever ends it (a quote,
// an escape, a control character, a byte past ASCII, DEL) is found at every place in the run, as
// the library finds it.
TEST(JsonReaderTest, APlainRunEndsWhereverItsEndLies) {
  const std::vector<std::string> ends = {"\\\"", "\\\\", "\\n", "\\u00e9", "\n", "\x1f", "\x7f", "\xc3\xa9", "\xc3",
                                         "\xff", "\"", " ", "~"};
  for (const std::string& end : ends) {
    for (size_t before = 0; before < 40; ++before) {
      const std::string text = "[\"" + std::string(before, 'a') + end + std::string(before % 11, 'b') + "\"]";
      SCOPED_TRACE(Json(text).dump(-1, ' ', true, Json::error_handler_t::replace));
      const auto ours = parseBoundedJson(text);
      const auto theirs = libraryRead(text);
      ASSERT_EQ(ours.has_value(), theirs.has_value());
      if (ours) {
        EXPECT_EQ(*ours, *theirs);
      }
    }
  }
}

// The members asked to be noted are read and checked as all the rest, but not built: each one's
// text is noted, and reads to the value the library makes of it there. Those of a member given
// again are the later one's; a text the library reads instead builds them as the others.
TEST(JsonReaderTest, NotedMembersAreCheckedAndFoundWhereTheyLie) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> noted;  // the keys noted, in order; "*" when built instead
    JsonReadFailure why = JsonReadFailure::kNone;
  };
  const std::vector<Case> cases = {
      {"two lists", R"({"a":1,"r":{"x":[1,{"x":2}],"k":true,"y":{"z":[]}}})", {"x", "y"}},
      {"before the rest", R"( { "r" : { "y" : "t" , "x" : null } , "a" : [ ] } )", {"y", "x"}},
      {"a key given twice", R"({"r":{"x":[1],"y":2,"x":[3]}})", {"y", "x"}},
      {"the outer member given twice", R"({"r":{"x":[1],"y":2},"r":{"k":1,"y":[4]}})", {"y"}},
      {"inside the outer member only", R"({"x":[1],"q":{"x":2},"r":{"q":{"x":3}}})", {}},
      {"the outer member not an object", R"({"r":[{"x":1}]})", {}},
      {"an escape the reader leaves to the library", R"({"r":{"x":["\u00e9"]}})", {"*"}},
      {"past the nesting bound", "{\"r\":{\"x\":" + std::string(63, '[') + std::string(63, ']') + "}}", {},
       JsonReadFailure::kTooDeep},
      {"just within it", "{\"r\":{\"x\":" + std::string(62, '[') + std::string(62, ']') + "}}", {"x"}},
      {"broken UTF-8 inside", "{\"r\":{\"x\":[\"\xc3\"]}}", {}, JsonReadFailure::kSyntax},
      {"a syntax error inside", R"({"r":{"x":[1,]}})", {}, JsonReadFailure::kSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    appservices::NotedMembers notes;
    notes.outerKey = "r";
    notes.keys = {"x", "y"};
    JsonReadFailure why = JsonReadFailure::kNone;
    const auto ours = parseBoundedJson(c.text, &why, nullptr, &notes);
    EXPECT_EQ(why, c.why);
    ASSERT_EQ(ours.has_value(), c.why == JsonReadFailure::kNone);
    if (!ours) continue;
    const Json whole = *libraryRead(c.text);
    if (c.noted == std::vector<std::string>{"*"}) {
      EXPECT_FALSE(notes.noted);
      EXPECT_EQ(*ours, whole);
      continue;
    }
    EXPECT_TRUE(notes.noted);
    std::vector<std::string> keys;
    Json rest = whole;
    for (const auto& [key, text] : notes.found) {
      keys.push_back(key);
      EXPECT_EQ(libraryRead(std::string(text)), whole["r"][key]) << key;
      rest["r"].erase(key);
    }
    EXPECT_EQ(keys, c.noted);
    EXPECT_EQ(*ours, rest);
  }
}

// The event reader keeps to the nesting bound whatever its handler counts.
TEST(JsonReaderTest, TheEventReaderKeepsToTheBound) {
  struct Count final : nlohmann::json_sax<Json> {
    size_t values = 0;
    bool null() override { return ++values, true; }
    bool boolean(bool) override { return ++values, true; }
    bool number_integer(number_integer_t) override { return ++values, true; }
    bool number_unsigned(number_unsigned_t) override { return ++values, true; }
    bool number_float(number_float_t, const string_t&) override { return ++values, true; }
    bool string(string_t&) override { return ++values, true; }
    bool binary(binary_t&) override { return ++values, true; }
    bool start_object(std::size_t) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool key(string_t&) override { return true; }
    bool parse_error(std::size_t, const std::string&, const Json::exception&) override { return false; }
  };
  struct Case {
    std::string text;
    bool read;
    size_t values;
  };
  const std::vector<Case> cases = {
      {std::string(64, '[') + "1" + std::string(64, ']'), true, 1},
      {std::string(65, '[') + "1" + std::string(65, ']'), false, 0},
      {std::string(200000, '['), false, 0},
      {R"([1,-2,3.5,"a",true,null,{"k":"v"}])", true, 7},
      {R"([1,"\u00e9"])", false, 1},
      {R"([1] x)", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    Count count;
    EXPECT_EQ(appservices::readJsonEvents(c.text, count), c.read);
    EXPECT_EQ(count.values, c.values);
  }
}

// String values lent to the events: the characters the library's parser gives, where they lie in the
// text when the value has no escapes, else from the reader's buffer (a value read after overwrites
// it); keys and other values as before.
TEST(JsonReaderTest, StringValuesAreLentWhereTheyLie) {
  struct Lent {
    std::string value;
    bool inText;
  };
  struct Texts final : appservices::JsonTextEvents {
    std::string_view text;
    std::vector<Lent> lent;
    std::vector<std::string> keys;
    bool pointsIntoText = true;  // each value lent as in the text lies there
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool stringText(std::string_view value, bool inText) override {
      if (inText)
        pointsIntoText = pointsIntoText && std::less_equal<const char*>()(text.data(), value.data()) &&
                         std::less_equal<const char*>()(value.data() + value.size(), text.data() + text.size());
      lent.push_back({std::string(value), inText});
      return true;
    }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool key(string_t& k) override { return keys.push_back(k), true; }
    bool parse_error(std::size_t, const std::string&, const Json::exception&) override { return false; }
  };
  struct Case {
    std::string text;
    bool read;
    std::vector<std::string> values;
    std::vector<bool> inText;
  };
  const std::vector<Case> cases = {
      {R"(["http://h/a?b=1","L1"])", true, {"http://h/a?b=1", "L1"}, {true, true}},
      {R"([{"url":"http:\/\/h\/a","fileid":"x\ty","k":"\"q\""}])", true, {"http://h/a", "x\ty", "\"q\""},
       {false, false, false}},
      {R"(["plain","é ü","",  "a\\b", "after"])", true, {"plain", "é ü", "", "a\\b", "after"},
       {true, false, true, false, true}},
      {"[\"cut", false, {}, {}},
      {R"(["a\u00e9"])", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Texts events;
    events.text = c.text;
    EXPECT_EQ(appservices::readJsonEvents(c.text, events), c.read);
    std::vector<std::string> values;
    std::vector<bool> inText;
    for (const Lent& l : events.lent) values.push_back(l.value), inText.push_back(l.inText);
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(inText, c.inText);
    EXPECT_TRUE(events.pointsIntoText);
    if (c.read) {
      // The library's parser gives the same values.
      std::vector<std::string> library;
      for (const Json& v : Json::parse(c.text).flatten()) library.push_back(v.get<std::string>());
      EXPECT_EQ(std::multiset<std::string>(library.begin(), library.end()),
                std::multiset<std::string>(values.begin(), values.end()));
    }
  }
}

// A text handed over: its one long string member of the outermost object keeps the text's buffer,
// and every value comes out as from the text read where it lies (a member given twice, escapes,
// nesting, a text that is not JSON).
TEST(JsonReaderTest, ALongTextKeepsTheBufferItCameIn) {
  const std::string longText(300000, 'Q');
  const std::string other(200000, 'w');
  struct Case {
    std::string text;
    bool keepsBuffer;  // the long text's value lies where the text was
  };
  const std::vector<Case> cases = {
      {R"({"data":")" + longText + R"("})", true},
      {R"( { "code" : 0, "data" : ")" + longText + R"(" , "more":[1,"x"]} )", true},
      {R"({"data":")" + longText + R"(","data":"short"})", false},
      {R"({"data":")" + longText + R"(","data":")" + other + R"("})", false},
      {R"({"a":")" + other + R"(","data":")" + longText + R"("})", true},
      {R"({"inner":{"data":")" + longText + R"("}})", false},
      {R"([")" + longText + R"("])", false},
      {R"({"data":")" + longText + R"(\n"})", false},
      {R"({"data":")" + longText + R"(","e":"\u00e9"})", false},
      {R"({"half":")" + other + R"(","rest":")" + other + R"("})", false},
      {R"({"data":")" + longText + R"(",})", false},
      {R"({"data":")" + longText, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + "..." + c.text.substr(c.text.size() - std::min<size_t>(c.text.size(), 40)));
    appservices::JsonReadFailure whyRead = appservices::JsonReadFailure::kNone;
    const auto read = appservices::parseBoundedJson(std::string_view(c.text), &whyRead);
    std::string handed = c.text;
    const char* buffer = handed.data();
    appservices::JsonReadFailure whyHanded = appservices::JsonReadFailure::kSyntax;
    const auto taken = appservices::parseBoundedJson(std::move(handed), &whyHanded);
    EXPECT_EQ(whyHanded, whyRead);
    ASSERT_EQ(taken.has_value(), read.has_value());
    if (!read) continue;
    EXPECT_EQ(*taken, *read);
    const bool keptBuffer = taken->is_object() && taken->contains("data") && (*taken)["data"].is_string() &&
                            (*taken)["data"].get_ref<const std::string&>().data() == buffer;
    EXPECT_EQ(keptBuffer, c.keepsBuffer);
  }
}

// An answer's number as a whole number: the fraction dropped, past the range held at its end, of
// whatever kind the number was read as.
TEST(JsonReaderTest, WholeNumbersAreHeldToTheRange) {
  const std::vector<std::pair<Json, int64_t>> cases = {
      {Json(18446744073709551615u), INT64_MAX},   {Json(9223372036854775808u), INT64_MAX},
      {Json(9223372036854775807u), INT64_MAX},    {Json(5u), 5},
      {Json(INT64_MIN), INT64_MIN},               {Json(-1), -1},
      {Json(1e300), INT64_MAX},                   {Json(-1e300), INT64_MIN},
      {Json(1.9), 1},                             {Json(-1.9), -1},
      {Json("7"), 0},                             {Json(nullptr), 0},
      {*libraryRead("18446744073709551615"), INT64_MAX},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(appservices::clampedWhole(value), want);
  }
}

}  // namespace
