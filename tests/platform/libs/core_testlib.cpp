// A tiny library for the loader tests. Each copy is built with its own
// CORE_TESTLIB_ID so a test can tell which file was found.
extern "C" {

__attribute__((visibility("default"))) int core_testlib_id() {
    return CORE_TESTLIB_ID;
}

// State that starts again at 0 only when the library was really unloaded.
static int counter = 0;
__attribute__((visibility("default"))) int core_testlib_bump() {
    return ++counter;
}

} // extern "C"
