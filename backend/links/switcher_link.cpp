#include "links/switcher_link.h"

#include <type_traits>

#include "links/atem.h"
#include "links/obs.h"
#include "links/tricaster.h"
#include "links/vmix.h"

namespace vantrel {
namespace {

using Make = SwitcherLink (*)(std::string_view, SwitcherCallbacks,
                              std::shared_ptr<const LinkOptions>);

template <class Connection>
SwitcherLink make(std::string_view kind, SwitcherCallbacks callbacks,
                  std::shared_ptr<const LinkOptions> options) {
  if constexpr (std::is_constructible_v<Connection, SwitcherCallbacks,
                                        std::shared_ptr<const LinkOptions>>) {
    return {kind, std::make_shared<Connection>(std::move(callbacks), std::move(options))};
  } else {
    return {kind, std::make_shared<Connection>(std::move(callbacks))};
  }
}

// The page's name for each switcher, compared whole and case-sensitively,
// and how a link to it is made.
constexpr struct {
  std::string_view kind;
  Make make;
} SWITCHERS[] = {
    {"vMix", &make<VmixConnection>},
    {"ATEM", &make<AtemConnection>},
    {"TriCaster", &make<TricasterConnection>},  // on its default port
    {"OBS", &make<ObsConnection>},              // ADDRESS or ADDRESS:PORT
};

}  // namespace

std::optional<SwitcherLink> make_switcher_link(std::string_view kind, SwitcherCallbacks callbacks,
                                               std::shared_ptr<const LinkOptions> options) {
  for (const auto& s : SWITCHERS) {
    if (s.kind == kind) return s.make(s.kind, std::move(callbacks), std::move(options));
  }
  return std::nullopt;
}

}  // namespace vantrel
