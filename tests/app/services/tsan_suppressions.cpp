// Debian's cpp-httplib is a shared library built without ThreadSanitizer: its own locking is
// invisible to the tool, so every hand-over between its worker threads looks like a race. The
// loopback backend runs on it; our code is still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n"
         "race:libcpp-httplib.so\n";
}
