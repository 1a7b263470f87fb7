// The TriCaster state extraction on any lines, against a reference that
// applies the tree's pairs one at a time in the order the rules give: the
// extraction reaches the same rows without applying them that way. Lines are
// the input's lines, handled in turn on one state.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "links/tricaster_state.h"

#define XML_DTD
#include <expat.h>

using namespace vantrel;
using fuzz::check;

namespace {

struct Node {
  std::string tag;
  std::optional<std::string> name, value, key;
  std::string text;  // up to the first child
  bool text_done = false;
  std::vector<std::unique_ptr<Node>> children;
};

// The parser as the extraction sets it up, so both accept the same lines.
struct Builder {
  XML_Parser parser;
  std::unique_ptr<Node> root;
  std::vector<Node*> open;
  int entity_declarations = 0;
};

void XMLCALL on_start(void* data, const XML_Char* tag, const XML_Char** attributes) {
  auto& b = *static_cast<Builder*>(data);
  auto node = std::make_unique<Node>();
  node->tag = tag;
  for (const XML_Char** a = attributes; a[0]; a += 2) {
    const std::string attribute = a[0];
    if (attribute == "name") node->name = a[1];
    if (attribute == "value") node->value = a[1];
    if (attribute == "key") node->key = a[1];
  }
  Node* raw = node.get();
  if (b.open.empty()) {
    b.root = std::move(node);
  } else {
    b.open.back()->text_done = true;
    b.open.back()->children.push_back(std::move(node));
  }
  b.open.push_back(raw);
}

void XMLCALL on_end(void* data, const XML_Char*) {
  static_cast<Builder*>(data)->open.pop_back();
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  auto& b = *static_cast<Builder*>(data);
  if (!b.open.empty() && !b.open.back()->text_done) {
    b.open.back()->text.append(text, static_cast<std::size_t>(length));
  }
}

void XMLCALL on_entity_declaration(void* data, const XML_Char*, int, const XML_Char*, int,
                                   const XML_Char*, const XML_Char*, const XML_Char*,
                                   const XML_Char*) {
  auto& b = *static_cast<Builder*>(data);
  if (++b.entity_declarations > TricasterState::MAX_ENTITY_DECLARATIONS)
    XML_StopParser(b.parser, XML_FALSE);
}

std::unique_ptr<Node> parse(const std::string& document) {
  const XML_Parser parser = XML_ParserCreateNS("UTF-8", TricasterState::NAMESPACE_SEPARATOR);
  Builder b{parser, nullptr, {}, 0};
  XML_SetUserData(parser, &b);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  XML_SetEntityDeclHandler(parser, on_entity_declaration);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(
      parser, TricasterState::EXPANSION_ACTIVATION_BYTES);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser,
                                                           TricasterState::MAX_EXPANSION_FACTOR);
  const bool parsed = document.size() <= TricasterState::MAX_DOCUMENT_BYTES &&
                      XML_Parse(parser, document.data(), static_cast<int>(document.size()),
                                XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return parsed ? std::move(b.root) : nullptr;
}

void entries_below(const Node& n, std::vector<const Node*>& out) {
  for (const auto& c : n.children) {
    if (c->tag == "entry") out.push_back(c.get());
    entries_below(*c, out);
  }
}

// Every element in document order: its own pair, then one pair per entry below it.
void apply(TricasterState& state, const Node& n, bool& changed) {
  const std::string name = n.name && !n.name->empty() ? *n.name : n.tag;
  const std::string value = n.value && !n.value->empty() ? *n.value : n.text;
  changed = state._update_state_from_kv(name, value) || changed;
  std::vector<const Node*> entries;
  entries_below(n, entries);
  for (const Node* e : entries) {
    if (!e->key || e->key->empty()) continue;
    changed = state._update_state_from_kv(name + "_" + *e->key, e->value.value_or("")) || changed;
  }
  for (const auto& c : n.children)
    apply(state, *c, changed);
}

std::size_t depth(const Node& n) {
  std::size_t d = 0;
  for (const auto& c : n.children)
    d = std::max(d, depth(*c));
  return d + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  TricasterState walked, reference;
  std::size_t start = 0;
  while (start <= input.size()) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;

    const auto tally = walked._process_xml_fragment(line);
    const std::string document =
        line.starts_with("<?xml") ? std::string(line) : "<root>" + std::string(line) + "</root>";
    const auto tree = parse(document);
    bool changed = false;
    // Recursion in the reference only; deep trees are the extraction's own test.
    if (tree && depth(*tree) <= 200) {
      apply(reference, *tree, changed);
    } else if (!tree) {
      changed = reference._extract_states_regex(line);
    } else {
      reference = walked;
      continue;
    }
    std::optional<std::string> expected;
    if (changed && reference._build_tally_string() != reference.last_tally) {
      reference.last_tally = reference._build_tally_string();
      expected = reference.last_tally;
    }
    check(walked.program_input == reference.program_input, "program row differs");
    check(walked.preview_input == reference.preview_input, "preview row differs");
    check(tally == expected, "tally string passed on differs");
  }
  return 0;
}
