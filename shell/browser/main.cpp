// The browser shell as the whole program: Windows' vantrel.exe, and a
// Linux build without Qt.
#include <string>
#include <vector>

#include "browser_main.h"

int main(int argc, char** argv) {
  return vantrel::browser_main(std::vector<std::string>(argv + 1, argv + argc));
}
