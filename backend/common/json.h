#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vantrel {

// Records exchanged with the page keep their keys in the order written.
using Json = nlohmann::ordered_json;

// The result records of the bridge's operations: {success: true}, or
// {success: false, error: text} with the text for the operator.
inline Json success() {
  return Json{{"success", true}};
}
inline Json failure(const std::string& error) {
  return Json{{"success", false}, {"error", error}};
}

}  // namespace vantrel
