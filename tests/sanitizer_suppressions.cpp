// Suppressions for faults that sanitizers report inside other people's
// libraries, built into the test binary so every way of running it has them.

// libdbus, under the mDNS/DNS-SD browser, takes a new connection's lock
// inside its global lock while opening, and the global lock inside the
// connection's lock while closing. A connection being opened is seen by no
// other thread, so the two cannot meet; none of these locks is ours.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libdbus-1.so.3\n";
}

// glibc's newlocale keeps its copy of LOCPATH; tests set LOCPATH to reach a
// locale they build themselves.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:__argz_add_sep\n";
}
