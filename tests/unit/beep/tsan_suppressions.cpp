// The tone goes through the system's libpulse, built without ThreadSanitizer: its threaded
// main loop synchronises with its own atomics, which TSan cannot see, so it reports races
// between that loop and the caller inside the library. They are suppressed for this test
// program only; our own code's races are still reported.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() { return "race:libpulsecommon\nrace:libpulse.so\n"; }
