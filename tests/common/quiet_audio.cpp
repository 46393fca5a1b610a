// Linked into every test binary: tests never play through the user's sound server (their timing
// would then hang on a device). A test that wants the server names its sink itself.
#include <cstdlib>

namespace {
const bool kQuietAudio = [] { return setenv("ZIZEZER_AUDIO_SINK", "null", 0) == 0; }();
}  // namespace
