// The vMix line framer on any stream cut into any receives: a chunk that is
// not UTF-8 on its own is refused whole; otherwise the lines handed on and the
// pending text together are exactly the text received, and no CR LF is left
// inside either.

#include <string>

#include "fuzz_support.h"
#include "links/vmix.h"
#include "platform/text_encoding.h"

using namespace vantrel;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  VmixLineFramer framer;
  std::string received, handed_on;
  fuzz::Chunks chunks(data, size);
  for (std::string_view chunk; chunks.next(chunk);) {
    std::string lines;
    try {
      framer.feed(chunk, [&](const std::string& line) {
        check(line.find("\r\n") == std::string::npos, "a line holds CR LF");
        lines.append(line).append("\r\n");
      });
    } catch (const EncodingError&) {
      check(!fuzz::is_well_formed_utf8(chunk), "a well-formed chunk was refused");
      check(lines.empty(), "a refused chunk handed on lines");
      return 0;
    }
    check(fuzz::is_well_formed_utf8(chunk), "an ill-formed chunk was taken");
    received.append(chunk);
    handed_on += lines;
    check(framer.pending().find("\r\n") == std::string::npos, "pending text holds CR LF");
    check(handed_on + framer.pending() == received, "lines and pending text differ from the input");
  }
  return 0;
}
