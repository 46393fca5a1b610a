// Line logger. Every line goes to standard output (and to an optional extra sink, such as a remote
// log); URLs inside a line are redacted first so that credentials and tokens never reach a log.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Writes `text` as one line (a newline is added) after redacting the URLs in it.
void log_line(std::string_view text);

// printf-style helpers. `log_info` prefixes "quvix:", `log_error` prefixes "quvix_err:" (the engine's
// and the stream library's conventions); `log_plain` adds nothing (the application layer's lines).
void log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_plain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list ap);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Returns `text` with, in every URL it contains, the user info replaced by "***" and the values of
// secret query keys ("ep", "token", "sid", "did", "oip", "sign", "password", ...) replaced by "***".
std::string redact_urls(std::string_view text);

// `text` made fit for a log line when it comes from outside (a peer's name, an answer, a header):
// control characters (C0, DEL and C1), the line and paragraph separators and bytes that are not
// UTF-8 are written as "\xNN" per byte, and a backslash as "\\", so no byte of it can move the
// terminal's cursor, change its colours or start a line of its own; past `maxBytes` of the text it
// is cut, with "..." after it.
std::string log_escape(std::string_view text, size_t maxBytes = 512);

// Extra destination for every (already redacted) line; an empty function removes it. Standard
// output stays on unless `set_log_to_stdout(false)`.
using LogSink = std::function<void(std::string_view line)>;
void set_log_sink(LogSink sink);
void set_log_to_stdout(bool on);

}  // namespace platform
