// Every peer the application talks to, as one process for the end-to-end
// tests: a fake vMix, TriCaster, ATEM and OBS (on OBS's own port 4455) and
// some fake lights, each on its own loopback address. Prints them as one
// JSON line, then takes one command a line on standard input and answers
// each with one line:
//   tally <string>   every switcher shows this tally ('1' program, '2' preview);
//                    OBS only one input on each (see show_on_obs), else it
//                    answers "error: " and why
//   drop <switcher>  vmix, tricaster or obs: close the link; atem: fall silent
//   return atem      the ATEM answers again
//   states           the states each light has received, as JSON
//   received vmix    what the vMix has received, as a JSON string
//   atem farewells   how many closing hellos the ATEM has received
//   stall <n>        light n (0-based) takes requests and never answers
//   answer <n>       light n answers again (a request it stalled stays unanswered)
//   status <n> <code>  light n answers with this HTTP status (200 at start)
//   flood <seconds>  the vMix sends megabyte tally lines as fast as the link
//                    takes them; answers with how many and the last one's
//                    length, which begins "21"; "flood 0" sends two
//   obs <json array> a command for the fake OBS (see obs_commands.h), its
//                    answer as it gives it; ["password", text] among them
#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_atem.h"
#include "fake_light.h"
#include "fake_obs.h"
#include "fake_tricaster.h"
#include "fake_vmix.h"
#include "obs_commands.h"

namespace {

using nlohmann::json;
using vantrel::peers::FakeObs;

// OBS as the tally command drives it: a source per input, "Cam 1" to
// "Cam 8", each shown by a scene of its own, and an empty scene for a tally
// with nothing on program.
constexpr int OBS_SOURCES = 8;
const std::string OBS_BLACK = "Black";

std::string obs_scene(std::size_t input) {
  return "Scene " + std::to_string(input);
}

FakeObs::Model obs_model() {
  FakeObs::Model model;
  for (int n = 1; n <= OBS_SOURCES; ++n) {
    model.inputs.push_back("Cam " + std::to_string(n));
    model.scenes.push_back({obs_scene(n), {{model.inputs.back()}}});
  }
  model.scenes.push_back({OBS_BLACK, {}});
  model.program = OBS_BLACK;
  return model;
}

// The program input's scene goes to program; with a preview input, studio
// mode is on and its scene goes to preview. Program first: it is right from
// the first event, and preview follows.
void show_on_obs(FakeObs& obs, const std::string& tally) {
  if (tally.size() > OBS_SOURCES) throw std::invalid_argument("OBS has 8 sources");
  std::size_t program = 0, preview = 0;  // inputs, from 1; 0: none
  for (std::size_t i = 0; i < tally.size(); ++i) {
    if (tally[i] != '1' && tally[i] != '2') continue;
    std::size_t& input = tally[i] == '1' ? program : preview;
    if (input != 0) throw std::invalid_argument("OBS shows one input on program and on preview");
    input = i + 1;
  }
  const bool studio = preview != 0;
  if (obs.studio_mode() != studio) obs.set_studio_mode(studio);
  obs.cut(program != 0 ? obs_scene(program) : OBS_BLACK);
  if (studio) obs.set_preview(obs_scene(preview));
}

// Tally lines just under the vMix link's megabyte bound, for `duration`;
// the last begins "21" so the page's end shows it. Each line's length differs
// from the last 1000 lines', over every flood.
json flood(vantrel::peers::FakeVmix& vmix, std::chrono::seconds duration) {
  constexpr std::size_t longest = (1u << 20) - 64;
  static std::size_t sent = 0;
  const auto end = std::chrono::steady_clock::now() + duration;
  std::size_t lines = 0;
  std::string tally;
  do {
    tally.assign(longest - sent % 1000, '0');
    tally[lines % 2] = '1';
    tally[1 - lines % 2] = '2';
    vmix.set_tally(tally);
    ++lines;
    ++sent;
  } while (std::chrono::steady_clock::now() < end || tally[0] != '2');
  return {{"lines", lines}, {"last_length", tally.size()}};
}

}  // namespace

int main(int argc, char** argv) {
  const int light_count = argc > 1 ? std::stoi(argv[1]) : 3;
  vantrel::peers::FakeVmix vmix;
  vantrel::peers::FakeTricaster tricaster;
  vantrel::peers::FakeAtem atem;
  FakeObs::Options obs_options;
  obs_options.port = FakeObs::PORT;
  FakeObs obs(obs_options);
  obs.load(obs_model());
  std::vector<std::unique_ptr<vantrel::peers::FakeLight>> lights;
  json addresses = {{"vmix", vmix.address()},
                    {"tricaster", tricaster.address()},
                    {"atem", atem.address()},
                    {"obs", obs.host()},
                    {"lights", json::array()}};
  for (int i = 0; i < light_count; ++i) {
    lights.push_back(std::make_unique<vantrel::peers::FakeLight>());
    addresses["lights"].push_back(lights.back()->address());
  }
  std::cout << addresses.dump() << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    std::string answer = "ok";
    if (command == "tally") {
      vmix.set_tally(arg);
      tricaster.send_lines(vantrel::peers::tricaster_tally_lines(arg));
      atem.set_tally(vantrel::peers::atem_tally_flags(arg));
      try {
        show_on_obs(obs, arg);
      } catch (const std::exception& e) {
        answer = std::string("error: ") + e.what();
      }
    } else if (line == "drop vmix") {
      vmix.server().close_client();
    } else if (line == "drop tricaster") {
      tricaster.server().close_client();
    } else if (line == "drop obs") {
      obs.drop_clients();
    } else if (line == "drop atem") {
      atem.set_silent(true);
    } else if (line == "return atem") {
      atem.set_silent(false);
    } else if (command == "states") {
      json states = json::array();
      for (auto& l : lights)
        states.push_back(l->states());
      answer = states.dump();
    } else if (line == "received vmix") {
      answer = json(vmix.server().received()).dump();
    } else if (line == "atem farewells") {
      int farewells = 0;
      for (const auto& datagram : atem.received()) {
        const auto header = vantrel::peers::parse_atem_header(datagram);
        if (header && (header->flags & vantrel::peers::atem_flag::hello) &&
            header->hello_opcode == 0x04)
          ++farewells;
      }
      answer = std::to_string(farewells);
    } else if (command == "stall") {
      lights.at(std::stoul(arg))->stall(true);
    } else if (command == "answer") {
      lights.at(std::stoul(arg))->stall(false);
    } else if (command == "status" && arg.find(' ') != std::string::npos) {
      const auto gap = arg.find(' ');
      lights.at(std::stoul(arg.substr(0, gap)))->set_status(std::stoi(arg.substr(gap + 1)));
    } else if (command == "flood") {
      answer = flood(vmix, std::chrono::seconds(std::stoi(arg))).dump();
    } else if (command == "obs") {
      answer = vantrel::peers::run_obs_command(obs, arg);
    } else {
      answer = "unknown command: " + line;
    }
    std::cout << answer << std::endl;
  }
}
