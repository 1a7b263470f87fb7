// A fake OBS as a process, for checks that drive it from outside:
//   vantrel_fake_obs [--password TEXT] [--rpc-version N]
// prints its address as host:port, then takes one command a line on
// standard input, each a JSON array (see obs_commands.h), and answers each
// with one line.
#include <iostream>
#include <string>

#include "fake_obs.h"
#include "obs_commands.h"

int main(int argc, char** argv) {
  using vantrel::peers::FakeObs;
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
  for (std::string line; std::getline(std::cin, line);)
    std::cout << vantrel::peers::run_obs_command(obs, line) << std::endl;
}
