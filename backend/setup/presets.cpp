#include "setup/presets.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#ifdef _WIN32
#include <filesystem>
#endif

#include "common/text.h"
#include "lights/tally.h"
#include "outputs/outputs.h"
#include "platform/text_encoding.h"

namespace vantrel {
namespace {

#ifdef _WIN32
constexpr std::string_view LINE_END = "\r\n";
#else
constexpr std::string_view LINE_END = "\n";
#endif

constexpr std::string_view SWITCHER_TYPE_KEY = "switcher_type:";
constexpr std::string_view IP_KEY = "ip:";
constexpr std::string_view VMIX_IP_KEY = "vmix_ip:";
constexpr std::string_view FLASH_MODE_KEY = "flash_mode:";
constexpr std::string_view TALLY_KEY = "tally:";
// Beyond the first version's keys; none begins with one of those.
constexpr std::string_view REFRESH_KEY = "refresh_seconds:";
constexpr std::string_view LIGHTS_OFF_KEY = "lights_off_on_link_end:";
// A tally line's field after the green switch: the input's name, which
// readers that know only three fields pass by.
constexpr std::string_view INPUT_NAME_FIELD = "name=";

// Arguments that cannot be written as a preset.
class PresetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string file_error(const std::string& path, int error) {
  // An error of 0 means that the C library gave no reason, hence the general text.
  return path + ": " + (error ? std::strerror(error) : "input/output error");
}

std::FILE* open_file(const std::string& path, bool write) {
#ifdef _WIN32
  // Paths are UTF-8 inside the core; the wide call reaches every file name.
  return _wfopen(path_from_utf8(path).c_str(), write ? L"wb" : L"rb");
#else
  return std::fopen(path.c_str(), write ? "wb" : "rb");
#endif
}

// A name as a tally field: every byte outside printable ASCII, and the
// characters that end a field or a value, as %XX. So the field is plain
// ASCII, whatever the file's encoding, and keeps blanks the line's trim
// would take.
std::string field_escaped(std::string_view name) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7F && c != '%' && c != ',' && c != ':') {
      out += c;
    } else {
      out.append({'%', HEX[byte >> 4], HEX[byte & 0xF]});
    }
  }
  return out;
}

// The name a field_escaped field holds, or "" when it is not one (a bad
// escape, or bytes that are not UTF-8): a name is a help, never worth a
// failed load.
std::string field_unescaped(std::string_view field) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    const int high = i + 2 < field.size() ? hex(field[i + 1]) : -1;
    const int low = high >= 0 ? hex(field[i + 2]) : -1;
    if (low < 0) return "";
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  try {
    return utf8_decode_strict(out);
  } catch (const std::exception&) {
    return "";
  }
}

// The options' lines: none for an option that is absent or at its default.
std::string option_lines(const Json& options) {
  if (options.is_null()) return "";
  if (!options.is_object()) throw PresetError("options is not a record");
  std::string text;
  // Null counts as absent. The value must be stored as an integer, so 5.0 is refused although it
  // is whole.
  if (const auto it = options.find("refresh_seconds"); it != options.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<long long>() < 0 ||
        it->get<long long>() > TallyLightController::MAX_REFRESH_SECONDS) {
      throw PresetError("refresh_seconds must be a whole number from 0 to " +
                        std::to_string(TallyLightController::MAX_REFRESH_SECONDS));
    }
    // 0 is what the parser assumes without this line, so leaving it out loses nothing.
    if (it->get<long long>() > 0) {
      text.append(REFRESH_KEY).append(std::to_string(it->get<long long>())).append(LINE_END);
    }
  }
  if (const auto it = options.find("lights_off_on_link_end");
      it != options.end() && !it->is_null()) {
    if (!it->is_boolean()) throw PresetError("lights_off_on_link_end is not a boolean");
    if (it->get<bool>()) text.append(LIGHTS_OFF_KEY).append("1").append(LINE_END);
  }
  try {
    text += outputs_preset_lines(options.value("outputs", Json()), LINE_END);
  } catch (const std::invalid_argument& e) {
    // Rethrown as PresetError, so that a refused outputs record is reported like the other bad
    // arguments.
    throw PresetError(e.what());
  }
  return text;
}

// The whole file as text; throws PresetError for arguments that are not a preset.
std::string preset_text(const std::string& switcher_type, const std::string& ip,
                        const Json& tally_lights, bool flash_mode, const Json& options) {
  std::string text;
  text.append(SWITCHER_TYPE_KEY).append(switcher_type).append(LINE_END);
  text.append(IP_KEY).append(ip).append(LINE_END);
  text.append(FLASH_MODE_KEY).append(flash_mode ? "1" : "0").append(LINE_END);
  if (!tally_lights.is_array()) throw PresetError("tally_lights is not a list");
  std::size_t number = 0;
  for (const Json& light : tally_lights) {
    ++number;
    if (!light.is_object()) {
      throw PresetError("light " + std::to_string(number) + " is not a record");
    }
    LightRecord record;
    try {
      record = read_light_record(light, LightFields::exact);
    } catch (const std::invalid_argument& e) {
      throw PresetError("light " + std::to_string(number) + ": " + e.what());
    }
    if (record.ip.empty() || record.input_num.empty()) continue;
    text.append(TALLY_KEY).append(record.ip).append(",").append(record.input_num);
    text.append(record.green_disable ? ",1" : ",0");
    if (!record.input_name.empty())
      text.append(",").append(INPUT_NAME_FIELD).append(field_escaped(record.input_name));
    text.append(LINE_END);
  }
  return text + option_lines(options);
}

// Next field of a "tally:" value up to ',' (or the end); false when none is left.
bool next_field(std::string_view& rest, bool& more, std::string_view& field) {
  // `more` tells an empty last field from no field at all. "a,3" gives "a", then "3", then false;
  // "a," gives "a", then "", then false.
  if (!more) return false;
  const std::size_t comma = rest.find(',');
  field = rest.substr(0, comma);
  more = comma != std::string_view::npos;
  if (more) rest.remove_prefix(comma + 1);
  return true;
}

}  // namespace

Json PresetManager::save_preset(const std::string& file_path, const std::string& switcher_type,
                                const std::string& ip, const Json& tally_lights, bool flash_mode,
                                const Json& options) const {
  std::string bytes;
  // Has to succeed before the file is opened, because opening it for writing empties it.
  if (Json made = preset_bytes(switcher_type, ip, tally_lights, flash_mode, options, bytes);
      !made["success"].get<bool>()) {
    return made;
  }
  std::FILE* file = open_file(file_path, true);
  if (!file) return failure(file_error(file_path, errno));
  // Cleared so that a failure which sets no errno is not reported with a stale one.
  errno = 0;
  // The flush brings out errors that buffering would hide until the close, such as a full disk.
  const bool written =
      std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0;
  // Saved because fclose may overwrite errno. The file is closed whether or not the write
  // succeeded, and a write error is reported ahead of a close error.
  const int write_error = errno;
  errno = 0;
  const bool closed = std::fclose(file) == 0;
  if (!written) return failure(file_error(file_path, write_error));
  if (!closed) return failure(file_error(file_path, errno));
  return Json{{"success", true}};
}

Json PresetManager::load_preset(const std::string& file_path) const {
  std::FILE* file = open_file(file_path, false);
  if (!file) return failure(file_error(file_path, errno));
  std::string bytes;
  char buffer[16 * 1024];
  errno = 0;
  // Stops soon after the limit is passed, so a huge file takes up at most MAX_FILE_SIZE plus one
  // buffer. The excess is kept on purpose: read_preset_bytes() refuses the file by it.
  while (bytes.size() <= MAX_FILE_SIZE) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    bytes.append(buffer, n);
    // A short read means either the end of the file or an error; ferror below tells which.
    if (n < sizeof buffer) break;
  }
  const bool failed = std::ferror(file) != 0;
  const int read_error = errno;
  std::fclose(file);
  if (failed) return failure(file_error(file_path, read_error));
  return read_preset_bytes(bytes, file_path);
}

Json PresetManager::preset_bytes(const std::string& switcher_type, const std::string& ip,
                                 const Json& tally_lights, bool flash_mode, const Json& options,
                                 std::string& bytes) const {
  try {
    // A character that the encoding cannot represent makes the save fail instead of being
    // replaced. `bytes` is assigned only on success.
    bytes = encode_strict(preset_text(switcher_type, ip, tally_lights, flash_mode, options),
                          default_encoding());
  } catch (const std::exception& e) {
    return failure(e.what());
  }
  return success();
}

Json PresetManager::read_preset_bytes(std::string_view bytes, const std::string& name) const {
  if (bytes.size() > MAX_FILE_SIZE) {
    return failure(name + ": larger than " + std::to_string(MAX_FILE_SIZE) +
                   " bytes, not a preset");
  }
  std::string text;
  try {
    // The encoding is the one in force now, not one recorded in the file, so a preset made under
    // another locale may be refused or read differently.
    text = decode_strict(bytes, default_encoding());
  } catch (const std::exception& e) {
    return failure(name + ": " + e.what());
  }
  return Json{{"success", true}, {"data", _parse_preset(text)}};
}

Json PresetManager::_parse_preset(std::string_view text) {
  std::string switcher_type = "vMix";
  std::string ip;
  bool flash_mode = false;
  Json tally_lights = Json::array();
  long long refresh_seconds = 0;
  bool lights_off_on_link_end = false;
  Json outputs = preset_outputs_default();

  // LF, CR LF and a lone CR each end a line.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find_first_of("\r\n", at), text.size());
    const std::string_view line =
        trim(text.substr(at, end - at), WhiteSpace::unicode_and_separators);
    at = end + (text.substr(end).starts_with("\r\n") ? 2 : 1);

    if (line.starts_with(SWITCHER_TYPE_KEY)) {
      switcher_type = line.substr(SWITCHER_TYPE_KEY.size());
    } else if (line.starts_with(IP_KEY)) {
      ip = line.substr(IP_KEY.size());
    } else if (line.starts_with(VMIX_IP_KEY)) {
      ip = line.substr(VMIX_IP_KEY.size());
      switcher_type = "vMix";
    } else if (line.starts_with(FLASH_MODE_KEY)) {
      flash_mode = line.substr(FLASH_MODE_KEY.size()) == "1";
    } else if (line.starts_with(TALLY_KEY)) {
      // Unlike the other keys, the value ends at the next ':'.
      std::string_view rest = line.substr(TALLY_KEY.size());
      rest = rest.substr(0, rest.find(':'));
      bool more = true;
      std::string_view light_ip, input_num, green, name;
      next_field(rest, more, light_ip);
      if (!next_field(rest, more, input_num)) continue;
      const bool green_disable = next_field(rest, more, green) && green == "1";
      Json light{{"ip", std::string(light_ip)},
                 {"input_num", std::string(input_num)},
                 {"green_disable", green_disable}};
      if (next_field(rest, more, name) && name.starts_with(INPUT_NAME_FIELD)) {
        if (std::string text = field_unescaped(name.substr(INPUT_NAME_FIELD.size())); !text.empty())
          light["input_name"] = std::move(text);
      }
      tally_lights.push_back(std::move(light));
    } else if (line.starts_with(REFRESH_KEY)) {
      // A value out of range is passed by, as a line of no known key is.
      const auto seconds = parse_decimal(line.substr(REFRESH_KEY.size()), DigitGroups::none);
      if (seconds && *seconds >= 0 && *seconds <= TallyLightController::MAX_REFRESH_SECONDS)
        refresh_seconds = *seconds;
    } else if (line.starts_with(LIGHTS_OFF_KEY)) {
      lights_off_on_link_end = line.substr(LIGHTS_OFF_KEY.size()) == "1";
    } else {
      read_outputs_preset_line(line, outputs);
    }
  }
  Json data = Json::object();
  data["switcher_type"] = switcher_type;
  data["ip"] = ip;
  data["flash_mode"] = flash_mode;
  data["tally_lights"] = std::move(tally_lights);
  data["refresh_seconds"] = refresh_seconds;
  data["lights_off_on_link_end"] = lights_off_on_link_end;
  data["outputs"] = std::move(outputs);
  return data;
}

}  // namespace vantrel
