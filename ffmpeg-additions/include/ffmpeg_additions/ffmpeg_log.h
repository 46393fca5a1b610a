// FFmpeg's own log lines, made safe: once installed, every line FFmpeg logs goes through the
// platform logger's URL redaction (user info and secret query values never reach a log) before it
// is written to standard error, as FFmpeg's default callback would.
#pragma once

namespace ffmpeg_additions {

// Installs the redacting log callback for the whole process (FFmpeg's callback is process-wide).
// Idempotent; call once at start-up, before any FFmpeg input opens.
void install_ffmpeg_log_redaction();

}  // namespace ffmpeg_additions
