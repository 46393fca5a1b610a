// The text operations of the groups Addition, FormatTime, Size, RegexExpression, URLHandler,
// FileIO, HexConversion, Common, Regular and Check. Texts are UTF-8. Grapheme clusters, regular
// expressions and the GB 18030 measure come from ICU. No shared state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/utils/object.h"

namespace apputils {
// A dictionary in its own order: name -> a text, or a list of texts for a repeated name.
using OrderedJson = nlohmann::ordered_json;
// The percent-escaping of UTF-8 bytes: every byte that is not an ASCII letter or digit and not in
// `keep` becomes "%XX" (upper-case hexadecimal).
std::string percentEscape(std::string_view text, std::string_view keep);
// Percent escapes decoded; nothing for a bad escape or a result that is not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);
bool isUtf8(std::string_view text);
}  // namespace apputils

namespace Addition {

// Upper-case hexadecimal, at least 8 digits (negative numbers as their 64-bit two's complement).
std::string hexWithNumber(int64_t number);
// Only ASCII letters, digits and "-", "_", ".", "~" stay.
std::string escape(std::string_view text);
// Decodes percent escapes (the inverse of escape); nothing for a bad escape or bytes that are not
// UTF-8.
std::optional<std::string> unescape(std::string_view text);
std::string toQueryString(std::string_view text, const apputils::OrderedJson* dictionary);
std::string trim(std::string_view text);  // white space and line breaks, both ends
// Bytes of the text in GB 18030 (an ASCII character 1, a common Chinese character 2).
int64_t count(std::string_view text);
std::string replaceNewLineWithBlank(std::string_view text);
std::string replaceQuoteWithBlank(std::string_view text);
std::string replaceSingleQuoteWithBlank(std::string_view text);
std::string longLongSizeToString(std::string_view text);
bool isVideoID(std::string_view text);
bool isContainSpace(std::string_view text);

}  // namespace Addition

namespace FormatTime {
std::string stringTimeFormatWithSeconds(int64_t seconds);
std::string noColonstringTimeFormatWithSeconds(int64_t seconds);
std::string formatTotalTime(std::string_view text);
}  // namespace FormatTime

namespace Size {
std::string getSpacestringWithSize(int64_t bytes);
}  // namespace Size

namespace RegexExpression {
// Case-insensitive; a pattern that does not compile matches nothing.
bool isMatchedByRegex(std::string_view text, std::string_view pattern);
std::optional<std::string> stringByMatching(std::string_view text, std::string_view pattern);
// "$1" group references in the template; nothing when the pattern does not compile.
std::optional<std::string> stringByReplacingOccurrencesOfRegex(std::string_view text, std::string_view pattern,
                                                               std::string_view replacement);
}  // namespace RegexExpression

namespace URLHandler {
// "?" or "&", then "key=value" pairs joined by "&", values escaped (letters, digits and "-_.*[]"
// stay). Values are texts or numbers (their decimal text).
std::string stringByAppendingParams(std::string_view text, const apputils::OrderedJson& params);
apputils::OrderedJson transQueryToDictionary(std::string_view text);
}  // namespace URLHandler

namespace FileIO {
// Appends "\r\n" and the text to an existing file, or writes a new file atomically, in `encoding`
// (an ICU converter name such as "UTF-8" or "GB18030"). False, with the reason in `error`, when
// the text cannot be converted or anything cannot be written.
bool writeToEndOfFile(std::string_view text, const std::string& path, const std::string& encoding,
                      std::string* error = nullptr);
}  // namespace FileIO

namespace HexConversion {
std::optional<std::string> decimalTOBinary(const std::optional<std::string>& number);
}  // namespace HexConversion

namespace Common {
bool stringContainsEmoji(std::string_view text);
int32_t stringContainsEmojiCount(std::string_view text);
std::string md5Encryption(std::string_view text);
// URLHandler's form with every space of the result removed.
std::string stringByAppendingParams(std::string_view text, const apputils::OrderedJson& params);
bool standardText(std::string_view text);
uint64_t wordCount(std::string_view text);
}  // namespace Common

namespace Regular {
bool validateMobile(const std::optional<std::string>& text);
bool validateSixNumber(const std::optional<std::string>& text);
bool validatePassword(const std::optional<std::string>& text);
}  // namespace Regular

namespace Check {
using Regular::validateMobile;
using Regular::validatePassword;
using Regular::validateSixNumber;
}  // namespace Check
