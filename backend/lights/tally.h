#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"

namespace vantrel {

// One configured light, read once from the page's list (an object with `ip`,
// `input_num` and `green_disable`), so the mapping reads no JSON per tally.
struct TallyLightEntry {
  std::string ip;
  std::string input_num;            // as the page sent it, for the line about a bad one
  std::optional<long long> number;  // the 1-based input; none when `input_num` is not one
  bool green_disable = false;
};

// One record of the page's list of lights, as its fields stand: `ip` and
// `input_num` text, `green_disable` a switch; absent or null, empty or off.
// `input_name` is the switcher's name of the input where it names them
// (OBS), so a preset can find the light's source again when the numbers
// have moved; the mapping itself goes by number.
struct LightRecord {
  std::string ip;
  std::string input_num;
  bool green_disable = false;
  std::string input_name;
};

// How a field of another JSON type than its own is taken, on purpose in two
// ways: the live mapping reads it `as_meant` (5 as "5", 0 as false), so a
// light follows what the operator sees; a preset takes it only `exact`ly
// (std::invalid_argument, naming the field, otherwise), so the file holds
// what the page would load back as it was.
enum class LightFields { as_meant, exact };

// The one reader of a light record (an object).
LightRecord read_light_record(const Json& record, LightFields fields);

// The page's list as entries, in its order. An entry without an address or
// an input number, or that is not an object, is left out: the mapping would
// pass it by. Fields are read as_meant.
std::vector<TallyLightEntry> read_tally_lights(const Json& tally_lights);

// A light that followed its input's name to another number.
struct LightMove {
  std::string ip;
  long long from = 0;
  long long to = 0;
  std::string name;
};

// What follow_input_names did to the page's list.
struct FollowedNames {
  bool changed = false;          // the list differs: a light moved or took its input's name
  std::vector<LightMove> moved;  // in list order
};

// Keeps each light on its input where the switcher names its inputs
// (`names`, input 1 first; empty when it does not): a light whose
// `input_name` now names exactly one other input takes that input's number;
// a light without a name takes its input's, so it follows that input from
// now on. A name found nowhere, or twice, leaves the light as it is, unless
// `before` (the names last given) shows its input renamed: as many inputs,
// and where the name stood one the list did not have; the light then takes
// that name, and its number. Entries that are not records, or have no
// address or input, are passed by.
FollowedNames follow_input_names(Json& tally_lights, const std::vector<std::string>& names,
                                 const std::vector<std::string>& before = {});

// What became of one command to a light, as the page is told of it.
struct LightStatus {
  std::string ip;
  std::string state;                         // what was sent: "off", "red" or "green"
  bool ok = false;                           // the light took it
  std::string reason;                        // when not: in a few words ("timed out", "HTTP 500")
  std::string detail;                        // when not: the HTTP layer's own text
  std::chrono::system_clock::time_point at;  // when the command ended
};

// Hears of every state command, on the thread that sent it, right after it
// ended; it must return at once and never throw.
using LightStatusListener = std::function<void(const LightStatus&)>;

// Drives the IP tally lights: turns each tally string into state commands
// ("off", "red", "green"), sending a light a state only when it changes, and
// runs the flash and identify sequences.
class TallyLightController {
 public:
  using FlashCallback = std::function<void(const std::string& ip)>;

  static constexpr std::chrono::seconds HTTP_TIMEOUT{5};
  static constexpr int FLASH_CYCLES = 10;
  static constexpr std::chrono::milliseconds FLASH_WAIT{150};
  static constexpr int IDENTIFY_STEPS = 10;
  static constexpr std::chrono::milliseconds IDENTIFY_WAIT{500};
  // The longest wait the operator may set between sending the lights their
  // states again.
  static constexpr long long MAX_REFRESH_SECONDS = 3600;

  explicit TallyLightController(LightStatusListener on_status = {});

  // Sends the state command; a failed request is written out, never raised.
  // Nothing is told of it (the controller's own commands tell `on_status`).
  static void send_http_post(const std::string& ip, const std::string& state);
  // Sends the rename command; throws HttpError when it fails.
  static void send_rename_command(const std::string& ip, const std::string& new_id);

  // Commands every light of `tally_lights` for `tally_str`, on the calling
  // thread, one light after another; an entry whose input is not a number
  // is written out each time. The update belongs to `generation` (by
  // default the current one): once a reset() has come between, its
  // remaining lights are left to the updates after it. How each of its
  // commands went goes to `on_status` as it ends.
  void send_tally_commands(const std::string& tally_str,
                           const std::vector<TallyLightEntry>& tally_lights,
                           bool flash_mode = false, const FlashCallback& flash_callback = {},
                           std::optional<std::uint64_t> generation = std::nullopt);
  // Sends every light of `tally_lights` the state the latest update's tally
  // requires, whatever was sent before, one light after another on the
  // calling thread; a light being flashed is left to its flash. Gives how
  // many lights were sent a command, or none when no update has come since
  // creation or the last reset (or one comes between).
  std::optional<std::size_t> resend(const std::vector<TallyLightEntry>& tally_lights);
  // Sends every light of `tally_lights` "off", on a thread of its own, and
  // returns at once. Decided now: a command decided later (a new link's
  // first update) is never overtaken by it.
  void lights_off(const std::vector<TallyLightEntry>& tally_lights);

  // Forgets what was sent and seen; flashes under way stop at their next check.
  void reset();
  // How many resets there have been.
  std::uint64_t generation() const;
  // How many lights have a command in flight or waiting to go.
  std::size_t lights_in_flight() const;

  // Starts a flash sequence for `ip` on a thread of its own and returns at once.
  void flash_tally(const std::string& ip);
  // Starts the identify sequence for `ip` on a thread of its own and returns at once.
  void identify(const std::string& ip);
  // The identify sequence (the light blinks green and red), run to its end
  // on the calling thread, each step told to `on_status`. Uses none of the
  // controller's tables.
  static void _detect_sequence(const std::string& ip, const LightStatusListener& on_status = {});

 private:
  // A light is sent one command at a time, so a flash step in flight is never
  // overtaken by, nor overtakes, the mapping's command that ends the flash.
  // Only a command to a light waits for that light; a hold exists only while
  // it is held or waited for, so addresses seen once leave nothing behind.
  class LightHolds {
    struct Slot {
      std::mutex held;
      int users = 0;  // holding or waiting
    };

   public:
    class Hold {
     public:
      Hold(LightHolds& holds, const std::string& ip);
      ~Hold();
      Hold(const Hold&) = delete;
      Hold& operator=(const Hold&) = delete;

     private:
      LightHolds& holds_;
      std::map<std::string, Slot>::iterator slot_;
    };
    std::size_t size();

   private:
    std::mutex lock_;  // guards `slots_` and each slot's `users`
    std::map<std::string, Slot> slots_;
  };

  // The tables, shared with the flash threads so none outlives them.
  struct Tables {
    explicit Tables(LightStatusListener listener) : on_status(std::move(listener)) {}

    std::mutex _lock;  // the table lock
    std::map<std::string, std::string> last_sent_states;
    std::map<std::string, char> previous_status;
    std::set<std::string> flashing;
    std::uint64_t generation = 0;
    // The latest update's tally codes, one per input; none after a reset.
    std::optional<std::string> current_codes;
    // Every command decided, numbered in order, and the newest number that
    // has gone to each light: one decided earlier never follows it. Kept
    // across resets, for commands still on their way.
    std::uint64_t decisions = 0;
    std::map<std::string, std::uint64_t> newest_sent;
    // A resend's command in flight, by light: the state it sends, and the
    // newest state an update left it to send next rather than wait for the
    // light's time-out and then spend its own.
    struct Resending {
      std::string state;
      std::optional<std::pair<std::string, std::uint64_t>> next;  // state, decision
    };
    std::map<std::string, Resending> resending;
    LightHolds light_holds;
    const LightStatusListener on_status;
  };

  // Under the light's hold: whether the command numbered `decision` may go
  // (the light is not being flashed, and no command decided after it has
  // gone); if so, it counts as gone.
  static bool claim(Tables& t, const std::string& ip, std::uint64_t decision);
  // Sends `state` and tells `on_status`; a failure is written out, never raised.
  static void command(const Tables& t, const std::string& ip, const std::string& state);
  static void _flash_sequence(const std::shared_ptr<Tables>& tables, const std::string& ip);

  std::shared_ptr<Tables> tables_;
};

}  // namespace vantrel
