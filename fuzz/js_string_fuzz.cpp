// The notification encoder on any text: its output, put between single
// quotes, is one JavaScript string literal whose value is the input. Checked
// by reading the output as the language's grammar reads a single-quoted
// string, written apart from the encoder.

#include <string>

#include "bridge/app.h"
#include "fuzz_support.h"

using namespace vantrel;
using fuzz::check;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a single-quoted literal's body, byte by byte; fails the
// property at anything that would end the literal or break the script.
std::string read_literal_body(std::string_view body) {
  std::string value;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    check(c != '\'', "a raw quote ends the literal early");
    check(c != '"', "a raw double quote");
    check(static_cast<unsigned char>(c) >= 0x20, "a raw control character");
    if (c != '\\') {
      value += c;
      continue;
    }
    check(++i < body.size(), "a backslash at the end escapes the closing quote");
    switch (body[i]) {
      case '\'':
      case '"':
      case '\\':
        value += body[i];
        break;
      case 'n':
        value += '\n';
        break;
      case 'r':
        value += '\r';
        break;
      case 't':
        value += '\t';
        break;
      case 'b':
        value += '\b';
        break;
      case 'f':
        value += '\f';
        break;
      case 'v':
        value += '\v';
        break;
      case 'u': {
        check(i + 4 < body.size(), "a cut \\u escape");
        int code = 0;
        for (int k = 1; k <= 4; ++k) {
          const int h = hex_value(body[i + k]);
          check(h >= 0, "a \\u escape without four hex digits");
          code = code * 16 + h;
        }
        // The encoder escapes only control characters this way.
        check(code < 0x20, "a \\u escape of something not a control character");
        value += static_cast<char>(code);
        i += 4;
        break;
      }
      default:
        check(false, "an escape the encoder has no reason to write");
    }
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(read_literal_body(js_string_body(text)) == text, "the literal's value is not the input");
  return 0;
}
