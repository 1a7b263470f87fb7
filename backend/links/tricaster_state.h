#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// What a TriCaster's state lines say about its main program row (A) and
// preview row (B), and the eight-input tally string built from them. It knows
// nothing of threads or links: TricasterConnection wraps it in its state lock.
class TricasterState {
 public:
  static constexpr int MAX_INPUTS = 8;

  // How the XML parser is set up. Entity expansion is the one way a short line
  // can make it do a lot of work: the replacement text may grow to
  // MAX_EXPANSION_FACTOR times the line (or EXPANSION_ACTIVATION_BYTES) before
  // the line is rejected, and a cap on declarations bounds how deeply entities
  // nest, since the parser recurses once per level of nesting.
  static constexpr unsigned long long EXPANSION_ACTIVATION_BYTES = 64 * 1024;
  static constexpr float MAX_EXPANSION_FACTOR = 8.0f;
  static constexpr int MAX_ENTITY_DECLARATIONS = 64;
  // The parser counts in int; a longer document counts as not well-formed.
  static constexpr std::size_t MAX_DOCUMENT_BYTES = INT_MAX / 2;
  // A tag in a namespace arrives as namespace + separator + local name.
  static constexpr char NAMESPACE_SEPARATOR = '}';

  // Row values as received: -1 when none has been taken since the last reset.
  // A number too wide for the field saturates, so it still lights nothing.
  std::int64_t program_input = -1;
  std::int64_t preview_input = -1;
  std::string last_tally;  // the tally string last passed on; empty after a reset

  // Back to no rows taken and no tally string passed on, as a new link starts.
  void reset();

  // One received line, trimmed, without its line feed. Returns the tally
  // string to pass to on_tally_update when the line changed it.
  std::optional<std::string> _process_xml_fragment(std::string_view fragment);

  // Parses `document` and applies, in tree order, the pairs of every element
  // from its root down. Not well-formed: nullopt, and nothing changes.
  // Otherwise whether a field changed.
  std::optional<bool> _extract_states_from_element(std::string_view document);

  // Applies one name/value pair; returns whether a field took a new value.
  bool _update_state_from_kv(std::string_view name, std::string_view value);

  // The fallback for lines that are not well-formed: applies the pair of every
  // match of the row patterns. Returns whether a field changed.
  bool _extract_states_regex(std::string_view text);

  // Per input: '1' on program, '2' on preview, '0' otherwise; program wins a shared input.
  std::string _build_tally_string() const;
};

// Calls `pair` with groups 1 and 2 of every match of the three row patterns,
// in the order _extract_states_regex applies them.
void for_each_row_pattern_match(
    std::string_view text,
    const std::function<void(std::string_view name, std::string_view value)>& pair);

}  // namespace vantrel
