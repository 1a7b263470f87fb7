/*
 * Tests a scan for lights twice over: against a scripted browser, and against a real avahi-daemon
 * in a network namespace. In the scripted half, a Script tells FakeMdns what to report, answer or
 * fail; opener() hands the scan a new FakeMdns, whose FakeBrowse calls the scan's handler from
 * another thread, and the scan's resolves come back to that FakeMdns. The tests then compare the
 * returned JSON, the printed lines and the CallLog, in which a full scan reads open, browse, stop,
 * close. Script and CallLog are held by reference and have to outlive the TallyDiscovery that uses
 * them.
 */
#include "setup/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "mdns_network.h"
#include "mdns_network_fixture.h"
#include "stdout_capture.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

const std::string TYPE(TallyDiscovery::SERVICE_TYPE);

std::string full(const std::string& instance) {
  return instance + "." + TYPE;
}

// The last three are Json, not strings, so a case can tell null, for a key sent without a value,
// from empty text, for a key that is absent or empty. ordered_json keeps the insertion order,
// which the tests comparing dump() rely on.
Json light(const std::string& name, const std::string& ip, int port, Json input, Json id,
           Json firmware) {
  Json record;
  record["name"] = name;
  record["ip"] = ip;
  record["port"] = port;
  record["input_num"] = std::move(input);
  record["device_id"] = std::move(id);
  record["firmware"] = std::move(firmware);
  return record;
}

Json found(std::vector<Json> lights) {
  Json result;
  result["success"] = true;
  result["devices"] = Json::array();
  for (auto& l : lights)
    result["devices"].push_back(std::move(l));
  return result;
}

Json failed(const std::string& error) {
  Json result;
  result["success"] = false;
  result["error"] = error;
  result["devices"] = Json::array();
  return result;
}

// Keeps only lines that begin with the prefix, so a line break left in a light's name can show up
// as one more mDNS line.
std::vector<std::string> lines_with(const test::StdoutCapture& capture, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& line : capture.lines()) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// ---------------------------------------------------------------------------
// A scripted stand-in for the platform's browser, for the paths a real
// network cannot be made to take on demand: failing resolves, instances
// without addresses, failures to open, browse, stop or close. Like the real
// one it reports changes on a thread of its own, and its stop waits for them.

// What one resolve answers: nothing, the details, or a failure with this text.
using Answer = std::variant<std::monostate, ServiceDetails, std::string>;

// Read through references, so a test may rewrite it between two scans made with the same opener,
// but not while one runs, as the tests take no lock for it.
struct Script {
  struct Step {
    std::string instance;
    ServiceChange change = ServiceChange::added;
  };
  std::vector<Step> changes;  // reported in order before browse() returns
  std::vector<Step> late;     // reported while the browse is being stopped
  // Answers per instance, one per resolve; the last one repeats.
  std::map<std::string, std::vector<Answer>> answers;
  // unavailable and open throw before there is a handle; browse throws when one exists and still
  // has to be closed.
  enum class Fail { none, unavailable, open, browse } fail = Fail::none;
  bool fail_stop = false;
  bool fail_close = false;
};

// The calls the scan makes of the browser, in order.
struct CallLog {
  void add(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> get() const {
    std::lock_guard lock(mutex);
    return calls;
  }
  mutable std::mutex mutex;
  std::vector<std::string> calls;
};

// FakeBrowse and FakeMdns need each other: the browse keeps only a reference here, and its members
// that use FakeMdns are defined after that class is complete.
class FakeMdns;

class FakeBrowse : public MdnsBrowse {
 public:
  FakeBrowse(FakeMdns& mdns, Mdns::ChangeHandler handler, const Script& script)
      : mdns_(mdns), handler_(std::move(handler)), script_(script) {
    // Called when all members are set, since report() uses them from another thread. The
    // constructor waits for that thread, so a scan that called browse() while holding a lock its
    // handler wants would hang here.
    report(script_.changes);
  }
  void stop() override;

 private:
  void report(const std::vector<Script::Step>& steps);

  FakeMdns& mdns_;
  Mdns::ChangeHandler handler_;
  const Script& script_;
  // Lets the late changes be reported once, however often stop() is called; the log entry and the
  // scripted failure repeat on each call.
  bool stopped_ = false;
};

// Made anew for each open, so the count of resolves per instance starts from zero in each scan.
class FakeMdns : public Mdns {
 public:
  FakeMdns(const Script& script, CallLog& log) : script_(script), log_(log) {}

  std::unique_ptr<MdnsBrowse> browse(const std::string& service_type,
                                     ChangeHandler handler) override {
    log_.add("browse " + service_type);
    if (script_.fail == Script::Fail::browse) throw MdnsError("no usable network interface");
    return std::make_unique<FakeBrowse>(*this, std::move(handler), script_);
  }

  std::optional<ServiceDetails> resolve(const std::string& service_type,
                                        const std::string& name) override {
    EXPECT_EQ(service_type, TYPE);
    // Undoes full(): cuts off the type and the one dot before it. For a shorter name the length
    // would wrap round and keep the whole name, so names must come from full().
    const std::string instance = name.substr(0, name.size() - TYPE.size() - 1);
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      const auto it = script_.answers.find(instance);
      // An instance the script does not mention is one that never answers. The check for an empty
      // list also keeps size() - 1 below from wrapping round.
      if (it == script_.answers.end() || it->second.empty()) return std::nullopt;
      // Counts up per instance and stops at the last answer: with two answers the turns are 0, 1,
      // 1 and so on.
      const std::size_t turn = std::min(resolved_[instance]++, it->second.size() - 1);
      answer = it->second[turn];
    }
    // The answer was copied out, so the throw and the returns happen without the lock. A monostate
    // matches neither get_if and ends as no result.
    if (auto* error = std::get_if<std::string>(&answer)) throw MdnsError(*error);
    if (auto* details = std::get_if<ServiceDetails>(&answer)) return *details;
    return std::nullopt;
  }

  void close() override {
    log_.add("close");
    if (script_.fail_close) throw MdnsError("close failed");
  }

  CallLog& log() { return log_; }
  const Script& script() const { return script_; }

 private:
  const Script& script_;
  CallLog& log_;
  std::mutex mutex_;
  std::map<std::string, std::size_t> resolved_;
};

void FakeBrowse::report(const std::vector<Script::Step>& steps) {
  // Capturing by reference holds because join() comes before report() returns. An exception
  // leaving handler_ on this thread would call std::terminate, so a handler that resolves has to
  // catch the scripted failures itself.
  std::thread([&] {
    for (const auto& step : steps)
      handler_(mdns_, TYPE, full(step.instance), step.change);
  }).join();
}

void FakeBrowse::stop() {
  mdns_.log().add("stop");
  // The flag is set before the reports go out, and the scripted failure comes after them, so even
  // a stop that throws has delivered the late changes.
  if (!std::exchange(stopped_, true)) report(script_.late);
  if (script_.fail_stop) throw MdnsError("stop failed");
}

TallyDiscovery::Opener opener(const Script& script, CallLog& log) {
  return [&script, &log]() -> std::unique_ptr<Mdns> {
    log.add("open");
    if (script.fail == Script::Fail::unavailable) {
      throw MdnsUnavailable("mDNS/DNS-SD service missing: install and start avahi-daemon");
    }
    if (script.fail == Script::Fail::open) throw MdnsError("cannot open");
    return std::make_unique<FakeMdns>(script, log);
  };
}

// A short scan is enough, because the fake has reported all of its changes by the time browse()
// returns. The log is declared first so that it outlives the discovery that writes to it.
Json scan(const Script& script, double seconds = 0.05) {
  CallLog log;
  TallyDiscovery discovery(opener(script, log));
  return discovery.discover(seconds);
}

ServiceDetails details(std::string ip, std::optional<std::uint16_t> port = 80,
                       std::vector<TxtProperty> txt = {}) {
  ServiceDetails d;
  d.addresses.push_back(std::move(ip));
  d.port = port;
  d.txt = std::move(txt);
  return d;
}

struct RecordCase {
  const char* what;
  std::string instance;
  ServiceDetails answer;
  Json expected;
};

TEST(TallyDiscoveryScan, BuildsEachRecordFromTheResolvedInstance) {
  const Json none = nullptr;
  // Addresses differ in every row, because records with the same address would merge and shift the
  // indexes compared below. In the last row the full name is A, dot, type, B, dot, type; dropping
  // dot and type twice leaves AB. In the row with bad UTF-8, the cut-off E2 82 gives one U+FFFD,
  // while FF FE gives two.
  const RecordCase cases[] = {
      {"port 0 becomes 80", "Cam A", details("192.0.2.1", 0),
       light("Cam A", "192.0.2.1", 80, "", "", "")},
      {"no port becomes 80", "Cam B", details("192.0.2.2", std::nullopt),
       light("Cam B", "192.0.2.2", 80, "", "", "")},
      {"other ports kept", "Cam C", details("192.0.2.3", 8080),
       light("Cam C", "192.0.2.3", 8080, "", "", "")},
      {"key without value is null, empty value is empty", "Cam D",
       details("192.0.2.4", 80, {{"input", std::nullopt}, {"id", ""}}),
       light("Cam D", "192.0.2.4", 80, none, "", "")},
      {"values stay text", "Cam E",
       details("192.0.2.5", 80, {{"input", "007"}, {"fw", "1.2.3"}, {"id", "e"}}),
       light("Cam E", "192.0.2.5", 80, "007", "e", "1.2.3")},
      {"bad UTF-8 replaced", "Cam F",
       details("192.0.2.6", 80,
               {{"fw",
                 "\xff\xfe"
                 "1"},
                {"id", "caf\xc3\xa9\xe2\x82"}}),
       light("Cam F", "192.0.2.6", 80, "", "caf\u00e9\uFFFD", "\uFFFD\uFFFD1")},
      {"keys match exactly, in lower case", "Cam G",
       details("192.0.2.7", 80, {{"Input", "1"}, {"FW", "2"}, {"id ", "3"}}),
       light("Cam G", "192.0.2.7", 80, "", "", "")},
      {"of two equal keys the later wins", "Cam H",
       details("192.0.2.8", 80,
               {{"input", "1"}, {"input", std::nullopt}, {"id", "x"}, {"id", "y"}}),
       light("Cam H", "192.0.2.8", 80, none, "y", "")},
      {"first address taken", "Cam I", ServiceDetails{{"192.0.2.9", "2001:db8::9"}, 80, {}},
       light("Cam I", "192.0.2.9", 80, "", "", "")},
      {"white space stripped, inner kept", " \t Stage  Left \n", details("192.0.2.10"),
       light("Stage  Left", "192.0.2.10", 80, "", "", "")},
      {"Unicode spaces stripped", "\u00a0Booth\u3000\u2009", details("192.0.2.11"),
       light("Booth", "192.0.2.11", 80, "", "", "")},
      {"dots in the instance kept", "Studio.B cam", details("192.0.2.12"),
       light("Studio.B cam", "192.0.2.12", 80, "", "", "")},
      {"every occurrence of the type removed", "A" + std::string(".") + TYPE + "B",
       details("192.0.2.13"), light("AB", "192.0.2.13", 80, "", "", "")},
  };
  Script script;
  std::vector<Json> expected;
  for (const auto& c : cases) {
    script.changes.push_back({c.instance});
    script.answers[c.instance] = {c.answer};
    expected.push_back(c.expected);
  }
  const Json result = scan(script);
  ASSERT_EQ(result["devices"].size(), std::size(cases)) << result.dump();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(result["devices"][i], cases[i].expected) << cases[i].what;
  }
  // Keys in the page's order; the input number is text, never a number.
  EXPECT_EQ(
      result["devices"][4].dump(),
      R"({"name":"Cam E","ip":"192.0.2.5","port":80,"input_num":"007","device_id":"e","firmware":"1.2.3"})");
}

// Four ends of a resolve: no answer, an answer without addresses, an error, and a usable one. Only
// the last is listed and only the error prints a line; the scan itself still succeeds.
TEST(TallyDiscoveryScan, LeavesOutWhatDoesNotResolveAndReportsOnlyFailures) {
  test::StdoutCapture capture;
  Script script;
  script.changes = {{"Silent"}, {"No address"}, {"Broken"}, {"Fine"}};
  script.answers["Silent"] = {std::monostate{}};
  script.answers["No address"] = {ServiceDetails{{}, 80, {{"input", "1"}}}};
  script.answers["Broken"] = {std::string("resolver failed")};
  script.answers["Fine"] = {details("192.0.2.20")};
  EXPECT_EQ(scan(script), found({light("Fine", "192.0.2.20", 80, "", "", "")}));
  EXPECT_EQ(lines_with(capture, "mDNS"), std::vector<std::string>{"mDNS resolve error for Broken." +
                                                                  TYPE + ": resolver failed"});
}

// The line break and the escape character sit in the name and again in the error text. Were either
// left unescaped, the part after the break would begin with mDNS and lines_with() would return a
// second line.
TEST(TallyDiscoveryScan, NamesInFailureLinesCannotSplitOrForgeThem) {
  test::StdoutCapture capture;
  Script script;
  const std::string instance = "Cam\r\nmDNS resolve error for Other: forged\x1b[2J";
  script.changes = {{instance}};
  // As the platform's browser words a name it cannot resolve.
  script.answers[instance] = {"not an instance of " + TYPE + ": \"" + full(instance) + "\""};
  EXPECT_EQ(scan(script), found({}));
  const std::string escaped = "Cam\\r\\nmDNS resolve error for Other: forged\\x1b[2J." + TYPE;
  EXPECT_EQ(lines_with(capture, "mDNS"),
            std::vector<std::string>{"mDNS resolve error for " + escaped + ": not an instance of " +
                                     TYPE + ": \"" + escaped + "\""});
}

TEST(TallyDiscoveryScan, KeepsOneRecordPerAddressAtItsFirstPlace) {
  Script script;
  // A light renamed during the scan answers under its old and its new name.
  script.changes = {{"Old name"}, {"Other"}, {"New name"}};
  script.answers["Old name"] = {details("192.0.2.30", 80, {{"id", "old"}})};
  script.answers["Other"] = {details("192.0.2.31")};
  script.answers["New name"] = {details("192.0.2.30", 8080, {{"id", "new"}, {"input", "2"}})};
  EXPECT_EQ(scan(script), found({light("New name", "192.0.2.30", 8080, "2", "new", ""),
                                 light("Other", "192.0.2.31", 80, "", "", "")}));
}

TEST(TallyDiscoveryScan, IgnoresRemovalsAndResolvesUpdatesAgain) {
  Script script;
  // Cam's second resolve, from the update, changes fw from 1 to 2 in place; the removal in between
  // takes nothing off the list. Gone has an answer too, so it would be listed if a removal were
  // resolved.
  script.changes = {{"Cam", ServiceChange::added},
                    {"Cam", ServiceChange::removed},
                    {"Gone", ServiceChange::removed},
                    {"Next", ServiceChange::added},
                    {"Cam", ServiceChange::updated}};
  script.answers["Cam"] = {details("192.0.2.40", 80, {{"fw", "1"}}),
                           details("192.0.2.40", 80, {{"fw", "2"}})};
  script.answers["Gone"] = {details("192.0.2.41")};
  script.answers["Next"] = {details("192.0.2.42")};
  EXPECT_EQ(scan(script), found({light("Cam", "192.0.2.40", 80, "", "", "2"),
                                 light("Next", "192.0.2.42", 80, "", "", "")}));
}

TEST(TallyDiscoveryScan, EachScanStartsEmptyTakesItsFullLengthAndEndsAtItsCopy) {
  CallLog log;
  Script script;
  TallyDiscovery discovery(opener(script, log));
  script.changes = {{"First"}};
  script.answers["First"] = {details("192.0.2.50")};
  script.answers["Late"] = {details("192.0.2.51")};
  script.late = {{"Late"}};  // answers while the scan is being released
  // Late is reported from inside stop(), so its absence shows that the list was copied before the
  // browse was stopped.
  EXPECT_EQ(discovery.discover(0.05), found({light("First", "192.0.2.50", 80, "", "", "")}));

  script.changes = {{"Second"}};
  script.answers["Second"] = {details("192.0.2.52")};
  script.late.clear();
  const auto started = Clock::now();
  EXPECT_EQ(discovery.discover(0.3), found({light("Second", "192.0.2.52", 80, "", "", "")}));
  EXPECT_GE(Clock::now() - started, 300ms);
  EXPECT_EQ(log.get(), (std::vector<std::string>{"open", "browse " + TYPE, "stop", "close", "open",
                                                 "browse " + TYPE, "stop", "close"}));
}

struct FailureCase {
  const char* what;
  Script::Fail fail;
  double seconds;
  Json expected;
  std::vector<std::string> calls;
};

TEST(TallyDiscoveryScan, FailuresGiveAFailureRecordAfterTheRelease) {
  test::StdoutCapture capture;
  // The duration is checked before anything is opened, hence the empty call lists. NaN has a row
  // because each ordered comparison with it is false, so a test for below 0 or above 3600 alone
  // would let it pass.
  const FailureCase cases[] = {
      {"service missing",
       Script::Fail::unavailable,
       0.05,
       failed("mDNS/DNS-SD service missing: install and start avahi-daemon"),
       {"open"}},
      {"cannot open", Script::Fail::open, 0.05, failed("cannot open"), {"open"}},
      // The handle is closed though no browse was ever held.
      {"cannot browse",
       Script::Fail::browse,
       0.05,
       failed("no usable network interface"),
       {"open", "browse " + TYPE, "close"}},
      {"negative duration",
       Script::Fail::none,
       -1.0,
       failed("scan duration must be 0 to 3600 seconds"),
       {}},
      {"duration not a number",
       Script::Fail::none,
       std::nan(""),
       failed("scan duration must be 0 to 3600 seconds"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CallLog log;
    Script script;
    script.fail = c.fail;
    const auto started = Clock::now();
    const Json result = TallyDiscovery(opener(script, log)).discover(c.seconds);
    EXPECT_EQ(result.dump(), c.expected.dump());
    EXPECT_EQ(log.get(), c.calls);
    EXPECT_LT(Clock::now() - started, 1s);  // no scan was waited out
  }
  // A scan that fails as a whole speaks through its record only; the printed lines are for single
  // lights.
  EXPECT_TRUE(capture.lines().empty());
}

// Stop throws first, and close must still be called after it; the list found before is returned
// unchanged.
TEST(TallyDiscoveryScan, FailuresToStopOrCloseAreIgnored) {
  CallLog log;
  Script script;
  script.fail_stop = true;
  script.fail_close = true;
  script.changes = {{"Cam"}};
  script.answers["Cam"] = {details("192.0.2.60")};
  TallyDiscovery discovery(opener(script, log));
  EXPECT_EQ(discovery.discover(0.05), found({light("Cam", "192.0.2.60", 80, "", "", "")}));
  EXPECT_EQ(log.get(), (std::vector<std::string>{"open", "browse " + TYPE, "stop", "close"}));
}

TEST(TallyDiscoveryScan, OverlappingScansWaitForEachOther) {
  CallLog log;
  Script script;
  script.changes = {{"Cam"}};
  script.answers["Cam"] = {details("192.0.2.70")};
  TallyDiscovery discovery(opener(script, log));
  auto first = std::async(std::launch::async, [&] { return discovery.discover(0.3); });
  // Once this loop ends the first scan has logged its open, so the second is sure to come after
  // it. The 0.3 s of the first leave the second time to arrive while it still runs.
  while (log.get().empty())
    std::this_thread::sleep_for(1ms);
  auto second = std::async(std::launch::async, [&] { return discovery.discover(0.05); });
  const Json expected = found({light("Cam", "192.0.2.70", 80, "", "", "")});
  EXPECT_EQ(first.get(), expected);
  EXPECT_EQ(second.get(), expected);
  // Had the scans run side by side, the second open would stand before the first close.
  EXPECT_EQ(log.get(), (std::vector<std::string>{"open", "browse " + TYPE, "stop", "close", "open",
                                                 "browse " + TYPE, "stop", "close"}));
}

TEST(TallyDiscoveryScan, ListIsBoundedAgainstAFloodOfLights) {
  test::StdoutCapture capture;
  Script script;
  const std::size_t count = TallyDiscovery::MAX_DEVICES + 2;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "L" + std::to_string(i);
    script.changes.push_back({name});
    // Spreads the index over two bytes, so each light has its own address: L1025 gets 198.18.4.1.
    script.answers[name] = {
        details("198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256))};
  }
  // An address already listed is still updated when the list is full.
  script.changes.push_back({"Renamed"});
  script.answers["Renamed"] = {details("198.18.0.0", 81)};
  const Json result = scan(script);
  ASSERT_EQ(result["devices"].size(), TallyDiscovery::MAX_DEVICES);
  // Renamed has the address of L0, so it takes over that place, 0, with port 81 and does not count
  // as one more light.
  EXPECT_EQ(result["devices"][0], light("Renamed", "198.18.0.0", 81, "", "", ""));
  EXPECT_EQ(lines_with(capture, "mDNS"),
            (std::vector<std::string>{
                "mDNS resolve error for L1024." + TYPE + ": more than 1024 lights",
                "mDNS resolve error for L1025." + TYPE + ": more than 1024 lights"}));
}

// ---------------------------------------------------------------------------
// The real thing: avahi-daemon in a network namespace of the test's own, and
// lights announced by an independent mDNS stack from a second one.

class DiscoveryOnANetwork : public test::OnAnMdnsNetwork {
 protected:
  // A scan made from inside the browser's namespace.
  Json discover(Clock::duration* took = nullptr, std::optional<double> seconds = std::nullopt) {
    Json result;
    network->in_browser_namespace([&] {
      const auto started = Clock::now();
      // Without seconds the scan gets no argument, which tests the default length; callers expect
      // at least 3 s of it.
      result = seconds ? discovery.discover(*seconds) : discovery.discover();
      if (took) *took = Clock::now() - started;
    });
    return result;
  }

  // Built without an opener, so it uses the platform's own browser instead of the fake.
  TallyDiscovery discovery;
};

// Real answers arrive in no fixed order, so the network test looks records up by address. A
// duplicate address fails the test and leaves the first record in the map.
std::map<std::string, Json> by_ip(const Json& devices) {
  std::map<std::string, Json> out;
  for (const auto& d : devices) {
    EXPECT_TRUE(out.emplace(d["ip"].get<std::string>(), d).second) << "twice: " << d.dump();
  }
  return out;
}

TEST_F(DiscoveryOnANetwork, FindsEachAnnouncedLightOnceAndKeepsOneThatLeaves) {
  test::StdoutCapture capture;
  network->announce({
      {" Stage Left ", 0, {"192.0.2.11"}, {}},
      // IPv4 first, however the light lists them.
      {"Cam 2", 8080, {"2001:db8::12", "192.0.2.12"}, {"input", "INPUT=9", "id=cam-2", "fw="}},
      // Of a repeated key only the first counts.
      {"Cam 3", 81, {"192.0.2.13"}, {"input=3", "fw=\xff\xfe\x31", "id=3", "input=4"}},
      {"Booth old", 80, {"192.0.2.14"}, {"id=old"}},
      {"Booth new", 80, {"192.0.2.14"}, {"id=new"}},
      {"Leaving", 80, {"192.0.2.15"}, {"input=5"}},
      {"Cam 6", 80, {"2001:db8::16"}, {"input=6"}},
  });
  // The lights are listed within some 100 ms. The goodbye takes a quarter of
  // a second to send and Avahi reports the removal a second after it (the
  // one-second TTL of a goodbye), so this scan is longer than the default to
  // have the removal well inside it even on a loaded machine.
  Clock::duration took{};
  auto scan = std::async(std::launch::async, [&] { return discover(&took, 6.0); });
  // Gives the lights time to be listed first; one withdrawn earlier might never be found, and the
  // test is about one that leaves afterwards.
  std::this_thread::sleep_for(1500ms);
  // The index counts from 0 in the announced list, so 5 is Leaving.
  network->withdraw(5);
  const Json result = scan.get();

  ASSERT_EQ(result.begin().key(), "success");
  ASSERT_EQ(result["success"], true) << result.dump();
  EXPECT_GE(took, 6s);
  auto lights = by_ip(result["devices"]);
  const auto at = [&lights](const Json& record) {
    const auto it = lights.find(record["ip"].get<std::string>());
    return it == lights.end() ? Json() : it->second;
  };
  const Json none = nullptr;
  // Cam 3 keeps input 3, not 4, though the scan lets the later of two equal keys win: the repeat
  // is gone before the scan sees it. Cam 2 sent input without a value, which gives null.
  const std::vector<Json> expected = {
      light("Stage Left", "192.0.2.11", 80, "", "", ""),
      light("Cam 2", "192.0.2.12", 8080, none, "cam-2", ""),
      light("Cam 3", "192.0.2.13", 81, "3", "3", "\uFFFD\uFFFD1"),
      light("Leaving", "192.0.2.15", 80, "5", "", ""),
      light("Cam 6", "2001:db8::16", 80, "6", "", ""),
  };
  for (const auto& e : expected)
    EXPECT_EQ(at(e), e);
  // Whichever name resolved last, the record is all of that one.
  const Json booth = at(light("", "192.0.2.14", 0, "", "", ""));
  // Both names share one address and may answer in either order, so what fails here is a mix of
  // the two, such as the name of one with the id of the other.
  EXPECT_TRUE(booth == light("Booth old", "192.0.2.14", 80, "", "old", "") ||
              booth == light("Booth new", "192.0.2.14", 80, "", "new", ""))
      << booth.dump();
  // Seven are announced and six listed: the five expected and one record for both Booths.
  EXPECT_EQ(lights.size(), expected.size() + 1) << result.dump();
  EXPECT_TRUE(lines_with(capture, "mDNS").empty());

  // The goodbye did reach the network: the next scan no longer finds the light.
  const Json next = discover(&took);
  EXPECT_GE(took, 3s);
  lights = by_ip(next["devices"]);
  EXPECT_EQ(lights.count("192.0.2.15"), 0u) << next.dump();
  EXPECT_EQ(lights.size(), expected.size()) << next.dump();
}

TEST_F(DiscoveryOnANetwork, EmptyNetworkGivesAnEmptyListAfterTheFullScan) {
  Clock::duration took{};
  EXPECT_EQ(discover(&took).dump(), R"({"success":true,"devices":[]})");
  EXPECT_GE(took, 3s);
}

TEST_F(DiscoveryOnANetwork, WithoutTheDaemonTheScanFailsAtOnce) {
  network->stop_avahi();
  Clock::duration took{};
  const Json result = discover(&took);
  // Well under the default scan of 3 s or more, so the missing daemon was noticed without waiting
  // the scan out.
  EXPECT_LT(took, 1s);
  ASSERT_EQ(result.size(), 3u) << result.dump();
  EXPECT_EQ(result.begin().key(), "success");
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["devices"], Json::array());
  const std::string error = result["error"];
  EXPECT_NE(error.find("mDNS/DNS-SD service is not available"), std::string::npos) << error;
  EXPECT_NE(error.find("install avahi-daemon"), std::string::npos) << error;
  EXPECT_EQ(std::prev(result.end()).key(), "devices");
}

// Outside a test network the process's bus leads nowhere, as on a machine
// without the service; this needs no namespace, so it runs everywhere. On
// Windows it is a system without the DNS-SD browser (Wine, or before 1809).
TEST(TallyDiscoveryWithoutTheService, FailsAtOnceSayingHowToProvideIt) {
#ifndef _WIN32
  // Checked first: on the machine's own bus a running Avahi could answer, and the scan would then
  // succeed.
  ASSERT_EQ(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), test::MdnsNetwork::bus_address());
#endif
  TallyDiscovery discovery;
  const auto started = Clock::now();
  const Json result = discovery.discover();
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["devices"], Json::array());
  EXPECT_NE(result["error"].get<std::string>().find(test::missing_service_hint()),
            std::string::npos)
      << result.dump();
}

}  // namespace
}  // namespace vantrel
