#include <utility>  // before Asio: Boost 1.74's awaitable.hpp uses std::exchange

#include "fake_obs.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <random>
#include <stdexcept>

#include "common/base64.h"
#include "loopback.h"
#include "platform/sha256.h"

namespace vantrel::peers {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;

// Identify's eventSubscriptions bits: the low-volume categories, which a
// client that names none gets.
constexpr std::uint32_t ALL_LOW_VOLUME = (1u << 11) - 1;

std::uint32_t category(const std::string& event_type) {
  static const std::map<std::string, std::uint32_t, std::less<>> CATEGORIES = {
      {"ExitStarted", 1u << 0},
      {"CurrentSceneCollectionChanging", 1u << 1},
      {"CurrentSceneCollectionChanged", 1u << 1},
      {"SceneCollectionListChanged", 1u << 1},
      {"SceneCreated", 1u << 2},
      {"SceneRemoved", 1u << 2},
      {"SceneNameChanged", 1u << 2},
      {"CurrentProgramSceneChanged", 1u << 2},
      {"CurrentPreviewSceneChanged", 1u << 2},
      {"SceneListChanged", 1u << 2},
      {"InputCreated", 1u << 3},
      {"InputRemoved", 1u << 3},
      {"InputNameChanged", 1u << 3},
      {"InputMuteStateChanged", 1u << 3},
      {"InputVolumeChanged", 1u << 3},
      {"CurrentSceneTransitionChanged", 1u << 4},
      {"SceneTransitionStarted", 1u << 4},
      {"SceneTransitionEnded", 1u << 4},
      {"SceneTransitionVideoEnded", 1u << 4},
      {"SceneItemCreated", 1u << 7},
      {"SceneItemRemoved", 1u << 7},
      {"SceneItemListReindexed", 1u << 7},
      {"SceneItemEnableStateChanged", 1u << 7},
      {"SceneItemLockStateChanged", 1u << 7},
      {"StudioModeStateChanged", 1u << 10},
      {"InputVolumeMeters", 1u << 16},
      {"InputActiveStateChanged", 1u << 17},
      {"InputShowStateChanged", 1u << 18},
      {"SceneItemTransformChanged", 1u << 19},
  };
  const auto it = CATEGORIES.find(event_type);
  return it == CATEGORIES.end() ? 1u : it->second;
}

std::string random_base64() {
  static std::mt19937 random{std::random_device{}()};
  std::string bytes(32, '\0');
  for (char& b : bytes)
    b = static_cast<char>(random() & 0xff);
  return base64_encode(bytes);
}

// An answer to one request: its status and what it carries.
struct Answer {
  int code = FakeObs::SUCCESS;
  std::string comment;
  json data;
};

Answer failed(int code, std::string comment) {
  return {code, std::move(comment), nullptr};
}

}  // namespace

struct FakeObs::Impl {
  struct ItemState {
    int id;
    std::string source;
    bool enabled;
  };
  struct SceneState {
    std::string name, uuid;
    bool group = false;
    std::vector<ItemState> items;
    int next_id = 1;
  };
  struct InputState {
    std::string name, uuid;
  };

  struct Out {
    enum Kind { text, binary, raw, close } kind;
    std::string data;
    int code = 0;
  };

  struct Session {
    Session(tcp::socket socket, int id) : ws(std::move(socket)), id(id) {}
    websocket::stream<beast::tcp_stream> ws;
    int id;
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    std::deque<Out> out;
    Out current{Out::text, {}};  // being written
    std::deque<std::string> held;
    bool open = false;  // past the upgrade
    bool identified = false;
    bool writing = false;
    bool silent = false;
    bool ended = false;
    std::uint32_t subscriptions = ALL_LOW_VOLUME;
    std::string password, salt, challenge;  // as greeted
  };
  using SessionPtr = std::shared_ptr<Session>;

  explicit Impl(Options o) : options(std::move(o)) {}

  // Runs `f` on the fake's thread and waits for it; what it throws is thrown here.
  void call(const std::function<void()>& f) {
    std::promise<void> done;
    net::post(io, [&] {
      try {
        f();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    done.get_future().get();
  }

  template <class F>
  void record(F&& f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }

  // --- the links ---

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        auto s = std::make_shared<Session>(std::move(socket), next_client++);
        sessions.push_back(s);
        record([&] { ++clients, ++linked; });
        if (silent) {
          s->silent = true;
        } else {
          start(s);
        }
      }
      accept();
    });
  }

  void start(const SessionPtr& s) {
    http::async_read(
        s->ws.next_layer(), s->buffer, s->upgrade, [this, s](beast::error_code ec, std::size_t) {
          if (ec || !websocket::is_upgrade(s->upgrade)) return end(s);
          const auto asked = s->upgrade[http::field::sec_websocket_protocol];
          const bool echo = options.echo_subprotocol &&
                            std::string_view(asked.data(), asked.size()).find(SUBPROTOCOL) !=
                                std::string_view::npos;
          s->ws.set_option(websocket::stream_base::decorator([echo](websocket::response_type& r) {
            if (echo) r.set(http::field::sec_websocket_protocol, std::string(SUBPROTOCOL));
          }));
          // The pong goes by itself while a read is under way.
          s->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) record([&] { ++pings; });
          });
          s->ws.async_accept(s->upgrade, [this, s](beast::error_code ec) {
            if (ec) return end(s);
            s->open = true;
            hello(s);
            read(s);
          });
        });
  }

  void hello(const SessionPtr& s) {
    json d = {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", options.rpc_version}};
    s->password = options.password;
    if (!s->password.empty()) {
      s->salt = random_base64();
      s->challenge = random_base64();
      d["authentication"] = {{"challenge", s->challenge}, {"salt", s->salt}};
    }
    send(s, {Out::text, json{{"op", 0}, {"d", d}}.dump()});
  }

  void read(const SessionPtr& s) {
    s->buffer.clear();
    s->ws.async_read(s->buffer, [this, s](beast::error_code ec, std::size_t) {
      if (s->silent || s->ended) return;
      if (ec) return end(s);
      std::string text = beast::buffers_to_string(s->buffer.data());
      record([&] { received.push_back({s->id, text}); });
      bool go_on = false;
      try {
        go_on = take(s, text);
      } catch (const std::exception&) {
        close(s, MESSAGE_DECODE_ERROR, "The message could not be read.");
      }
      if (go_on) read(s);
    });
  }

  void end(const SessionPtr& s) {
    if (s->ended) return;
    s->ended = true;
    beast::error_code ignored;
    beast::get_lowest_layer(s->ws).socket().close(ignored);
    std::erase(sessions, s);
    record([&] { --linked; });
  }

  void send(const SessionPtr& s, Out out) {
    if (s->ended || s->silent || !s->open) return;
    s->out.push_back(std::move(out));
    pump(s);
  }

  void pump(const SessionPtr& s) {
    if (s->writing || s->ended || s->silent) return;
    if (s->out.empty()) {
      if (!flood_text || !s->identified || !(s->subscriptions & flood_category)) return;
      s->out.push_back({Out::text, *flood_text});
      record([&] { ++flood_sent; });
    }
    s->writing = true;
    s->current = std::move(s->out.front());
    s->out.pop_front();
    const auto done = [this, s](beast::error_code ec, std::size_t = 0) {
      s->writing = false;
      if (ec) return end(s);
      if (s->current.kind == Out::close) return;  // the read that follows sees the end
      pump(s);
    };
    switch (s->current.kind) {
      case Out::text:
      case Out::binary:
        s->ws.text(s->current.kind == Out::text);
        s->ws.async_write(net::buffer(s->current.data), done);
        break;
      case Out::raw:
        net::async_write(beast::get_lowest_layer(s->ws).socket(), net::buffer(s->current.data),
                         done);
        break;
      case Out::close:
        s->ws.async_close(websocket::close_reason(
                              static_cast<websocket::close_code>(s->current.code), s->current.data),
                          [done](beast::error_code ec) { done(ec); });
        break;
    }
  }

  void close(const SessionPtr& s, int code, const std::string& reason) {
    record([&] { close_codes.push_back(code); });
    send(s, {Out::close, reason, code});
  }

  // --- what clients send ---

  // Handles one message; false when the link is being closed for it.
  bool take(const SessionPtr& s, const std::string& text) {
    const json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("op") ||
        !message["op"].is_number_integer()) {
      close(s, MESSAGE_DECODE_ERROR, "The message is not a JSON object with an op.");
      return false;
    }
    const int op = message["op"].get<int>();
    const json d =
        message.contains("d") && message["d"].is_object() ? message["d"] : json::object();
    if (!s->identified) {
      if (op != 1) {
        close(s, NOT_IDENTIFIED, "The session has not been identified.");
        return false;
      }
      return identify(s, d);
    }
    switch (op) {
      case 1:
        close(s, ALREADY_IDENTIFIED, "The session has already been identified.");
        return false;
      case 3:
        if (d.contains("eventSubscriptions") && d["eventSubscriptions"].is_number_unsigned())
          s->subscriptions = d["eventSubscriptions"].get<std::uint32_t>();
        send(s, {Out::text, json{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}}.dump()});
        return true;
      case 6:
        answer(s, json{{"op", 7}, {"d", respond(d)}}.dump());
        return true;
      case 8: {
        json results = json::array();
        if (d.contains("requests") && d["requests"].is_array()) {
          for (const json& r : d["requests"])
            results.push_back(respond(r));
        }
        answer(s, json{{"op", 9},
                       {"d", {{"requestId", d.value("requestId", json())}, {"results", results}}}}
                      .dump());
        return true;
      }
      default:
        close(s, UNKNOWN_OP_CODE, "Unknown op code.");
        return false;
    }
  }

  bool identify(const SessionPtr& s, const json& d) {
    const json rpc = d.value("rpcVersion", json());
    if (!rpc.is_number_integer() || rpc.get<int>() < options.min_rpc_version ||
        rpc.get<int>() > options.rpc_version) {
      close(s, UNSUPPORTED_RPC_VERSION, "The requested RPC version is not supported.");
      return false;
    }
    if (!s->password.empty()) {
      const json given = d.value("authentication", json());
      if (!given.is_string() ||
          given.get<std::string>() != authentication(s->password, s->salt, s->challenge)) {
        close(s, AUTHENTICATION_FAILED, "Authentication failed.");
        return false;
      }
    }
    if (d.contains("eventSubscriptions") && d["eventSubscriptions"].is_number_unsigned())
      s->subscriptions = d["eventSubscriptions"].get<std::uint32_t>();
    s->identified = true;
    send(s, {Out::text, json{{"op", 2}, {"d", {{"negotiatedRpcVersion", rpc}}}}.dump()});
    record([&] { ++identified; });
    return true;
  }

  void answer(const SessionPtr& s, std::string text) {
    if (holding) {
      s->held.push_back(std::move(text));
    } else {
      send(s, {Out::text, std::move(text)});
    }
  }

  // The response to one request, as op 7's d and a batch's result.
  json respond(const json& request) {
    const json type = request.value("requestType", json());
    json response = {{"requestType", type.is_string() ? type : json("")},
                     {"requestId", request.value("requestId", json())}};
    Answer a;
    if (!type.is_string()) {
      a = failed(MISSING_REQUEST_TYPE, "Your request is missing a `requestType`");
    } else {
      record([&] { requests.push_back(type.get<std::string>()); });
      const json data = request.value("requestData", json::object());
      a = handle(type.get<std::string>(), data.is_object() ? data : json::object());
    }
    response["requestStatus"] = {{"result", a.code == SUCCESS}, {"code", a.code}};
    if (!a.comment.empty()) response["requestStatus"]["comment"] = a.comment;
    if (a.code == SUCCESS && !a.data.is_null()) response["responseData"] = a.data;
    return response;
  }

  Answer handle(const std::string& type, const json& data) {
    if (type == "GetVersion") {
      return {SUCCESS,
              {},
              {{"obsVersion", "30.0.0"},
               {"obsWebSocketVersion", "5.1.0"},
               {"rpcVersion", options.rpc_version},
               {"availableRequests",
                {"GetVersion", "GetInputList", "GetSceneList", "GetCurrentProgramScene",
                 "GetCurrentPreviewScene", "GetStudioModeEnabled", "GetSceneItemList",
                 "GetGroupSceneItemList", "SetCurrentProgramScene"}},
               {"supportedImageFormats", json::array()},
               {"platform", "linux"},
               {"platformDescription", "Vantrel fake OBS"}}};
    }
    if (type == "GetInputList") {
      json list = json::array();
      for (const auto& i : inputs) {
        list.push_back({{"inputName", i.name},
                        {"inputUuid", i.uuid},
                        {"inputKind", "ffmpeg_source"},
                        {"unversionedInputKind", "ffmpeg_source"}});
      }
      return {SUCCESS, {}, {{"inputs", list}}};
    }
    if (type == "GetSceneList") {
      json list = json::array();
      int index = 0;
      for (auto it = scenes.rbegin(); it != scenes.rend(); ++it) {
        if (it->group) continue;
        list.push_back({{"sceneIndex", index++}, {"sceneName", it->name}, {"sceneUuid", it->uuid}});
      }
      return {SUCCESS,
              {},
              {{"currentProgramSceneName", program},
               {"currentProgramSceneUuid", uuid_of(program)},
               {"currentPreviewSceneName", studio ? json(preview) : json()},
               {"currentPreviewSceneUuid", studio ? json(uuid_of(preview)) : json()},
               {"scenes", list}}};
    }
    if (type == "GetCurrentProgramScene") {
      return {SUCCESS,
              {},
              {{"sceneName", program},
               {"sceneUuid", uuid_of(program)},
               {"currentProgramSceneName", program},
               {"currentProgramSceneUuid", uuid_of(program)}}};
    }
    if (type == "GetCurrentPreviewScene") {
      if (!studio) return failed(STUDIO_MODE_NOT_ACTIVE, "Studio mode is not active.");
      return {SUCCESS,
              {},
              {{"sceneName", preview},
               {"sceneUuid", uuid_of(preview)},
               {"currentPreviewSceneName", preview},
               {"currentPreviewSceneUuid", uuid_of(preview)}}};
    }
    if (type == "GetStudioModeEnabled") return {SUCCESS, {}, {{"studioModeEnabled", studio}}};
    if (type == "GetSceneItemList" || type == "GetGroupSceneItemList") {
      const bool want_group = type == "GetGroupSceneItemList";
      const json name = data.value("sceneName", json());
      if (!name.is_string()) {
        return failed(MISSING_REQUEST_FIELD, "Your request is missing the `sceneName` field.");
      }
      record([&] { items_asked.push_back(name.get<std::string>()); });
      const SceneState* scene = find_scene(name.get<std::string>());
      if (!scene) {
        if (find_input(name.get<std::string>())) {
          return failed(INVALID_RESOURCE_TYPE, "The specified source is not a scene.");
        }
        return failed(RESOURCE_NOT_FOUND,
                      "No source was found by the name of `" + name.get<std::string>() + "`.");
      }
      if (scene->group != want_group) {
        return failed(INVALID_RESOURCE_TYPE, want_group ? "The specified source is not a group."
                                                        : "The specified source is not a scene.");
      }
      json list = json::array();
      int index = 0;
      for (const auto& item : scene->items) {
        const SceneState* nested = find_scene(item.source);
        json entry = {{"inputKind", nested ? json() : json("ffmpeg_source")},
                      {"isGroup", nested ? json(nested->group) : json()},
                      {"sceneItemBlendMode", "OBS_BLEND_NORMAL"},
                      {"sceneItemEnabled", item.enabled},
                      {"sceneItemId", item.id},
                      {"sceneItemIndex", index++},
                      {"sceneItemLocked", false},
                      {"sceneItemTransform", json::object()},
                      {"sourceName", item.source},
                      {"sourceType", nested ? "OBS_SOURCE_TYPE_SCENE" : "OBS_SOURCE_TYPE_INPUT"},
                      {"sourceUuid", uuid_of(item.source)}};
        list.push_back(std::move(entry));
      }
      return {SUCCESS, {}, {{"sceneItems", list}}};
    }
    if (type == "SetCurrentProgramScene") {
      const json name = data.value("sceneName", json());
      if (!name.is_string()) {
        return failed(MISSING_REQUEST_FIELD, "Your request is missing the `sceneName` field.");
      }
      const SceneState* scene = find_scene(name.get<std::string>());
      if (!scene || scene->group) {
        return failed(RESOURCE_NOT_FOUND,
                      "No scene was found by the name of `" + name.get<std::string>() + "`.");
      }
      // After this answer, as OBS's own event comes after its answer.
      net::post(io, [this, name = scene->name] {
        try {
          cut(name);
        } catch (const std::exception&) {
          // Gone meanwhile: OBS would say nothing either.
        }
      });
      return {};
    }
    return failed(UNKNOWN_REQUEST_TYPE, "Your request type is not valid.");
  }

  // --- the model ---

  SceneState* find_scene(const std::string& name) {
    for (auto& s : scenes) {
      if (s.name == name) return &s;
    }
    return nullptr;
  }
  InputState* find_input(const std::string& name) {
    for (auto& i : inputs) {
      if (i.name == name) return &i;
    }
    return nullptr;
  }
  std::string uuid_of(const std::string& name) {
    if (const auto* s = find_scene(name)) return s->uuid;
    if (const auto* i = find_input(name)) return i->uuid;
    return "";
  }
  std::string new_uuid() {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", next_uuid++);
    return text;
  }
  SceneState& scene(const std::string& name) {
    SceneState* s = find_scene(name);
    if (!s) throw std::invalid_argument("no scene or group named " + name);
    return *s;
  }
  ItemState& item(SceneState& scene, int id) {
    for (auto& i : scene.items) {
      if (i.id == id) return i;
    }
    throw std::invalid_argument("no item " + std::to_string(id) + " in " + scene.name);
  }

  void emit(const std::string& type, const json& data) {
    const std::uint32_t intent = category(type);
    const std::string text =
        json{{"op", 5}, {"d", {{"eventType", type}, {"eventIntent", intent}, {"eventData", data}}}}
            .dump();
    for (const auto& s : std::vector(sessions)) {
      if (s->identified && (s->subscriptions & intent)) send(s, {Out::text, text});
    }
  }

  void set_program(const std::string& name) {
    SceneState& s = scene(name);
    if (s.group) throw std::invalid_argument(name + " is a group");
    program = name;
    emit("CurrentProgramSceneChanged", {{"sceneName", name}, {"sceneUuid", s.uuid}});
  }

  void cut(const std::string& name) { set_program(name); }

  void set_preview(const std::string& name) {
    if (!studio) throw std::logic_error("no preview without studio mode");
    SceneState& s = scene(name);
    preview = name;
    emit("CurrentPreviewSceneChanged", {{"sceneName", name}, {"sceneUuid", s.uuid}});
  }

  Options options;
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
  tcp::acceptor acceptor{io};
  std::vector<SessionPtr> sessions;
  int next_client = 1;
  bool silent = false;
  bool holding = false;
  std::optional<std::string> flood_text;
  std::uint32_t flood_category = 0;

  std::vector<InputState> inputs;
  std::vector<SceneState> scenes;
  std::string program, preview;
  bool studio = false;
  int next_uuid = 1;

  mutable std::mutex mutex;  // guards what follows
  std::condition_variable changed;
  std::vector<Message> received;
  std::vector<std::string> requests;
  std::vector<std::string> items_asked;
  std::vector<int> close_codes;
  std::size_t identified = 0, clients = 0, linked = 0, flood_sent = 0, pings = 0;

  std::thread thread;
};

FakeObs::FakeObs() : FakeObs(Options{}) {}

FakeObs::FakeObs(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto& i = *impl_;
  const sys::socket_t fd = make_server_socket();
  try {
    host_ = bind_loopback(fd, i.options.host, i.options.port);
  } catch (...) {
    sys::close_socket(fd);
    throw;
  }
  i.acceptor.assign(tcp::v4(), fd);
  i.acceptor.listen();
  port_ = i.acceptor.local_endpoint().port();
  i.accept();
  i.thread = std::thread([&i] { i.io.run(); });
  load({{"Camera 1"}, {{"Scene", {{"Camera 1"}}}}, "Scene", "", false});
}

FakeObs::~FakeObs() {
  auto& i = *impl_;
  i.call([&i] {
    beast::error_code ignored;
    i.acceptor.close(ignored);
    i.flood_text.reset();
    for (const auto& s : std::vector(i.sessions))
      i.end(s);
  });
  i.work.reset();
  i.io.stop();
  i.thread.join();
}

std::string FakeObs::authentication(const std::string& password, const std::string& salt,
                                    const std::string& challenge) {
  const std::string secret = base64_encode(sha256(password + salt));
  return base64_encode(sha256(secret + challenge));
}

void FakeObs::load(const Model& model) {
  impl_->call([&, &i = *impl_] {
    i.inputs.clear();
    i.scenes.clear();
    for (const auto& name : model.inputs)
      i.inputs.push_back({name, i.new_uuid()});
    for (const auto& s : model.scenes) {
      Impl::SceneState scene{s.name, i.new_uuid(), s.group, {}, 1};
      for (const auto& item : s.items)
        scene.items.push_back({scene.next_id++, item.source, item.enabled});
      i.scenes.push_back(std::move(scene));
    }
    i.program = model.program;
    i.studio = model.studio_mode;
    i.preview = model.preview.empty() ? model.program : model.preview;
  });
}

void FakeObs::set_password(const std::string& password) {
  impl_->call([&, &i = *impl_] { i.options.password = password; });
}

void FakeObs::cut(const std::string& scene) {
  impl_->call([&, &i = *impl_] { i.cut(scene); });
}

void FakeObs::set_preview(const std::string& scene) {
  impl_->call([&, &i = *impl_] { i.set_preview(scene); });
}

void FakeObs::set_studio_mode(bool on) {
  impl_->call([&, &i = *impl_] {
    i.studio = on;
    if (on) i.preview = i.program;
    i.emit("StudioModeStateChanged", {{"studioModeEnabled", on}});
  });
}

void FakeObs::start_transition(const std::string& scene) {
  impl_->call([&, &i = *impl_] {
    const std::string old = i.program;
    i.scene(scene);
    i.emit("SceneTransitionStarted", {{"transitionName", "Fade"}, {"transitionUuid", "fade"}});
    i.set_program(scene);
    // Studio mode swaps: the old program scene goes to preview.
    if (i.studio) i.set_preview(old);
  });
}

void FakeObs::end_transition() {
  impl_->call([&i = *impl_] {
    i.emit("SceneTransitionEnded", {{"transitionName", "Fade"}, {"transitionUuid", "fade"}});
  });
}

int FakeObs::add_item(const std::string& scene, const std::string& source, bool enabled) {
  int id = 0;
  impl_->call([&, &i = *impl_] {
    if (!i.find_input(source) && !i.find_scene(source))
      throw std::invalid_argument("no source named " + source);
    auto& s = i.scene(scene);
    id = s.next_id++;
    s.items.push_back({id, source, enabled});
    i.emit("SceneItemCreated", {{"sceneName", s.name},
                                {"sceneUuid", s.uuid},
                                {"sourceName", source},
                                {"sourceUuid", i.uuid_of(source)},
                                {"sceneItemId", id},
                                {"sceneItemIndex", s.items.size() - 1}});
  });
  return id;
}

void FakeObs::remove_item(const std::string& scene, int id) {
  impl_->call([&, &i = *impl_] {
    auto& s = i.scene(scene);
    const std::string source = i.item(s, id).source;
    std::erase_if(s.items, [id](const auto& item) { return item.id == id; });
    i.emit("SceneItemRemoved", {{"sceneName", s.name},
                                {"sceneUuid", s.uuid},
                                {"sourceName", source},
                                {"sourceUuid", i.uuid_of(source)},
                                {"sceneItemId", id}});
  });
}

void FakeObs::set_item_enabled(const std::string& scene, int id, bool enabled) {
  impl_->call([&, &i = *impl_] {
    auto& s = i.scene(scene);
    i.item(s, id).enabled = enabled;
    i.emit("SceneItemEnableStateChanged", {{"sceneName", s.name},
                                           {"sceneUuid", s.uuid},
                                           {"sceneItemId", id},
                                           {"sceneItemEnabled", enabled}});
  });
}

void FakeObs::add_input(const std::string& name) {
  impl_->call([&, &i = *impl_] {
    if (i.find_input(name) || i.find_scene(name)) throw std::invalid_argument(name + " exists");
    i.inputs.push_back({name, i.new_uuid()});
    i.emit("InputCreated", {{"inputName", name},
                            {"inputUuid", i.inputs.back().uuid},
                            {"inputKind", "ffmpeg_source"},
                            {"unversionedInputKind", "ffmpeg_source"},
                            {"inputSettings", json::object()},
                            {"defaultInputSettings", json::object()}});
  });
}

void FakeObs::remove_input(const std::string& name) {
  impl_->call([&, &i = *impl_] {
    const auto* input = i.find_input(name);
    if (!input) throw std::invalid_argument("no input named " + name);
    const std::string uuid = input->uuid;
    for (auto& s : i.scenes) {
      for (const auto& item : std::vector(s.items)) {
        if (item.source != name) continue;
        std::erase_if(s.items, [&](const auto& x) { return x.id == item.id; });
        i.emit("SceneItemRemoved", {{"sceneName", s.name},
                                    {"sceneUuid", s.uuid},
                                    {"sourceName", name},
                                    {"sourceUuid", uuid},
                                    {"sceneItemId", item.id}});
      }
    }
    std::erase_if(i.inputs, [&](const auto& x) { return x.name == name; });
    i.emit("InputRemoved", {{"inputName", name}, {"inputUuid", uuid}});
  });
}

void FakeObs::rename_input(const std::string& from, const std::string& to) {
  impl_->call([&, &i = *impl_] {
    auto* input = i.find_input(from);
    if (!input) throw std::invalid_argument("no input named " + from);
    if (i.find_input(to) || i.find_scene(to)) throw std::invalid_argument(to + " exists");
    input->name = to;
    for (auto& s : i.scenes) {
      for (auto& item : s.items) {
        if (item.source == from) item.source = to;
      }
    }
    i.emit("InputNameChanged",
           {{"inputUuid", input->uuid}, {"oldInputName", from}, {"inputName", to}});
  });
}

void FakeObs::send_event(const std::string& type, const nlohmann::json& data) {
  impl_->call([&, &i = *impl_] { i.emit(type, data); });
}

void FakeObs::send_text(const std::string& text) {
  impl_->call([&, &i = *impl_] {
    for (const auto& s : std::vector(i.sessions))
      i.send(s, {Impl::Out::text, text});
  });
}

void FakeObs::send_binary(const std::string& bytes) {
  impl_->call([&, &i = *impl_] {
    for (const auto& s : std::vector(i.sessions))
      i.send(s, {Impl::Out::binary, bytes});
  });
}

void FakeObs::send_raw(const std::string& bytes) {
  impl_->call([&, &i = *impl_] {
    for (const auto& s : std::vector(i.sessions))
      i.send(s, {Impl::Out::raw, bytes});
  });
}

void FakeObs::close_clients(int code, const std::string& reason) {
  impl_->call([&, &i = *impl_] {
    for (const auto& s : std::vector(i.sessions)) {
      if (s->open) i.close(s, code, reason);
    }
  });
}

void FakeObs::drop_clients() {
  impl_->call([&i = *impl_] {
    for (const auto& s : std::vector(i.sessions))
      i.end(s);
  });
}

void FakeObs::refuse() {
  impl_->call([&i = *impl_] {
    beast::error_code ignored;
    i.acceptor.close(ignored);
  });
}

void FakeObs::set_silent(bool on) {
  impl_->call([&, &i = *impl_] {
    i.silent = on;
    if (!on) return;
    for (const auto& s : i.sessions) {
      s->silent = true;
      s->out.clear();
      beast::error_code ignored;
      beast::get_lowest_layer(s->ws).socket().cancel(ignored);
    }
  });
}

void FakeObs::hold_answers(bool on) {
  impl_->call([&, &i = *impl_] {
    i.holding = on;
    if (on) return;
    for (const auto& s : std::vector(i.sessions)) {
      while (!s->held.empty()) {
        i.send(s, {Impl::Out::text, std::move(s->held.front())});
        s->held.pop_front();
      }
    }
  });
}

void FakeObs::flood(std::optional<nlohmann::json> event) {
  impl_->call([&, &i = *impl_] {
    i.flood_text.reset();
    if (!event) return;
    const std::string type = event->value("eventType", "");
    i.flood_category = category(type);
    i.flood_text = json{{"op", 5},
                        {"d",
                         {{"eventType", type},
                          {"eventIntent", i.flood_category},
                          {"eventData", event->value("eventData", json::object())}}}}
                       .dump();
    for (const auto& s : std::vector(i.sessions))
      i.pump(s);
  });
}

std::size_t FakeObs::flood_sent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->flood_sent;
}

bool FakeObs::wait_for_flood(std::size_t sent, std::chrono::milliseconds timeout) {
  return wait([&] { return impl_->flood_sent >= sent; }, timeout);
}

std::vector<FakeObs::Message> FakeObs::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<std::string> FakeObs::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::string> FakeObs::items_asked() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->items_asked;
}

bool FakeObs::wait_for_items_asked(const std::vector<std::string>& names,
                                   std::chrono::milliseconds timeout) {
  return wait(
      [&] {
        return std::ranges::all_of(
            names, [&](const auto& n) { return std::ranges::count(impl_->items_asked, n) > 0; });
      },
      timeout);
}

bool FakeObs::studio_mode() const {
  bool on = false;
  impl_->call([&, &i = *impl_] { on = i.studio; });
  return on;
}

std::size_t FakeObs::identified_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->identified;
}

std::size_t FakeObs::client_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->clients;
}

std::size_t FakeObs::clients_linked() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->linked;
}

std::vector<int> FakeObs::close_codes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->close_codes;
}

std::size_t FakeObs::pings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pings;
}

bool FakeObs::wait_for_pings(std::size_t count, std::chrono::milliseconds timeout) {
  return wait([&] { return impl_->pings >= count; }, timeout);
}

bool FakeObs::wait_for_identified(std::size_t count, std::chrono::milliseconds timeout) {
  return wait([&] { return impl_->identified >= count; }, timeout);
}

bool FakeObs::wait_for_request(const std::string& type, std::size_t count,
                               std::chrono::milliseconds timeout) {
  return wait([&] { return std::size_t(std::ranges::count(impl_->requests, type)) >= count; },
              timeout);
}

bool FakeObs::wait_for_clients_gone(std::chrono::milliseconds timeout) {
  return wait([&] { return impl_->linked == 0; }, timeout);
}

bool FakeObs::wait_for_clients(std::size_t count, std::chrono::milliseconds timeout) {
  return wait([&] { return impl_->clients >= count; }, timeout);
}

bool FakeObs::wait(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, done);
}

}  // namespace vantrel::peers
