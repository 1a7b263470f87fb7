// The OBS link's reader on any messages, one a line: it either ends the link
// (ObsError) or sends only JSON, gives a tally of '0', '1' and '2' with one
// character for each input it last named, and never has more requests in
// flight than things it can ask for.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "links/obs.h"

using namespace vantrel;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ObsMessageReader reader("password");
  std::optional<std::size_t> named;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view message = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    ObsMessageReader::Output out;
    try {
      out = reader.take(message);
    } catch (const ObsError&) {
      return 0;
    }
    for (const auto& m : out.send)
      check(nlohmann::json::accept(m), "sent text that is not JSON");
    check(!out.identified || reader.identified(), "identified, but not in the reader's phase");
    if (out.input_names) {
      named = out.input_names->size();
      check(*named <= ObsMessageReader::MAX_INPUTS, "more inputs named than followed");
    }
    if (out.tally) {
      check(out.tally->find_first_not_of("012") == std::string::npos,
            "a tally of other characters");
      check(named && out.tally->size() == *named, "a tally not one character per input named");
    }
    check(reader.requests_in_flight() <=
              ObsMessageReader::MAX_SCENES + ObsMessageReader::CACHE_REQUESTS,
          "more requests in flight than things to ask for");
  }
  return 0;
}
