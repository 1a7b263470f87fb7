#include "obs_commands.h"

#include <exception>
#include <nlohmann/json.hpp>

namespace vantrel::peers {
namespace {

using nlohmann::json;

FakeObs::Model read_model(const json& j) {
  FakeObs::Model model;
  for (const auto& name : j.at("inputs"))
    model.inputs.push_back(name.get<std::string>());
  for (const auto& s : j.at("scenes")) {
    FakeObs::Scene scene{s.at("name").get<std::string>(), {}, s.value("group", false)};
    for (const auto& item : s.value("items", json::array())) {
      scene.items.push_back({item.at("source").get<std::string>(), item.value("enabled", true)});
    }
    model.scenes.push_back(std::move(scene));
  }
  model.program = j.at("program").get<std::string>();
  model.preview = j.value("preview", "");
  model.studio_mode = j.value("studio_mode", false);
  return model;
}

std::string run(FakeObs& obs, const json& c) {
  const std::string command = c.at(0).get<std::string>();
  if (command == "load") {
    obs.load(read_model(c.at(1)));
  } else if (command == "cut") {
    obs.cut(c.at(1).get<std::string>());
  } else if (command == "preview") {
    obs.set_preview(c.at(1).get<std::string>());
  } else if (command == "studio") {
    obs.set_studio_mode(c.at(1).get<bool>());
  } else if (command == "transition") {
    obs.start_transition(c.at(1).get<std::string>());
  } else if (command == "end_transition") {
    obs.end_transition();
  } else if (command == "enable") {
    obs.set_item_enabled(c.at(1).get<std::string>(), c.at(2).get<int>(), c.at(3).get<bool>());
  } else if (command == "add_input") {
    obs.add_input(c.at(1).get<std::string>());
  } else if (command == "remove_input") {
    obs.remove_input(c.at(1).get<std::string>());
  } else if (command == "password") {
    obs.set_password(c.at(1).get<std::string>());
  } else if (command == "requests") {
    return json(obs.requests()).dump();
  } else if (command == "close_codes") {
    return json(obs.close_codes()).dump();
  } else {
    return "error: unknown command " + command;
  }
  return "ok";
}

}  // namespace

std::string run_obs_command(FakeObs& obs, const std::string& command) {
  try {
    return run(obs, json::parse(command));
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace vantrel::peers
