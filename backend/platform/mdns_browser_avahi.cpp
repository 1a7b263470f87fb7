// The mDNS/DNS-SD browser on Linux: a client of avahi-daemon over the system D-Bus.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "platform/diag.h"
#include "platform/dns_sd.h"
#include "platform/text_encoding.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the network can make one browse hold at most.
constexpr std::size_t MAX_INSTANCES = 4096;
// Avahi gives up on an instance after about 5 s itself; this only guards
// against a daemon that never answers at all.
constexpr auto RESOLVE_TIMEOUT = 6s;
// An IPv6 answer waits this long for an IPv4 one, which usually comes in the
// same packet: a light's address goes into an http:// URL as it stands.
constexpr auto IPV4_GRACE = 300ms;

std::string avahi_text(int error) {
  return avahi_strerror(error);
}

std::string unavailable_text(int error) {
  return "The mDNS/DNS-SD service is not available (" + avahi_text(error) +
         "): tally lights are found through avahi-daemon. Install and start it, on Debian or "
         "Ubuntu with: sudo apt install avahi-daemon && sudo systemctl enable --now avahi-daemon";
}

struct ServiceType {
  std::string type;    // "_name._tcp", as Avahi takes it
  std::string domain;  // "local"
  std::string full;    // "_name._tcp.local."
};

ServiceType parse_service_type(const std::string& text) {
  std::string rest = text;
  if (rest.ends_with('.')) rest.pop_back();
  const auto first = rest.find('.');
  const bool two_labels = first != std::string::npos && first + 1 < rest.size() &&
                          rest.starts_with('_') && rest[first + 1] == '_';
  if (!two_labels) throw MdnsError("not a DNS-SD service type: \"" + text + "\"");
  const auto second = rest.find('.', first + 1);
  ServiceType t;
  t.type = rest.substr(0, second);
  t.domain = second == std::string::npos ? "local" : rest.substr(second + 1);
  if (t.domain.empty()) throw MdnsError("not a DNS-SD service type: \"" + text + "\"");
  t.full = t.type + "." + t.domain + ".";
  return t;
}

// A string without "=" is a key without a value.
std::vector<TxtProperty> txt_properties(AvahiStringList* list) {
  std::vector<TxtProperty> strings;
  for (; list; list = avahi_string_list_get_next(list)) {
    const std::string_view item(reinterpret_cast<const char*>(avahi_string_list_get_text(list)),
                                avahi_string_list_get_size(list));
    const auto equals = item.find('=');
    std::optional<std::string> value;
    if (equals != std::string_view::npos) value.emplace(item.substr(equals + 1));
    strings.push_back({std::string(item.substr(0, equals)), std::move(value)});
  }
  return dns_sd_txt(std::move(strings));
}

struct ResolveWait;

// The open link to avahi-daemon: the event loop thread, the client on it, and
// the resolves waiting for answers. Let go of when its last user lets go.
struct Core {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;

  std::mutex mutex;  // guards the fields below
  std::condition_variable changed;
  bool closed = false;
  std::string failure;  // why the link to the daemon was lost, if it was
  std::set<ResolveWait*> waits;

  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() {
    if (poll) avahi_threaded_poll_stop(poll);
    if (client) avahi_client_free(client);
    if (poll) avahi_threaded_poll_free(poll);
  }
};

// Holds Avahi's event loop, as every call into the client from another thread must.
class PollLock {
 public:
  explicit PollLock(Core& core) : poll_(core.poll) { avahi_threaded_poll_lock(poll_); }
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

struct Answer {
  bool done = false;
  bool found = false;
  std::string address;
  std::uint16_t port = 0;
  std::vector<TxtProperty> txt;
  int error = AVAHI_OK;
  Clock::time_point at;
};

// One resolve under way; guarded by its core's mutex.
struct ResolveWait {
  const void* owner = nullptr;
  bool cancelled = false;
  Answer v4;
  Answer v6;
};

struct ResolverSlot {
  Core* core;
  Answer* answer;
};

void on_client_state(AvahiClient* client, AvahiClientState state, void* userdata) {
  if (state != AVAHI_CLIENT_FAILURE) return;
  auto& core = *static_cast<Core*>(userdata);
  try {
    const std::string why = avahi_text(avahi_client_errno(client));
    std::lock_guard lock(core.mutex);
    core.failure = why.empty() ? "disconnected" : why;
  } catch (...) {
    // Nothing may unwind into the C library; the waits still get woken.
  }
  core.changed.notify_all();
}

void on_resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                 AvahiResolverEvent event, const char*, const char*, const char*, const char*,
                 const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                 AvahiLookupResultFlags, void* userdata) {
  auto& slot = *static_cast<ResolverSlot*>(userdata);
  try {
    Answer answer;
    answer.done = true;
    answer.at = Clock::now();
    if (event == AVAHI_RESOLVER_FOUND && address) {
      char text[AVAHI_ADDRESS_STR_MAX] = "";
      avahi_address_snprint(text, sizeof text, address);
      answer.found = true;
      answer.address = text;
      answer.port = port;
      answer.txt = txt_properties(txt);
    } else {
      answer.error = avahi_client_errno(avahi_service_resolver_get_client(resolver));
    }
    std::lock_guard lock(slot.core->mutex);
    // A later failure does not take back what was found.
    if (!slot.answer->found || answer.found) *slot.answer = std::move(answer);
  } catch (...) {
    std::lock_guard lock(slot.core->mutex);
    slot.answer->done = true;
    slot.answer->error = AVAHI_ERR_NO_MEMORY;
  }
  slot.core->changed.notify_all();
}

class AvahiMdns final : public Mdns {
 public:
  explicit AvahiMdns(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~AvahiMdns() override { close(); }

  std::unique_ptr<MdnsBrowse> browse(const std::string& service_type,
                                     ChangeHandler handler) override;
  std::optional<ServiceDetails> resolve(const std::string& service_type,
                                        const std::string& name) override;
  void close() override;

  // Set by the browse that handed this handle to its handler when it stops;
  // guarded by the core's mutex.
  bool cancelled = false;

 private:
  std::shared_ptr<Core> core() const {
    std::lock_guard lock(mutex_);
    return core_;
  }

  mutable std::mutex mutex_;  // guards core_
  std::shared_ptr<Core> core_;
};

// What a browse shares with Avahi's callbacks and with its handler threads,
// which stop() has seen end before the browse lets go of it.
struct BrowseState {
  std::shared_ptr<Core> core;
  ServiceType type;
  std::string requested_type;
  Mdns::ChangeHandler handler;
  std::unique_ptr<AvahiMdns> handle;  // the one the handler gets
  std::shared_ptr<BrowseHandlers> handlers;

  // Touched only by Avahi's callbacks, on its event loop thread: where each
  // instance has been seen (interface and protocol), so that one instance
  // seen on several is reported once.
  std::map<std::string, std::set<std::pair<int, int>>> instances;
  bool warned_instances = false;
};

void on_browse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
               AvahiBrowserEvent event, const char* name, const char*, const char*,
               AvahiLookupResultFlags, void* userdata) {
  auto& s = *static_cast<BrowseState*>(userdata);
  try {
    const auto full_name = [&] { return utf8_decode_replace(name) + "." + s.type.full; };
    const std::pair<int, int> where{interface, protocol};
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        auto found = s.instances.find(name);
        if (found == s.instances.end()) {
          if (s.instances.size() >= MAX_INSTANCES) {
            if (!std::exchange(s.warned_instances, true)) {
              diag("mDNS browse: more than " + std::to_string(MAX_INSTANCES) +
                   " instances; ignoring the rest");
            }
            return;
          }
          found = s.instances.emplace(name, std::set<std::pair<int, int>>{}).first;
        }
        const bool first = found->second.empty();
        found->second.insert(where);
        if (first) s.handlers->report(full_name(), ServiceChange::added);
        break;
      }
      case AVAHI_BROWSER_REMOVE: {
        const auto found = s.instances.find(name);
        if (found == s.instances.end()) break;
        found->second.erase(where);
        if (found->second.empty()) {
          s.instances.erase(found);
          s.handlers->report(full_name(), ServiceChange::removed);
        }
        break;
      }
      case AVAHI_BROWSER_FAILURE:
        diag("mDNS browse failed: " +
             avahi_text(avahi_client_errno(avahi_service_browser_get_client(browser))));
        break;
      default:  // the cache has been read, or the first answers are in
        break;
    }
  } catch (...) {
    // Nothing may unwind into the C library; the change is lost.
  }
}

class AvahiBrowse final : public MdnsBrowse {
 public:
  AvahiBrowse(std::shared_ptr<BrowseState> state, AvahiServiceBrowser* browser)
      : state_(std::move(state)), browser_(browser) {}
  ~AvahiBrowse() override {
    try {
      stop();
    } catch (...) {
      // Only a stop from the browse's own handler fails, and it has done all it can.
    }
  }

  void stop() override {
    BrowseState& s = *state_;
    s.handlers->stop([&] {
      if (AvahiServiceBrowser* browser = browser_.exchange(nullptr)) {
        PollLock lock(*s.core);
        avahi_service_browser_free(browser);
      }
      {
        std::lock_guard lock(s.core->mutex);
        s.handle->cancelled = true;
        for (ResolveWait* wait : s.core->waits) {
          if (wait->owner == s.handle.get()) wait->cancelled = true;
        }
      }
      s.core->changed.notify_all();
    });
  }

 private:
  std::shared_ptr<BrowseState> state_;
  std::atomic<AvahiServiceBrowser*> browser_;
};

std::unique_ptr<MdnsBrowse> AvahiMdns::browse(const std::string& service_type,
                                              ChangeHandler handler) {
  const auto core = this->core();
  if (!core) throw MdnsError("the mDNS/DNS-SD browser is closed");
  auto state = std::make_shared<BrowseState>();
  state->core = core;
  state->type = parse_service_type(service_type);
  state->requested_type = service_type;
  state->handler = std::move(handler);
  state->handle = std::make_unique<AvahiMdns>(core);
  state->handlers = std::make_shared<BrowseHandlers>(
      [&s = *state](const std::string& name, ServiceChange change) {
        s.handler(*s.handle, s.requested_type, name, change);
      });
  AvahiServiceBrowser* browser;
  int error = AVAHI_OK;
  {
    PollLock lock(*core);
    browser = avahi_service_browser_new(core->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                        state->type.type.c_str(), state->type.domain.c_str(),
                                        AvahiLookupFlags(0), on_browse, state.get());
    if (!browser) error = avahi_client_errno(core->client);
  }
  if (!browser) throw MdnsError("cannot browse for " + service_type + ": " + avahi_text(error));
  return std::make_unique<AvahiBrowse>(std::move(state), browser);
}

std::optional<ServiceDetails> AvahiMdns::resolve(const std::string& service_type,
                                                 const std::string& name) {
  const auto core = this->core();
  if (!core) return std::nullopt;
  const ServiceType type = parse_service_type(service_type);
  const std::string suffix = "." + type.full;
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) {
    throw MdnsError("not an instance of " + service_type + ": \"" + name + "\"");
  }
  const std::string instance = name.substr(0, name.size() - suffix.size());

  ResolveWait wait;
  wait.owner = this;
  ResolverSlot v4_slot{core.get(), &wait.v4};
  ResolverSlot v6_slot{core.get(), &wait.v6};
  {
    std::lock_guard lock(core->mutex);
    if (core->closed || cancelled) return std::nullopt;
    if (!core->failure.empty()) throw MdnsError("lost avahi-daemon: " + core->failure);
    core->waits.insert(&wait);
  }
  // Frees the resolvers first (no callback runs after that), then forgets the wait.
  struct Release {
    Core& core;
    ResolveWait& wait;
    AvahiServiceResolver* v4 = nullptr;
    AvahiServiceResolver* v6 = nullptr;
    ~Release() {
      if (v4 || v6) {
        PollLock lock(core);
        if (v4) avahi_service_resolver_free(v4);
        if (v6) avahi_service_resolver_free(v6);
      }
      std::lock_guard lock(core.mutex);
      core.waits.erase(&wait);
    }
  } release{*core, wait};

  int error = AVAHI_OK;
  {
    PollLock lock(*core);
    const auto start = [&](AvahiProtocol family, ResolverSlot& slot) {
      return avahi_service_resolver_new(core->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                        instance.c_str(), type.type.c_str(), type.domain.c_str(),
                                        family, AvahiLookupFlags(0), on_resolved, &slot);
    };
    release.v4 = start(AVAHI_PROTO_INET, v4_slot);
    if (release.v4) release.v6 = start(AVAHI_PROTO_INET6, v6_slot);
    if (!release.v4 || !release.v6) error = avahi_client_errno(core->client);
  }
  if (error != AVAHI_OK) throw MdnsError("cannot resolve: " + avahi_text(error));

  Answer v4, v6;
  {
    std::unique_lock lock(core->mutex);
    const auto deadline = Clock::now() + RESOLVE_TIMEOUT;
    for (;;) {
      if (wait.cancelled || core->closed) return std::nullopt;
      if (!core->failure.empty()) throw MdnsError("lost avahi-daemon: " + core->failure);
      const auto now = Clock::now();
      if (wait.v4.done && (wait.v4.found || wait.v6.done)) break;
      if (wait.v6.found && now >= wait.v6.at + IPV4_GRACE) break;
      if (now >= deadline) break;
      auto until = deadline;
      if (wait.v6.found) until = std::min(until, wait.v6.at + IPV4_GRACE);
      core->changed.wait_until(lock, until);
    }
    v4 = wait.v4;
    v6 = wait.v6;
  }

  const Answer* first = v4.found ? &v4 : v6.found ? &v6 : nullptr;
  if (!first) {
    // No answer in time, or no such instance: not resolved. Anything else is a failure.
    for (const Answer* a : {&v4, &v6}) {
      if (a->done && a->error != AVAHI_OK && a->error != AVAHI_ERR_TIMEOUT &&
          a->error != AVAHI_ERR_NOT_FOUND) {
        throw MdnsError(avahi_text(a->error));
      }
    }
    return std::nullopt;
  }
  ServiceDetails details;
  details.addresses.push_back(first->address);
  if (first == &v4 && v6.found && v6.address != v4.address) details.addresses.push_back(v6.address);
  details.port = first->port;
  details.txt = first->txt;
  return details;
}

void AvahiMdns::close() {
  std::shared_ptr<Core> core;
  {
    std::lock_guard lock(mutex_);
    core.swap(core_);
  }
  if (!core) return;
  {
    std::lock_guard lock(core->mutex);
    core->closed = true;
  }
  core->changed.notify_all();
  // The last share, here or with a browse still held, closes the client.
}

}  // namespace

std::unique_ptr<Mdns> open_mdns() {
  auto core = std::make_shared<Core>();
  core->poll = avahi_threaded_poll_new();
  if (!core->poll) throw MdnsError("cannot start the mDNS/DNS-SD event loop");
  int error = AVAHI_OK;
  core->client = avahi_client_new(avahi_threaded_poll_get(core->poll), AvahiClientFlags(0),
                                  on_client_state, core.get(), &error);
  if (!core->client) {
    if (error == AVAHI_ERR_NO_DAEMON) throw MdnsUnavailable(unavailable_text(error));
    throw MdnsError("cannot open the mDNS/DNS-SD browser: " + avahi_text(error));
  }
  if (avahi_threaded_poll_start(core->poll) < 0) {
    throw MdnsError("cannot start the mDNS/DNS-SD event loop");
  }
  return std::make_unique<AvahiMdns>(std::move(core));
}

}  // namespace vantrel
