#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "links/switcher.h"

namespace vantrel {

// Whichever switcher connection the bridge has made, held the same way
// whatever its kind: the connections share no base class, only the shape
// every one of them has (connect, disconnect, cleanup, connected), and the
// bridge needs nothing else. Copies share the one connection.
class SwitcherLink {
 public:
  template <class Connection>
  SwitcherLink(std::string_view kind, std::shared_ptr<Connection> connection)
      : kind_(kind),
        connection_(connection),
        connect_([c = connection.get()](const std::string& ip) { c->connect(ip); }),
        disconnect_([c = connection.get()] { c->disconnect(); }),
        cleanup_([c = connection.get()] { c->cleanup(); }),
        connected_([c = connection.get()] { return c->connected(); }),
        apply_options_([c = connection.get()] {
          if constexpr (requires { c->apply_options(); }) c->apply_options();
        }) {}

  // The page's name for the switcher: "vMix", "ATEM", "TriCaster".
  const std::string& kind() const { return kind_; }
  void connect(const std::string& ip) const { connect_(ip); }
  void disconnect() const { disconnect_(); }
  void cleanup() const { cleanup_(); }
  bool connected() const { return connected_(); }
  // Takes a change of the bridge's LinkOptions now; nothing for a link that has none.
  void apply_options() const { apply_options_(); }

 private:
  std::string kind_;
  std::shared_ptr<void> connection_;  // keeps what the functions below point at
  std::function<void(const std::string&)> connect_;
  std::function<void()> disconnect_, cleanup_;
  std::function<bool()> connected_;
  std::function<void()> apply_options_;
};

// A new link to the switcher the page names `kind`, with the bridge's
// callbacks and options; nothing when Vantrel links to no switcher so named.
// The kinds are in one table in switcher_link.cpp: adding a switcher is its
// own unit and one line there.
std::optional<SwitcherLink> make_switcher_link(std::string_view kind, SwitcherCallbacks callbacks,
                                               std::shared_ptr<const LinkOptions> options);

}  // namespace vantrel
