/*
 * Checks the order, grouping and timing in which a ScriptQueue hands out the scripts pushed to it.
 * A table drives the queue through pushes, answers, ends of a hold and takes, and compares what
 * the first three returned and what the takes gave. Times are offsets from one starting point and
 * are passed into the queue, so the table needs no sleeping. A second test takes one script made
 * of a tally and two statuses, runs it in Node with a handler that throws, and compares what was
 * heard there.
 */
#include "bridge/script_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/json.h"
#include "locale_env.h"
#include "node_output.h"

namespace vantrel {
namespace {

// The statements a taken script runs, joined by "; ": several ride in one
// script each in a guard of its own, which the Node test below runs.
std::string statements(const std::string& script) {
  // Group 1 is the single line between the braces, so a statement with a line break in it would
  // not be found.
  static const std::regex guarded(R"(try \{\n([^\n]*)\n\} catch)");
  std::string out;
  for (std::sregex_iterator m(script.begin(), script.end(), guarded), end; m != end; ++m)
    out += (out.empty() ? "" : "; ") + (*m)[1].str();
  // A script with no guard in it comes back whole, so a lone statement is compared by its plain
  // text.
  return out.empty() ? script : out;
}

TEST(ScriptQueue, TalliesKeepTheirGapStatusesRideAlongOrWaitAndAnswersFollowWhatCameFirst) {
  using enum Delivery::Kind;
  using Ms = std::chrono::milliseconds;
  // One case pushes a status at 500 ms and then takes at hold - 1 ms, so the hold must stay above
  // 500 ms for its times to run forward.
  constexpr auto hold = ScriptQueue::STATUS_HOLD;
  // Takes at 50 and 60 ms expect to be told to wait, so the gap must stay longer than 60 ms.
  constexpr auto gap = ScriptQueue::TALLY_GAP;
  // One step: push a script (or, with `answer`, a call's answer); or, with
  // `push` null, take at `at` what the queue gives until it says to stop or
  // to wait; or, with `hold_over`, tell it the time it named has come.
  struct Op {
    const char* push;
    Delivery delivery = every;
    // An offset from the case's t0. An answer and a hold_over pass no time to the queue, so theirs
    // is unused.
    Ms at{0};
    bool hold_over = false;
    bool answer = false;
  };
  const auto take = [](Ms at) { return Op{nullptr, every, at}; };
  const auto answer = [](const char* record) { return Op{record, every, Ms{0}, false, true}; };
  const Op hold_over{nullptr, every, Ms{0}, true};
  const auto wait = [](Ms at) { return "wait " + std::to_string(at.count()); };
  const struct {
    const char* name;
    std::vector<Op> ops;
    // Takes add nothing here, so this can be shorter than `ops`. In the first case a, b and c give
    // true, false, true: b joins the delivery that a started, and c comes after the take has run
    // it to its end.
    std::vector<bool> starts;        // what each push and hold_over answered
    std::vector<std::string> taken;  // "wait <ms>" where the queue said to wait
  } cases[] = {
      {"a_push_when_idle_starts_a_delivery_and_later_ones_join_it",
       {{"a"}, {"b"}, take(Ms{0}), {"c"}, take(Ms{0})},
       {true, false, true},
       {"a", "b", "c"}},
      {"tallies_waiting_give_way_to_the_newest_at_the_end",
       {{"t1", newest}, {"connected"}, {"t2", newest}, {"error"}, {"t3", newest}, take(Ms{0})},
       {true, false, false, false, false},
       {"connected", "error", "t3"}},
      {"a_tally_already_taken_is_not_replaced",
       {{"t1", newest}, take(Ms{0}), {"t2", newest}, {"disconnected"}, take(Ms{0})},
       {true, true, false},
       {"t1", "t2", "disconnected"}},
      {"a_tally_waits_out_the_gap_after_the_last_the_newest_winning",
       {{"t1", newest},
        take(Ms{0}),
        {"t2", newest},
        take(Ms{50}),
        {"t3", newest},
        take(Ms{60}),
        hold_over,
        take(gap)},
       {true, true, true, true},
       {"t1", wait(gap), wait(gap), "t3"}},
      {"anything_else_goes_at_once_a_held_tally_just_before_it",
       {{"t1", newest}, take(Ms{0}), {"t2", newest}, take(Ms{50}), {"disconnected"}, take(Ms{60})},
       {true, true, true},
       {"t1", wait(gap), "t2", "disconnected"}},
      {"an_answer_follows_the_scripts_asked_for_before_it_a_held_tally_included",
       {{"t1", newest}, take(Ms{0}), {"t2", newest}, {"disconnected"}, answer("ok"), take(Ms{10})},
       {true, true, false, false},
       {"t1", "t2", "disconnected", "answer ok"}},
      {"statuses_ride_along_with_the_next_script_the_newest_per_key",
       {{"sa", {status, "a"}},
        {"t1", newest},
        {"sb", {status, "b"}},
        {"sa2", {status, "a"}},
        {"connected"},
        take(Ms{0})},
       {true, false, false, false, false},
       {"t1; sa2; sb", "connected"}},
      {"statuses_never_ride_with_an_answer",
       {{"sa", {status, "a"}}, answer("ok"), take(Ms{0})},
       {true, false},
       {"answer ok", wait(hold)}},
      {"statuses_alone_wait_until_the_oldest_is_due_then_come_as_one_script",
       {{"sa", {status, "a"}, Ms{0}},
        take(Ms{0}),
        {"sb", {status, "b"}, Ms{500}},
        hold_over,
        take(hold - Ms{1}),
        hold_over,
        take(hold)},
       {true, false, true, true},
       {wait(hold), wait(hold), "sa; sb"}},
      {"statuses_wait_with_a_held_tally_and_go_with_it",
       {{"t1", newest},
        take(Ms{0}),
        {"t2", newest},
        {"sa", {status, "a"}},
        take(Ms{10}),
        hold_over,
        take(gap)},
       {true, true, false, true},
       {"t1", wait(gap), "t2; sa"}},
      {"a_tally_during_a_hold_starts_at_once_and_takes_the_statuses",
       {{"sa", {status, "a"}}, take(Ms{0}), {"t1", newest}, take(Ms{0}), hold_over},
       {true, true, false},
       {wait(hold), "t1; sa"}},
      {"a_hold_over_while_a_delivery_is_under_way_starts_nothing",
       {{"sa", {status, "a"}}, take(Ms{0}), {"t1", newest}, hold_over, take(Ms{0})},
       {true, true, false},
       {wait(hold), "t1; sa"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptQueue queue;
    const auto t0 = ScriptQueue::Clock::now();
    std::vector<bool> starts;
    std::vector<std::string> taken;
    for (const auto& op : c.ops) {
      // Tested before `push`, since an answer carries its text in `push` too.
      if (op.answer) {
        starts.push_back(queue.push_answer(7, op.push));
      } else if (op.push) {
        starts.push_back(queue.push(op.push, op.delivery, t0 + op.at));
      } else if (op.hold_over) {
        starts.push_back(queue.hold_over());
      } else {
        // One take goes on until the queue gives no script, noting any time it names. A status
        // pushed at 0 ms gives only wait(hold); another pushed at 500 ms does not move that time,
        // since the oldest status sets it.
        for (;;) {
          auto [script, ask_at] = queue.next(t0 + op.at);
          if (ask_at) taken.push_back(wait(std::chrono::duration_cast<Ms>(*ask_at - t0)));
          if (!script) break;
          taken.push_back(script->answers ? "answer " + script->text : statements(script->text));
        }
      }
    }
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(taken, c.taken);
  }
}

// A page handler that throws costs only its own statement: the statuses riding
// in the same script still reach the page, and the fault is still thrown.
TEST(ScriptQueue, AHandlerThatThrowsKeepsNoOtherStatementOfItsScriptFromRunning) {
#ifdef _WIN32
  GTEST_SKIP() << "needs Node";
#else
  ScriptQueue queue;
  // The statuses are pushed before the tally, yet the tally is expected to run first: they ride
  // behind the script that carries them.
  queue.push("window.onLightStatus('a')", {Delivery::status, "a"});
  queue.push("window.onLightStatus('b')", {Delivery::status, "b"});
  queue.push("window.onTallyUpdate('12')", Delivery::newest);
  const auto script = queue.next().script;
  ASSERT_TRUE(script);
  const test::TempDir temp;
  // The uncaughtException listener keeps the fault from ending Node. The exit listener is set only
  // after the script has run, so a fault thrown straight out of the script would skip that line
  // and leave no output; it has to surface later.
  std::ofstream(temp.file("driver.js")) << R"(globalThis.window = globalThis;
const heard = [];
window.onTallyUpdate = (t) => { heard.push('tally ' + t); throw new Error('handler fault'); };
window.onLightStatus = (ip) => { heard.push('status ' + ip); };
process.on('uncaughtException', (e) => { heard.push('thrown: ' + e.message); });
require('vm').runInThisContext(require('fs').readFileSync(process.argv[2], 'utf8'));
process.on('exit', () => process.stdout.write(JSON.stringify(heard)));
)";
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // Node opens it.
  std::ofstream(temp.file("script.js")) << script->text;
  const std::string output = test::node_output(
      std::string(VANTREL_NODE) + " " + temp.file("driver.js") + " " + temp.file("script.js"));
  EXPECT_EQ(Json::parse(output),
            Json({"tally 12", "status a", "status b", "thrown: handler fault"}));
#endif
}

}  // namespace
}  // namespace vantrel
