// Every peer the application talks to, as one process for the end-to-end
// tests: a fake vMix, TriCaster and ATEM switcher and some fake lights, each
// on its own loopback address. Prints them as one JSON line, then takes one
// command a line on standard input and answers each with one line:
//   tally <string>   every switcher shows this tally ('1' program, '2' preview)
//   drop <switcher>  vmix or tricaster: close the link; atem: fall silent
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
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_atem.h"
#include "fake_light.h"
#include "fake_tricaster.h"
#include "fake_vmix.h"

namespace {

using nlohmann::json;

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
  std::vector<std::unique_ptr<vantrel::peers::FakeLight>> lights;
  json addresses = {{"vmix", vmix.address()},
                    {"tricaster", tricaster.address()},
                    {"atem", atem.address()},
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
    } else if (line == "drop vmix") {
      vmix.server().close_client();
    } else if (line == "drop tricaster") {
      tricaster.server().close_client();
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
    } else {
      answer = "unknown command: " + line;
    }
    std::cout << answer << std::endl;
  }
}
