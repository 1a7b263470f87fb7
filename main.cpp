#include <cstdio>
#include <cstdlib>

#include "app.h"

int main() {
  vantrel::main();
  // The window has closed: end now. Worker threads may still be running
  // (a switcher link, a light command), so no destructors run.
  std::fflush(nullptr);
  std::_Exit(0);
}
