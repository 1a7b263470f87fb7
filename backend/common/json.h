#pragma once

#include <nlohmann/json.hpp>

namespace vantrel {

// Records exchanged with the page keep their keys in the order written.
using Json = nlohmann::ordered_json;

}  // namespace vantrel
