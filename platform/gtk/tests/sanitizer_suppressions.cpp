// Fontconfig keeps caches it never frees and Pango fills them from a thread of its own, inside
// the uninstrumented library; the sanitizer builds are told to ignore what happens in there, and
// nothing else.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
extern "C" const char* __tsan_default_suppressions() {
    return "race:libfontconfig.so\ncalled_from_lib:libfontconfig.so\n";
}
