// The mDNS/DNS-SD browser on Windows: the system's DNS-SD API (Windows 10
// 1809 and later), looked up at run time so that an older Windows, or Wine,
// fails the scan with the usual record instead of refusing to start.
#include "platform/mdns_browser_windows.h"

#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/dns_sd.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// As long as a resolve on Linux may take.
constexpr auto RESOLVE_TIMEOUT = 6s;

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string utf8(const wchar_t* text) {
  if (!text || !*text) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();  // the terminator
  return out;
}

// Windows names without the root's trailing dot; the interface with it.
std::string without_root(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

template <class F>
F lookup(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

ServiceDetails details_of(const DNS_SERVICE_INSTANCE& instance) {
  ServiceDetails details;
  if (instance.ip4Address) {
    in_addr address{};
    address.S_un.S_addr = *instance.ip4Address;  // already in network order
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof text)) details.addresses.emplace_back(text);
  }
  if (instance.ip6Address && details.addresses.empty()) {
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, instance.ip6Address, text, sizeof text)) {
      details.addresses.emplace_back(text);
    }
  }
  details.port = instance.wPort;
  std::vector<TxtProperty> strings;
  for (DWORD i = 0; instance.keys && i < instance.dwPropertyCount; ++i) {
    // No value at all is a key written without "=", as on Linux.
    std::optional<std::string> value;
    if (instance.values && instance.values[i]) value = utf8(instance.values[i]);
    strings.push_back({utf8(instance.keys[i]), std::move(value)});
  }
  details.txt = dns_sd_txt(std::move(strings));
  return details;
}

// What a handle's resolves share with the system's callbacks, which may come
// after the resolve has given up: each callback holds a share.
struct Core {
  DnsSdApi api;
  std::mutex mutex;  // guards `closed` and the fields of each Pending
  std::condition_variable changed;
  bool closed = false;
};

struct Pending {
  std::shared_ptr<Core> core;
  bool answered = false;
  std::optional<ServiceDetails> details;
};

VOID WINAPI on_resolved(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
  // The callback owns the waiter's extra share from here on.
  const std::unique_ptr<std::shared_ptr<Pending>> share(
      static_cast<std::shared_ptr<Pending>*>(context));
  Pending& pending = **share;
  Core& core = *pending.core;
  std::optional<ServiceDetails> details;
  try {
    if (status == ERROR_SUCCESS && instance) details = details_of(*instance);
  } catch (...) {
    // Nothing may unwind into the system; the instance is not resolved.
  }
  if (instance) core.api.free_instance(instance);
  {
    std::lock_guard lock(core.mutex);
    pending.details = std::move(details);
    pending.answered = true;
  }
  core.changed.notify_all();
}

// A handle on the system's DNS-SD. A browse hands its handler one of its own,
// whose resolves end when the browse stops.
class WindowsMdns : public Mdns {
 public:
  explicit WindowsMdns(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  std::unique_ptr<MdnsBrowse> browse(const std::string& service_type,
                                     ChangeHandler handler) override;

  std::optional<ServiceDetails> resolve(const std::string&, const std::string& name) override {
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed || ended_) return std::nullopt;
    }
    auto pending = std::make_shared<Pending>();
    pending->core = core_;
    std::wstring query = wide(without_root(name));
    DNS_SERVICE_RESOLVE_REQUEST request{};
    request.Version = DNS_QUERY_REQUEST_VERSION1;
    request.QueryName = query.data();
    request.pResolveCompletionCallback = &on_resolved;
    request.pQueryContext = new std::shared_ptr<Pending>(pending);
    DNS_SERVICE_CANCEL cancel{};
    const DNS_STATUS status = core_->api.resolve(&request, &cancel);
    if (status != DNS_SD_PENDING) {
      delete static_cast<std::shared_ptr<Pending>*>(request.pQueryContext);
      throw MdnsError("DnsServiceResolve failed: error " + std::to_string(status));
    }
    {
      std::unique_lock lock(core_->mutex);
      core_->changed.wait_for(lock, RESOLVE_TIMEOUT,
                              [&] { return pending->answered || core_->closed || ended_; });
      if (pending->answered) return std::move(pending->details);
    }
    core_->api.resolve_cancel(&cancel);
    return std::nullopt;
  }

  // Ends the resolves under way; any asked for later end at once with nothing.
  void end() {
    {
      std::lock_guard lock(core_->mutex);
      ended_ = true;
    }
    core_->changed.notify_all();
  }

  void close() override {
    {
      std::lock_guard lock(core_->mutex);
      core_->closed = true;
    }
    core_->changed.notify_all();
  }

 private:
  std::shared_ptr<Core> core_;
  bool ended_ = false;  // guarded by the core's mutex
};

// What a browse shares with the system's callbacks. They come on the
// system's threads, possibly after the browse is gone: they hold a share of
// their own, let go when the system says the browse has ended.
struct BrowseState {
  std::shared_ptr<Core> core;
  std::string service_type;
  Mdns::ChangeHandler handler;
  std::unique_ptr<WindowsMdns> handle;  // the one the handler gets
  std::shared_ptr<BrowseHandlers> handlers;

  // The service API speaks only UTF-16, whatever the build's DNS_RECORD is.
  void deliver(PDNS_RECORD list) {
    for (auto r = reinterpret_cast<PDNS_RECORDW>(list); r; r = r->pNext) {
      if (r->wType != DNS_TYPE_PTR) continue;
      try {
        // A record with no time to live says the instance has gone.
        handlers->report(without_root(utf8(r->Data.PTR.pNameHost)) + ".",
                         r->dwTtl == 0 ? ServiceChange::removed : ServiceChange::added);
      } catch (...) {
        // Nothing may unwind into the system; the change is lost.
      }
    }
  }

  static VOID WINAPI on_records(DWORD status, PVOID context, PDNS_RECORD records) {
    auto* share = static_cast<std::shared_ptr<BrowseState>*>(context);
    const std::shared_ptr<BrowseState> state = *share;
    if (status == ERROR_SUCCESS) state->deliver(records);
    if (records) state->core->api.free_records(records, DnsFreeRecordList);
    if (status == ERROR_CANCELLED) delete share;
  }
};

class WindowsBrowse : public MdnsBrowse {
 public:
  explicit WindowsBrowse(std::shared_ptr<BrowseState> state) : state_(std::move(state)) {}

  void start() {
    query_ = wide(without_root(state_->service_type));
    DNS_SERVICE_BROWSE_REQUEST request{};
    request.Version = DNS_QUERY_REQUEST_VERSION1;
    request.QueryName = query_.c_str();
    request.pBrowseCallback = &BrowseState::on_records;
    request.pQueryContext = new std::shared_ptr<BrowseState>(state_);
    const DNS_STATUS status = state_->core->api.browse(&request, &cancel_);
    if (status != DNS_SD_PENDING) {
      delete static_cast<std::shared_ptr<BrowseState>*>(request.pQueryContext);
      cancelled_ = true;
      throw MdnsError("DnsServiceBrowse failed: error " + std::to_string(status));
    }
  }

  ~WindowsBrowse() override {
    try {
      stop();
    } catch (...) {
      // Only a stop from the browse's own handler fails, and it has done all it can.
    }
  }

  void stop() override {
    state_->handlers->stop([this] {
      if (!cancelled_.exchange(true)) state_->core->api.browse_cancel(&cancel_);
      state_->handle->end();
    });
  }

 private:
  std::shared_ptr<BrowseState> state_;
  std::wstring query_;
  DNS_SERVICE_CANCEL cancel_{};
  std::atomic<bool> cancelled_{false};
};

std::unique_ptr<MdnsBrowse> WindowsMdns::browse(const std::string& service_type,
                                                ChangeHandler handler) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) throw MdnsError("the mDNS/DNS-SD browser is closed");
  }
  auto state = std::make_shared<BrowseState>();
  state->core = core_;
  state->service_type = service_type;
  state->handler = std::move(handler);
  state->handle = std::make_unique<WindowsMdns>(core_);
  state->handlers = std::make_shared<BrowseHandlers>(
      [&s = *state](const std::string& name, ServiceChange change) {
        s.handler(*s.handle, s.service_type, name, change);
      });
  auto browse = std::make_unique<WindowsBrowse>(std::move(state));
  browse->start();
  return browse;
}

}  // namespace

std::unique_ptr<Mdns> open_mdns(const DnsSdApi& api) {
  auto core = std::make_shared<Core>();
  core->api = api;
  return std::make_unique<WindowsMdns>(std::move(core));
}

std::unique_ptr<Mdns> open_mdns() {
  HMODULE dnsapi = LoadLibraryW(L"dnsapi.dll");
  DnsSdApi api{};
  if (dnsapi) {
    api.browse = lookup<decltype(api.browse)>(dnsapi, "DnsServiceBrowse");
    api.browse_cancel = lookup<decltype(api.browse_cancel)>(dnsapi, "DnsServiceBrowseCancel");
    api.resolve = lookup<decltype(api.resolve)>(dnsapi, "DnsServiceResolve");
    api.resolve_cancel = lookup<decltype(api.resolve_cancel)>(dnsapi, "DnsServiceResolveCancel");
    api.free_instance = lookup<decltype(api.free_instance)>(dnsapi, "DnsServiceFreeInstance");
    api.free_records = lookup<decltype(api.free_records)>(dnsapi, "DnsFree");
  }
  if (!api.browse || !api.browse_cancel || !api.resolve || !api.resolve_cancel ||
      !api.free_instance || !api.free_records) {
    throw MdnsUnavailable(
        "This Windows has no DNS-SD service browser (DnsServiceBrowse): Windows 10 1809 or "
        "later is needed to scan for lights");
  }
  return open_mdns(api);
}

}  // namespace vantrel
