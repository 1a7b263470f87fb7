/*
 * Sends each diagnostic to standard output as one locked write, and spells out control bytes in
 * text from outside.
 */
#include "platform/diag.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace vantrel {

void diag(std::string_view line) {
  static std::mutex mutex;
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  // The line and its newline are joined before the lock, so only the write and flush are
  // serialized.
  std::lock_guard lock(mutex);
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

std::string escape_controls(std::string_view peer_text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(peer_text.size());
  for (const char c : peer_text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      // High nibble first: byte 0x1b gives '1', then 'b'.
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vantrel
