// The vMix tally server as a process, for a client that drives it from
// outside: listens on a port of 127.0.0.1 the system picks, prints it, then
// takes one command a line on standard input:
//   publish <tally>   hands the tally on, as the bridge does (an empty one too)
//   clients           prints each client's address and "subscribed" or "idle"
// Every command is answered with one line ("ok", or the clients on one line
// separated by spaces), so a driver knows it has been carried out.
#include <iostream>
#include <string>

#include "outputs/vmix_tally_server.h"

int main() {
  vantrel::VmixTallyServer server;
  server.start(0, "127.0.0.1");
  std::cout << server.port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.starts_with("publish")) {
      server.publish(line.size() > 8 ? line.substr(8) : "");
      std::cout << "ok" << std::endl;
    } else if (line == "clients") {
      std::string out;
      for (const auto& c : server.status().clients)
        out += (out.empty() ? "" : " ") + c.address + "=" + (c.subscribed ? "subscribed" : "idle");
      std::cout << out << std::endl;
    } else {
      std::cout << "unknown command: " << line << std::endl;
    }
  }
}
