/*
 * Browses for and resolves services on a test mDNS network, checking what callers get and how
 * waiting calls end. A test announces instances on the fixture's network, opens an Mdns, then
 * browses, with Changes recording what the handler is told, or resolves an instance by name. To
 * hold a resolve open, tests ask for an instance nobody announces, then end it with stop() or
 * close() and measure the time against EARLY.
 */
#include "platform/mdns_browser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "mdns_network.h"
#include "mdns_network_fixture.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string TYPE = "_ikaniptally._tcp.local.";
// Left to itself Avahi gives up on an instance after 5 s; what ends a resolve
// early must do so well before that, even in a sanitizer build on a loaded machine.
constexpr auto EARLY = 4s;

// What a browse's handler was called with, shared with the handler.
struct Changes {
  struct Change {
    std::string type;
    std::string name;
    ServiceChange kind;
    std::thread::id thread;
  };

  // The handler keeps a pointer to this object, so a Changes must outlive the browse it is given
  // to.
  Mdns::ChangeHandler handler() {
    return [this](Mdns&, const std::string& type, const std::string& name, ServiceChange kind) {
      {
        std::lock_guard lock(mutex);
        list.push_back({type, name, kind, std::this_thread::get_id()});
      }
      changed.notify_all();
    };
  }

  // Searches all changes so far, so one that came before the call counts too. Duplicates go
  // unnoticed here; a test that minds them must check the size of the list.
  bool wait_for(const std::string& name, ServiceChange kind, std::chrono::seconds timeout = 8s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
      for (const auto& c : list) {
        if (c.name == name && c.kind == kind) return true;
      }
      return false;
    });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Change> list;
};

using MdnsBrowserOnANetwork = test::OnAnMdnsNetwork;

TEST_F(MdnsBrowserOnANetwork, ReportsEachInstanceOnceAndItsRemovalOnItsOwnThreads) {
  network->announce({{"Cam 1", 80, {"192.0.2.21"}, {}}, {"Cam 2", 80, {"192.0.2.22"}, {}}});
  auto mdns = open_mdns();
  Changes changes;
  auto browse = mdns->browse(TYPE, changes.handler());
  ASSERT_TRUE(changes.wait_for("Cam 1." + TYPE, ServiceChange::added));
  ASSERT_TRUE(changes.wait_for("Cam 2." + TYPE, ServiceChange::added));
  network->withdraw(0);
  ASSERT_TRUE(changes.wait_for("Cam 1." + TYPE, ServiceChange::removed));
  browse->stop();
  mdns->close();

  // With the browse stopped, the list is final: two added and one removed. An instance reported
  // twice would make it four.
  std::lock_guard lock(changes.mutex);
  ASSERT_EQ(changes.list.size(), 3u);
  for (const auto& c : changes.list) {
    EXPECT_EQ(c.type, TYPE);
    EXPECT_NE(c.thread, std::this_thread::get_id());
  }
}

TEST_F(MdnsBrowserOnANetwork, ResolvesIpv4FirstWithPortAndTxtAsBytes) {
  network->announce({{"Cam 2",
                      8080,
                      {"2001:db8::12", "192.0.2.12"},
                      {"input", "id=", "fw=1.0", "\xff=\xfe", "fw=2", "", "=orphan", "Input=7"}}});
  auto mdns = open_mdns();
  // An instance nobody announces is not resolved, and that is no failure.
  auto nobody =
      std::async(std::launch::async, [&] { return mdns->resolve(TYPE, "Nobody." + TYPE); });

  const auto details = mdns->resolve(TYPE, "Cam 2." + TYPE);
  ASSERT_TRUE(details.has_value());
  // The IPv6 address is listed too when it has come by the time the IPv4 one has.
  ASSERT_FALSE(details->addresses.empty());
  // The IPv4 address comes first although it was announced second.
  EXPECT_EQ(details->addresses[0], "192.0.2.12");
  EXPECT_LE(details->addresses.size(), 2u);
  if (details->addresses.size() == 2) {
    EXPECT_EQ(details->addresses[1], "2001:db8::12");
  }
  EXPECT_EQ(details->port, 8080);
  // Empty strings and empty keys mean nothing; of a repeated key the first counts.
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
      {"input", std::nullopt}, {"id", ""}, {"fw", "1.0"}, {"\xff", "\xfe"}, {"Input", "7"}};
  // Eight strings leave five entries: the empty one, "=orphan" and "fw=2" drop out. "input"
  // without an equals sign has no value, while "id=" has an empty one. "Input" stays apart from
  // "input", so case counts in keys.
  ASSERT_EQ(details->txt.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(details->txt[i].key, expected[i].first);
    EXPECT_EQ(details->txt[i].value, expected[i].second) << expected[i].first;
  }

  // A name outside the type, or a type not in full form, throws, unlike an unknown instance, which
  // gives no value.
  EXPECT_THROW(mdns->resolve(TYPE, "Cam 2._http._tcp.local."), MdnsError);
  EXPECT_THROW(mdns->resolve("ikaniptally", "Cam 2." + TYPE), MdnsError);
  // Collected before close(), so the empty result comes from the missing instance and not from the
  // closing.
  EXPECT_FALSE(nobody.get().has_value());
  mdns->close();
}

TEST_F(MdnsBrowserOnANetwork, StopEndsTheHandlersResolvesAndWaitsForThem) {
  network->announce({{"Cam 1", 80, {"192.0.2.21"}, {}}});
  auto mdns = open_mdns();
  std::promise<void> started;
  std::atomic<bool> finished{false};
  // Starts out holding a value, so finding it empty later proves that resolve() returned nothing.
  std::optional<ServiceDetails> answer = ServiceDetails{};
  auto browse = mdns->browse(
      TYPE, [&](Mdns& handle, const std::string& type, const std::string&, ServiceChange kind) {
        if (kind != ServiceChange::added) return;
        started.set_value();
        answer = handle.resolve(type, "Nobody." + TYPE);  // would wait for Avahi's time-out
        finished = true;
      });
  ASSERT_EQ(started.get_future().wait_for(8s), std::future_status::ready);
  // The promise is set just before resolve() is called; the pause gives the handler time to be
  // waiting inside it.
  std::this_thread::sleep_for(300ms);
  const auto before = Clock::now();
  browse->stop();
  EXPECT_LT(Clock::now() - before, EARLY);
  // Read with no further wait: stop() must not return before the handler has, which also makes it
  // sound to read the plain variable answer here.
  EXPECT_TRUE(finished);
  EXPECT_FALSE(answer.has_value());
  mdns->close();
}

TEST_F(MdnsBrowserOnANetwork, CloseEndsResolvesUnderWay) {
  auto mdns = open_mdns();
  auto waiting =
      std::async(std::launch::async, [&] { return mdns->resolve(TYPE, "Nobody." + TYPE); });
  std::this_thread::sleep_for(300ms);
  const auto before = Clock::now();
  mdns->close();
  ASSERT_EQ(waiting.wait_for(EARLY), std::future_status::ready);
  // Covers close() and the end of the resolve together.
  EXPECT_LT(Clock::now() - before, EARLY);
  EXPECT_FALSE(waiting.get().has_value());
  EXPECT_FALSE(mdns->resolve(TYPE, "Cam 1." + TYPE).has_value());
  EXPECT_THROW(
      mdns->browse(TYPE, [](Mdns&, const std::string&, const std::string&, ServiceChange) {}),
      MdnsError);
}

}  // namespace
}  // namespace vantrel
