// vantrel-sim: a vMix, a TriCaster, an ATEM and an OBS Studio switcher and a
// set of tally lights on loopback, for rehearsing with Vantrel without
// hardware. The four switchers always show the same program and preview; cuts
// come from typed commands or a timer, and each light's colour is shown as its
// commands arrive.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "fake_atem.h"
#include "fake_light.h"
#include "fake_obs.h"
#include "fake_tricaster.h"
#include "fake_vmix.h"
#include "loopback.h"
#include "platform/text_encoding.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using peers::FakeAtem;
using peers::FakeLight;
using peers::FakeObs;
using peers::FakeTricaster;
using peers::FakeVmix;

// Plays up to three switchers and a row of lights around one shared state, the program and preview
// inputs. run() parses the options, starts a Simulator and feeds it typed lines; a command or
// timer tick changes program_ and preview_ under switch_mutex_, and apply_locked() pushes the pair
// to the switchers. In the other direction, requests to the lights enter LightBoard::on_request(),
// which stores the new state and wakes a thread that prints it. While the simulator runs, these
// threads share one Console, which keeps their lines whole.
constexpr int MIN_INPUTS = 2;
// The TriCaster link reports eight inputs; all four switchers show the same.
constexpr int MAX_INPUTS = 8;
// Bounds both --lights and the number of --light options.
constexpr int MAX_LIGHTS = 64;
constexpr double MIN_INTERVAL = 0.2, MAX_INTERVAL = 3600;
// read_command() stores no more than this from one line, so endless input without a newline cannot
// fill memory.
constexpr std::size_t MAX_COMMAND = 4096;
// Lights report a few requests per cut; enough of them are kept to look back on.
constexpr std::size_t LIGHT_HISTORY = 64;
// Peer text shown in the terminal is cut to this many bytes.
constexpr std::size_t MAX_SHOWN = 120;

// The limits and defaults in this text are typed out, not built from the constants or from
// Options, so a change there has to be repeated here and in the messages of parse_options().
const char* const USAGE = R"(Usage: vantrel-sim [options]

Plays a vMix (TCP 8099), a TriCaster (TCP 5951), an ATEM (UDP 9910) and
OBS Studio (WebSocket, TCP 4455) on loopback addresses, and tally lights
(HTTP) on loopback ports.

  --vmix ADDR         vMix address (default 127.0.0.2)
  --tricaster ADDR    TriCaster address (default 127.0.0.2)
  --atem ADDR         ATEM address (default 127.0.0.2)
  --obs ADDR          OBS address (default 127.0.0.2); its sources are
                      "Camera 1", "Camera 2", ..., each in a scene of its
                      own, in studio mode
                      ADDR: a numeric 127.x.x.x address, "auto" for a free
                      127.0.0.N, or "off" to leave that switcher out
  --obs-password TEXT
                      OBS asks for this password, to rehearse entering it in
                      Vantrel; it is never shown. For rehearsal only: other
                      users of this computer can read a command's options.
  --inputs N          switcher inputs, 2 to 8 (default 4)
  --lights N          number of lights, 1 to 64 (default 4)
  --light-host ADDR   the lights' 127.x.x.x address (default 127.0.0.1)
  --light-port PORT   the first light's port, the others follow on
                      (default 18001; 0: ports the system picks)
  --light ADDR:PORT   one light at this address; repeat for more (instead of
                      --lights, --light-host and --light-port)
  --interval SECONDS  time between automatic cuts (default 3)
  --auto              start cutting on the timer at once
  --plain             no colours, even on a terminal
  --help              this text
)";

const char* const COMMANDS = R"(Commands:
  cut               preview goes to program; the next input goes to preview
  preview N         put input N on preview
  program N         put input N on program
  auto [SECONDS]    cut on a timer (every SECONDS, else the --interval)
  auto off          stop the timer
  status            show the addresses, the switchers and the lights
  help              this text
  quit              end (so does the end of input)
)";

struct Options {
  std::string vmix = "127.0.0.2", tricaster = "127.0.0.2", atem = "127.0.0.2", obs = "127.0.0.2";
  std::string obs_password;  // empty: OBS asks for none
  int inputs = 4;
  int lights = 4;
  std::string light_host = "127.0.0.1";
  int light_port = 18001;
  std::vector<std::pair<std::string, int>> light_addresses;  // from --light
  double interval = 3;
  bool auto_cut = false;
  bool plain = false;
};

// Accepts only a text that is a number from end to end: "4x" stops early and is refused, as are an
// empty text, a leading space or plus sign, and a value too large for int. A minus sign is
// accepted, so callers check the range themselves.
std::optional<int> parse_int(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_seconds(const std::string& text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The range is tested as "not inside" rather than "outside" because strtod also reads "nan", for
  // which both comparisons are false; written this way it is refused.
  if (end != text.c_str() + text.size() || !(value >= MIN_INTERVAL && value <= MAX_INTERVAL)) {
    return std::nullopt;
  }
  return value;
}

// An address option: numeric loopback, "auto" or "off"; "auto" becomes empty,
// which the fakes read as "a free 127.0.0.N".
std::optional<std::string> parse_switcher_address(const std::string& text) {
  if (text == "auto") return std::string();
  if (text == "off" || peers::is_loopback_address(text)) return text;
  return std::nullopt;
}

// Parses the command line; on a fault, the message to show.
std::variant<Options, std::string> parse_options(int argc, char** argv) {
  Options o;
  bool count_given = false, host_or_port_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i], value;
    bool has_value = false;
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const auto take = [&]() -> std::optional<std::string> {
      if (has_value) return value;
      if (i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    const auto flag = [&](bool& field) {
      field = true;
      return !has_value;
    };
    const auto bad = [&](const std::string& why) { return name + ": " + why; };

    if (name == "--help") return std::string();
    if (name == "--auto") {
      if (!flag(o.auto_cut)) return bad("takes no value");
      continue;
    }
    if (name == "--plain") {
      if (!flag(o.plain)) return bad("takes no value");
      continue;
    }
    static const std::set<std::string> with_value = {
        "--vmix",   "--tricaster",  "--atem",       "--obs",   "--obs-password", "--inputs",
        "--lights", "--light-host", "--light-port", "--light", "--interval"};
    if (!with_value.contains(name)) return "unknown option " + name;
    const auto arg = take();
    if (!arg) return bad("needs a value");
    if (name == "--vmix" || name == "--tricaster" || name == "--atem" || name == "--obs") {
      const auto address = parse_switcher_address(*arg);
      if (!address) return bad("\"" + *arg + "\" is not a numeric loopback address (127.x.x.x)");
      (name == "--vmix"        ? o.vmix
       : name == "--tricaster" ? o.tricaster
       : name == "--atem"      ? o.atem
                               : o.obs) = *address;
    } else if (name == "--obs-password") {
      // Not quoted back in any message: the terminal may be on a shared screen.
      if (arg->empty()) return bad("give a password, or leave the option out");
      o.obs_password = *arg;
    } else if (name == "--inputs") {
      const auto n = parse_int(*arg);
      if (!n || *n < MIN_INPUTS || *n > MAX_INPUTS) return bad("give 2 to 8 inputs");
      o.inputs = *n;
    } else if (name == "--lights") {
      const auto n = parse_int(*arg);
      if (!n || *n < 1 || *n > MAX_LIGHTS) return bad("give 1 to 64 lights");
      o.lights = *n;
      count_given = true;
    } else if (name == "--light-host") {
      if (!peers::is_loopback_address(*arg)) {
        return bad("\"" + *arg + "\" is not a numeric loopback address (127.x.x.x)");
      }
      o.light_host = *arg;
      host_or_port_given = true;
    } else if (name == "--light-port") {
      const auto n = parse_int(*arg);
      if (!n || *n < 0 || *n > 65535) return bad("give a port from 0 to 65535");
      o.light_port = *n;
      host_or_port_given = true;
    } else if (name == "--light") {
      const auto colon = arg->rfind(':');
      const auto port =
          colon == std::string::npos ? std::nullopt : parse_int(arg->substr(colon + 1));
      if (!port || *port < 0 || *port > 65535) return bad("give ADDR:PORT, e.g. 127.0.0.1:18001");
      const std::string host = arg->substr(0, colon);
      if (!peers::is_loopback_address(host)) {
        return bad("\"" + host + "\" is not a numeric loopback address (127.x.x.x)");
      }
      if (o.light_addresses.size() == MAX_LIGHTS) return bad("at most 64 lights");
      o.light_addresses.emplace_back(host, *port);
    } else if (name == "--interval") {
      const auto s = parse_seconds(*arg);
      if (!s) return bad("give seconds from 0.2 to 3600");
      o.interval = *s;
    }
  }
  if (!o.light_addresses.empty() && (count_given || host_or_port_given)) {
    return std::string("--light: give either --light or --lights/--light-host/--light-port");
  }
  if (o.light_addresses.empty() && o.light_port != 0 && o.light_port + o.lights - 1 > 65535) {
    return std::string("--light-port: the lights' ports would run past 65535");
  }
  return o;
}

// Peer text made safe for a terminal: control characters (C0, DEL and C1)
// shown as escapes, so a light's name cannot move the cursor or change
// colours; ill-formed UTF-8 replaced; cut to a bound.
std::string printable(std::string_view bytes) {
  // Four bytes beyond the bound are decoded as well, since a UTF-8 character takes at most four:
  // one that straddles the bound is still seen whole. The rest of a long text is never decoded.
  const bool cut = bytes.size() > MAX_SHOWN + 4;
  const std::string text = utf8_decode_replace(bytes.substr(0, MAX_SHOWN + 4));
  std::string out;
  char escape[12];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      // An escape byte, 0x1B, comes out as the four visible characters \x1B.
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned char>(text[i + 1]));
      out += escape;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
    // Cut only between characters, so the output stays well-formed.
    if (out.size() >= MAX_SHOWN && i + 1 < text.size() && !is_utf8_continuation(text[i + 1])) {
      return out + "...";
    }
  }
  return cut ? out + "..." : out;
}

// Writes whole lines to standard output from any thread.
class Console {
 public:
  explicit Console(bool colour) : colour_(colour) {}
  bool colour() const { return colour_; }
  // The flush by endl happens under the lock too, so a line is out before another thread's line
  // begins, even when output goes to a pipe.
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::cout << text << std::endl;
  }
  // `text` in the terminal colour `code` (an SGR parameter list) when colours are on.
  std::string paint(const std::string& code, const std::string& text) const {
    // The closing code resets all attributes, so colour does not run on into the text that
    // follows.
    return colour_ ? "\033[" + code + "m" + text + "\033[0m" : text;
  }

 private:
  std::mutex mutex_;
  const bool colour_;
};

// What each light was last told, shown as one line whenever it changes. The
// lights report on their own threads; a short pause gathers the commands of
// one cut into one line.
class LightBoard {
 public:
  explicit LightBoard(Console& console) : console_(console) {}
  ~LightBoard() { stop(); }

  // The order of these calls fixes the numbering: the first light added has index 0 and is shown
  // as L1.
  void add(std::string address) {
    std::lock_guard lock(mutex_);
    lights_.push_back({std::move(address), "off", ""});
  }

  void start() { thread_ = std::thread(&LightBoard::run, this); }
  // Can be called again, or without start(), because only a joinable thread is joined. The flag is
  // set under the mutex so that run() cannot check it, miss the change and then sleep through the
  // notification. It is never cleared, so a board once stopped does not run again.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // A request that light `index` received.
  void on_request(std::size_t index, const FakeLight::Request& r) {
    // The message is composed under the lock but printed after it, so a slow terminal does not
    // hold up other lights' reports.
    std::string note;
    {
      std::lock_guard lock(mutex_);
      Light& light = lights_[index];
      const std::string label = "L" + std::to_string(index + 1);
      if (r.method == "POST" && r.path == "/api/ndi_tally_cmd") {
        // "state=red" gives "red"; a body without the prefix gives an empty state, which falls
        // through to the note about an unknown one.
        const std::string state = r.body.starts_with("state=") ? r.body.substr(6) : "";
        if (state == "off" || state == "red" || state == "green") {
          light.state = state;
          dirty_ = true;
        } else {
          note = label + ": state command with an unknown state: \"" + printable(r.body) + "\"";
        }
      } else if (r.method == "POST" && r.path == "/api/config") {
        // With false as the third argument a malformed body yields a discarded value instead of an
        // exception. That value is not an object, so it ends in the else branch.
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        // The order counts: on a const json, operator[] with a missing key is undefined, so
        // contains() must come first.
        if (body.is_object() && body.contains("id") && body["id"].is_string()) {
          // Escaped before it is stored, so render() can print the name as it is.
          light.name = printable(body["id"].get<std::string>());
          note = label + " renamed to \"" + light.name + "\"";
          dirty_ = true;
        } else {
          note = label + ": rename command without an \"id\" text: " + printable(r.body);
        }
      } else {
        note =
            label + ": " + printable(r.method) + " " + printable(r.path) + " (not a light command)";
      }
    }
    if (!note.empty()) console_.line(note);
    // A request that changed nothing wakes the thread too, but its wait condition sees dirty_
    // unset and it sleeps again.
    changed_.notify_all();
  }

  void show() { console_.line(render()); }

 private:
  struct Light {
    std::string address, state, name;
  };

  // Takes mutex_ itself and returns a finished string, so show() prints with the lock already
  // released. Callers must not hold mutex_.
  std::string render() {
    std::lock_guard lock(mutex_);
    std::string line = "lights:";
    for (std::size_t i = 0; i < lights_.size(); ++i) {
      const Light& l = lights_[i];
      std::string text = "L" + std::to_string(i + 1);
      if (!l.name.empty()) text += " " + l.name;
      text += " " + l.state;
      if (console_.colour()) {
        // Bold white on red for red, bold black on green for green, faint for off.
        const std::string code = l.state == "red"     ? "1;97;41"
                                 : l.state == "green" ? "1;30;42"
                                                      : "2";
        line += " " + console_.paint(code, " " + text + " ");
      } else {
        // Without colours the lights are set apart by bars: "lights: L1 off | L2 red".
        line += (i == 0 ? " " : " | ") + text;
      }
    }
    return line;
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // The condition is tested before sleeping, so a command that came in before the thread
      // started is still shown.
      changed_.wait(lock, [&] { return stopping_ || dirty_; });
      if (stopping_) break;
      // The rest of this cut's commands arrive within a few milliseconds.
      changed_.wait_for(lock, 40ms, [&] { return stopping_; });
      // Cleared before the lock is released: a command that arrives while the line is being
      // printed sets it again and gets a line of its own, rather than being lost.
      dirty_ = false;
      // show() locks mutex_ again in render(), and a std::mutex locked twice by one thread would
      // hang.
      lock.unlock();
      show();
      lock.lock();
    }
  }

  Console& console_;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  std::vector<Light> lights_;
  bool dirty_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

class Simulator {
 public:
  Simulator(const Options& options, Console& console)
      : options_(options), console_(console), board_(console) {}
  ~Simulator() {
    // The timer goes first, as its cuts use the switchers. The lights live until the members are
    // destroyed and may still report; a stopped board records that without needing its thread.
    stop_timer();
    board_.stop();
  }

  // Starts every peer; throws with the reason when one cannot bind.
  void start() {
    if (options_.vmix != "off") vmix_.emplace(options_.vmix);
    if (options_.tricaster != "off")
      tricaster_.emplace(FakeTricaster::Mode::answer, options_.tricaster);
    if (options_.atem != "off") atem_.emplace(std::vector<std::uint8_t>{}, options_.atem);
    if (options_.obs != "off") start_obs();
    std::vector<std::pair<std::string, int>> addresses = options_.light_addresses;
    if (addresses.empty()) {
      for (int i = 0; i < options_.lights; ++i) {
        addresses.emplace_back(options_.light_host,
                               options_.light_port == 0 ? 0 : options_.light_port + i);
      }
    }
    for (const auto& [host, port] : addresses) {
      auto light = std::make_unique<FakeLight>(static_cast<std::uint16_t>(port), host);
      light->limit_history(LIGHT_HISTORY);
      board_.add(light->address());
      const std::size_t index = lights_.size();
      light->on_request(
          [this, index](const FakeLight::Request& r) { board_.on_request(index, r); });
      lights_.push_back(std::move(light));
    }
    {
      std::lock_guard lock(switch_mutex_);
      apply_locked(std::nullopt);  // shown with the addresses
    }
    board_.start();
    if (options_.auto_cut) start_timer(options_.interval);
  }

  void print_addresses() {
    console_.line("vantrel-sim: switchers and tally lights on loopback, for rehearsing");
    console_.line("Enter in Vantrel:");
    if (vmix_) console_.line("  vMix       " + vmix_->address() + "   (TCP 8099)");
    if (tricaster_) console_.line("  TriCaster  " + tricaster_->address() + "   (TCP 5951)");
    if (atem_) console_.line("  ATEM       " + atem_->address() + "   (UDP 9910)");
    if (obs_) {
      console_.line("  OBS        " + obs_->host() + "   (WebSocket " +
                    std::to_string(obs_->port()) +
                    (options_.obs_password.empty() ? ")" : ", with the password you gave)"));
    }
    std::string lights = "  lights    ";
    for (std::size_t i = 0; i < lights_.size(); ++i) {
      lights += " L" + std::to_string(i + 1) + " " + lights_[i]->address();
    }
    console_.line(lights);
    console_.line("Give each light an input from 1 to " + std::to_string(options_.inputs) +
                  ", then Connect. Type \"help\" for the commands.");
    {
      std::lock_guard lock(switch_mutex_);
      show_switchers("");
    }
    board_.show();
  }

  // Carries out one typed command; false when it was "quit".
  bool command(const std::string& line) {
    std::istringstream in(line);
    // The third word is read only to notice surplus words, so "preview 2 now" is refused rather
    // than half obeyed.
    std::string word, arg, extra;
    in >> word >> arg >> extra;
    if (word.empty()) return true;
    if (!extra.empty()) {
      console_.line("too many words; type \"help\" for the commands");
    } else if (word == "quit" || word == "exit") {
      return false;
    } else if (word == "help") {
      console_.line(COMMANDS);
    } else if (word == "status") {
      print_addresses();
    } else if (word == "cut" && arg.empty()) {
      // "cut" with an argument does not match here and is reported as an unknown command.
      cut("cut");
    } else if ((word == "preview" || word == "program") && !arg.empty()) {
      const auto n = parse_int(arg);
      if (!n || *n < 1 || *n > options_.inputs) {
        console_.line("no input \"" + printable(arg) + "\": give 1 to " +
                      std::to_string(options_.inputs));
      } else {
        // The lock covers both the change and its delivery, so an automatic cut cannot slip in
        // between. Program and preview may be set to the same input.
        std::lock_guard lock(switch_mutex_);
        (word == "program" ? program_ : preview_) = *n;
        apply_locked(word + " " + arg);
      }
    } else if (word == "auto") {
      if (arg == "off") {
        stop_timer();
        console_.line("auto off");
      } else if (const auto seconds = arg.empty() ? options_.interval : parse_seconds(arg)) {
        // A bare "auto" takes the --interval value. If a timer is already running, the new one
        // replaces it.
        start_timer(*seconds);
      } else {
        console_.line("auto: give seconds from 0.2 to 3600, or \"off\"");
      }
    } else {
      console_.line("unknown command \"" + printable(line) + "\"; type \"help\" for the commands");
    }
    return true;
  }

 private:
  void cut(const std::string& why) {
    std::lock_guard lock(switch_mutex_);
    program_ = preview_;
    // Inputs count from 1, and the remainder wraps the last to the first: with 4 inputs, preview 4
    // goes to program and preview becomes 4 % 4 + 1 = 1.
    preview_ = program_ % options_.inputs + 1;
    apply_locked(why);
  }

  // Puts program_ and preview_ on every switcher and shows them, with `why`
  // (when given). Called with switch_mutex_ held, so two changes reach the
  // switchers in the order they were made.
  void apply_locked(const std::optional<std::string>& why) {
    std::string tally(static_cast<std::size_t>(options_.inputs), '0');
    std::vector<std::uint8_t> atem(static_cast<std::size_t>(options_.inputs), 0);
    tally[static_cast<std::size_t>(preview_ - 1)] = '2';
    tally[static_cast<std::size_t>(program_ - 1)] = '1';
    atem[static_cast<std::size_t>(preview_ - 1)] |= 0x02;
    atem[static_cast<std::size_t>(program_ - 1)] |= 0x01;
    if (vmix_) vmix_->set_tally(tally);
    if (tricaster_) {
      // Row values count inputs from 0.
      tricaster_->set_state({"<shortcut_states><shortcut_state name=\"main_a_row\" value=\"" +
                             std::to_string(program_ - 1) +
                             "\"/><shortcut_state name=\"main_b_row\" value=\"" +
                             std::to_string(preview_ - 1) + "\"/></shortcut_states>"});
    }
    if (atem_) atem_->set_tally(atem);
    if (obs_) {
      // The program scene first, then the preview, as OBS's studio mode
      // does: a link may report the moment between the two.
      obs_->cut(obs_scene(program_));
      obs_->set_preview(obs_scene(preview_));
    }
    if (why) show_switchers(*why);
  }

  static std::string obs_source(int input) { return "Camera " + std::to_string(input); }
  static std::string obs_scene(int input) { return "Scene " + std::to_string(input); }

  // OBS with one source per input, each shown by a scene of its own, and
  // studio mode on so that it has a preview.
  void start_obs() {
    obs_.emplace(FakeObs::Options{
        .host = options_.obs, .port = FakeObs::PORT, .password = options_.obs_password});
    FakeObs::Model model;
    for (int input = 1; input <= options_.inputs; ++input) {
      model.inputs.push_back(obs_source(input));
      model.scenes.push_back({.name = obs_scene(input), .items = {{.source = obs_source(input)}}});
    }
    std::lock_guard lock(switch_mutex_);
    model.program = obs_scene(program_);
    model.preview = obs_scene(preview_);
    model.studio_mode = true;
    obs_->load(model);
    // The fake starts with a model of its own: a client that linked
    // meanwhile reads everything afresh, as after OBS loads a collection.
    obs_->send_event("CurrentSceneCollectionChanged", {{"sceneCollectionName", "vantrel-sim"}});
  }

  // Called with switch_mutex_ held.
  void show_switchers(const std::string& why) {
    // Gives, for example, "cut: program 2, preview 3"; an empty reason leaves out the prefix.
    console_.line((why.empty() ? "" : why + ": ") +
                  console_.paint("1;31", "program " + std::to_string(program_)) + ", " +
                  console_.paint("1;32", "preview " + std::to_string(preview_)));
  }

  void start_timer(double seconds) {
    // The old thread must be joined first: assigning to a std::thread that is still joinable ends
    // the process.
    stop_timer();
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(seconds));
    {
      std::lock_guard lock(timer_mutex_);
      // Set before the thread starts, or its first wait would find the timer off and end at once.
      timer_on_ = true;
    }
    timer_ = std::thread([this, interval] {
      std::unique_lock lock(timer_mutex_);
      // wait_for returns the condition's value, so false means that a full interval passed with
      // the timer still on. The first cut therefore comes one interval after the start, and
      // stopping ends the wait early.
      while (!timer_changed_.wait_for(lock, interval, [&] { return !timer_on_; })) {
        // Released during the cut so that stop_timer() can clear the flag meanwhile; the next wait
        // then sees it at once. The time a cut takes adds to the interval.
        lock.unlock();
        cut("auto cut");
        lock.lock();
      }
    });
    std::ostringstream text;
    text << "auto: a cut every " << seconds << " s";
    console_.line(text.str());
  }

  // Does nothing harmful when no timer runs. The join waits for a cut in progress, which needs
  // switch_mutex_, so a caller holding that mutex would wait for ever; so would a call from the
  // timer thread itself not work, as a thread cannot join itself.
  void stop_timer() {
    {
      std::lock_guard lock(timer_mutex_);
      timer_on_ = false;
    }
    timer_changed_.notify_all();
    if (timer_.joinable()) timer_.join();
  }

  const Options options_;
  Console& console_;
  LightBoard board_;         // before the lights: they report to it until they are gone
  std::mutex switch_mutex_;  // guards program_ and preview_
  int program_ = 1, preview_ = 2;
  std::optional<FakeVmix> vmix_;
  std::optional<FakeTricaster> tricaster_;
  std::optional<FakeAtem> atem_;
  std::optional<FakeObs> obs_;
  std::vector<std::unique_ptr<FakeLight>> lights_;
  std::mutex timer_mutex_;  // guards timer_on_
  std::condition_variable timer_changed_;
  bool timer_on_ = false;
  std::thread timer_;  // started and joined only by the command thread
};

// One line of standard input, at most MAX_COMMAND bytes; the rest of a longer
// line is read and dropped. False at the end of input.
bool read_command(std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  // c is an int so that the end of input stays distinct from the byte 0xFF.
  for (int c; (c = std::cin.get()) != EOF;) {
    if (c == '\n') return true;
    if (line.size() < MAX_COMMAND) {
      line += static_cast<char>(c);
    } else {
      too_long = true;
    }
  }
  // A last line without a newline is still handed over; the call after it finds nothing and
  // returns false.
  return !line.empty() || too_long;
}

// Returns 0 after help or a normal end, 2 for a bad command line and 1 when a peer cannot start.
int run(int argc, char** argv) {
  const auto parsed = parse_options(argc, argv);
  if (const auto* fault = std::get_if<std::string>(&parsed)) {
    if (fault->empty()) {
      std::cout << USAGE << "\n" << COMMANDS;
      return 0;
    }
    std::cerr << "vantrel-sim: " << *fault << "\n\n" << USAGE;
    return 2;
  }
  const Options& options = std::get<Options>(parsed);
  const char* term = std::getenv("TERM");
  // Colours need a terminal on standard output. NO_COLOR turns them off by being set, even to an
  // empty value.
  const bool colour = !options.plain && ::isatty(STDOUT_FILENO) && !std::getenv("NO_COLOR") &&
                      !(term && std::string_view(term) == "dumb");
  // Declared before the simulator and so destroyed after it, since the simulator's threads print
  // through it until they are joined.
  Console console(colour);
  Simulator sim(options, console);
  try {
    sim.start();
  } catch (const std::exception& e) {
    std::cerr << "vantrel-sim: " << e.what() << "\n";
    return 1;
  }
  sim.print_addresses();
  std::string line;
  bool too_long = false;
  while (read_command(line, too_long)) {
    // An overlong line is refused whole; its stored beginning is not carried out as a command.
    if (too_long) {
      console.line("line too long; type \"help\" for the commands");
    } else if (!sim.command(line)) {
      break;
    }
  }
  return 0;
}

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  return vantrel::run(argc, argv);
}
