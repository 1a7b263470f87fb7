#pragma once

#include <string>
#include <vector>

namespace vantrel {

// The browser shell: Vantrel's page served to the operator's browser, the
// program running until the page's Quit or the operator ends it. `args` are
// the command line's arguments after the program's name. Returns the exit
// status when it cannot start; once running it ends the process itself.
int browser_main(const std::vector<std::string>& args);

}  // namespace vantrel
