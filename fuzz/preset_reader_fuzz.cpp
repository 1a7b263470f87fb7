// The preset reader on any text: the record always has its seven fields of
// the right types; written back out as a preset and read again it gives the
// same record; and from well-formed UTF-8 it makes text that serialises.

#include <string>

#include "fuzz_support.h"
#include "setup/presets.h"

using namespace vantrel;
using fuzz::check;

namespace {

std::string render(const Json& preset) {
  std::string text = "switcher_type:" + preset["switcher_type"].get<std::string>() + "\n";
  text += "ip:" + preset["ip"].get<std::string>() + "\n";
  text += std::string("flash_mode:") + (preset["flash_mode"].get<bool>() ? "1" : "0") + "\n";
  for (const Json& light : preset["tally_lights"]) {
    text += "tally:" + light["ip"].get<std::string>() + "," +
            light["input_num"].get<std::string>() +
            (light["green_disable"].get<bool>() ? ",1" : ",0");
    // Every byte escaped: whatever the writer leaves plain, the reader takes back.
    if (light.contains("input_name")) {
      text += ",name=";
      for (const unsigned char c : light["input_name"].get<std::string>()) {
        static constexpr char HEX[] = "0123456789ABCDEF";
        text += {'%', HEX[c >> 4], HEX[c & 0xF]};
      }
    }
    text += "\n";
  }
  text += "refresh_seconds:" + std::to_string(preset["refresh_seconds"].get<long long>()) + "\n";
  text += std::string("lights_off_on_link_end:") +
          (preset["lights_off_on_link_end"].get<bool>() ? "1" : "0") + "\n";
  // The outputs, in the reader's own terms: what it read, it reads again.
  const Json& tsl = preset["outputs"]["tsl"];
  for (const Json& d : tsl["destinations"]) {
    text += "tsl_destination:" + d["host"].get<std::string>() + "," +
            std::to_string(d["port"].get<long long>()) + "," + d["version"].get<std::string>() +
            "," + d["transport"].get<std::string>() + "\n";
  }
  text += "tsl_address_offset:" + std::to_string(tsl["address_offset"].get<long long>()) + "\n";
  for (const auto& [input, label] : tsl["labels"].items())
    text += "tsl_label:" + input + "," + label.get<std::string>() + "\n";
  const Json& server = preset["outputs"]["vmix_tally_server"];
  if (server["enabled"].get<bool>()) {
    text += "vmix_tally_server:" + std::to_string(server["port"].get<long long>()) + "\n";
  }
  // The address has a line of its own, read whether or not the server is on.
  if (server.contains("bind_address"))
    text += "vmix_tally_server_address:" + server["bind_address"].get<std::string>() + "\n";
  // The crew pages only where the text named them (their port when on, their
  // address apart), in the order it named them, as the record keeps it.
  if (preset["outputs"].contains("crew_pages")) {
    const Json& crew = preset["outputs"]["crew_pages"];
    for (const auto& [key, value] : crew.items()) {
      if (key == "enabled")
        text += "crew_pages:" + std::to_string(crew["port"].get<long long>()) + "\n";
      if (key == "bind_address") text += "crew_pages_address:" + value.get<std::string>() + "\n";
    }
  }
  return text;
}

bool holds_any_of(const std::string& s, std::string_view chars) {
  return s.find_first_of(chars) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Json preset = PresetManager::_parse_preset(text);
  check(preset.size() == 7, "not seven fields");
  check(preset["switcher_type"].is_string() && preset["ip"].is_string(), "type or ip not text");
  check(preset["flash_mode"].is_boolean(), "flash_mode not a boolean");
  check(preset["tally_lights"].is_array(), "tally_lights not a list");
  check(preset["refresh_seconds"].is_number_integer() && preset["refresh_seconds"] >= 0 &&
            preset["refresh_seconds"] <= 3600,
        "refresh_seconds not a whole number from 0 to 3600");
  check(preset["lights_off_on_link_end"].is_boolean(), "lights_off_on_link_end not a boolean");
  const Json& outputs = preset["outputs"];
  check(outputs.is_object() && outputs.contains("tsl") && outputs.contains("vmix_tally_server") &&
            outputs.size() == (outputs.contains("crew_pages") ? 3u : 2u),
        "outputs of the wrong shape");
  if (outputs.contains("crew_pages")) {
    const Json& crew = outputs["crew_pages"];
    check(crew.is_object() && !crew.empty(), "crew pages of the wrong shape");
    if (crew.contains("port"))
      check(crew["enabled"] == true && crew["port"].is_number_integer() && crew["port"] >= 0 &&
                crew["port"] <= 65535,
            "a crew pages' port out of range");
    if (crew.contains("bind_address"))
      check(!holds_any_of(crew["bind_address"].get<std::string>(), "\r\n"),
            "the crew pages' address spans lines");
    check(!crew.contains("access_code"), "an access code read from a preset");
  }
  for (const Json& d : outputs["tsl"]["destinations"]) {
    check(d["port"].is_number_integer() && d["port"] >= 1 && d["port"] <= 65535,
          "a TSL port out of range");
    for (const char* key : {"host", "version", "transport"})
      check(!holds_any_of(d[key].get<std::string>(), ",\r\n"), "a TSL field holds a separator");
  }
  for (const auto& [input, label] : outputs["tsl"]["labels"].items())
    check(!holds_any_of(label.get<std::string>(), "\r\n"), "a label spans lines");
  check(!holds_any_of(preset["switcher_type"].get<std::string>(), "\r\n"), "type spans lines");
  check(!holds_any_of(preset["ip"].get<std::string>(), "\r\n"), "ip spans lines");
  for (const Json& light : preset["tally_lights"]) {
    const bool named = light.contains("input_name");
    check(light.size() == (named ? 4u : 3u) && light["ip"].is_string() &&
              light["input_num"].is_string() && light["green_disable"].is_boolean(),
          "a light of the wrong shape");
    if (named) {
      check(light["input_name"].is_string() && !light["input_name"].get<std::string>().empty() &&
                fuzz::is_well_formed_utf8(light["input_name"].get<std::string>()),
            "a light's input name that is empty or not UTF-8");
    }
    check(!holds_any_of(light["ip"].get<std::string>(), ",:\r\n"), "light ip holds a separator");
    check(!holds_any_of(light["input_num"].get<std::string>(), ",:\r\n"),
          "input number holds a separator");
  }
  check(PresetManager::_parse_preset(render(preset)) == preset,
        "reading back what it read differs");
  if (fuzz::is_well_formed_utf8(text)) {
    try {
      (void)preset.dump();
    } catch (const Json::exception&) {
      check(false, "well-formed text read into text that does not serialise");
    }
  }
  return 0;
}
