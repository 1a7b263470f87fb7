#pragma once

namespace vantrel {

// The start-up routine: builds the bridge, opens the window on the page and
// runs the GUI loop until the window is closed, then ends the program at once.
[[noreturn]] void main();

}  // namespace vantrel
