// The TriCaster line framer on any stream cut into any receives, checked
// against cutting the whole decoded stream at once: the same lines, trimmed
// and none empty, in order, with the text after the last line feed pending.
// Every line then goes through the state extraction, whose tally strings must
// keep their shape.

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "links/tricaster.h"
#include "links/tricaster_state.h"
#include "platform/text_encoding.h"

using namespace vantrel;
using fuzz::check;

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string> cut(const std::string& text, std::string& rest) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::size_t first = start, last = end;
    while (first < last && is_space(text[first]))
      ++first;
    while (last > first && is_space(text[last - 1]))
      --last;
    if (last > first) lines.push_back(text.substr(first, last - first));
  }
  rest = text.substr(start);
  return lines;
}

void check_tally(const TricasterState& state, const std::string& tally) {
  check(tally.size() == TricasterState::MAX_INPUTS, "tally string of the wrong length");
  for (std::size_t k = 0; k < tally.size(); ++k) {
    const char expected = state.program_input == static_cast<std::int64_t>(k)   ? '1'
                          : state.preview_input == static_cast<std::int64_t>(k) ? '2'
                                                                                : '0';
    check(tally[k] == expected, "tally string does not follow the rows");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TricasterLineFramer framer;
  TricasterState state;
  std::string decoded;
  std::vector<std::string> lines;
  fuzz::Chunks chunks(data, size);
  for (std::string_view chunk; chunks.next(chunk);) {
    const std::string text = utf8_decode_replace(chunk);
    check(fuzz::is_well_formed_utf8(text), "replacing decoder left ill-formed text");
    decoded += text;
    framer.feed(chunk, [&](std::string_view line) {
      lines.emplace_back(line);
      const std::string before = state.last_tally;
      if (const auto tally = state._process_xml_fragment(line)) {
        check(*tally != before, "an unchanged tally string was passed on");
        check(*tally == state.last_tally, "the tally string passed on was not kept");
        check_tally(state, *tally);
      }
    });
  }
  std::string rest;
  check(lines == cut(decoded, rest), "lines differ from cutting the whole stream");
  check(framer.buffer() == rest, "pending text differs from the text after the last line feed");
  return 0;
}
