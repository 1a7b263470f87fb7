#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "links/link_lifecycle.h"
#include "links/switcher.h"

namespace vantrel {

// What OBS said or did that ends its link; what() is the cause in the
// operator's words, and never holds the password.
class ObsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The OBS link's reading of obs-websocket 5 (JSON): takes each text message
// OBS sends and gives what to send back and the news for the bridge. It
// follows what a tally needs (the inputs, the program and preview scenes,
// studio mode, transitions, and the items of every scene on air, nested
// scenes and groups included) and asks again for what an event changed.
// It also keeps the items of every other scene OBS lists, read after those
// on air and followed by the same events, so that a cut to one gives its
// tally without a request. Holds no socket and no clock (each message comes
// with the time it came), so it is pure.
//
// Inputs are OBS's inputs in GetInputList's order, input 1 first. An input
// is on program ('1') when an enabled item shows it in the program scene,
// directly or through enabled nested scenes and groups; during a transition
// the scene it leaves counts as program too. It is on preview ('2') the same
// way in the preview scene, in studio mode only. Program wins.
class ObsMessageReader {
 public:
  static constexpr int RPC_VERSION = 1;
  // Config (a change of scene collection), Scenes, Inputs, Transitions,
  // SceneItems and Ui (studio mode): all of low volume.
  static constexpr std::uint32_t EVENT_SUBSCRIPTIONS =
      (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 7) | (1u << 10);
  // Inputs past this many get no tally and no name.
  static constexpr std::size_t MAX_INPUTS = 1000;
  // What a hostile OBS could make the reader hold: the item lists it keeps,
  // their items together, and how deep a message nests. Those reachable
  // from program and preview must fit, or the link ends; the others are
  // kept only while they fit beside them, and read when they come on air.
  static constexpr std::size_t MAX_SCENES = 1000;
  static constexpr std::size_t MAX_ITEMS = 100'000;
  static constexpr std::size_t MAX_DEPTH = 64;
  // Lists of scenes off air asked for at a time, so a cut's own request
  // waits behind few of them.
  static constexpr std::size_t CACHE_REQUESTS = 8;

  struct Output {
    std::vector<std::string> send;  // messages for OBS, in order
    bool identified = false;        // OBS has taken Identify: the link is up
    std::optional<std::string> tally;
    std::optional<std::vector<std::string>> input_names;
  };

  using Clock = std::chrono::steady_clock;
  // OBS announces one switch's program change and transition start within
  // moments of each other, in either order; a change further back than this
  // is a switch of its own.
  static constexpr std::chrono::milliseconds SWITCH_WINDOW{1000};

  explicit ObsMessageReader(std::string password = {});

  // Takes one text message. Throws ObsError when it ends the link: text
  // that is not JSON, a protocol Vantrel cannot speak, a password missing,
  // more than the limits above. A well-formed message it has no use for, an
  // unknown op or event, and an answer to a request never made are passed by.
  Output take(std::string_view text, Clock::time_point now = Clock::now());

  bool identified() const { return phase_ == Phase::running; }
  // Requests sent and not yet answered; one at most per thing asked.
  std::size_t requests_in_flight() const { return pending_.size(); }

 private:
  enum class Phase { hello, identifying, running };
  struct Item {
    std::string source;
    bool scene;  // a nested scene or a group, rather than an input
    bool group;
    bool enabled;
    std::int64_t id;
  };
  // Something asked of OBS: "inputs", "scenes", or "items" of one scene or group.
  struct Flight {
    std::string request_id;
    bool stale = false;  // changed since it was asked: its answer is asked again
    bool group = false;
    bool cache = false;  // asked for a scene off air
  };

  void hello(const nlohmann::json& d, Output& out);
  void response(const nlohmann::json& d, Output& out);
  void event(const nlohmann::json& d, Output& out);
  // Asks for `key` unless it is being asked already.
  void ask(const std::string& key, Output& out, bool group = false, bool cache = false);
  // Asks for `key` afresh: an answer on its way may be older than what changed.
  void refresh(const std::string& key, Output& out);
  void mark_stale(const std::string& key);
  void rename(const std::string& from, const std::string& to);
  void forget_everything();
  // Stores the items of `name` unless they are past the bounds: then makes
  // room from lists off air when it is on air (or ends the link), and leaves
  // it unread when it is off air.
  void keep_items(const std::string& name, std::vector<Item> items);
  // The lists of the scene list's scenes, and of what they hold: recounted
  // after a change of lists, asking for those not read while within bounds.
  void cache(Output& out);
  // Asks for what the tally still needs, drops what it no longer needs, and
  // gives the tally when it is known and has changed.
  void settle(Output& out);

  std::string password_;
  Phase phase_ = Phase::hello;
  std::uint64_t next_request_ = 1;
  std::map<std::string, std::string> pending_;  // request id -> key
  std::map<std::string, Flight> flights_;       // key -> its request

  std::optional<std::vector<std::string>> inputs_;
  std::optional<std::vector<std::string>> names_given_;
  bool scenes_known_ = false;  // program, studio mode and preview
  std::string program_;        // empty: none
  bool studio_mode_ = false;
  std::string preview_;  // in studio mode; empty: none
  bool transitioning_ = false;
  std::set<std::string> leaving_;    // what a transition under way leaves
  std::optional<std::string> left_;  // program scene last left, for a transition that starts
  Clock::time_point left_at_{};      // when
  Clock::time_point now_{};          // when the message being read came
  std::map<std::string, std::vector<Item>> lists_;  // items of scenes and groups, by name
  std::vector<std::string> scene_list_;             // OBS's scenes, as GetSceneList names them
  std::set<std::string> on_air_;  // lists the tally reads, as the last settle found them
  std::set<std::string> cached_;  // lists kept off air: the scene list's, and what they hold
  bool cache_changed_ = false;    // lists or the scene list changed: recount cached_
  bool cache_full_ = false;       // a list off air did not fit: no more are asked for
  std::optional<std::string> tally_given_;
};

class ObsSession;

// Link to OBS Studio's WebSocket server (obs-websocket 5, port 4455 unless
// the address says ADDRESS:PORT): identifies, with the password from the
// LinkOptions when OBS asks for one, and hands on the tally string and the
// inputs' names whenever they change (see ObsMessageReader). One object
// serves one link.
//
// connect() returns at once. on_connected, on_error, on_tally_update,
// on_input_names and the on_disconnected of a link that ends by itself are
// raised on the worker thread; the on_disconnected of disconnect() on the
// thread that calls it. A failed attempt raises on_error; a link that was up
// and ends by itself (OBS closing, a lost socket or keep-alive, a message
// past the limits) raises on_error with the cause, then on_disconnected.
// Once cleanup() or disconnect() has run, or the object is gone, the worker
// starts no callback any more (one already under way still finishes). The
// link keeps LinkLifecycle's rules; a callback that throws ends the link,
// reported as any other end.
//
// With LinkOptions::keepalive on, read afresh every second, the link pings
// OBS after KEEPALIVE_QUIET without a word from it and ends once
// KEEPALIVE_TIMEOUT has passed without one: a silent OBS is noticed within
// KEEPALIVE_TIMEOUT and a second of its last word, or of keep-alive going on.
class ObsConnection {
 public:
  static constexpr std::uint16_t DEFAULT_PORT = 4455;
  // From the start to Identified: name, connection, upgrade, greeting.
  static constexpr std::chrono::seconds CONNECT_TIMEOUT{5};
  // A message past this ends the link; OBS's largest (a long input list) are far smaller.
  static constexpr std::size_t MAX_MESSAGE = 1 << 20;
  static constexpr std::chrono::seconds KEEPALIVE_QUIET{5};
  static constexpr std::chrono::seconds KEEPALIVE_TIMEOUT{10};

  explicit ObsConnection(SwitcherCallbacks callbacks,
                         std::shared_ptr<const LinkOptions> options = nullptr);
  ~ObsConnection();  // releases the link as cleanup() does
  ObsConnection(const ObsConnection&) = delete;
  ObsConnection& operator=(const ObsConnection&) = delete;

  // Starts the worker that links to `address` (a name or IPv4 address,
  // with ":PORT" or without). Called once.
  void connect(const std::string& address);
  // Ends a live link and reports it. With no live link it reports nothing,
  // but abandons an attempt still under way so that it never reports either.
  void disconnect();
  // Releases the link without any report; an attempt under way is abandoned.
  void cleanup();

  bool connected() const { return shared_->link.up(); }

  // The host and port of `address`; nothing when its port is not 1 to 65535.
  static std::optional<std::pair<std::string, std::uint16_t>> split_address(
      const std::string& address);

 private:
  // What the worker shares, so the object may go while it ends.
  struct Shared {
    SwitcherCallbacks callbacks;
    std::shared_ptr<const LinkOptions> options;
    LinkLifecycle link;                   // its lock guards the field below
    std::shared_ptr<ObsSession> session;  // the worker's, to stop it
  };

  static void _worker(std::shared_ptr<Shared> shared, std::string address);
  // Releases the link and stops its worker's session; returns whether the link was up.
  static bool release(Shared& shared);

  std::shared_ptr<Shared> shared_;

  friend class ObsSession;
};

}  // namespace vantrel
