#include <string>
#include <string_view>
#include <vector>

#include "app_main.h"
#include "browser/browser_main.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::string_view a : args) {
    // The page in a web browser instead of the window, or the version: no Qt
    // is started.
    if (a == "--browser" || a == "--version") return vantrel::browser_main(args);
  }
  vantrel::main();  // ends the program when the window closes
}
