#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vantrel {

// Writes the operator's set-up (switcher type and address, flash mode, the
// lights) to a preset file in the platform's default text encoding, and reads
// one back. Keeps nothing between calls; both run on the caller's thread.
class PresetManager {
 public:
  // A preset is a line per light; anything larger is not one, and is not read into memory.
  static constexpr std::size_t MAX_FILE_SIZE = 1 << 20;

  // Returns {success: true} or {success: false, error}. The whole content is
  // built and encoded before the file is opened, so a light that is not a
  // record or a character the encoding cannot represent leaves an existing
  // file exactly as it was; only a failure while writing (disk full) can
  // leave it partial. The file is written in place, so it keeps its identity
  // and permissions.
  //
  // `options` may hold the light settings `refresh_seconds` (0 to
  // TallyLightController::MAX_REFRESH_SECONDS) and `lights_off_on_link_end`. Each is written only
  // when it is not its default, after the lights, under a key that older
  // readers pass by as they pass by every line they do not know; so a preset
  // without them is written as it always was. A light's `input_name` (the
  // switcher's name of its input) goes after its other fields, where those
  // readers pass it by too.
  Json save_preset(const std::string& file_path, const std::string& switcher_type,
                   const std::string& ip, const Json& tally_lights, bool flash_mode = false,
                   const Json& options = nullptr) const;

  // Returns {success: true, data: PresetData} or {success: false, error}, never partial data.
  // The data also holds `refresh_seconds` (0 unless the file sets it) and
  // `lights_off_on_link_end` (false unless set); a light holds `input_name`
  // only when the file gives it one.
  Json load_preset(const std::string& file_path) const;

  // The two halves of each without the file: the bytes save_preset writes
  // ({success: true} with `bytes` set, or a failure that leaves it alone),
  // and what load_preset makes of a file's bytes, its messages naming the
  // file `name`.
  Json preset_bytes(const std::string& switcher_type, const std::string& ip,
                    const Json& tally_lights, bool flash_mode, const Json& options,
                    std::string& bytes) const;
  Json read_preset_bytes(std::string_view bytes, const std::string& name) const;

  // The PresetData that a preset file's text (UTF-8, already decoded) holds.
  // Takes any bytes without fault, so it can be fed hostile input directly.
  static Json _parse_preset(std::string_view text);
};

}  // namespace vantrel
