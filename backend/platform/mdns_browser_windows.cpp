// The mDNS/DNS-SD browser on Windows: the system's DNS-SD API (Windows 10
// 1809 and later), looked up at run time so that an older Windows, or Wine,
// fails the scan with the usual record instead of refusing to start.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windns.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/mdns_browser.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// As long as a resolve on Linux may take.
constexpr auto RESOLVE_TIMEOUT = 6s;
// DNS_REQUEST_PENDING, which not every SDK defines: the call goes on in the background.
constexpr DNS_STATUS REQUEST_PENDING = 9506;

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

struct Api {
  decltype(&DnsServiceBrowse) browse;
  decltype(&DnsServiceBrowseCancel) browse_cancel;
  decltype(&DnsServiceResolve) resolve;
  decltype(&DnsServiceResolveCancel) resolve_cancel;
  decltype(&DnsServiceFreeInstance) free_instance;
  decltype(&DnsFree) free_records;
};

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
  for (DWORD i = 0; i < instance.dwPropertyCount; ++i) {
    const std::string key = utf8(instance.keys[i]);
    bool seen = false;
    for (const auto& p : details.txt)
      seen = seen || p.key == key;
    if (!seen) details.txt.push_back({key, utf8(instance.values[i])});
  }
  return details;
}

// What a resolve's callback shares with its waiter; the callback may come
// after the waiter gave up, so each holds its own share.
struct Pending {
  decltype(&DnsServiceFreeInstance) free_instance;
  std::mutex mutex;
  std::condition_variable done;
  bool answered = false;
  std::optional<ServiceDetails> details;
};

class WindowsMdns : public Mdns {
 public:
  explicit WindowsMdns(const Api& api) : api_(api) {}

  std::unique_ptr<MdnsBrowse> browse(const std::string& service_type,
                                     ChangeHandler handler) override;

  std::optional<ServiceDetails> resolve(const std::string&, const std::string& name) override {
    if (closed_) return std::nullopt;
    auto pending = std::make_shared<Pending>();
    pending->free_instance = api_.free_instance;
    std::wstring query = wide(without_root(name));
    DNS_SERVICE_RESOLVE_REQUEST request{};
    request.Version = DNS_QUERY_REQUEST_VERSION1;
    request.QueryName = query.data();
    request.pResolveCompletionCallback = &WindowsMdns::on_resolved;
    request.pQueryContext = new std::shared_ptr<Pending>(pending);
    DNS_SERVICE_CANCEL cancel{};
    const DNS_STATUS status = api_.resolve(&request, &cancel);
    if (status != REQUEST_PENDING) {
      delete static_cast<std::shared_ptr<Pending>*>(request.pQueryContext);
      throw MdnsError("DnsServiceResolve failed: error " + std::to_string(status));
    }
    // Looked at in slices, so a close() ends the wait soon.
    const auto deadline = std::chrono::steady_clock::now() + RESOLVE_TIMEOUT;
    std::unique_lock lock(pending->mutex);
    while (!pending->answered && !closed_ && std::chrono::steady_clock::now() < deadline)
      pending->done.wait_for(lock, 100ms);
    if (!pending->answered) {
      lock.unlock();
      api_.resolve_cancel(&cancel);
      return std::nullopt;
    }
    return std::move(pending->details);
  }

  void close() override { closed_ = true; }

 private:
  static VOID WINAPI on_resolved(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
    // The callback owns the waiter's extra share from here on.
    std::unique_ptr<std::shared_ptr<Pending>> share(
        static_cast<std::shared_ptr<Pending>*>(context));
    Pending& pending = **share;
    {
      std::lock_guard lock(pending.mutex);
      if (status == ERROR_SUCCESS && instance) pending.details = details_of(*instance);
      pending.answered = true;
    }
    pending.done.notify_all();
    if (instance) pending.free_instance(instance);
  }

  Api api_;
  std::atomic<bool> closed_{false};
};

// What a browse's callbacks share with it. They come on the system's
// threads, possibly after the browse is gone: the callbacks hold a share of
// their own, let go when the system says the browse has ended.
struct BrowseState {
  Api api;
  Mdns* mdns;
  std::string service_type;
  Mdns::ChangeHandler handler;
  std::mutex mutex;  // guards the two fields below
  bool running = true;
  int in_handler = 0;
  std::condition_variable idle;

  // The service API speaks only UTF-16, whatever the build's DNS_RECORD is.
  void deliver(PDNS_RECORD list) {
    {
      std::lock_guard lock(mutex);
      if (!running) return;
      ++in_handler;
    }
    for (auto r = reinterpret_cast<PDNS_RECORDW>(list); r; r = r->pNext) {
      if (r->wType != DNS_TYPE_PTR) continue;
      try {
        // A record with no time to live says the instance has gone.
        handler(*mdns, service_type, without_root(utf8(r->Data.PTR.pNameHost)) + ".",
                r->dwTtl == 0 ? ServiceChange::removed : ServiceChange::added);
      } catch (...) {
        // The handler reports its own failures; one instance never ends the browse.
      }
    }
    std::lock_guard lock(mutex);
    if (--in_handler == 0) idle.notify_all();
  }

  static VOID WINAPI on_records(DWORD status, PVOID context, PDNS_RECORD records) {
    auto* share = static_cast<std::shared_ptr<BrowseState>*>(context);
    const std::shared_ptr<BrowseState> state = *share;
    if (status == ERROR_SUCCESS) state->deliver(records);
    if (records) state->api.free_records(records, DnsFreeRecordList);
    if (status == ERROR_CANCELLED) delete share;
  }
};

// stop() waits for the handler calls under way; none starts after it.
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
    const DNS_STATUS status = state_->api.browse(&request, &cancel_);
    if (status != REQUEST_PENDING) {
      delete static_cast<std::shared_ptr<BrowseState>*>(request.pQueryContext);
      state_->running = false;
      throw MdnsError("DnsServiceBrowse failed: error " + std::to_string(status));
    }
  }

  ~WindowsBrowse() override { stop(); }

  void stop() override {
    std::unique_lock lock(state_->mutex);
    if (!state_->running) return;
    state_->running = false;
    lock.unlock();
    state_->api.browse_cancel(&cancel_);
    lock.lock();
    state_->idle.wait(lock, [this] { return state_->in_handler == 0; });
  }

 private:
  std::shared_ptr<BrowseState> state_;
  std::wstring query_;
  DNS_SERVICE_CANCEL cancel_{};
};

std::unique_ptr<MdnsBrowse> WindowsMdns::browse(const std::string& service_type,
                                                ChangeHandler handler) {
  auto state = std::make_shared<BrowseState>();
  state->api = api_;
  state->mdns = this;
  state->service_type = service_type;
  state->handler = std::move(handler);
  auto browse = std::make_unique<WindowsBrowse>(std::move(state));
  browse->start();
  return browse;
}

}  // namespace

std::unique_ptr<Mdns> open_mdns() {
  HMODULE dnsapi = LoadLibraryW(L"dnsapi.dll");
  Api api{};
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
  return std::make_unique<WindowsMdns>(api);
}

}  // namespace vantrel
