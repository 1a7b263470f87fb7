// A fake ATEM switcher as a process, for checks and tools that drive it from
// outside: prints its address, then takes one command a line on standard input:
//   tally <digits>   the tally-by-index table, one digit (flags 0-3) per input
//   lose <n>         the next n reliable packets go out only when resent
//   reject on|off    answer hellos with "rejected"
//   silent on|off    fall silent, forgetting every session
//   stats            print the sessions as a JSON array
// Every command is answered with one line ("ok" or the stats), so a driver
// knows it has been carried out.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_atem.h"

int main() {
  vantrel::peers::FakeAtem atem;
  std::cout << atem.address() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "tally") {
      std::vector<std::uint8_t> tally;
      for (const char c : arg) {
        if (c >= '0' && c <= '3') tally.push_back(static_cast<std::uint8_t>(c - '0'));
      }
      atem.set_tally(tally);
    } else if (command == "lose") {
      atem.lose_next(std::stoul(arg));
    } else if (command == "reject") {
      atem.set_reject(arg == "on");
    } else if (command == "silent") {
      atem.set_silent(arg == "on");
    } else if (command == "stats") {
      auto sessions = nlohmann::json::array();
      for (const auto& s : atem.sessions()) {
        sessions.push_back({{"hello_id", s.hello_id},
                            {"id", s.id},
                            {"open", s.open},
                            {"ended", s.ended},
                            {"unacked", s.unacked},
                            {"resends", s.resends}});
      }
      std::cout << sessions.dump() << std::endl;
      continue;
    } else {
      std::cout << "unknown command: " << line << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
}
