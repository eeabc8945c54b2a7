// The local test server is the system's cpp-httplib, built without ThreadSanitizer: races
// TSan reports between that library's own worker threads (both stacks inside the library)
// cannot be judged from here, so they are suppressed for this test program only.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
