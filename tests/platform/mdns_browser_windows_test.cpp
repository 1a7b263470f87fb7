// The Windows browser against a stand-in for the system's DNS-SD functions,
// which Wine does not have: what it makes of a resolved instance, and how
// its resolves run beside each other and end with their browse.
#include "platform/mdns_browser_windows.h"

#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string TYPE = "_ikaniptally._tcp.local.";
// Well before a resolve's own time-out of 6 s, however loaded the machine.
constexpr auto EARLY = 4s;

struct TxtString {
  const wchar_t* key;
  const wchar_t* value;  // null: the key came without "="
};

// The system's DNS-SD as a test plays it: the test calls the browse's
// callback itself; a resolve is answered at once from a thread of the
// system's, when the test has given an answer for the name, or never.
class FakeDnsSd {
 public:
  FakeDnsSd() { current = this; }
  ~FakeDnsSd() {
    for (auto& t : answering_)
      t.join();
    current = nullptr;
  }

  DnsSdApi api() const {
    return {&browse, &browse_cancel, &resolve, &resolve_cancel, &free_instance, &free_records};
  }

  void answer(const std::wstring& name, IP4_ADDRESS ip4, WORD port, std::vector<TxtString> txt) {
    std::lock_guard lock(mutex_);
    answers_[name] = {ip4, port, std::move(txt)};
  }

  // The browse's callback with a record for each instance, in one list.
  void announce(const std::vector<std::wstring>& instances) {
    std::vector<DNS_RECORDW>* records;
    PDNS_SERVICE_BROWSE_CALLBACK callback;
    void* context;
    {
      std::unique_lock lock(mutex_);
      ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return browse_callback_ != nullptr; }));
      callback = browse_callback_;
      context = browse_context_;
      names_.insert(names_.end(), instances.begin(), instances.end());
      auto list = std::make_unique<std::vector<DNS_RECORDW>>(instances.size());
      for (std::size_t i = 0; i < instances.size(); ++i) {
        DNS_RECORDW& r = (*list)[i];
        r.wType = DNS_TYPE_PTR;
        r.dwTtl = 120;
        r.Data.PTR.pNameHost =
            const_cast<PWSTR>(names_[names_.size() - instances.size() + i].c_str());
        r.pNext = i + 1 < instances.size() ? &(*list)[i + 1] : nullptr;
      }
      records = list.get();
      record_lists_.push_back(std::move(list));
    }
    callback(ERROR_SUCCESS, context, reinterpret_cast<PDNS_RECORD>(records->data()));
  }

  // How the resolve of `name` stands: asked, answered, cancelled.
  struct Resolve {
    bool answered = false;
    bool cancelled = false;
  };
  std::map<std::wstring, Resolve> resolves() const {
    std::lock_guard lock(mutex_);
    std::map<std::wstring, Resolve> out;
    for (const auto& r : resolves_)
      out[r.name] = {r.answered, r.cancelled};
    return out;
  }

  // Everything the browser was handed back.
  bool all_freed() const {
    std::lock_guard lock(mutex_);
    return instances_.empty() && record_lists_.empty();
  }

 private:
  struct Answer {
    IP4_ADDRESS ip4;
    WORD port;
    std::vector<TxtString> txt;
  };
  struct PendingResolve {
    std::wstring name;
    PDNS_SERVICE_RESOLVE_COMPLETE callback;
    void* context;
    bool answered = false;
    bool cancelled = false;
  };
  // An instance handed over, and what its pointers point into.
  struct OwnedInstance {
    DNS_SERVICE_INSTANCE instance{};
    IP4_ADDRESS ip4;
    std::vector<PWSTR> keys, values;
  };

  static DNS_STATUS WINAPI browse(PDNS_SERVICE_BROWSE_REQUEST request, PDNS_SERVICE_CANCEL) {
    {
      std::lock_guard lock(current->mutex_);
      current->browse_callback_ = request->pBrowseCallback;
      current->browse_context_ = request->pQueryContext;
    }
    current->changed_.notify_all();
    return DNS_SD_PENDING;
  }

  // As the system does, the callback hears the browse has ended.
  static DNS_STATUS WINAPI browse_cancel(PDNS_SERVICE_CANCEL) {
    PDNS_SERVICE_BROWSE_CALLBACK callback;
    void* context;
    {
      std::lock_guard lock(current->mutex_);
      callback = std::exchange(current->browse_callback_, nullptr);
      context = current->browse_context_;
    }
    if (callback) callback(ERROR_CANCELLED, context, nullptr);
    return ERROR_SUCCESS;
  }

  static DNS_STATUS WINAPI resolve(PDNS_SERVICE_RESOLVE_REQUEST request,
                                   PDNS_SERVICE_CANCEL cancel) {
    FakeDnsSd& self = *current;
    std::lock_guard lock(self.mutex_);
    const std::size_t index = self.resolves_.size();
    self.resolves_.push_back(
        {request->QueryName, request->pResolveCompletionCallback, request->pQueryContext});
    cancel->reserved = reinterpret_cast<PVOID>(index);
    const auto found = self.answers_.find(request->QueryName);
    if (found != self.answers_.end()) {
      self.answering_.emplace_back([&self, index, answer = found->second] {
        PDNS_SERVICE_INSTANCE instance = self.hand_over(answer);
        self.complete(index, ERROR_SUCCESS, instance, &PendingResolve::answered);
      });
    }
    return DNS_SD_PENDING;
  }

  static DNS_STATUS WINAPI resolve_cancel(PDNS_SERVICE_CANCEL cancel) {
    current->complete(reinterpret_cast<std::size_t>(cancel->reserved), ERROR_CANCELLED, nullptr,
                      &PendingResolve::cancelled);
    return ERROR_SUCCESS;
  }

  static VOID WINAPI free_instance(PDNS_SERVICE_INSTANCE instance) {
    std::lock_guard lock(current->mutex_);
    current->instances_.erase(instance);
  }

  static VOID WINAPI free_records(PVOID records, DNS_FREE_TYPE) {
    std::lock_guard lock(current->mutex_);
    std::erase_if(current->record_lists_,
                  [&](const auto& list) { return list->data() == records; });
  }

  PDNS_SERVICE_INSTANCE hand_over(const Answer& answer) {
    auto owned = std::make_unique<OwnedInstance>();
    owned->ip4 = answer.ip4;
    for (const TxtString& s : answer.txt) {
      owned->keys.push_back(const_cast<PWSTR>(s.key));
      owned->values.push_back(const_cast<PWSTR>(s.value));
    }
    DNS_SERVICE_INSTANCE& i = owned->instance;
    i.ip4Address = &owned->ip4;
    i.wPort = answer.port;
    i.dwPropertyCount = static_cast<DWORD>(answer.txt.size());
    i.keys = owned->keys.data();
    i.values = owned->values.data();
    std::lock_guard lock(mutex_);
    return &instances_.emplace(&owned->instance, std::move(owned)).first->second->instance;
  }

  // The resolve's callback, once: answered or cancelled, whichever comes first.
  void complete(std::size_t index, DWORD status, PDNS_SERVICE_INSTANCE instance,
                bool PendingResolve::*outcome) {
    PDNS_SERVICE_RESOLVE_COMPLETE callback = nullptr;
    void* context = nullptr;
    {
      std::lock_guard lock(mutex_);
      PendingResolve& r = resolves_[index];
      if (!r.answered && !r.cancelled) {
        r.*outcome = true;
        callback = r.callback;
        context = r.context;
      }
    }
    if (callback) {
      callback(status, context, instance);
    } else if (instance) {
      free_instance(instance);
    }
  }

  static inline FakeDnsSd* current = nullptr;
  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  PDNS_SERVICE_BROWSE_CALLBACK browse_callback_ = nullptr;
  void* browse_context_ = nullptr;
  std::map<std::wstring, Answer> answers_;
  std::vector<PendingResolve> resolves_;
  std::map<PDNS_SERVICE_INSTANCE, std::unique_ptr<OwnedInstance>> instances_;
  std::vector<std::unique_ptr<std::vector<DNS_RECORDW>>> record_lists_;
  std::deque<std::wstring> names_;  // only grows, in place: the records point into it
  std::vector<std::thread> answering_;
};

IP4_ADDRESS ip4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.S_un.S_addr;
}

// As the Linux browser gives a TXT record: a key without "=" has no value, an
// empty key means nothing, of a repeated key the first counts.
TEST(WindowsMdns, ResolvesAddressPortAndTxtAsLinuxDoes) {
  FakeDnsSd system;
  system.answer(L"Cam 2._ikaniptally._tcp.local", ip4("192.0.2.12"), 8080,
                {{L"input", nullptr},
                 {L"id", L""},
                 {L"fw", L"1.0"},
                 {L"", L"orphan"},
                 {L"fw", L"2"},
                 {L"Input", L"7"},
                 {L"n\u00e4me", L"K\u00fcche"}});
  auto mdns = open_mdns(system.api());
  const auto details = mdns->resolve(TYPE, "Cam 2." + TYPE);
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ(details->addresses, std::vector<std::string>{"192.0.2.12"});
  EXPECT_EQ(details->port, 8080);
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
      {"input", std::nullopt},
      {"id", ""},
      {"fw", "1.0"},
      {"Input", "7"},
      {"n\xC3\xA4me",
       "K\xC3\xBC"
       "che"}};
  ASSERT_EQ(details->txt.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(details->txt[i].key, expected[i].first);
    EXPECT_EQ(details->txt[i].value, expected[i].second) << expected[i].first;
  }
  mdns->close();
  EXPECT_TRUE(system.all_freed());
}

// A light that never answers its resolve costs the others nothing, and a
// scan's end (the browse stopping) ends its resolve at once.
TEST(WindowsMdns, AResolveNobodyAnswersHoldsUpNoOtherAndEndsWithItsBrowse) {
  FakeDnsSd system;
  system.answer(L"Cam 1._ikaniptally._tcp.local", ip4("192.0.2.21"), 80, {});
  system.answer(L"Cam 2._ikaniptally._tcp.local", ip4("192.0.2.22"), 80, {});
  auto mdns = open_mdns(system.api());

  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::optional<ServiceDetails>> resolved;
  // How Silent's resolve stood when the others had been answered.
  std::optional<FakeDnsSd::Resolve> silent_then;
  auto browse = mdns->browse(
      TYPE, [&](Mdns& handle, const std::string& type, const std::string& name, ServiceChange) {
        auto details = handle.resolve(type, name);
        std::lock_guard lock(mutex);
        resolved[name] = std::move(details);
        if (resolved.count("Cam 1." + TYPE) && resolved.count("Cam 2." + TYPE) && !silent_then) {
          silent_then = system.resolves()[L"Silent._ikaniptally._tcp.local"];
        }
        changed.notify_all();
      });
  // Silent first, in the same list: one after another, the others would wait for it.
  system.announce({L"Silent._ikaniptally._tcp.local.", L"Cam 1._ikaniptally._tcp.local.",
                   L"Cam 2._ikaniptally._tcp.local."});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return silent_then.has_value(); }));
    EXPECT_FALSE(silent_then->cancelled) << "the others waited until Silent's resolve gave up";
    for (const auto& [name, address] :
         {std::pair{"Cam 1.", "192.0.2.21"}, {"Cam 2.", "192.0.2.22"}}) {
      const auto& details = resolved[name + TYPE];
      EXPECT_EQ(details ? details->addresses : std::vector<std::string>{},
                std::vector<std::string>{address})
          << name;
    }
  }

  const auto before = Clock::now();
  browse->stop();
  EXPECT_LT(Clock::now() - before, EARLY);
  EXPECT_TRUE(system.resolves()[L"Silent._ikaniptally._tcp.local"].cancelled);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(resolved.count("Silent." + TYPE), 1u) << "stop() did not wait for the handler";
    EXPECT_FALSE(resolved["Silent." + TYPE].has_value());
  }
  mdns->close();
  EXPECT_TRUE(system.all_freed());
}

}  // namespace
}  // namespace vantrel
