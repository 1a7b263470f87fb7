// The suites' entry on Windows. The result is handed back with
// TerminateProcess once the output is flushed, skipping the process's
// teardown: under Wine on a loaded machine, a finished test process was
// twice held there past its time-out.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
