// The whole bridge linked to a fake switcher, as a process, so checks written
// without Vantrel's code can follow its outputs through a live link:
//   vantrel_linked_outputs vMix|TriCaster|ATEM
// links to a fake switcher of that type on loopback, prints "linked" (or
// "error: TEXT" and ends), then takes one command a line on standard input
// and answers each with one line:
//   tsl <settings>   the page's set_tsl_output with these JSON settings;
//                    answers the result record
//   serve            turns the vMix tally server on at a free port of
//                    127.0.0.1; answers the port
//   show <tally>     the switcher shows this tally ('1' program, '2' preview);
//                    answers the tally as the page was told it once it has
//                    been, or "timed out"
//   silent           an ATEM falls silent; answers "ok"
// The bridge's own diagnostic lines go to standard error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bridge/app.h"
#include "bridge_tally_server.h"
#include "fake_atem.h"
#include "fake_tricaster.h"
#include "fake_vmix.h"
#include "recording_window.h"
#include "test_bridge.h"

namespace {

using namespace std::chrono_literals;
using vantrel::Json;

constexpr std::string_view TALLY_SCRIPT = "window.onTallyUpdate('";

// The fake switcher of one type, showing tallies written as vMix writes them.
class Switcher {
 public:
  explicit Switcher(const std::string& type) {
    if (type == "vMix")
      vmix_.emplace();
    else if (type == "TriCaster")
      tricaster_.emplace();
    else if (type == "ATEM")
      atem_.emplace();
    else
      throw std::invalid_argument("no such switcher: " + type);
  }

  std::string address() const {
    return vmix_ ? vmix_->address() : tricaster_ ? tricaster_->address() : atem_->address();
  }

  // What the link needs after its connect before it follows the switcher.
  bool ready() { return !tricaster_ || tricaster_->wait_for_subscriptions(); }

  void show(const std::string& tally) {
    if (vmix_) vmix_->set_tally(tally);
    if (tricaster_) tricaster_->set_state(vantrel::peers::tricaster_tally_lines(tally));
    if (atem_) atem_->set_tally(vantrel::peers::atem_tally_flags(tally));
  }

  bool fall_silent() {
    if (atem_) atem_->set_silent(true);
    return atem_.has_value();
  }

 private:
  std::optional<vantrel::peers::FakeVmix> vmix_;
  std::optional<vantrel::peers::FakeTricaster> tricaster_;
  std::optional<vantrel::peers::FakeAtem> atem_;
};

// The newest tally the page was told, once it is `tally` followed by inputs
// off only (a TriCaster reports all its inputs, other switchers as many as
// they have).
std::optional<std::string> told_tally(const vantrel::test::RecordingWindow& window,
                                      const std::string& tally) {
  const auto scripts = window.scripts();
  for (auto s = scripts.rbegin(); s != scripts.rend(); ++s) {
    if (!s->starts_with(TALLY_SCRIPT)) continue;
    const std::string told = s->substr(TALLY_SCRIPT.size(), s->size() - TALLY_SCRIPT.size() - 2);
    if (told.starts_with(tally) && told.find_first_not_of('0', tally.size()) == std::string::npos)
      return told;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vantrel_linked_outputs vMix|TriCaster|ATEM\n";
    return 2;
  }
  // Answers on what was standard output; the bridge's lines to standard error.
  FILE* answers = ::fdopen(::dup(STDOUT_FILENO), "w");
  if (!answers || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  const auto answer = [answers](const std::string& text) {
    std::fprintf(answers, "%s\n", text.c_str());
    std::fflush(answers);
  };

  const std::string type = argv[1];
  Switcher switcher(type);
  vantrel::test::RecordingWindow window;
  auto window_ref = std::make_shared<vantrel::WindowRef>();
  window_ref->open(&window);
  auto api = std::make_shared<vantrel::Api>(window_ref);

  const Json linked = api->connect(type, switcher.address());
  if (linked != Json({{"success", true}}) || !switcher.ready()) {
    answer("error: " + linked.dump());
    vantrel::test::end_bridge(api, *window_ref);
    return 1;
  }
  answer("linked");

  for (std::string line; std::getline(std::cin, line);) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    std::string reply;
    if (command == "tsl") {
      reply = api->call("set_tsl_output", Json::array({Json::parse(arg)})).dump();
    } else if (line == "serve") {
      try {
        reply = std::to_string(vantrel::test::serve_tally(*api));
      } catch (const std::runtime_error& e) {
        reply = e.what();
      }
    } else if (command == "show") {
      switcher.show(arg);
      reply = "timed out";
      for (const auto end = std::chrono::steady_clock::now() + 10s;
           std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(5ms)) {
        if (const auto told = told_tally(window, arg)) {
          reply = *told;
          break;
        }
      }
    } else if (line == "silent") {
      reply = switcher.fall_silent() ? "ok" : "only an ATEM falls silent";
    } else {
      reply = "unknown command: " + line;
    }
    answer(reply);
  }
  vantrel::test::end_bridge(api, *window_ref);
}
