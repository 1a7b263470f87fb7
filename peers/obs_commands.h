#pragma once

#include <string>

#include "fake_obs.h"

namespace vantrel::peers {

// The fake OBS driven by text, for the processes that run it for checks from
// outside (vantrel_fake_obs, the end-to-end peers). A command is one JSON array:
//   ["load", {"inputs": [...], "scenes": [{"name", "group", "items": [{"source",
//             "enabled"}]}], "program", "preview", "studio_mode"}]
//   ["cut", scene]  ["preview", scene]  ["studio", true|false]
//   ["transition", scene]  ["end_transition"]  ["enable", scene, item id, true|false]
//   ["add_input", name]  ["remove_input", name]  (and every item that shows it)
//   ["password", text]  for clients that link from now on; "" for none
//   ["requests"]  the requestType of every request so far, as a JSON array
//   ["close_codes"]  the close codes the fake has sent, as a JSON array
// Returns the line that answers it: "ok", the JSON asked for, or "error: "
// and why, so a driver knows it has been carried out.
std::string run_obs_command(FakeObs& obs, const std::string& command);

}  // namespace vantrel::peers
