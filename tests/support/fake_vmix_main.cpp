// A fake vMix as a process, for tests that drive the real application:
// prints its address, then takes one command a line on standard input:
//   tally <string>   push a tally string to subscribed clients (and remember it)
//   received         print what the newest client has sent, as a JSON string
//   close            close the newest client's link
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_vmix.h"

int main() {
  vantrel::test::FakeVmix vmix;
  std::cout << vmix.address() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.starts_with("tally ")) {
      vmix.set_tally(line.substr(6));
    } else if (line == "received") {
      std::cout << nlohmann::json(vmix.server().received()).dump() << std::endl;
    } else if (line == "close") {
      vmix.server().close_client();
    }
  }
}
