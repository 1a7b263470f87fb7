#include "outputs/outputs.h"

#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>

#include "common/text.h"
#include "platform/local_addresses.h"
#include "platform/startup.h"
#include "web/page_access.h"
#include "web/qr_code.h"

namespace vantrel {
namespace {

constexpr std::string_view TSL_DESTINATION_KEY = "tsl_destination:";
constexpr std::string_view TSL_OFFSET_KEY = "tsl_address_offset:";
constexpr std::string_view TSL_LABEL_KEY = "tsl_label:";
constexpr std::string_view TALLY_SERVER_KEY = "vmix_tally_server:";
// Its own line, so an older reader still takes the port and listens on every address.
constexpr std::string_view TALLY_SERVER_ADDRESS_KEY = "vmix_tally_server_address:";
// The access code is no part of a preset: a file handed round must not
// carry the key to the crew's pages.
constexpr std::string_view CREW_PAGES_KEY = "crew_pages:";
constexpr std::string_view CREW_PAGES_ADDRESS_KEY = "crew_pages_address:";

[[noreturn]] void refuse(const std::string& text) {
  throw std::invalid_argument(text);
}

std::string text_of(const Json& record, const char* key, const std::string& where) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  if (!it->is_string()) refuse(where + key + " must be a text");
  return it->get<std::string>();
}

// A whole number from `low` to `high`, or `fallback` when absent.
long long number_of(const Json& record, const char* key, long long low, long long high,
                    long long fallback, const std::string& where) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  if (!it->is_number_integer() || it->get<long long>() < low || it->get<long long>() > high) {
    refuse(where + key + " must be a whole number from " + std::to_string(low) + " to " +
           std::to_string(high));
  }
  return it->get<long long>();
}

long long ms_since_epoch(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// A value that must stay on its line and in its field of a preset.
void check_preset_text(const std::string& text, const std::string& what, bool commas) {
  if (text.find_first_of("\r\n") != std::string::npos) refuse(what + " holds a line break");
  if (!commas && text.find(',') != std::string::npos) refuse(what + " holds a comma");
}

std::optional<long long> whole_number(std::string_view text, long long low, long long high) {
  const auto n = parse_decimal(text, DigitGroups::none);
  if (!n || *n < low || *n > high) return std::nullopt;
  return *n;
}

}  // namespace

TslSettings read_tsl_settings(const Json& config) {
  TslSettings settings;
  if (config.is_null()) return settings;
  if (!config.is_object()) refuse("The TSL settings must be a record");
  if (const auto list = config.find("destinations"); list != config.end() && !list->is_null()) {
    if (!list->is_array()) refuse("destinations must be a list");
    std::size_t number = 0;
    for (const Json& d : *list) {
      const std::string where = "TSL destination " + std::to_string(++number) + ": ";
      if (!d.is_object()) refuse(where + "not a record");
      TslDestination destination;
      destination.host = text_of(d, "host", where);
      destination.port = static_cast<std::uint16_t>(number_of(d, "port", 1, 65535, 0, where));
      destination.version = text_of(d, "version", where);
      destination.transport = text_of(d, "transport", where);
      settings.destinations.push_back(std::move(destination));
    }
  }
  settings.mapping.address_offset =
      static_cast<int>(number_of(config, "address_offset", std::numeric_limits<int>::min(),
                                 std::numeric_limits<int>::max(), 0, ""));
  if (const auto labels = config.find("labels"); labels != config.end() && !labels->is_null()) {
    if (!labels->is_object()) refuse("labels must be a record of inputs");
    if (labels->size() > MAX_TSL_LABELS) {
      refuse("At most " + std::to_string(MAX_TSL_LABELS) + " labels");
    }
    for (const auto& [key, value] : labels->items()) {
      const auto input = whole_number(key, 1, static_cast<long long>(TslOutput::MAX_INPUTS));
      if (!input) refuse("Label for \"" + key + "\": not an input number");
      if (!value.is_string()) refuse("Label for input " + key + " must be a text");
      settings.mapping.labels[static_cast<int>(*input)] = value.get<std::string>();
    }
  }
  return settings;
}

Json tsl_settings_json(const TslSettings& settings) {
  Json destinations = Json::array();
  for (const TslDestination& d : settings.destinations) {
    destinations.push_back(
        {{"host", d.host}, {"port", d.port}, {"version", d.version}, {"transport", d.transport}});
  }
  Json labels = Json::object();
  for (const auto& [input, label] : settings.mapping.labels)
    labels[std::to_string(input)] = label;
  return Json{{"destinations", std::move(destinations)},
              {"address_offset", settings.mapping.address_offset},
              {"labels", std::move(labels)}};
}

TallyServerSettings read_tally_server_settings(const Json& config) {
  TallyServerSettings settings;
  settings.port = VmixTallyServer::DEFAULT_PORT;
  if (config.is_null()) return settings;
  if (!config.is_object()) refuse("The vMix tally server's settings must be a record");
  if (const auto enabled = config.find("enabled"); enabled != config.end() && !enabled->is_null()) {
    if (!enabled->is_boolean()) refuse("enabled must be true or false");
    settings.enabled = enabled->get<bool>();
  }
  settings.port = static_cast<std::uint16_t>(
      number_of(config, "port", 1, 65535, VmixTallyServer::DEFAULT_PORT, ""));
  if (const std::string bind = text_of(config, "bind_address", ""); !bind.empty()) {
    settings.bind_address = bind;
  }
  return settings;
}

CrewPagesSettings read_crew_pages_settings(const Json& config) {
  CrewPagesSettings settings;
  if (config.is_null()) return settings;
  if (!config.is_object()) refuse("The crew pages' settings must be a record");
  if (const auto enabled = config.find("enabled"); enabled != config.end() && !enabled->is_null()) {
    if (!enabled->is_boolean()) refuse("enabled must be true or false");
    settings.enabled = enabled->get<bool>();
  }
  settings.port = static_cast<std::uint16_t>(number_of(config, "port", 0, 65535, 0, ""));
  if (const std::string bind = text_of(config, "bind_address", ""); !bind.empty()) {
    settings.bind_address = bind;
  }
  settings.access_code = text_of(config, "access_code", "");
  if (!CrewAccess::valid_code(settings.access_code)) {
    refuse("The access code takes letters and digits only, at most " +
           std::to_string(CrewAccess::MAX_CODE));
  }
  return settings;
}

Json tsl_status_json(const std::vector<TslDestinationStatus>& statuses) {
  Json list = Json::array();
  for (const TslDestinationStatus& s : statuses) {
    const TslDestination& d = s.destination;
    list.push_back({{"host", d.host},
                    {"port", d.port},
                    {"version", d.version},
                    {"transport", d.transport},
                    {"state", s.state},
                    {"error", s.error},
                    {"last_sent", s.last_sent ? Json(ms_since_epoch(*s.last_sent)) : Json()}});
  }
  return list;
}

Json tally_server_status_json(const VmixTallyServerStatus& status, bool enabled) {
  Json clients = Json::array();
  for (const VmixTallyClientStatus& c : status.clients) {
    clients.push_back(
        {{"address", c.address}, {"subscribed", c.subscribed}, {"since", ms_since_epoch(c.since)}});
  }
  return Json{{"enabled", enabled},
              {"listening", status.listening},
              {"port", status.port},
              {"bind_address", status.bind_address},
              {"default_port", VmixTallyServer::DEFAULT_PORT},
              {"error", status.error},
              {"clients", std::move(clients)}};
}

Json preset_outputs_default() {
  return Json{{"tsl", tsl_settings_json({})},
              {"vmix_tally_server", {{"enabled", false}, {"port", VmixTallyServer::DEFAULT_PORT}}}};
}

std::string outputs_preset_lines(const Json& outputs, std::string_view line_end) {
  if (outputs.is_null()) return "";
  if (!outputs.is_object()) refuse("outputs is not a record");
  std::string text;
  const auto line = [&](std::string_view key, const std::string& value) {
    text.append(key).append(value).append(line_end);
  };
  const TslSettings tsl = read_tsl_settings(outputs.value("tsl", Json()));
  for (const TslDestination& d : tsl.destinations) {
    for (const std::string* field : {&d.host, &d.version, &d.transport})
      check_preset_text(*field, "A TSL destination", false);
    line(TSL_DESTINATION_KEY,
         d.host + "," + std::to_string(d.port) + "," + d.version + "," + d.transport);
  }
  if (tsl.mapping.address_offset != 0) {
    line(TSL_OFFSET_KEY, std::to_string(tsl.mapping.address_offset));
  }
  for (const auto& [input, label] : tsl.mapping.labels) {
    check_preset_text(label, "The label of input " + std::to_string(input), true);
    line(TSL_LABEL_KEY, std::to_string(input) + "," + label);
  }
  const TallyServerSettings server =
      read_tally_server_settings(outputs.value("vmix_tally_server", Json()));
  if (server.enabled) {
    line(TALLY_SERVER_KEY, std::to_string(server.port));
    if (server.bind_address != TallyServerSettings{}.bind_address) {
      check_preset_text(server.bind_address, "The tally server's address", false);
      line(TALLY_SERVER_ADDRESS_KEY, server.bind_address);
    }
  }
  const CrewPagesSettings crew = read_crew_pages_settings(outputs.value("crew_pages", Json()));
  if (crew.enabled) {
    line(CREW_PAGES_KEY, std::to_string(crew.port));
    if (crew.bind_address != CrewPagesSettings{}.bind_address) {
      check_preset_text(crew.bind_address, "The crew pages' address", false);
      line(CREW_PAGES_ADDRESS_KEY, crew.bind_address);
    }
  }
  return text;
}

bool read_outputs_preset_line(std::string_view line, Json& outputs) {
  Json& tsl = outputs["tsl"];
  if (line.starts_with(TSL_DESTINATION_KEY)) {
    // host,port,version,transport; a line that is not one is passed by.
    std::vector<std::string_view> fields;
    std::string_view rest = line.substr(TSL_DESTINATION_KEY.size());
    for (std::size_t comma; (comma = rest.find(',')) != std::string_view::npos;) {
      fields.push_back(rest.substr(0, comma));
      rest.remove_prefix(comma + 1);
    }
    fields.push_back(rest);
    const auto port = fields.size() == 4 ? whole_number(fields[1], 1, 65535) : std::nullopt;
    if (port) {
      tsl["destinations"].push_back({{"host", std::string(fields[0])},
                                     {"port", *port},
                                     {"version", std::string(fields[2])},
                                     {"transport", std::string(fields[3])}});
    }
    return true;
  }
  if (line.starts_with(TSL_OFFSET_KEY)) {
    if (const auto offset =
            whole_number(line.substr(TSL_OFFSET_KEY.size()), std::numeric_limits<int>::min(),
                         std::numeric_limits<int>::max())) {
      tsl["address_offset"] = *offset;
    }
    return true;
  }
  if (line.starts_with(TSL_LABEL_KEY)) {
    const std::string_view rest = line.substr(TSL_LABEL_KEY.size());
    const std::size_t comma = rest.find(',');
    const auto input =
        comma == std::string_view::npos
            ? std::nullopt
            : whole_number(rest.substr(0, comma), 1, static_cast<long long>(TslOutput::MAX_INPUTS));
    if (input &&
        (tsl["labels"].size() < MAX_TSL_LABELS || tsl["labels"].contains(std::to_string(*input)))) {
      tsl["labels"][std::to_string(*input)] = std::string(rest.substr(comma + 1));
    }
    return true;
  }
  if (line.starts_with(TALLY_SERVER_KEY)) {
    if (const auto port = whole_number(line.substr(TALLY_SERVER_KEY.size()), 1, 65535)) {
      outputs["vmix_tally_server"]["enabled"] = true;
      outputs["vmix_tally_server"]["port"] = *port;
    }
    return true;
  }
  if (line.starts_with(CREW_PAGES_KEY)) {
    if (const auto port = whole_number(line.substr(CREW_PAGES_KEY.size()), 0, 65535)) {
      outputs["crew_pages"]["enabled"] = true;
      outputs["crew_pages"]["port"] = *port;
    }
    return true;
  }
  if (line.starts_with(CREW_PAGES_ADDRESS_KEY)) {
    outputs["crew_pages"]["bind_address"] = std::string(line.substr(CREW_PAGES_ADDRESS_KEY.size()));
    return true;
  }
  if (line.starts_with(TALLY_SERVER_ADDRESS_KEY)) {
    outputs["vmix_tally_server"]["bind_address"] =
        std::string(line.substr(TALLY_SERVER_ADDRESS_KEY.size()));
    return true;
  }
  return false;
}

Outputs::Outputs(std::function<void(const Json& record)> on_status)
    : on_status_(std::move(on_status)),
      record_{{"tsl", Json::array()},
              {"vmix_tally_server", tally_server_status_json({}, false)},
              {"crew_pages", Json::object()}},
      tsl_([this] { changed(true, false); }),
      tally_server_([this] { changed(false, true); }) {}

Json Outputs::set_tsl_output(const Json& config) {
  try {
    TslSettings settings = read_tsl_settings(config);
    Json kept = tsl_settings_json(settings);
    std::lock_guard configuring(configure_lock_);
    {
      std::lock_guard lock(lock_);
      settings.mapping.input_names = input_names_;
    }
    tsl_.configure(std::move(settings.destinations), std::move(settings.mapping));
    std::lock_guard lock(lock_);
    tsl_settings_ = std::move(kept);
    show_crew();  // the labels
  } catch (const std::invalid_argument& e) {
    return failure(e.what());
  }
  changed(true, false);
  return success();
}

Outputs::~Outputs() {
  // Out of the fields first, so a page that closes meanwhile reports to
  // fields still whole and finds no server; not under lock_, which that
  // report takes.
  std::unique_ptr<CrewServer> crew;
  {
    std::lock_guard lock(lock_);
    crew = std::move(crew_);
  }
  crew.reset();
}

Json Outputs::settings() {
  std::lock_guard lock(lock_);
  return Json{
      {"tsl", tsl_settings_},
      {"vmix_tally_server",
       {{"enabled", server_wanted_},
        {"port", server_settings_.port ? server_settings_.port : VmixTallyServer::DEFAULT_PORT},
        {"bind_address", server_settings_.bind_address}}},
      {"crew_pages",
       {{"enabled", crew_settings_.enabled},
        {"port", crew_settings_.port},
        {"bind_address", crew_settings_.bind_address},
        {"access_code", crew_settings_.access_code}}}};
}

Json Outputs::set_crew_pages(const Json& config) {
  CrewPagesSettings settings;
  try {
    settings = read_crew_pages_settings(config);
  } catch (const std::invalid_argument& e) {
    return failure(e.what());
  }
  // One change at a time, so no server started here is ever dropped for
  // another's: a server is only ever stopped without lock_, which its
  // thread's report of a page takes.
  std::lock_guard one_at_a_time(crew_change_lock_);
  std::unique_ptr<CrewServer> stopped;
  Json result = success();
  {
    std::lock_guard lock(lock_);
    // A preset load asks again for what runs: the phones following it stay.
    if (settings == crew_settings_ && (crew_ || !settings.enabled)) return success();
    crew_settings_ = settings;
    crew_error_.clear();
    qr_codes_.clear();
    // Stopped without the hold, which its thread's report of a page takes.
    stopped = std::move(crew_);
  }
  stopped.reset();
  if (settings.enabled) {
    std::unique_ptr<CrewServer> started;
    const bool chosen = settings.port != 0;
    const int tries = chosen ? 1 : CREW_PORTS_TRIED;
    std::string error;
    for (int i = 0; i < tries && !started; ++i) {
      try {
        started = std::make_unique<CrewServer>(
            CrewServerSettings{
                .listen_address = settings.bind_address,
                .port = static_cast<std::uint16_t>(chosen ? settings.port
                                                          : CrewServer::DEFAULT_PORT + i),
                .root = resource_root() / "frontend" / "crew",
                .access_code = settings.access_code,
            },
            [this] { changed(false, false); });
      } catch (const std::exception& e) {
        if (error.empty()) error = e.what();
      }
    }
    std::lock_guard lock(lock_);
    if (started) {
      crew_ = std::move(started);
      show_crew();
    } else {
      crew_error_ = "Crew pages could not listen on " + settings.bind_address + ": " + error;
      result = failure(crew_error_);
    }
  }
  changed(false, false);
  return result;
}

void Outputs::set_linked(bool linked) {
  std::lock_guard lock(lock_);
  if (std::exchange(linked_, linked) == linked) return;
  // A link's first tally is awaited as unknown (neither dark, which would
  // say "not on air", nor the last link's colours, even one handed on as it
  // ended).
  crew_tally_.reset();
  show_crew();
}

void Outputs::set_light_names(std::map<long long, std::string> names) {
  std::lock_guard lock(lock_);
  if (names == light_names_) return;
  light_names_ = std::move(names);
  show_crew();
}

void Outputs::set_input_names(std::vector<std::string> names) {
  std::lock_guard configuring(configure_lock_);
  TslSettings settings;
  {
    std::lock_guard lock(lock_);
    if (names == input_names_) return;
    input_names_ = names;
    show_crew();
    settings = read_tsl_settings(tsl_settings_);
  }
  // The displays' labels too, where the page gave none; the settings were
  // taken before, so they cannot be refused now.
  settings.mapping.input_names = std::move(names);
  tsl_.configure(std::move(settings.destinations), std::move(settings.mapping));
}

void Outputs::show_crew() {
  if (!crew_) return;
  const Json& labels = tsl_settings_["labels"];
  Json inputs = Json::array();
  for (std::size_t n = 1; n <= crew_inputs_; ++n) {
    const std::string key = std::to_string(n);
    std::string label = "Input " + key;
    if (const auto tsl = labels.find(key);
        tsl != labels.end() && tsl->is_string() && !tsl->get<std::string>().empty()) {
      label = tsl->get<std::string>();
    } else if (n <= input_names_.size() && !input_names_[n - 1].empty()) {
      label = input_names_[n - 1];
    } else if (const auto name = light_names_.find(static_cast<long long>(n));
               name != light_names_.end() && !name->second.empty()) {
      label = name->second;
    }
    inputs.push_back({{"number", n}, {"label", std::move(label)}});
  }
  crew_->show(Json{{"linked", linked_},
                   {"tally", crew_tally_ ? Json(*crew_tally_) : Json(nullptr)},
                   {"inputs", std::move(inputs)}}
                  .dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

Json Outputs::crew_record() {
  Json addresses = Json::array();
  if (crew_) {
    const std::string port = std::to_string(crew_->port());
    const std::string query =
        crew_settings_.access_code.empty() ? "" : "?code=" + crew_settings_.access_code;
    std::vector<std::string> hosts;
    if (crew_settings_.bind_address == "0.0.0.0") {
      // Loopback is no use to a phone; it is shown only when nothing else is there.
      for (std::string& a : local_ipv4_addresses())
        if (!a.starts_with("127.")) hosts.push_back(std::move(a));
    }
    if (hosts.empty())
      hosts.push_back(crew_settings_.bind_address == "0.0.0.0" ? "127.0.0.1"
                                                               : crew_settings_.bind_address);
    for (const std::string& host : hosts) {
      const std::string url = "http://" + host + ":" + port + "/" + query;
      auto qr = qr_codes_.find(url);
      if (qr == qr_codes_.end()) qr = qr_codes_.emplace(url, qr_svg(url)).first;
      addresses.push_back({{"address", host}, {"url", url}, {"qr_svg", qr->second}});
    }
  }
  return Json{{"enabled", crew_settings_.enabled},
              {"listening", crew_ != nullptr},
              {"port", crew_ ? crew_->port() : 0},
              {"bind_address", crew_settings_.bind_address},
              {"default_port", CrewServer::DEFAULT_PORT},
              {"access_code", crew_settings_.access_code},
              {"error", crew_error_},
              {"pages", crew_ ? crew_->pages() : 0},
              {"addresses", std::move(addresses)}};
}

Json Outputs::set_vmix_tally_server(const Json& config) {
  TallyServerSettings settings;
  try {
    settings = read_tally_server_settings(config);
  } catch (const std::invalid_argument& e) {
    return failure(e.what());
  }
  const bool listening = tally_server_.status().listening;
  {
    std::lock_guard lock(lock_);
    // A preset load asks again for what runs: the lights following the server stay.
    if (settings.enabled && server_wanted_ && listening && settings == server_settings_)
      return success();
    server_wanted_ = settings.enabled;
    server_settings_ = settings;
  }
  tally_server_.stop();
  Json result = success();
  if (settings.enabled) {
    try {
      tally_server_.start(settings.port, settings.bind_address);
    } catch (const std::exception& e) {
      std::lock_guard lock(lock_);
      server_wanted_ = false;
      result = failure(e.what());
    }
  }
  changed(false, true);
  return result;
}

Json Outputs::record() {
  return record(true, true);
}

Json Outputs::record(bool tsl, bool server) {
  // Asked and kept in one hold, so an older answer never replaces a newer one.
  std::lock_guard lock(lock_);
  if (tsl) record_["tsl"] = tsl_status_json(tsl_.status());
  if (server) {
    record_["vmix_tally_server"] = tally_server_status_json(tally_server_.status(), server_wanted_);
  }
  record_["crew_pages"] = crew_record();
  return record_;
}

void Outputs::changed(bool tsl, bool server) {
  if (on_status_) on_status_(record(tsl, server));
}

void Outputs::publish(const std::string& tally_str, const std::function<bool()>& current) {
  std::lock_guard lock(publish_lock_);
  if (!current()) return;
  last_tally_size_ = tally_str.size();
  tsl_.publish(tally_str);
  tally_server_.publish(tally_str);
}

void Outputs::publish_to_crew(const std::string& tally_str, const std::function<bool()>& current) {
  std::lock_guard lock(publish_lock_);
  if (!current()) return;
  std::lock_guard hold(lock_);
  if (tally_str == crew_tally_) return;
  crew_tally_ = tally_str;
  crew_inputs_ = std::min<std::size_t>(tally_str.size(), CrewServer::HIGHEST_INPUT);
  show_crew();
}

void Outputs::go_dark() {
  std::lock_guard lock(publish_lock_);
  const std::string all_off(last_tally_size_, '0');
  tsl_.publish(all_off);
  tally_server_.publish(all_off);
}

}  // namespace vantrel
