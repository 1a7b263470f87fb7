#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel::peers {

using namespace std::chrono_literals;

// OBS Studio's WebSocket server (obs-websocket 5, JSON) on a loopback
// address and port given, or free ones. It greets with Hello (with a
// challenge and salt when it has a password), takes Identify (checking the
// RPC version and the authentication string), answers the requests a tally
// link needs and RequestBatch, and sends events to each identified client
// as its subscriptions ask. A test drives its model (inputs, scenes with
// their items, studio mode, program and preview, transitions), each change
// with OBS's events. It records every message clients send, and misbehaves
// on request.
//
// Its sockets live on one thread of its own; every method may be called
// from any other thread and returns once the fake has done it.
class FakeObs {
 public:
  static constexpr std::uint16_t PORT = 4455;
  static constexpr std::string_view SUBPROTOCOL = "obswebsocket.json";

  // Close codes the server ends a client's link with.
  static constexpr int MESSAGE_DECODE_ERROR = 4002;
  static constexpr int UNKNOWN_OP_CODE = 4006;
  static constexpr int NOT_IDENTIFIED = 4007;
  static constexpr int ALREADY_IDENTIFIED = 4008;
  static constexpr int AUTHENTICATION_FAILED = 4009;
  static constexpr int UNSUPPORTED_RPC_VERSION = 4010;

  // Request status codes it answers with.
  static constexpr int SUCCESS = 100;
  static constexpr int MISSING_REQUEST_TYPE = 203;
  static constexpr int UNKNOWN_REQUEST_TYPE = 204;
  static constexpr int MISSING_REQUEST_FIELD = 300;
  static constexpr int STUDIO_MODE_NOT_ACTIVE = 506;
  static constexpr int RESOURCE_NOT_FOUND = 600;
  static constexpr int INVALID_RESOURCE_TYPE = 602;

  struct Options {
    std::string host{};       // a loopback address; empty: a free 127.0.0.N
    std::uint16_t port = 0;   // 0: one the system picks
    std::string password{};   // empty: no authentication
    int rpc_version = 1;      // the newest the server speaks, as Hello says
    int min_rpc_version = 1;  // the oldest it still takes in Identify
    bool echo_subprotocol = true;
  };

  struct Item {
    std::string source;  // an input, a scene or a group, by name
    bool enabled = true;
  };
  struct Scene {
    std::string name;
    std::vector<Item> items;  // bottom first; their ids are 1, 2, ... in this order
    bool group = false;       // a group: placed in scenes, listed by GetGroupSceneItemList only
  };
  struct Model {
    std::vector<std::string> inputs;  // in GetInputList's order
    std::vector<Scene> scenes;        // groups among them
    std::string program;
    std::string preview;  // in studio mode; empty: the program scene
    bool studio_mode = false;
  };

  // One message a client sent, as it came.
  struct Message {
    int client;  // 1, 2, ... in order of connection
    std::string text;
  };

  FakeObs();
  explicit FakeObs(Options options);
  ~FakeObs();
  FakeObs(const FakeObs&) = delete;
  FakeObs& operator=(const FakeObs&) = delete;

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  // "host:port", as a link is given it.
  std::string address() const { return host_ + ":" + std::to_string(port_); }

  // Replaces the whole model without a word to anyone, as loading another
  // scene collection does before OBS says so.
  void load(const Model& model);
  // The password for clients greeted from now on (empty: none), as changing
  // it in OBS's settings does; a client greeted before keeps its challenge.
  void set_password(const std::string& password);

  // Changes as OBS makes them, each followed by the events OBS sends.
  void cut(const std::string& scene);          // program scene, at once
  void set_preview(const std::string& scene);  // studio mode only
  void set_studio_mode(bool on);               // preview starts as the program scene
  // A transition to `scene`: Started, then the program scene changes; Ended
  // comes only with end_transition().
  void start_transition(const std::string& scene);
  void end_transition();
  // Returns the new item's id.
  int add_item(const std::string& scene, const std::string& source, bool enabled = true);
  void remove_item(const std::string& scene, int id);
  void set_item_enabled(const std::string& scene, int id, bool enabled);
  void add_input(const std::string& name);
  void remove_input(const std::string& name);  // and every item that shows it
  void rename_input(const std::string& from, const std::string& to);
  // Any event, as written, to the clients that subscribed to its category.
  void send_event(const std::string& type, const nlohmann::json& data = nlohmann::json::object());

  // Misbehaving, towards every client linked now.
  void send_text(const std::string& text);     // one text frame, whatever it holds
  void send_binary(const std::string& bytes);  // one binary frame
  void send_raw(const std::string& bytes);     // bytes below WebSocket's framing
  void close_clients(int code, const std::string& reason = {});  // WebSocket close
  void drop_clients();  // the TCP link, without a close frame
  // Stops listening, as OBS that quit or turned its server off: a connect
  // is refused from now on (links already made stay).
  void refuse();
  // Stops reading and writing, pongs included; a client linking meanwhile
  // is accepted and never answered. Lasts for the links it caught.
  void set_silent(bool on);
  // Answers computed when a request arrives are kept back while on, and
  // sent in order when it goes off: so an answer can be older than events
  // sent meanwhile.
  void hold_answers(bool on);
  // Repeats `event` ({"eventType", "eventData"}) to every identified client
  // for as long as it is set, each as soon as the last has been written.
  void flood(std::optional<nlohmann::json> event);
  std::size_t flood_sent() const;
  bool wait_for_flood(std::size_t sent, std::chrono::milliseconds timeout = 10s);

  // Every message clients sent, in the order they came.
  std::vector<Message> received() const;
  // The requestType of every request, in order (a batch's one by one).
  std::vector<std::string> requests() const;
  // The scene or group each request for items named, in order.
  std::vector<std::string> items_asked() const;
  // Waits until each of `names` has been asked for its items.
  bool wait_for_items_asked(const std::vector<std::string>& names,
                            std::chrono::milliseconds timeout = 5s);
  bool studio_mode() const;
  std::size_t identified_count() const;
  std::size_t client_count() const;      // linked in all
  std::size_t clients_linked() const;    // linked now
  std::vector<int> close_codes() const;  // sent by the server, in order
  // WebSocket pings clients sent, each answered with a pong unless silent.
  std::size_t pings() const;
  bool wait_for_pings(std::size_t count, std::chrono::milliseconds timeout = 5s);
  bool wait_for_identified(std::size_t count = 1, std::chrono::milliseconds timeout = 5s);
  bool wait_for_request(const std::string& type, std::size_t count = 1,
                        std::chrono::milliseconds timeout = 5s);
  // Waits until no client is linked any more.
  bool wait_for_clients_gone(std::chrono::milliseconds timeout = 5s);
  bool wait_for_clients(std::size_t count, std::chrono::milliseconds timeout = 5s);

  // The authentication string a client must send for `password`, `salt` and `challenge`.
  static std::string authentication(const std::string& password, const std::string& salt,
                                    const std::string& challenge);

 private:
  struct Impl;
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  std::string host_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::peers
