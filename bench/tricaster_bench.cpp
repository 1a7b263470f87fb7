// How fast TriCaster state lines go through the extraction: typical lines per
// second, and the time hostile lines of growing size take, which must grow
// linearly. Prints figures; never fails on time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#define XML_DTD
#include <expat.h>

#include "links/tricaster_state.h"
#include "rows.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double best;
  double median;
  double p99;
};

// Times `rounds` calls of `f`, each its own sample, in nanoseconds.
template <typename F>
Figures measure(int rounds, F&& f) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return {samples.front(), samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// The floor: the parser alone on the same document, with no handlers and its
// default limits on entity expansion.
void bare_parse(const std::string& document) {
  const XML_Parser parser =
      XML_ParserCreateNS("UTF-8", vantrel::TricasterState::NAMESPACE_SEPARATOR);
  XML_Parse(parser, document.data(), static_cast<int>(document.size()), XML_TRUE);
  XML_ParserFree(parser);
}

std::string wrapped(const std::string& line) {
  return line.starts_with("<?xml") ? line : "<root>" + line + "</root>";
}

void typical(bool rows, const char* label, const std::vector<std::string>& lines) {
  vantrel::TricasterState state;
  std::size_t next = 0;
  constexpr int rounds = 200000;
  const Figures line = measure(rounds, [&] {
    state._process_xml_fragment(lines[next]);
    next = (next + 1) % lines.size();
  });
  const std::string document = wrapped(lines[0]);
  const Figures floor = measure(rounds / 4, [&] { bare_parse(document); });
  if (rows) {
    vantrel::bench::print_row(std::string("TriCaster line, ") + label + ", µs", 2,
                              line.median / 1e3, line.p99 / 1e3, floor.median / 1e3);
    return;
  }
  std::printf(
      "%-26s %9.0f lines/s   median %6.2f us  p99 %6.2f us   floor (parser alone) %6.2f us\n",
      label, 1e9 / line.median, line.median / 1e3, line.p99 / 1e3, floor.median / 1e3);
}

std::string repeat(const std::string& piece, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + piece.size());
  while (s.size() < bytes)
    s += piece;
  return s;
}

std::string deep_tree(std::size_t bytes) {
  const std::size_t levels = bytes / 7;
  return repeat("<a>", 3 * levels) + R"(<entry key="main_a_row" value="3"/>)" +
         repeat("</a>", 4 * levels);
}

std::string deep_entries(std::size_t bytes) {
  const std::string open = R"(<entry key="main_b_row" value="1">)";
  const std::string close = "</entry>";
  const std::size_t levels = bytes / (open.size() + close.size());
  return repeat(open, open.size() * levels) + repeat(close, close.size() * levels);
}

std::string entity_expansion(std::size_t bytes) {
  std::string line = R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY l0 ")" + std::string(1000, 'l') +
                     R"(">]><r name="main_a_row">)";
  return line + repeat("&l0;", bytes - line.size()) + "</r>";
}

std::string nested_laughs(std::size_t bytes) {
  std::string line = R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY l0 "lol">)";
  for (int i = 1; i < 10; ++i) {
    line += "<!ENTITY l" + std::to_string(i) + " \"" +
            repeat("&l" + std::to_string(i - 1) + ";", 40) + "\">";
  }
  line += "]><r>";
  return line + repeat("&l9;", bytes - line.size()) + "</r>";
}

// `name` is the kind's short name in a row, where only the largest line is shown.
void hostile(bool rows, const char* label, const char* name, std::string (*make)(std::size_t)) {
  double first = 0;
  if (!rows) std::printf("%s\n", label);
  for (const std::size_t kib : {64, 256, 1024}) {
    const std::string line = make(kib * 1024);
    vantrel::TricasterState state;
    const Figures f = measure(kib == 1024 ? 21 : 41, [&] {
      state.reset();
      state._process_xml_fragment(line);
    });
    const std::string document = wrapped(line);
    const Figures floor = measure(kib == 1024 ? 21 : 41, [&] { bare_parse(document); });
    const double rate = f.median / static_cast<double>(line.size());
    if (first == 0) first = rate;
    if (rows) {
      if (kib == 1024) {
        vantrel::bench::print_row(std::string("TriCaster hostile 1 MiB line, ") + name + ", ms", 2,
                                  f.median / 1e6, f.p99 / 1e6, floor.median / 1e6);
      }
      continue;
    }
    std::printf(
        "  %5zu KiB  median %7.2f ms  p99 %7.2f ms  best %7.2f ms  %6.1f ns/byte"
        " (x%.2f the 64 KiB rate)  parser alone, its default limits %7.2f ms\n",
        kib, f.median / 1e6, f.p99 / 1e6, f.best / 1e6, rate, rate / first, floor.median / 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool rows = vantrel::bench::rows_wanted(argc, argv);
  if (!rows) {
    std::printf(
        "Typical lines through _process_xml_fragment (rows alternate, so each line changes "
        "state)\n");
  }
  typical(rows, "one shortcut_state",
          {R"(<shortcut_state name="main_a_row" value="3"/>)",
           R"(<shortcut_state name="main_a_row" value="4"/>)"});
  typical(
      rows, "several entries",
      {R"(<shortcut_states><shortcut_state name="main_a_row" value="1"/><shortcut_state name="main_b_row" value="2"/><shortcut name="main"><entry key="a_row" value="1"/><entry key="b_row" value="2"/></shortcut></shortcut_states>)",
       R"(<shortcut_states><shortcut_state name="main_a_row" value="2"/><shortcut_state name="main_b_row" value="1"/><shortcut name="main"><entry key="a_row" value="2"/><entry key="b_row" value="1"/></shortcut></shortcut_states>)"});
  typical(rows, "malformed (pattern path)",
          {R"(<shortcut_state name='main_a_row' value='2')",
           R"(<shortcut_state name='main_a_row' value='5')"});

  if (!rows) std::printf("\nHostile lines (one call each, from the reset state)\n");
  hostile(rows, "repeated name=\"a_row\" fragments, not well-formed (pattern path)",
          "name=\"a_row\" fragments, not well-formed",
          [](std::size_t n) { return repeat(R"(name="a_row" )", n) + "<"; });
  hostile(
      rows,
      "repeated name=\"main_a_row\" fragments, one value at the end (one match spanning the line)",
      "one match spanning the line",
      [](std::size_t n) { return repeat(R"(name="main_a_row" )", n) + R"(value="5" <)"; });
  hostile(rows, "repeated complete pairs (a match every 29 bytes)", "a match every 29 bytes",
          [](std::size_t n) { return repeat(R"(name="main_a_row" value="1" )", n) + "<"; });
  hostile(rows, "deeply nested elements, one entry at the bottom", "deeply nested elements",
          deep_tree);
  hostile(rows, "deeply nested entries (each applies under every one above it)",
          "deeply nested entries", deep_entries);
  hostile(rows, "entity references filling the line (1000-byte entity)",
          "1000-byte entity references", entity_expansion);
  hostile(rows, "billion laughs, references to the top entity filling the line", "billion laughs",
          nested_laughs);
  return 0;
}
