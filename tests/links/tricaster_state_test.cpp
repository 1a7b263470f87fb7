/*
 * Feeds lines of text to TricasterState and checks, after each one, the program and preview inputs
 * it holds and the tally string it passes on, if there is one. Well-formed text is read as a tree
 * and other text by patterns; either way the result is name/value pairs that may set a row. The
 * last tally passed on is remembered between lines, so run_steps keeps one state through a
 * sequence, while run_line_cases takes a new one for each line. Two randomized tests compare the
 * tree walk and the pattern search with literal models of their rules, apply_reference and
 * backtracking_matches.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "links/tricaster_state.h"

namespace vantrel {
namespace {

using Tally = std::optional<std::string>;
// Expected when a line passes no tally on. It differs from "00000000", which is a tally that was
// passed on with every place off.
constexpr auto nothing = std::nullopt;

// One line of a sequence. The rows expected after it include whatever earlier lines left there, so
// changing or moving a step can alter the expectations of those that follow.
struct Step {
  const char* line;
  std::int64_t program;
  std::int64_t preview;
  // What the call returns, not the tally the rows would give: a line can move a row and still pass
  // nothing.
  Tally passed;
};

// Feeds the lines to one state in order, checking the rows and what each passes on.
void run_steps(TricasterState& state, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + s.line);
    // This call has to come before the row checks, as it is what moves the rows. EXPECT lets later
    // steps run after a mismatch, so one wrong step may show up again in the next ones.
    EXPECT_EQ(state._process_xml_fragment(s.line), s.passed);
    EXPECT_EQ(state.program_input, s.program);
    EXPECT_EQ(state.preview_input, s.preview);
  }
}

// Each place in the tally is an input number, with 1 for program and 2 for preview: program 3 and
// preview 5 give "00010200". With both rows at 0, program takes the place. Moving preview to 9
// then leaves "10000000" as it was, so nothing is passed. The line without a closing bracket and
// the one with a lone ampersand are not well-formed and reach the patterns; the bare main_b_row=1
// parses as plain text and sets nothing.
TEST(TricasterState, WorkedExampleFromTheResetState) {
  TricasterState state;
  run_steps(
      state,
      {
          {R"(<shortcut_state name="main_a_row" value="3"/>)", 3, -1, "00010000"},
          {R"(<shortcut_state name="main_b_row" value="5"/>)", 3, 5, "00010200"},
          {R"(<shortcut_state name="main_b_row" value="5"/>)", 3, 5, nothing},
          {R"(<shortcut name="main"><entry key="b_row" value="0"/></shortcut>)", 3, 0, "20010000"},
          {R"(<shortcut_state name="main_background_a_row" value="0"/>)", 0, 0, "10000000"},
          {R"(<main_b_row>9</main_b_row>)", 0, 9, nothing},
          {R"(<shortcut_state name='main_a_row' value='2')", 2, 9, "00100000"},
          {R"(main_b_row=1)", 2, 9, nothing},
          {R"(main_b_row="1" &)", 2, 1, "02100000"},
          {R"(<?xml version="1.0"?><shortcut_state name="main_a_row" value="4"/>)", 4, 1,
           "02001000"},
      });
  // Holds the last tally that was passed on, here from the final step; lines that pass nothing
  // leave it alone.
  EXPECT_EQ(state.last_tally, "02001000");
}

TEST(TricasterState, EntriesApplyUnderEveryElementAboveThemInTreeOrder) {
  // root_main_a_row=2, then x's own main_a_row=1, then main_a_row_main_a_row=2,
  // then the entry itself (named "entry": nothing). Ending on x's own pair would leave 1.
  TricasterState state;
  // Both runs use the same state, so the second starts with program 2 and remembered tally
  // "00100000". That is why its first line is expected to keep the 2 while setting preview to 6.
  run_steps(state, {{R"(<x name="main_a_row" value="1"><entry key="main_a_row" value="2"/></x>)", 2,
                     -1, "00100000"}});

  // A key that only completes a row word with the name in front of it takes
  // effect under that element only.
  run_steps(state,
            {
                {R"(<a name="main"><b><entry key="b_row" value="6"/></b></a>)", 2, 6, "00100020"},
                {R"(<a name="MAIN_A"><entry key="row" value="3"/></a>)", 3, 6, "00010020"},
            });
}

// Spaces around the number, a single sign, leading zeros and single underscores between digits are
// accepted. A number too large for 64 bits is held at the nearest limit instead of being refused.
TEST(TricasterState, PairRuleReadsOnlyDecimalIntegers) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> taken;  // nullopt: the row keeps its 3
  };
  const Case cases[] = {
      {" 7 ", 7},
      {"\t7\r\n", 7},
      {"+7", 7},
      {"007", 7},
      {"-0", 0},
      {"-1", -1},
      {"1_0", 10},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"7.0", std::nullopt},
      {"0x7", std::nullopt},
      {"seven", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"+-7", std::nullopt},
      {"- 7", std::nullopt},
      {"7 7", std::nullopt},
      {"\xD9\xA7", std::nullopt},  // ARABIC-INDIC DIGIT SEVEN: ASCII digits only
      {"99999999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"-99999999999999999999999", std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("value '") + c.value + "'");
    TricasterState state;
    // No accepted case yields 3, so a row still at 3 afterwards shows that the value was refused.
    state.program_input = 3;
    const bool changed = state._update_state_from_kv("main_a_row", c.value);
    EXPECT_EQ(state.program_input, c.taken.value_or(3));
    // The return value says whether a row moved, not whether the number could be read; writing the
    // value already held returns false.
    EXPECT_EQ(changed, c.taken.has_value() && *c.taken != 3);
    EXPECT_EQ(state.preview_input, -1);
  }
}

// A row word is main_a_row or main_b_row, or either with background_ after main_, and it may sit
// inside a longer name. A bare a_row is not enough, which is why entry keys are joined to the
// names above them.
TEST(TricasterState, PairRuleMatchesRowWordsInAnyCaseAnywhereInTheName) {
  struct Case {
    const char* name;
    std::int64_t program;
    std::int64_t preview;
  };
  const Case cases[] = {
      {"MAIN_A_ROW", 4, -1},
      {"Main_Background_B_Row", -1, 4},
      {"root_main_a_row_x", 4, -1},
      {"main_b_row_and_main_a_row", 4, -1},  // program is tried first
      {"a_row", -1, -1},
      {"main_background_row", -1, -1},
      {"", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TricasterState state;
    state._update_state_from_kv(c.name, "4");
    EXPECT_EQ(state.program_input, c.program);
    EXPECT_EQ(state.preview_input, c.preview);
  }

  // A name with both words whose program value is unchanged does not fall through to preview.
  TricasterState state;
  // Program already holds the 4 about to be written, so the program match changes nothing. Trying
  // preview after an unchanged program would set it to 4 here.
  state.program_input = 4;
  EXPECT_FALSE(state._update_state_from_kv("main_a_row/main_b_row", "4"));
  EXPECT_EQ(state.preview_input, -1);
}

// Inputs outside 0 to 7 light no place, so 9/2 shows only preview, as "00200000". For 3/3 the
// shared place reads 1, not 2.
TEST(TricasterState, TallyStringHasEightCodesAndProgramWinsASharedInput) {
  struct Case {
    std::int64_t program;
    std::int64_t preview;
    const char* tally;
  };
  const Case cases[] = {
      {-1, -1, "00000000"}, {0, 7, "10000002"},  {7, 0, "20000001"},
      {3, 3, "00010000"},   {8, -5, "00000000"}, {9, 2, "00200000"},
  };
  for (const Case& c : cases) {
    TricasterState state;
    state.program_input = c.program;
    state.preview_input = c.preview;
    EXPECT_EQ(state._build_tally_string(), c.tally) << c.program << "/" << c.preview;
  }
}

// Each line on a state fresh from reset.
struct LineCase {
  const char* name;
  // A std::string rather than a C string, because one case ends in a NUL character that a C string
  // would cut off, and others are built at run time.
  std::string line;
  std::int64_t program;
  std::int64_t preview;
  Tally passed;
};

void run_line_cases(const std::vector<LineCase>& cases) {
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state per case keeps rows and remembered tally from leaking between cases. The first
    // line that changes a row then passes its tally even if it is all zeros, as the case with
    // program 9 expects.
    TricasterState state;
    EXPECT_EQ(state._process_xml_fragment(c.line), c.passed);
    EXPECT_EQ(state.program_input, c.program);
    EXPECT_EQ(state.preview_input, c.preview);
  }
}

// An element gives its name attribute, or else its tag, paired with its value attribute, or else
// its leading text. A value of one blank still counts as present, so the text 5 is not used and
// the pair fails. Text split by a comment is joined, making 1 and 2 into 12. A row set to 5 and
// back to -1 ends where it began, yet the line passes a tally because a pair changed something on
// the way.
TEST(TricasterState, TreeReadsNamesValuesAndEntriesAsTheRulesSay) {
  run_line_cases({
      {"empty_line", "", -1, -1, nothing},
      {"attribute_names_are_case_sensitive", R"(<s NAME="main_a_row" VALUE="3"/>)", -1, -1,
       nothing},
      {"row_word_in_capitals", R"(<s name="MAIN_A_ROW" value="3"/>)", 3, -1, "00010000"},
      {"empty_value_attribute_falls_back_to_text", R"(<s name="main_a_row" value=""> 5 </s>)", 5,
       -1, "00000100"},
      {"blank_value_attribute_is_taken_and_fails", R"(<s name="main_a_row" value=" "> 5 </s>)", -1,
       -1, nothing},
      {"empty_name_attribute_falls_back_to_tag", R"(<main_b_row name="">2</main_b_row>)", -1, 2,
       "00200000"},
      {"text_after_a_child_does_not_count", R"(<main_a_row><x/>3</main_a_row>)", -1, -1, nothing},
      {"text_around_a_comment_counts", R"(<main_a_row>1<!-- c -->2</main_a_row>)", 12, -1,
       "00000000"},
      {"references_resolved",
       R"(<main_a_row>&#51;</main_a_row><s name="main_b_row" value="&#x34;"/>)", 3, 4, "00012000"},
      {"entries_without_key_or_value",
       R"(<s name="main"><entry value="3"/><entry key="" value="3"/><entry key="b_row"/></s>)", -1,
       -1, nothing},
      {"entry_with_a_name_is_visited_under_it", R"(<entry name="main_b_row" value="6" key="x"/>)",
       -1, 6, "00000020"},
      {"entry_value_is_the_attribute_not_the_text",
       R"(<s name="main"><entry key="a_row">1</entry></s>)", -1, -1, nothing},
      {"first_program_number_out_of_range_passes_all_off", R"(<s name="main_a_row" value="9"/>)", 9,
       -1, "00000000"},
      {"row_set_and_cleared_in_one_line_still_passes",
       R"(<s name="main_a_row" value="5"/><s name="main_a_row" value="-1"/>)", -1, -1, "00000000"},
      {"several_elements_last_wins",
       R"(<s name="main_a_row" value="1"/><s name="main_b_row" value="2"/><s name="main_a_row" value="3"/>)",
       3, 2, "00210000"},
  });
}

// A namespace leaves the row word findable in a tag, but an entry in a namespace no longer counts
// as an entry. An undeclared prefix makes the line fail to parse, so the patterns also pick up
// main_b_row=2 after the element; with the prefix declared, the tree ignores that text.
TEST(TricasterState, NamespacesAreProcessed) {
  run_line_cases({
      {"namespaced_tag_is_a_name", R"(<t:main_a_row xmlns:t="urn:v">3</t:main_a_row>)", 3, -1,
       "00010000"},
      {"namespaced_entry_is_not_an_entry",
       R"(<s xmlns="urn:v" name="main"><entry key="b_row" value="4"/></s>)", -1, -1, nothing},
      {"plain_entry_for_comparison", R"(<s name="main"><entry key="b_row" value="4"/></s>)", -1, 4,
       "00002000"},
      // Not well-formed, so the patterns see the text after the element as well.
      {"undeclared_prefix", R"(<p:s name="main_a_row" value="6"/> main_b_row=2)", 6, 2, "00200010"},
      {"declared_prefix", R"(<p:s xmlns:p="urn:v" name="main_a_row" value="6"/> main_b_row=2)", 6,
       -1, "00000010"},
  });
}

// Lines are put inside a root element unless they begin with the declaration prefix, which is why
// bare text and two roots can parse. The patterns run one after another, so for the unwrapped
// stylesheet line the quoted value 1 is applied first and main_a_row=2 last, leaving 2. A pattern
// may also match a name such as preview_a_row, which the pair rule then refuses for lack of a full
// row word.
TEST(TricasterState, LinesThatAreNotWellFormedGoToThePatterns) {
  run_line_cases({
      {"bare_text_parses", "main_a_row=3", -1, -1, nothing},
      {"bare_text_with_lone_less_than", "main_a_row=3 <", 3, -1, "00010000"},
      {"declaration_then_two_roots", R"(<?xml version="1.0"?><a name="main_a_row" value="4"/><b/>)",
       4, -1, "00001000"},
      {"declaration_alone", R"(<?xml version="1.0"?><!-- main_b_row=6 -->)", -1, 6, "00000020"},
      // Unwrapped, text after the element is not well-formed and the patterns see it;
      // wrapped (the prefix is compared case-sensitively), the tree ignores it.
      {"declaration_prefix_unwrapped",
       R"(<?xml-stylesheet href="a"?><s name="main_a_row" value="1"/> main_a_row=2)", 2, -1,
       "00100000"},
      {"declaration_prefix_in_capitals_wrapped",
       R"(<?XML-stylesheet href="a"?><s name="main_a_row" value="1"/> main_a_row=2)", 1, -1,
       "01000000"},
      {"pattern_finds_capital_attribute_names", R"(<s NAME="main_a_row" VALUE="3">)", 3, -1,
       "00010000"},
      {"pattern_quotes_may_differ", R"(<s name="main_b_row' value='2">)", -1, 2, "00200000"},
      {"pattern_takes_first_value_further_on", R"(name="main_a_row" x value= "1" value="2" <)", 1,
       -1, "01000000"},
      {"a_row_without_main_changes_nothing", R"(name="preview_a_row" value="3" <)", -1, -1,
       nothing},
      {"pattern_value_needs_digits_in_quotes", R"(name="main_a_row" value=3 <)", -1, -1, nothing},
      {"pattern_three_optional_quote", R"(<main_background_b_row = '5)", -1, 5, "00000200"},
      {"carriage_return_inside_lazy_run", "name=\"main_a_row\"\r\rvalue=\"6\" <", 6, -1,
       "00000010"},
      {"opening_tag_only", "<shortcut_states>", -1, -1, nothing},
      {"closing_tag_only", "</shortcut_states>", -1, -1, nothing},
      {"nul_character", std::string(R"(<s name="main_a_row" value="2"/>)") + '\0', 2, -1,
       "00100000"},
  });
}

// Tallies are compared once per line, after all its pairs. Preview moving to 9, 10 and then 1
// leaves "01000000" throughout: the first two have no place and the third is covered by program 1.
// Only when program moves to 2 does preview 1 appear, giving "02100000".
TEST(TricasterState, OnlyTheEndOfALineIsReported) {
  TricasterState state;
  run_steps(
      state,
      {
          {R"(<s name="main_a_row" value="1"/>)", 1, -1, "01000000"},
          // Three values for the program row, 1, 2 and 1: a field changed, the tally did not.
          {R"(<s name="main_a_row" value="1"/><s name="main_a_row" value="2"/><s name="main_a_row" value="1"/>)",
           1, -1, nothing},
          {R"(<s name="main_b_row" value="9"/>)", 1, 9, nothing},
          {R"(<s name="main_b_row" value="10"/>)", 1, 10, nothing},
          {R"(<s name="main_b_row" value="1"/>)", 1, 1, nothing},
          {R"(<s name="main_a_row" value="2"/>)", 2, 1, "02100000"},
      });
  // A message spread over lines: only the complete middle line counts.
  run_steps(state, {
                       {"<shortcut_states>", 2, 1, nothing},
                       {R"(<shortcut_state name="main_b_row" value="2"/>)", 2, 2, "00100000"},
                       {"</shortcut_states>", 2, 2, nothing},
                   });
  // The steps above left both rows at 2 and "00100000" remembered, so each field checked below has
  // something to clear.
  state.reset();
  EXPECT_EQ(state.program_input, -1);
  EXPECT_EQ(state.preview_input, -1);
  EXPECT_EQ(state.last_tally, "");
}

TEST(TricasterState, EntityDeclarationsAreBounded) {
  // Builds a chain in which each entity refers to the one before it: with three declarations the
  // element holds &e2;, which leads through &e1; and &e0; to 5. The XML declaration in front keeps
  // the line from being wrapped, since a DOCTYPE is not allowed inside an element.
  const auto nested = [](int declarations) {
    std::string line = R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY e0 "5">)";
    for (int i = 1; i < declarations; ++i) {
      line += "<!ENTITY e" + std::to_string(i) + " \"&e" + std::to_string(i - 1) + ";\">";
    }
    // The row name is followed by neither an equals sign nor a value attribute, so the patterns
    // find no pair when the parser rejects the line. A change here could let a rejected line set
    // the row anyway.
    return line + "]><r name=\"main_a_row\">&e" + std::to_string(declarations - 1) + ";</r>";
  };
  run_line_cases({
      {"entities_resolved", nested(TricasterState::MAX_ENTITY_DECLARATIONS), 5, -1, "00000100"},
      // Rejected by the parser; the patterns find nothing in it.
      {"one_declaration_too_many", nested(TricasterState::MAX_ENTITY_DECLARATIONS + 1), -1, -1,
       nothing},
      // Deep enough to exhaust the stack of a parser left to recurse.
      {"thirty_thousand_levels", nested(30000), -1, -1, nothing},
  });
}

// Sizes are chosen so that work growing with the square of the input, or a recursive walk, would
// show as a very long run or an exhausted stack. No time is measured; the expectations cover
// results only.
TEST(TricasterState, HostileLinesAreHandledWithoutBlowingUp) {
  constexpr std::size_t size = 256 * 1024;
  // Adds whole pieces until at least the given size is reached, so the result can run over by up
  // to one piece less a byte. Where the size is a multiple of the piece, the count is exact.
  const auto repeat = [](std::string_view piece, std::size_t bytes) {
    std::string s;
    while (s.size() < bytes)
      s += piece;
    return s;
  };

  // Each level holds ten references of four bytes to the level below, so l9 stands for a thousand
  // million copies of the 13 bytes in l0, about 13 GB if expanded. The text in l0 is a pair the
  // third pattern can read, which shows that the patterns ran after the parser gave up.
  std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY l0 "main_a_row=7 ">)";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" +
              repeat("&l" + std::to_string(i - 1) + ";", 10 * 4) + "\">";
  }
  // Copied before the element text is added below, so that both lines share the declarations but
  // one expands in an attribute and the other in text.
  const std::string attribute_laughs = laughs + "]><r name=\"&l9;\"/>";
  laughs += "]><r>&l9;</r>";

  std::string deep_entries;
  constexpr int depth = 20000;
  constexpr std::size_t levels = 100000;
  // Values run through 0 to 6 by depth, so neighbouring entries disagree and the order in which
  // they apply matters. The deepest has 19999 % 7 = 0, which gives preview 0.
  for (int i = 0; i < depth; ++i)
    deep_entries += "<entry key=\"main_b_row\" value=\"" + std::to_string(i % 7) + "\">";
  for (int i = 0; i < depth; ++i)
    deep_entries += "</entry>";

  // With some 14,500 name fragments and no value, a search that restarts at each fragment would
  // scan to the end every time. The deep entries form about 200 million pairs of an entry and one
  // above it. In the last case about 4,400 entries sit under a name of over 128 KiB, so building
  // each joined name in full would copy more than 500 MB.
  run_line_cases({
      {"repeated_name_fragments", repeat(R"(name="main_a_row" )", size) + " <", -1, -1, nothing},
      {"repeated_name_fragments_then_a_value",
       repeat(R"(name="main_a_row" )", size) + R"( value="5" <)", 5, -1, "00000100"},
      {"repeated_complete_pairs", repeat(R"(name="main_a_row" value="1" )", size) + "<", 1, -1,
       "01000000"},
      {"deep_tree_with_an_entry_at_the_bottom",
       repeat("<a>", 3 * levels) + R"(<entry key="main_a_row" value="3"/>)" +
           repeat("</a>", 4 * levels),
       3, -1, "00010000"},
      // Every entry applies under every entry above it; the deepest decides.
      {"deep_entries", deep_entries, -1, (depth - 1) % 7, "20000000"},
      // Rejected by the expansion limit, so the patterns run over the declarations.
      {"billion_laughs", laughs, 7, -1, "00000001"},
      {"billion_laughs_in_an_attribute", attribute_laughs, 7, -1, "00000001"},
      {"long_name_many_entries",
       "<s name=\"" + repeat("x", size / 2) + "main\">" +
           repeat(R"(<entry key="a_row" value="4"/>)", size / 2) + "</s>",
       4, -1, "00001000"},
  });
}

// What the tree rules say, applied one pair at a time, on a random
// tree; the implementation, which must agree, does not apply them that way.
struct Node {
  std::string tag;
  // Absent and empty are kept apart so that both get rendered and parsed, although the rules fall
  // back in the same way for either.
  std::optional<std::string> name, value, key;
  // Here text comes before the first child, and tail follows the node's own closing tag. The tail
  // takes no part in the rules, so it is there to show that the walk ignores it.
  std::string text, tail;
  std::vector<Node> children;
};

// Nothing is escaped, so strings given to a Node must not contain markup characters or double
// quotes. A parent writes its children's tails; the tail of the top node is left out.
std::string render(const Node& n) {
  std::string s = "<" + n.tag;
  if (n.name) s += " name=\"" + *n.name + "\"";
  if (n.value) s += " value=\"" + *n.value + "\"";
  if (n.key) s += " key=\"" + *n.key + "\"";
  s += ">" + n.text;
  for (const Node& c : n.children)
    s += render(c) + c.tail;
  return s + "</" + n.tag + ">";
}

// Applies the node's own pair, then each entry anywhere below it under this node's name, then does
// the same for each child. An entry three levels down is therefore applied once for each element
// above it, and the last application decides. Recursion is fine for the shallow random trees but
// not for the deep lines tested above.
void apply_reference(TricasterState& state, const Node& n, bool& changed) {
  const auto strip = [](std::string t) {
    const auto first = t.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    return t.substr(first, t.find_last_not_of(" \t\r\n") - first + 1);
  };
  const std::string name = n.name && !n.name->empty() ? *n.name : n.tag;
  const std::string value = n.value && !n.value->empty() ? *n.value : strip(n.text);
  // The update stands left of the || so that it runs even when changed is already true; swapped,
  // later pairs would be skipped.
  changed = state._update_state_from_kv(name, value) || changed;
  std::vector<const Node*> pending;
  // Pushed in reverse so that the stack gives them back in document order: children A, B go in as
  // B, A and A comes out first. The loop below does the same, placing A's descendants before B.
  for (auto it = n.children.rbegin(); it != n.children.rend(); ++it)
    pending.push_back(&*it);
  while (!pending.empty()) {
    const Node* d = pending.back();
    pending.pop_back();
    if (d->tag == "entry" && d->key && !d->key->empty()) {
      // A missing value becomes an empty string and the entry's text is not consulted, unlike the
      // pair an element gives for itself.
      changed = state._update_state_from_kv(name + "_" + *d->key, d->value.value_or("")) || changed;
    }
    for (auto it = d->children.rbegin(); it != d->children.rend(); ++it)
      pending.push_back(&*it);
  }
  for (const Node& c : n.children)
    apply_reference(state, c, changed);
}

class RandomTrees {
 public:
  // The same seed gives the same trees, so a failure can be repeated. Adding or reordering draws
  // in tree() changes every tree that follows.
  explicit RandomTrees(unsigned seed) : rng_(seed) {}

  Node tree(int depth) {
    Node n;
    // The words here and below complete a row word alone or only when joined: "main" with key
    // "a_row", or "main_a" with "row". Others come close without matching, such as "main_a" with
    // "_row", which has one underscore too many.
    n.tag = pick({"entry", "entry", "x", "main", "main_b_row", "MAIN_A_row", "Main_Background"});
    if (chance(2))
      n.name = pick({"", "main", "main_a", "MAIN_B", "main_background", "Main_Background_A",
                     "x_main_b_row", "main_a_row", "a_row", "MAIN_BACKGROUND_B"});
    if (chance(2)) n.value = number();
    if (chance(2))
      n.key = pick({"", "a_row", "B_ROW", "row", "background_a_row", "Background_B_Row",
                    "main_a_row", "main_b_row", "x", "_row", "rowx", "a_rows"});
    if (chance(3)) n.text = number();
    if (chance(4)) n.tail = number();
    // Up to three children a node, and none at depth 0, so tree(4) has at most five levels and 121
    // nodes.
    const int children = depth > 0 ? static_cast<int>(rng_() % 4) : 0;
    for (int i = 0; i < children; ++i)
      n.children.push_back(tree(depth - 1));
    return n;
  }

 private:
  bool chance(unsigned one_in) { return rng_() % one_in == 0; }
  // The list must not be empty, since its size is the divisor. Repeating an option raises its
  // odds, as with "entry" among the tags.
  std::string pick(std::initializer_list<const char*> options) {
    return *(options.begin() + rng_() % options.size());
  }
  std::string number() { return pick({"", "0", "1", "2", " 3 ", "-1", "9", "x", "1_0", "007"}); }
  std::mt19937 rng_;
};

TEST(TricasterState, TreeWalkAgreesWithApplyingEveryPairInTurn) {
  RandomTrees random(20240601);
  for (int sequence = 0; sequence < 300; ++sequence) {
    // Both states last for six lines, so a wrong row or remembered tally left by one line can also
    // show in later ones.
    TricasterState walked, reference;
    for (int line = 0; line < 6; ++line) {
      Node root = random.tree(4);
      const std::string text = render(root);  // one top-level element inside the wrapper
      SCOPED_TRACE(text);
      // Stands for the root element put around a line. It needs its own node because entries apply
      // under it too: key "main_a_row" becomes root_main_a_row, which holds a row word.
      Node wrapper{"root", std::nullopt, std::nullopt, std::nullopt, "", "", {root}};
      bool changed = false;
      apply_reference(reference, wrapper, changed);
      Tally expected;
      // Both conditions are needed: rows may move without altering the tally, and on a fresh state
      // the tally can differ from the remembered one though no row has moved.
      if (changed && reference._build_tally_string() != reference.last_tally) {
        reference.last_tally = reference._build_tally_string();
        expected = reference.last_tally;
      }
      // ASSERT ends the test at the first mismatch, as later lines would only compare two states
      // that had already drifted apart.
      ASSERT_EQ(walked._process_xml_fragment(text), expected);
      ASSERT_EQ(walked.program_input, reference.program_input);
      ASSERT_EQ(walked.preview_input, reference.preview_input);
    }
  }
}

// The patterns as the rules write them, in a backtracking engine.
std::vector<std::pair<std::string, std::string>> backtracking_matches(const std::string& text) {
  constexpr auto flags = std::regex::ECMAScript | std::regex::icase;
  // Static, so the patterns are compiled once for the thousands of calls. [\s\S] is used for the
  // gap before value because a dot in this grammar does not match line ends.
  static const std::regex patterns[] = {
      std::regex(
          R"(name[ \t\n\v\f\r]*=[ \t\n\v\f\r]*["']([^"']*a_row[^"']*)["'][\s\S]*?value[ \t\n\v\f\r]*=[ \t\n\v\f\r]*["'](\d+)["'])",
          flags),
      std::regex(
          R"(name[ \t\n\v\f\r]*=[ \t\n\v\f\r]*["']([^"']*b_row[^"']*)["'][\s\S]*?value[ \t\n\v\f\r]*=[ \t\n\v\f\r]*["'](\d+)["'])",
          flags),
      std::regex(
          R"((main_a_row|main_b_row|main_background_a_row|main_background_b_row)[ \t\n\v\f\r]*=[ \t\n\v\f\r]*["']?(\d+))",
          flags),
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::regex& re : patterns) {
    // Matches of one pattern do not overlap: each search resumes where the last match ended, so a
    // name passed over inside a lazy gap does not start a match of its own.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it) {
      out.emplace_back((*it)[1].str(), (*it)[2].str());
    }
  }
  return out;
}

TEST(TricasterState, PatternsFindWhatABacktrackingEngineFinds) {
  // Single tokens make broken and nearly complete pairs, while the longer pieces at the end make
  // full matches likely enough to be compared too.
  const char* const pieces[] = {
      "name",
      "NAME",
      "Name",
      "value",
      "VALUE",
      "=",
      " ",
      "\t",
      "\r",
      "\n",
      "\"",
      "'",
      "a_row",
      "b_row",
      "main_",
      "main_a_row",
      "MAIN_BACKGROUND_B_ROW",
      "main_b_row",
      "background_",
      "1",
      "23",
      "007",
      "x",
      "<",
      ">",
      "/",
      "value=\"1\"",
      "value = '23'",
      "name=\"main_a_row\"",
      "NAME='x_b_row'",
  };
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    // From 1 to 24 pieces. Short texts keep the backtracking engine's work and stack use small.
    const int length = 1 + static_cast<int>(rng() % 24);
    for (int j = 0; j < length; ++j)
      text += pieces[rng() % std::size(pieces)];
    std::vector<std::pair<std::string, std::string>> found;
    for_each_row_pattern_match(text, [&](std::string_view name, std::string_view value) {
      found.emplace_back(name, value);
    });
    // Compares order and repeats as well as content, and prints the text so that a failing case
    // can be copied out.
    ASSERT_EQ(found, backtracking_matches(text)) << text;
  }
}

}  // namespace
}  // namespace vantrel
