#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel {

// The platform's mDNS/DNS-SD service browser, as tally discovery uses it. Each
// platform brings one backend behind this interface (Avahi on Linux).

enum class ServiceChange { added, removed, updated };

// One TXT property as it came off the wire, in bytes. A key written without
// "=" has no value, which is not the same as an empty value.
struct TxtProperty {
  std::string key;
  std::optional<std::string> value;
};

// What a resolve finds out about one service instance.
struct ServiceDetails {
  // Text form, IPv4 first; an IPv6 address only when it came no later than
  // the IPv4 one, or alone when there is none.
  std::vector<std::string> addresses;
  std::optional<std::uint16_t> port;
  std::vector<TxtProperty> txt;  // in record order; only the first of a repeated key
};

class MdnsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// There is no mDNS/DNS-SD service to talk to; the text says how to provide one.
class MdnsUnavailable : public MdnsError {
 public:
  using MdnsError::MdnsError;
};

// A running browse for one service type.
class MdnsBrowse {
 public:
  virtual ~MdnsBrowse() = default;
  // No handler call starts after this. Calls under way are waited for; the
  // resolves they make through the handle they were given end at once with
  // nothing. Never call it from the browse's own handler.
  virtual void stop() = 0;
};

// An open handle on the host's multicast DNS.
class Mdns {
 public:
  // Called on the browser's own threads, possibly several at once, with a
  // handle that stays usable for the call, the service type as given to
  // browse() and the full instance name ("{instance}.{service type}").
  using ChangeHandler = std::function<void(Mdns& mdns, const std::string& service_type,
                                           const std::string& name, ServiceChange change)>;

  virtual ~Mdns() = default;

  // `service_type` as "_name._tcp.local."; throws MdnsError.
  virtual std::unique_ptr<MdnsBrowse> browse(const std::string& service_type,
                                             ChangeHandler handler) = 0;
  // Asks the network and waits for the answer; nothing when the instance does
  // not answer in time or the handle is closed. Throws MdnsError on failure.
  virtual std::optional<ServiceDetails> resolve(const std::string& service_type,
                                                const std::string& name) = 0;
  // Ends every resolve under way and lets go of the service.
  virtual void close() = 0;
};

// Opens the platform's browser. Throws MdnsUnavailable when the service is not
// there, MdnsError for any other failure.
std::unique_ptr<Mdns> open_mdns();

}  // namespace vantrel
