#include <utility>  // before Asio: Boost 1.74's awaitable.hpp uses std::exchange

#include "links/obs.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/base64.h"
#include "common/text.h"
#include "platform/diag.h"
#include "platform/sha256.h"
#include "platform/socket_sys.h"

namespace vantrel {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view SUBPROTOCOL = "obswebsocket.json";
constexpr std::string_view ITEMS = "items:";  // a scene's or group's key, before its name
// An OBS before 28 (obs-websocket 4) is refused at the upgrade, which it
// takes without the subprotocol; one that greets with an older RPC version
// is told the same.
constexpr std::string_view OLDER_PROTOCOL =
    "OBS speaks an older protocol; Vantrel needs obs-websocket 5 (OBS Studio 28 or later)";
constexpr int AUTHENTICATION_FAILED = 4009;
constexpr int UNSUPPORTED_RPC_VERSION = 4010;

// Whether JSON text nests arrays and objects deeper than `limit`, counted
// outside strings: deeper text is never parsed, so neither the parser nor
// the values it would build go deeper.
bool nests_deeper(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const json& object, const char* key) {
  const json* m = member(object, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<bool> flag_of(const json& object, const char* key) {
  const json* m = member(object, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::optional<std::int64_t> number_of(const json& object, const char* key) {
  const json* m = member(object, key);
  if (!m || !m->is_number_integer()) return std::nullopt;
  return m->get<std::int64_t>();
}

const json& object_of(const json& object, const char* key) {
  static const json EMPTY = json::object();
  const json* m = member(object, key);
  return m && m->is_object() ? *m : EMPTY;
}

std::string message(int op, const json& d) {
  return json{{"op", op}, {"d", d}}.dump();
}

}  // namespace

// ---------------------------------------------------------------------------
// The reader

ObsMessageReader::ObsMessageReader(std::string password) : password_(std::move(password)) {}

ObsMessageReader::Output ObsMessageReader::take(std::string_view text, Clock::time_point now) {
  now_ = now;
  if (nests_deeper(text, MAX_DEPTH)) {
    throw ObsError("OBS sent a message nested more than " + std::to_string(MAX_DEPTH) + " deep");
  }
  const json m = json::parse(text, nullptr, false);
  if (m.is_discarded()) throw ObsError("OBS sent text that is not JSON");
  Output out;
  const auto op = number_of(m, "op");
  const json* d = member(m, "d");
  if (!op || !d || !d->is_object()) return out;
  switch (phase_) {
    case Phase::hello:
      if (*op == 0) hello(*d, out);
      break;
    case Phase::identifying:
      if (*op == 2) {
        const auto version = number_of(*d, "negotiatedRpcVersion");
        if (version && *version != RPC_VERSION) {
          throw ObsError("OBS chose protocol version " + std::to_string(*version) +
                         "; Vantrel speaks version " + std::to_string(RPC_VERSION));
        }
        phase_ = Phase::running;
        out.identified = true;
        ask("inputs", out);
        ask("scenes", out);
      }
      break;
    case Phase::running:
      if (*op == 7) {
        response(*d, out);
      } else if (*op == 5) {
        event(*d, out);
      }
      break;
  }
  return out;
}

void ObsMessageReader::hello(const json& d, Output& out) {
  const auto version = number_of(d, "rpcVersion");
  if (!version || *version < RPC_VERSION) throw ObsError(std::string(OLDER_PROTOCOL));
  json identify = {{"rpcVersion", RPC_VERSION}, {"eventSubscriptions", EVENT_SUBSCRIPTIONS}};
  if (const json* auth = member(d, "authentication"); auth && !auth->is_null()) {
    const auto challenge = text_of(*auth, "challenge");
    const auto salt = text_of(*auth, "salt");
    if (!challenge || !salt) throw ObsError("OBS asks for a password in a way Vantrel cannot read");
    if (password_.empty()) throw ObsError("OBS asks for a password");
    const std::string secret = base64_encode(sha256(password_ + *salt));
    identify["authentication"] = base64_encode(sha256(secret + *challenge));
  }
  out.send.push_back(message(1, identify));
  phase_ = Phase::identifying;
}

void ObsMessageReader::ask(const std::string& key, Output& out, bool group, bool cache) {
  if (flights_.contains(key)) return;
  const std::string id = std::to_string(next_request_++);
  json d = {{"requestId", id}};
  if (key == "inputs") {
    d["requestType"] = "GetInputList";
  } else if (key == "scenes") {
    d["requestType"] = "GetSceneList";
  } else {
    d["requestType"] = group ? "GetGroupSceneItemList" : "GetSceneItemList";
    d["requestData"] = {{"sceneName", key.substr(ITEMS.size())}};
  }
  out.send.push_back(message(6, d));
  pending_[id] = key;
  flights_[key] = {id, false, group, cache};
}

void ObsMessageReader::refresh(const std::string& key, Output& out) {
  if (flights_.contains(key)) {
    mark_stale(key);
  } else {
    ask(key, out);
  }
}

void ObsMessageReader::mark_stale(const std::string& key) {
  if (const auto it = flights_.find(key); it != flights_.end()) it->second.stale = true;
}

void ObsMessageReader::response(const json& d, Output& out) {
  const auto id = text_of(d, "requestId");
  if (!id) return;
  const auto pending = pending_.find(*id);
  if (pending == pending_.end()) return;  // never asked, or asked of another link
  const std::string key = pending->second;
  pending_.erase(pending);
  const auto flight = flights_.find(key);
  if (flight == flights_.end() || flight->second.request_id != *id) return;
  const bool stale = flight->second.stale;
  flights_.erase(flight);
  if (stale) {
    // A list of items is asked again by settle() if it is still needed.
    if (key.starts_with(ITEMS)) {
      cache_changed_ = true;
    } else {
      ask(key, out);
    }
    settle(out);
    return;
  }

  const bool ok = flag_of(object_of(d, "requestStatus"), "result").value_or(false);
  const json& data = object_of(d, "responseData");
  if (key == "inputs") {
    if (!ok) throw ObsError("OBS did not list its inputs");
    std::vector<std::string> names;
    if (const json* list = member(data, "inputs"); list && list->is_array()) {
      for (const json& input : *list) {
        if (names.size() == MAX_INPUTS) break;
        if (auto name = text_of(input, "inputName")) names.push_back(std::move(*name));
      }
    }
    inputs_ = names;
    if (names != names_given_) {
      names_given_ = names;
      out.input_names = std::move(names);
    }
  } else if (key == "scenes") {
    if (!ok) throw ObsError("OBS did not list its scenes");
    program_ = text_of(data, "currentProgramSceneName").value_or("");
    const auto preview = text_of(data, "currentPreviewSceneName");
    // OBS names no preview scene without studio mode.
    studio_mode_ = preview.has_value();
    preview_ = preview.value_or("");
    scenes_known_ = true;
    std::vector<std::string> scenes;
    if (const json* list = member(data, "scenes"); list && list->is_array()) {
      for (const json& scene : *list) {
        if (scenes.size() == MAX_SCENES) break;
        if (auto name = text_of(scene, "sceneName")) scenes.push_back(std::move(*name));
      }
    }
    if (scenes != scene_list_) {
      scene_list_ = std::move(scenes);
      cache_changed_ = true;
    }
  } else {
    std::vector<Item> items;
    const json* list = ok ? member(data, "sceneItems") : nullptr;
    if (list && list->is_array()) {
      for (const json& entry : *list) {
        const auto source = text_of(entry, "sourceName");
        const auto type = text_of(entry, "sourceType");
        const auto enabled = flag_of(entry, "sceneItemEnabled");
        const auto item_id = number_of(entry, "sceneItemId");
        if (!source || !type || !enabled || !item_id) continue;
        const bool scene = *type == "OBS_SOURCE_TYPE_SCENE";
        if (!scene && *type != "OBS_SOURCE_TYPE_INPUT") continue;
        items.push_back(
            {*source, scene, flag_of(entry, "isGroup").value_or(false), *enabled, *item_id});
      }
    }
    // A scene OBS does not know (gone meanwhile) shows nothing.
    keep_items(key.substr(ITEMS.size()), std::move(items));
  }
  settle(out);
}

void ObsMessageReader::keep_items(const std::string& name, std::vector<Item> items) {
  cache_changed_ = true;
  std::size_t held = items.size();
  for (const auto& [other, other_items] : lists_) {
    if (other != name) held += other_items.size();
  }
  if (held > MAX_ITEMS) {
    if (!on_air_.contains(name)) {
      cache_full_ = true;
      lists_.erase(name);
      return;
    }
    for (auto it = lists_.begin(); held > MAX_ITEMS && it != lists_.end();) {
      if (it->first == name || on_air_.contains(it->first)) {
        ++it;
        continue;
      }
      held -= it->second.size();
      it = lists_.erase(it);
      cache_full_ = true;
    }
    if (held > MAX_ITEMS) {
      throw ObsError("OBS's scenes on air hold more than " + std::to_string(MAX_ITEMS) +
                     " items; Vantrel cannot follow so many");
    }
  }
  lists_[name] = std::move(items);
}

void ObsMessageReader::event(const json& d, Output& out) {
  const auto type = text_of(d, "eventType");
  if (!type) return;
  const std::string& t = *type;
  const json& data = object_of(d, "eventData");
  if (t == "CurrentProgramSceneChanged") {
    const auto name = text_of(data, "sceneName");
    if (!name) return;
    if (!program_.empty() && program_ != *name) {
      // OBS may say a transition started before or after the program scene
      // changes: the scene left just before it starts is on air as well.
      // Kept for that start even during a transition, which may be one that
      // was interrupted and so never said it ended.
      if (transitioning_) leaving_.insert(program_);
      left_ = program_;
      left_at_ = now_;
    }
    program_ = *name;
    mark_stale("scenes");
  } else if (t == "CurrentPreviewSceneChanged") {
    const auto name = text_of(data, "sceneName");
    if (!name) return;
    preview_ = *name;
    mark_stale("scenes");
  } else if (t == "StudioModeStateChanged") {
    const auto on = flag_of(data, "studioModeEnabled");
    if (!on) return;
    studio_mode_ = *on;
    preview_.clear();
    if (*on) {
      // The preview scene is read before the tally goes on.
      scenes_known_ = false;
      refresh("scenes", out);
    } else {
      mark_stale("scenes");
    }
  } else if (t == "SceneItemEnableStateChanged") {
    const auto scene = text_of(data, "sceneName");
    const auto id = number_of(data, "sceneItemId");
    const auto enabled = flag_of(data, "sceneItemEnabled");
    if (!scene || !id || !enabled) return;
    if (const auto it = lists_.find(*scene); it != lists_.end()) {
      for (Item& item : it->second) {
        if (item.id == *id) item.enabled = *enabled;
      }
    }
    mark_stale(std::string(ITEMS) + *scene);
  } else if (t == "SceneItemCreated" || t == "SceneItemRemoved") {
    const auto scene = text_of(data, "sceneName");
    if (!scene) return;
    lists_.erase(*scene);
    cache_changed_ = true;
    mark_stale(std::string(ITEMS) + *scene);
  } else if (t == "SceneTransitionStarted") {
    transitioning_ = true;
    leaving_.clear();
    if (!program_.empty()) leaving_.insert(program_);
    // Only the change that belongs to this switch: OBS may announce a
    // program change only once its transition has ended.
    if (left_ && now_ - left_at_ <= SWITCH_WINDOW) leaving_.insert(*left_);
    left_.reset();
    // The scene coming in, which OBS may not announce until the transition
    // is over, is read now; the tally does not wait for it.
    refresh("scenes", out);
  } else if (t == "SceneTransitionEnded") {
    transitioning_ = false;
    leaving_.clear();
    left_.reset();
  } else if (t == "SceneCreated" || t == "SceneRemoved" || t == "SceneListChanged") {
    refresh("scenes", out);  // whose scenes' lists are kept
  } else if (t == "InputCreated" || t == "InputRemoved") {
    inputs_.reset();
    refresh("inputs", out);
  } else if (t == "InputNameChanged" || t == "SceneNameChanged") {
    const bool input = t == "InputNameChanged";
    const auto from = text_of(data, input ? "oldInputName" : "oldSceneName");
    const auto to = text_of(data, input ? "inputName" : "sceneName");
    if (!from || !to) return;
    rename(*from, *to);
    if (input && inputs_) {
      std::replace(inputs_->begin(), inputs_->end(), *from, *to);
      if (inputs_ != names_given_) {
        names_given_ = inputs_;
        out.input_names = *inputs_;
      }
    }
  } else if (t == "CurrentSceneCollectionChanged") {
    forget_everything();
    refresh("inputs", out);
    refresh("scenes", out);
  }
  settle(out);
}

void ObsMessageReader::rename(const std::string& from, const std::string& to) {
  for (auto& [name, items] : lists_) {
    for (Item& item : items) {
      if (item.source == from) item.source = to;
    }
  }
  if (auto node = lists_.extract(from)) {
    node.key() = to;
    lists_.erase(to);
    lists_.insert(std::move(node));
  }
  if (program_ == from) program_ = to;
  if (preview_ == from) preview_ = to;
  if (leaving_.erase(from)) leaving_.insert(to);
  if (left_ == from) left_ = to;
  std::replace(scene_list_.begin(), scene_list_.end(), from, to);
  cache_changed_ = true;
  // An answer on its way may still hold the old name.
  for (auto& [key, flight] : flights_)
    flight.stale = true;
}

void ObsMessageReader::forget_everything() {
  inputs_.reset();
  scenes_known_ = false;
  program_.clear();
  studio_mode_ = false;
  preview_.clear();
  transitioning_ = false;
  leaving_.clear();
  left_.reset();
  lists_.clear();
  scene_list_.clear();
  on_air_.clear();
  cached_.clear();
  cache_changed_ = true;
  cache_full_ = false;
  for (auto& [key, flight] : flights_)
    flight.stale = true;
}

void ObsMessageReader::cache(Output& out) {
  if (!cache_changed_) return;
  cache_changed_ = false;
  cached_.clear();
  std::size_t asking =
      std::ranges::count_if(flights_, [](const auto& f) { return f.second.cache; });
  std::vector<std::pair<std::string, bool>> to_visit;  // name, whether a group
  for (auto it = scene_list_.rbegin(); it != scene_list_.rend(); ++it)
    to_visit.emplace_back(*it, false);
  while (!to_visit.empty()) {
    auto [name, group] = std::move(to_visit.back());
    to_visit.pop_back();
    if (!cached_.insert(name).second) continue;
    if (const auto it = lists_.find(name); it != lists_.end()) {
      // Switched off or not, for when it is switched on.
      for (const Item& item : it->second) {
        if (item.scene) to_visit.emplace_back(item.source, item.group);
      }
      continue;
    }
    const std::string key = std::string(ITEMS) + name;
    if (cache_full_ || flights_.contains(key) || asking >= CACHE_REQUESTS ||
        lists_.size() + flights_.size() >= MAX_SCENES) {
      continue;
    }
    ask(key, out, group, true);
    ++asking;
  }
}

void ObsMessageReader::settle(Output& out) {
  std::set<std::string> needed;  // lists the tally reads: reachable from the scenes on air
  std::set<std::string> kept;    // and the switched-off scenes they hold, for when switched on
  bool complete = true;
  // The inputs that enabled items show in `roots`, through enabled nested
  // scenes and groups; asks for every list on the way that is not yet read.
  const auto shown_in = [&](const std::vector<std::string>& roots) {
    std::set<std::string> shown, visited;
    std::vector<std::pair<std::string, bool>> to_visit;  // name, whether a group
    for (const auto& root : roots) {
      if (!root.empty()) to_visit.emplace_back(root, false);
    }
    while (!to_visit.empty()) {
      auto [name, group] = std::move(to_visit.back());
      to_visit.pop_back();
      if (!visited.insert(name).second) continue;  // a cycle, or met before
      needed.insert(name);
      kept.insert(name);
      const auto it = lists_.find(name);
      if (it == lists_.end()) {
        complete = false;
        ask(std::string(ITEMS) + name, out, group);
        continue;
      }
      for (const Item& item : it->second) {
        if (!item.enabled) {
          if (item.scene) kept.insert(item.source);  // for when it is switched on
        } else if (item.scene) {
          to_visit.emplace_back(item.source, item.group);
        } else {
          shown.insert(item.source);
        }
      }
    }
    return shown;
  };
  std::vector<std::string> program_roots(leaving_.begin(), leaving_.end());
  program_roots.push_back(program_);
  const std::set<std::string> on_program = shown_in(program_roots);
  const std::set<std::string> on_preview =
      studio_mode_ ? shown_in({preview_}) : std::set<std::string>();
  on_air_ = needed;
  // After what the tally asks for, so OBS answers that first.
  cache(out);
  std::erase_if(lists_, [&](const auto& entry) {
    return !kept.contains(entry.first) && !cached_.contains(entry.first);
  });
  // What the tally holds and asks for; the cache's requests aside, which
  // CACHE_REQUESTS bounds.
  std::size_t load = 0;
  for (const auto& [name, items] : lists_)
    load += needed.contains(name);
  for (const auto& [key, flight] : flights_)
    load += !flight.cache || needed.contains(key.substr(ITEMS.size()));
  if (load > MAX_SCENES) {
    throw ObsError("OBS's scenes on air nest more than " + std::to_string(MAX_SCENES) +
                   " scenes and groups; Vantrel cannot follow so many");
  }
  // Lists off air make room for those on air.
  for (auto it = lists_.begin();
       lists_.size() + flights_.size() > MAX_SCENES && it != lists_.end();) {
    if (needed.contains(it->first)) {
      ++it;
    } else {
      it = lists_.erase(it);
      cache_full_ = true;
    }
  }

  if (!complete || !inputs_ || !scenes_known_) return;
  std::string tally;
  tally.reserve(inputs_->size());
  for (const auto& name : *inputs_) {
    tally += on_program.contains(name) ? '1' : on_preview.contains(name) ? '2' : '0';
  }
  if (tally != tally_given_) {
    tally_given_ = tally;
    out.tally = std::move(tally);
  }
}

// ---------------------------------------------------------------------------
// The link

// The end of a link by OBS itself: its close, or the end of its stream.
// What it says is the cause told to the operator; it is no fault of the
// link, so it writes no diagnostic line.
class ObsClosed : public ObsError {
 public:
  using ObsError::ObsError;
};

// One link's socket and reader, driven on the worker thread by its own
// io_context; stop() may come from any thread.
class ObsSession {
 public:
  ObsSession(std::string host, std::uint16_t port, std::string password,
             ObsConnection::Shared& shared)
      : host_(std::move(host)), port_(port), reader_(std::move(password)), shared_(shared) {}

  // The whole link, on the calling thread: returns once stopped, throws
  // when it fails or ends.
  void run() {
    struct CloseAtEnd {
      ObsSession& s;
      ~CloseAtEnd() {
        beast::error_code ignored;
        beast::get_lowest_layer(s.ws_).socket().close(ignored);
      }
    } close_at_end{*this};
    tcp::resolver resolver(io_);
    const auto endpoints = resolver.resolve(tcp::v4(), host_, std::to_string(port_));
    timer_.expires_after(ObsConnection::CONNECT_TIMEOUT);
    timer_.async_wait([this](beast::error_code ec) {
      if (!ec && !up_) throw ObsError("Connection timed out");
    });
    net::async_connect(beast::get_lowest_layer(ws_).socket(), endpoints,
                       [this](beast::error_code ec, const tcp::endpoint&) {
                         check(ec);
                         handshake();
                       });
    io_.run();
    if (!stopped_) throw ObsClosed("The link ended");
  }

  void stop() {
    stopped_ = true;
    io_.stop();
  }

 private:
  static void check(const beast::error_code& ec) {
    if (ec == net::error::eof || ec == beast::http::error::end_of_stream) {
      throw ObsClosed("OBS closed the link");
    }
    if (ec) throw boost::system::system_error(ec);
  }

  void handshake() {
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(beast::http::field::sec_websocket_protocol, std::string(SUBPROTOCOL));
      request.set(beast::http::field::user_agent, "Vantrel");
    }));
    ws_.read_message_max(ObsConnection::MAX_MESSAGE);
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
    ws_.async_handshake(
        upgrade_, host_ + ":" + std::to_string(port_), "/", [this](beast::error_code ec) {
          check(ec);
          const auto protocol = upgrade_[beast::http::field::sec_websocket_protocol];
          if (std::string_view(protocol.data(), protocol.size()) != SUBPROTOCOL) {
            throw ObsError(std::string(OLDER_PROTOCOL));
          }
          read();
        });
  }

  void read() {
    ws_.async_read_some(in_, READ_SIZE, [this](beast::error_code ec, std::size_t) {
      if (ec == websocket::error::closed) closed();
      if (ec == websocket::error::message_too_big) {
        throw ObsError("OBS sent a message over " + std::to_string(ObsConnection::MAX_MESSAGE) +
                       " bytes");
      }
      check(ec);
      heard();
      if (ws_.is_message_done()) {
        if (!ws_.got_text()) throw ObsError("OBS sent a binary message; Vantrel asked for JSON");
        const std::string text = beast::buffers_to_string(in_.data());
        in_.clear();
        take(text);
      }
      read();
    });
  }

  [[noreturn]] void closed() {
    const auto& reason = ws_.reason();
    if (reason.code == AUTHENTICATION_FAILED) throw ObsClosed("Wrong OBS password");
    if (reason.code == UNSUPPORTED_RPC_VERSION) {
      throw ObsClosed(
          "OBS does not speak the protocol version Vantrel asked for (obs-websocket 5, RPC "
          "version " +
          std::to_string(ObsMessageReader::RPC_VERSION) + ")");
    }
    std::string cause = "OBS closed the link (code " + std::to_string(reason.code);
    if (!reason.reason.empty())
      cause += ": " + escape_controls(std::string_view(reason.reason.data(), reason.reason.size()));
    throw ObsClosed(cause + ")");
  }

  void take(const std::string& text) {
    auto out = reader_.take(text);
    for (auto& m : out.send)
      send(std::move(m));
    if (out.identified) {
      // Released meanwhile: the attempt ends without a word.
      if (!shared_.link.go_up()) return stop();
      up_ = true;
      keep_alive();
      shared_.callbacks.on_connected();
    }
    if (out.input_names && shared_.callbacks.on_input_names && shared_.link.up()) {
      shared_.callbacks.on_input_names(*out.input_names);
    }
    if (out.tally && shared_.link.up()) shared_.callbacks.on_tally_update(*out.tally);
  }

  // At most one request per thing asked waits here (see ObsMessageReader::ask).
  void send(std::string text) {
    out_.push_back(std::move(text));
    if (out_.size() == 1) write();
  }

  void write() {
    ws_.text(true);
    ws_.async_write(net::buffer(out_.front()), [this](beast::error_code ec, std::size_t) {
      check(ec);
      out_.pop_front();
      if (!out_.empty()) write();
    });
  }

  void heard() {
    last_heard_ = std::chrono::steady_clock::now();
    ping_due_ = true;
  }

  // Once a second, while the link is up: LinkOptions::keepalive as it is now.
  void keep_alive() {
    timer_.expires_after(1s);
    timer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      const auto now = std::chrono::steady_clock::now();
      if (!shared_.options->keepalive) {
        keepalive_on_ = false;
      } else {
        if (!keepalive_on_) {
          // Silence before keep-alive went on does not count.
          keepalive_on_ = true;
          heard();
        }
        if (now - last_heard_ >= ObsConnection::KEEPALIVE_TIMEOUT) {
          throw ObsError("OBS stopped answering (nothing for " +
                         std::to_string(ObsConnection::KEEPALIVE_TIMEOUT.count()) + " s)");
        }
        if (now - last_heard_ >= ObsConnection::KEEPALIVE_QUIET && ping_due_ && !pinging_) {
          ping_due_ = false;
          pinging_ = true;
          ws_.async_ping({}, [this](beast::error_code ec) {
            check(ec);
            pinging_ = false;
          });
        }
      }
      keep_alive();
    });
  }

  static constexpr std::size_t READ_SIZE = 64 * 1024;

  std::string host_;
  std::uint16_t port_;
  ObsMessageReader reader_;
  ObsConnection::Shared& shared_;
  net::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  net::steady_timer timer_{io_};  // the attempt's deadline, then keep-alive's ticks
  websocket::response_type upgrade_;
  beast::flat_buffer in_;
  std::deque<std::string> out_;  // the first is being written
  bool up_ = false;
  std::atomic<bool> stopped_{false};
  std::chrono::steady_clock::time_point last_heard_;
  bool ping_due_ = true;  // nothing pinged since OBS last said something
  bool pinging_ = false;
  bool keepalive_on_ = false;
};

ObsConnection::ObsConnection(SwitcherCallbacks callbacks,
                             std::shared_ptr<const LinkOptions> options)
    : shared_(std::make_shared<Shared>()) {
  shared_->callbacks = std::move(callbacks);
  shared_->options = options ? std::move(options) : std::make_shared<const LinkOptions>();
}

ObsConnection::~ObsConnection() {
  cleanup();
}

std::optional<std::pair<std::string, std::uint16_t>> ObsConnection::split_address(
    const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::pair{address, DEFAULT_PORT};
  const std::string_view digits = std::string_view(address).substr(colon + 1);
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto port = parse_decimal(digits, DigitGroups::none);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return std::pair{address.substr(0, colon), static_cast<std::uint16_t>(*port)};
}

bool ObsConnection::release(Shared& shared) {
  std::shared_ptr<ObsSession> session;
  const bool was_up = shared.link.release([&] { session.swap(shared.session); });
  if (session) session->stop();
  return was_up;
}

void ObsConnection::connect(const std::string& address) {
  try {
    std::thread(&ObsConnection::_worker, shared_, address).detach();
  } catch (const std::exception& e) {
    // No thread to report on: the caller's thread reports instead.
    shared_->callbacks.on_error("Failed to connect to OBS at " + address + "\n" + e.what());
  }
}

void ObsConnection::disconnect() {
  if (release(*shared_)) shared_->callbacks.on_disconnected();
}

void ObsConnection::cleanup() {
  release(*shared_);
}

void ObsConnection::_worker(std::shared_ptr<Shared> shared, std::string address) {
  std::string shown = address;  // as the operator reads it: with its port
  const auto body = [&] {
    const auto where = split_address(address);
    if (!where) throw ObsError("The port must be a number from 1 to 65535");
    shown = where->first + ":" + std::to_string(where->second);
    // The password is read once, here, and goes nowhere but into the reader.
    auto session = std::make_shared<ObsSession>(where->first, where->second,
                                                shared->options->password.get(), *shared);
    if (!shared->link.unless_released([&] { shared->session = session; })) return;
    session->run();
  };
  LinkLifecycle::guard(body, [&](const std::exception& e) {
    std::string cause = e.what();
    if (const auto* error = dynamic_cast<const boost::system::system_error*>(&e)) {
      const auto ec = error->code();
      if (ec == net::error::connection_refused) {
        cause = "Connection refused - check the address, and that OBS's WebSocket server is on";
      } else if (ec == net::error::timed_out) {
        cause = "Connection timed out";
      } else if (ec.category() == boost::system::system_category()) {
        cause = sys::error_text(ec.value());
      } else {
        cause = ec.message();
      }
    }
    const auto tell_why = [&] {
      shared->callbacks.on_error("Failed to connect to OBS at " + shown + "\n" + cause);
    };
    // A link that was up says why it ended, then that it ended; an end the
    // operator's disconnect() or cleanup() took is theirs, and says nothing.
    if (shared->link.take_down()) {
      if (!dynamic_cast<const ObsClosed*>(&e)) diag("OBS link error: " + cause);
      shared->link.report_unless_released(tell_why);
      shared->callbacks.on_disconnected();
      return;
    }
    shared->link.report_unless_released(tell_why);
  });
}

}  // namespace vantrel
