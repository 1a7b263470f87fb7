// One client of the vMix tally server on any stream cut into any receives,
// read by the client in any amounts while the tally changes: the client is
// dropped exactly when its bytes are not text or a line runs too long (by a
// reference written apart, over the whole stream), what waits on either side
// stays within its bound, and everything sent is CR LF ended lines of the
// forms vMix answers with.

#include <string>

#include "fuzz_support.h"
#include "outputs/vmix_tally_server.h"

using namespace vantrel;
using fuzz::check;

namespace {

constexpr std::size_t MAX_LINE = VmixTallySession::MAX_LINE;

bool control(unsigned char b) {
  return (b < 0x20 && b != '\t' && b != '\r' && b != '\n') || b == 0x7F;
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Whether the client may stay after sending `stream`.
bool acceptable(std::string_view stream) {
  for (const char c : stream) {
    if (control(static_cast<unsigned char>(c))) return false;
  }
  std::size_t start = 0;
  for (std::size_t end; (end = stream.find('\n', start)) != std::string_view::npos;
       start = end + 1) {
    const std::string_view line = without_cr(stream.substr(start, end - start));
    if (line.size() > MAX_LINE || line.find('\r') != std::string_view::npos ||
        !fuzz::is_well_formed_utf8(line)) {
      return false;
    }
  }
  return without_cr(stream.substr(start)).size() <= MAX_LINE;
}

bool tally_codes(std::string_view codes) {
  return codes.find_first_not_of("012") == std::string_view::npos &&
         codes.size() <= VmixTallyServer::MAX_INPUTS;
}

bool answer_line(std::string_view line) {
  if (line.starts_with("TALLY OK ")) return tally_codes(line.substr(9));
  if (line == "SUBSCRIBE OK TALLY Subscribed" || line == "UNSUBSCRIBE OK TALLY Unsubscribed" ||
      line == "SUBSCRIBE ER Only TALLY is available here" ||
      line == "UNSUBSCRIBE ER Only TALLY is available here") {
    return true;
  }
  constexpr std::string_view refusal = " ER Not supported: this server answers only for tally";
  if (!line.ends_with(refusal)) return false;
  const std::string_view command = line.substr(0, line.size() - refusal.size());
  return !command.empty() && command.size() <= MAX_LINE &&
         command.find_first_of(" \tabcdefghijklmnopqrstuvwxyz") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string tallies[] = {"0120", "", "21", std::string(VmixTallyServer::MAX_INPUTS, '2')};
  // The longest answer: a tally line after a subscription's confirmation.
  const std::size_t longest_answer = 64 + VmixTallyServer::MAX_INPUTS + MAX_LINE;

  VmixTallySession session;
  std::string stream, delivered;
  std::uint64_t change = 1;
  std::string codes = tallies[0];
  fuzz::Chunks chunks(data, size);
  bool ended = false;
  for (std::string_view chunk; !ended && chunks.next(chunk);) {
    if (chunk.empty()) continue;
    // The first byte: whether the tally changes, and how much the client reads.
    const auto control_byte = static_cast<unsigned char>(chunk.front());
    chunk.remove_prefix(1);
    if (control_byte & 1) {
      ++change;
      codes = tallies[(control_byte >> 1) & 3];
    }
    const std::size_t read = session.output().size() * ((control_byte >> 3) & 7) / 7;
    delivered += session.output().substr(0, read);
    session.sent(read);

    if (session.wants_input()) {
      check(session.input().find('\n') == std::string::npos, "reading with a line waiting");
      check(without_cr(session.input()).size() <= MAX_LINE, "a long line left waiting");
      stream.append(chunk);
      bool fault = false;
      try {
        session.receive(chunk);
      } catch (const VmixTallySession::Fault&) {
        fault = true;
      }
      check(fault == !acceptable(stream), "dropped when it should stay, or kept when not");
      if (fault) ended = true;
    }
    if (!ended) session.answer(codes, change);
    check(session.output().size() < VmixTallySession::MAX_OUTPUT + longest_answer,
          "output beyond its bound");
    check(session.input().size() <= MAX_LINE + 1 + 255, "input beyond its bound");
  }
  delivered += session.output();

  check(delivered.starts_with("VERSION OK " + std::string(VmixTallySession::VERSION) + "\r\n"),
        "no greeting first");
  std::size_t start = delivered.find("\r\n") + 2;
  for (std::size_t end; (end = delivered.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    const std::string_view line = std::string_view(delivered).substr(start, end - start);
    check(line.find_first_of("\r\n") == std::string_view::npos, "a line end inside a line");
    check(answer_line(line), "an answer vMix would not give");
  }
  check(start == delivered.size(), "output that is not whole lines");
  return 0;
}
