#include "links/tricaster_state.h"

#include <array>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

// The parser's limits on entity expansion are declared only with DTD support,
// which the system's library is built with.
#define XML_DTD
#include <expat.h>
#include <re2/re2.h>

#include "common/text.h"

namespace vantrel {
namespace {

bool contains_ignoring_case(std::string_view s, std::string_view lower) {
  if (lower.empty()) return true;
  for (std::size_t i = 0; i + lower.size() <= s.size(); ++i) {
    if (ascii_lower(s[i]) == lower[0] && equal_ignoring_case(s.substr(i, lower.size()), lower)) {
      return true;
    }
  }
  return false;
}

// A row number may group its digits with single underscores ("1_0"), unlike a
// light's input number. A number too wide for the field saturates.
std::optional<std::int64_t> parse_row_number(std::string_view text) {
  return parse_decimal(text, DigitGroups::underscores);
}

enum Row : std::uint8_t { PROGRAM = 0, PREVIEW = 1, NO_ROW = 2 };

constexpr std::array<std::string_view, 2> PROGRAM_WORDS{"main_a_row", "main_background_a_row"};
constexpr std::array<std::string_view, 2> PREVIEW_WORDS{"main_b_row", "main_background_b_row"};

struct Words {
  bool program = false;
  bool preview = false;
};

Words find_words(std::string_view name) {
  Words w;
  for (const auto word : PROGRAM_WORDS)
    w.program = w.program || contains_ignoring_case(name, word);
  for (const auto word : PREVIEW_WORDS)
    w.preview = w.preview || contains_ignoring_case(name, word);
  return w;
}

// A name holding a program word is for the program row even when it also holds
// a preview word.
Row row_for(Words w) {
  return w.program ? PROGRAM : w.preview ? PREVIEW : NO_ROW;
}

// An element's name and an entry's key are joined with "_", so a row word may
// run across the joint: the name then ends with the part of the word before
// one of its underscores (a tail) and the key begins with the part after it (a
// head). No name can end with two of these tails and no key begin with two of
// these heads, so the one of each that it has decides every joint.
constexpr std::array<std::string_view, 7> TAILS{
    "", "main", "main_a", "main_b", "main_background", "main_background_a", "main_background_b"};
constexpr std::array<std::string_view, 6> HEADS{
    "", "a_row", "b_row", "row", "background_a_row", "background_b_row"};

std::size_t tail_of(std::string_view name) {
  for (std::size_t t = 1; t < TAILS.size(); ++t) {
    if (name.size() >= TAILS[t].size() &&
        equal_ignoring_case(name.substr(name.size() - TAILS[t].size()), TAILS[t])) {
      return t;
    }
  }
  return 0;
}

std::size_t head_of(std::string_view key) {
  for (std::size_t h = 1; h < HEADS.size(); ++h) {
    if (key.size() >= HEADS[h].size() &&
        equal_ignoring_case(key.substr(0, HEADS[h].size()), HEADS[h])) {
      return h;
    }
  }
  return 0;
}

using JointTable = std::array<std::array<Words, HEADS.size()>, TAILS.size()>;

const JointTable& joints() {
  static const JointTable table = [] {
    JointTable t{};
    for (std::size_t i = 0; i < TAILS.size(); ++i) {
      for (std::size_t j = 0; j < HEADS.size(); ++j) {
        t[i][j] = find_words(std::string(TAILS[i]) + "_" + std::string(HEADS[j]));
      }
    }
    return t;
  }();
  return table;
}

struct NameClass {
  Words words;
  std::uint8_t tail = 0;
};

// Entry keys fall into classes by the words they hold and their head: every
// key of a class joins any one name into a pair for the same row.
constexpr std::size_t KEY_CLASSES = 2 * 2 * HEADS.size();

std::size_t key_class(std::string_view key) {
  const Words w = find_words(key);
  return (w.program ? 2 * HEADS.size() : 0) + (w.preview ? HEADS.size() : 0) + head_of(key);
}

// The row of the pair (name + "_" + key) for a key of class `k`.
Row joint_row(const NameClass& name, std::size_t k) {
  const bool key_program = k >= 2 * HEADS.size();
  const bool key_preview = (k / HEADS.size()) % 2 == 1;
  const Words across = joints()[name.tail][k % HEADS.size()];
  if (name.words.program || key_program || across.program) return PROGRAM;
  if (name.words.preview || key_preview || across.preview) return PREVIEW;
  return NO_ROW;
}

// Applies an element tree's pairs as the parser reports its elements.
//
// Each entry is applied once under every element above it, so applying the
// pairs one by one costs the depth of the tree per entry. Only two things of
// that sequence matter, per row: the application that comes last (its number
// is where the row ends) and whether any application holds a number other
// than the row's value before the line (then a field changed). Entries are
// reported in document order, so when an element ends, the entries below it
// are exactly those reported since it began; keeping, per key class, only the
// last entry and the last one whose number differs answers both questions for
// that element in constant time.
class TreeWalk {
 public:
  TreeWalk(std::int64_t program, std::int64_t preview) : before_{program, preview} {}

  void start_element(std::string_view tag, const char** attributes);
  void character_data(std::string_view text);
  void end_element();

  // Per row: the element (numbered in document order) whose pairs decide
  // where the row ends, 0 when none applies to it.
  struct Outcome {
    std::uint64_t element = 0;
    std::int64_t value = 0;
    bool changed = false;
  };
  const Outcome& outcome(Row row) const { return outcome_[row]; }

 private:
  // Kept small: a deep tree holds one per level.
  struct Open {
    std::uint64_t index;
    std::optional<std::int64_t> own_value;
    NameClass name;
    Row own_row;
    bool text_pending;  // its value is its text, and no child has begun yet
  };
  struct LastEntry {
    std::uint64_t index = 0;
    std::int64_t value = 0;
    std::array<std::uint64_t, 2> differing{};  // per row: last entry whose number differs
  };

  void finish_text(Open& element);
  void close(const Open& element);

  std::array<std::int64_t, 2> before_;
  std::array<Outcome, 2> outcome_{};
  std::array<LastEntry, KEY_CLASSES> entries_{};
  std::vector<Open> open_;
  std::string text_;
  std::uint64_t count_ = 0;
};

void TreeWalk::start_element(std::string_view tag, const char** attributes) {
  if (!open_.empty() && open_.back().text_pending) finish_text(open_.back());
  std::optional<std::string_view> name_attribute, value_attribute, key_attribute;
  for (const char** a = attributes; a[0]; a += 2) {
    const std::string_view attribute = a[0];
    if (attribute == "name") name_attribute = a[1];
    if (attribute == "value") value_attribute = a[1];
    if (attribute == "key") key_attribute = a[1];
  }
  // A tag in a namespace reads as "{namespace}local"; the brace cannot be part
  // of any row word, so the tag as the parser gives it classifies the same.
  const std::string_view name = name_attribute && !name_attribute->empty() ? *name_attribute : tag;
  const Words words = find_words(name);
  Open element{++count_,
               std::nullopt,
               {words, static_cast<std::uint8_t>(tail_of(name))},
               row_for(words),
               false};
  // An element whose name holds no row word applies nothing of its own, so its value is not needed.
  if (element.own_row != NO_ROW) {
    if (value_attribute && !value_attribute->empty()) {
      element.own_value = parse_row_number(*value_attribute);
    } else {
      element.text_pending = true;
      text_.clear();
    }
  }
  if (tag == "entry" && key_attribute && !key_attribute->empty()) {
    if (const auto number = parse_row_number(value_attribute.value_or(""))) {
      LastEntry& last = entries_[key_class(*key_attribute)];
      last.index = element.index;
      last.value = *number;
      for (const Row row : {PROGRAM, PREVIEW}) {
        if (*number != before_[row]) last.differing[row] = element.index;
      }
    }
  }
  open_.push_back(element);
}

void TreeWalk::character_data(std::string_view text) {
  if (!open_.empty() && open_.back().text_pending) text_.append(text);
}

void TreeWalk::end_element() {
  Open& element = open_.back();
  if (element.text_pending) finish_text(element);
  close(element);
  open_.pop_back();
}

void TreeWalk::finish_text(Open& element) {
  element.own_value = parse_row_number(text_);
  element.text_pending = false;
  text_.clear();
}

// The element's own pair comes first, then one application per entry below
// it, in document order.
void TreeWalk::close(const Open& element) {
  for (const Row row : {PROGRAM, PREVIEW}) {
    std::uint64_t last_entry = 0;
    std::int64_t value = 0;
    bool changed = false;
    for (std::size_t k = 0; k < KEY_CLASSES; ++k) {
      const LastEntry& entry = entries_[k];
      if (entry.index <= element.index || joint_row(element.name, k) != row) continue;
      if (entry.index > last_entry) {
        last_entry = entry.index;
        value = entry.value;
      }
      changed = changed || entry.differing[row] > element.index;
    }
    bool applied = last_entry != 0;
    if (element.own_row == row && element.own_value) {
      if (!applied) value = *element.own_value;
      applied = true;
      changed = changed || *element.own_value != before_[row];
    }
    Outcome& outcome = outcome_[row];
    outcome.changed = outcome.changed || changed;
    if (applied && element.index > outcome.element) {
      outcome.element = element.index;
      outcome.value = value;
    }
  }
}

// Carries the walk through the parser's C callbacks; a failure inside one
// stops the parse and is raised again once the parser has returned.
struct ParseContext {
  XML_Parser parser;
  TreeWalk walk;
  int entity_declarations = 0;
  std::exception_ptr failure;

  template <typename F>
  static void guarded(void* data, F&& f) {
    auto* context = static_cast<ParseContext*>(data);
    if (context->failure) return;
    try {
      f(*context);
    } catch (...) {
      context->failure = std::current_exception();
      XML_StopParser(context->parser, XML_FALSE);
    }
  }
};

void XMLCALL on_start(void* data, const XML_Char* tag, const XML_Char** attributes) {
  ParseContext::guarded(data, [&](ParseContext& c) { c.walk.start_element(tag, attributes); });
}

void XMLCALL on_end(void* data, const XML_Char*) {
  ParseContext::guarded(data, [](ParseContext& c) { c.walk.end_element(); });
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  ParseContext::guarded(data, [&](ParseContext& c) {
    c.walk.character_data(std::string_view(text, static_cast<std::size_t>(length)));
  });
}

void XMLCALL on_entity_declaration(void* data, const XML_Char*, int, const XML_Char*, int,
                                   const XML_Char*, const XML_Char*, const XML_Char*,
                                   const XML_Char*) {
  auto* context = static_cast<ParseContext*>(data);
  if (++context->entity_declarations > TricasterState::MAX_ENTITY_DECLARATIONS) {
    XML_StopParser(context->parser, XML_FALSE);
  }
}

// WhiteSpace::ascii as a character class.
#define WHITE_SPACE "[\\t\\n\\v\\f\\r ]"
#define QUOTE "[\"']"
#define NOT_QUOTE "[^\"']"

// Compiled once; RE2 objects may be used by several threads at once.
const std::array<const RE2*, 3>& row_patterns() {
  static const std::array<const RE2*, 3> patterns = [] {
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_dot_nl(true);
    // Byte by byte, so case is ignored for ASCII letters only, as in the pair rule.
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    // Leaked on purpose: a worker may still be matching when the program ends.
    const std::array<const RE2*, 3> compiled{
        new RE2("name" WHITE_SPACE "*=" WHITE_SPACE "*" QUOTE "(" NOT_QUOTE "*a_row" NOT_QUOTE
                "*)" QUOTE ".*?value" WHITE_SPACE "*=" WHITE_SPACE "*" QUOTE "([0-9]+)" QUOTE,
                options),
        new RE2("name" WHITE_SPACE "*=" WHITE_SPACE "*" QUOTE "(" NOT_QUOTE "*b_row" NOT_QUOTE
                "*)" QUOTE ".*?value" WHITE_SPACE "*=" WHITE_SPACE "*" QUOTE "([0-9]+)" QUOTE,
                options),
        new RE2("(main_a_row|main_b_row|main_background_a_row|main_background_b_row)" WHITE_SPACE
                "*=" WHITE_SPACE "*" QUOTE "?([0-9]+)",
                options),
    };
    for (const RE2* re : compiled) {
      if (!re->ok()) throw std::logic_error("row pattern does not compile: " + re->error());
    }
    return compiled;
  }();
  return patterns;
}

}  // namespace

void for_each_row_pattern_match(
    std::string_view text,
    const std::function<void(std::string_view name, std::string_view value)>& pair) {
  for (const RE2* pattern : row_patterns()) {
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece name, value;
    // None of the patterns matches the empty text, so every match consumes.
    while (RE2::FindAndConsume(&input, *pattern, &name, &value)) {
      pair(std::string_view(name.data(), name.size()),
           std::string_view(value.data(), value.size()));
    }
  }
}

void TricasterState::reset() {
  program_input = -1;
  preview_input = -1;
  last_tally.clear();
}

std::optional<std::string> TricasterState::_process_xml_fragment(std::string_view fragment) {
  if (fragment.empty()) return std::nullopt;
  std::optional<bool> changed;
  if (fragment.starts_with("<?xml")) {
    changed = _extract_states_from_element(fragment);
  } else {
    // Wrapped, a line may hold several elements side by side, or bare text.
    std::string document;
    document.reserve(fragment.size() + 13);
    document.append("<root>").append(fragment).append("</root>");
    changed = _extract_states_from_element(document);
  }
  if (!changed) changed = _extract_states_regex(fragment);
  if (!*changed) return std::nullopt;
  std::string tally = _build_tally_string();
  if (tally == last_tally) return std::nullopt;
  last_tally = tally;
  return tally;
}

std::optional<bool> TricasterState::_extract_states_from_element(std::string_view document) {
  if (document.size() > MAX_DOCUMENT_BYTES) return std::nullopt;
  // The text is already decoded: an encoding named in the line must not apply.
  const XML_Parser parser = XML_ParserCreateNS("UTF-8", NAMESPACE_SEPARATOR);
  if (!parser) throw std::bad_alloc();
  const std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> owner(
      parser, &XML_ParserFree);
  ParseContext context{parser, TreeWalk(program_input, preview_input), 0, nullptr};
  XML_SetUserData(parser, &context);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  XML_SetEntityDeclHandler(parser, on_entity_declaration);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, EXPANSION_ACTIVATION_BYTES);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, MAX_EXPANSION_FACTOR);
  const bool parsed = XML_Parse(parser, document.data(), static_cast<int>(document.size()),
                                XML_TRUE) == XML_STATUS_OK;
  if (context.failure) std::rethrow_exception(context.failure);
  if (!parsed) return std::nullopt;

  const auto& program = context.walk.outcome(PROGRAM);
  const auto& preview = context.walk.outcome(PREVIEW);
  if (program.element != 0) program_input = program.value;
  if (preview.element != 0) preview_input = preview.value;
  return program.changed || preview.changed;
}

bool TricasterState::_update_state_from_kv(std::string_view name, std::string_view value) {
  if (name.empty() || value.empty()) return false;
  const auto number = parse_row_number(value);
  if (!number) return false;
  std::int64_t* field = nullptr;
  switch (row_for(find_words(name))) {
    case PROGRAM:
      field = &program_input;
      break;
    case PREVIEW:
      field = &preview_input;
      break;
    case NO_ROW:
      return false;
  }
  if (*field == *number) return false;
  *field = *number;
  return true;
}

bool TricasterState::_extract_states_regex(std::string_view text) {
  bool changed = false;
  for_each_row_pattern_match(text, [&](std::string_view name, std::string_view value) {
    changed = _update_state_from_kv(name, value) || changed;
  });
  return changed;
}

std::string TricasterState::_build_tally_string() const {
  std::string tally(MAX_INPUTS, '0');
  for (int k = 0; k < MAX_INPUTS; ++k) {
    if (program_input == k) {
      tally[static_cast<std::size_t>(k)] = '1';
    } else if (preview_input == k) {
      tally[static_cast<std::size_t>(k)] = '2';
    }
  }
  return tally;
}

}  // namespace vantrel
