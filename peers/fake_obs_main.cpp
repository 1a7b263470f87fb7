// A fake OBS as a process, for checks that drive it from outside:
//   vantrel_fake_obs [--password TEXT] [--rpc-version N]
// prints its address as host:port, then takes one command a line on
// standard input, each a JSON array:
//   ["load", {"inputs": [...], "scenes": [{"name", "group", "items": [{"source",
//             "enabled"}]}], "program", "preview", "studio_mode"}]
//   ["cut", scene]  ["preview", scene]  ["studio", true|false]
//   ["transition", scene]  ["end_transition"]  ["enable", scene, item id, true|false]
//   ["requests"]  the requestType of every request so far, as a JSON array
//   ["close_codes"]  the close codes the fake has sent, as a JSON array
// Every command is answered with one line ("ok", the JSON asked for, or
// "error: " and why), so a driver knows it has been carried out.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_obs.h"

namespace {

using nlohmann::json;
using vantrel::peers::FakeObs;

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

// Carries out one command; returns the line that answers it.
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

int main(int argc, char** argv) {
  FakeObs::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--password") {
      options.password = argv[i + 1];
    } else if (flag == "--rpc-version") {
      options.rpc_version = std::stoi(argv[i + 1]);
    } else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  FakeObs obs(options);
  std::cout << obs.address() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::string answer;
    try {
      answer = run(obs, json::parse(line));
    } catch (const std::exception& e) {
      answer = std::string("error: ") + e.what();
    }
    std::cout << answer << std::endl;
  }
}
