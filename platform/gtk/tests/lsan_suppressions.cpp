// Fontconfig keeps caches it never frees (measuring a font loads it); the leak checker of the
// sanitizer builds is told to ignore them, and nothing else.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
