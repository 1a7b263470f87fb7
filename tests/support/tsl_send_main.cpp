// Vantrel's TSL output as a process, for the check with independent decoders:
//   vantrel_tsl_send HOST PORT VERSION TRANSPORT OFFSET TALLY [INPUT=LABEL]...
// configures one destination, publishes TALLY, and prints "sent" once the
// first whole tally has gone out (or "error: TEXT", or "nothing sent"). It
// goes on repeating until standard input ends.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "outputs/tsl.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc < 7) {
    std::cerr
        << "usage: vantrel_tsl_send HOST PORT VERSION TRANSPORT OFFSET TALLY [INPUT=LABEL]...\n";
    return 2;
  }
  const vantrel::TslDestination destination{argv[1], static_cast<std::uint16_t>(std::stoi(argv[2])),
                                            argv[3], argv[4]};
  vantrel::TslMapping mapping;
  mapping.address_offset = std::stoi(argv[5]);
  for (int i = 7; i < argc; ++i) {
    const std::string label = argv[i];
    const auto equals = label.find('=');
    if (equals == std::string::npos) {
      std::cerr << "not INPUT=LABEL: " << label << "\n";
      return 2;
    }
    mapping.labels[std::stoi(label.substr(0, equals))] = label.substr(equals + 1);
  }
  vantrel::TslOutput output;
  output.configure({destination}, mapping);
  output.publish(argv[6]);
  std::string outcome = "nothing sent";
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
    const auto status = output.status().at(0);
    if (status.last_sent) {
      outcome = "sent";
      break;
    }
    if (status.state == "error") {
      outcome = "error: " + status.error;
      break;
    }
  }
  std::cout << outcome << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return outcome == "sent" ? 0 : 1;
}
