#include "links/link_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

// What a connection does with its link, each step as the connections take it.
enum class Step {
  up,          // the attempt has its peer: on_connected unless released
  tally,       // a line or a poll: on_tally_update while up
  lost,        // the worker sees the link end: on_disconnected if it takes it down
  failed,      // the worker fails: on_error unless released
  down,        // the worker takes the link down without a report
  disconnect,  // on_disconnected if the link was up
  cleanup,     // released without a report
};

std::vector<std::string> run(LinkLifecycle& link, const std::vector<Step>& steps) {
  std::vector<std::string> reports;
  const auto report = [&reports](const char* what) {
    return [&reports, what] { reports.push_back(what); };
  };
  for (const Step step : steps) {
    switch (step) {
      case Step::up:
        if (link.go_up()) report("connected")();
        break;
      case Step::tally:
        if (link.while_up([] {})) report("tally")();
        break;
      case Step::lost:
        link.report_end(report("disconnected"));
        break;
      case Step::failed:
        link.report_unless_released(report("error"));
        break;
      case Step::down:
        link.take_down();
        break;
      case Step::disconnect:
        if (link.release([] {})) report("disconnected")();
        break;
      case Step::cleanup:
        link.release([] {});
        break;
    }
  }
  return reports;
}

TEST(LinkLifecycle, StepsGiveTheReportsOfTheLinkRules) {
  using enum Step;
  using Reports = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Reports reports;
    bool up_after;
  };
  const Case cases[] = {
      {"lost_link_reports_its_end",
       {up, tally, lost, tally},
       {"connected", "tally", "disconnected"},
       false},
      {"disconnect_reports_the_end", {up, disconnect}, {"connected", "disconnected"}, false},
      {"end_lost_then_disconnected_reported_once",
       {up, lost, disconnect},
       {"connected", "disconnected"},
       false},
      {"end_disconnected_then_lost_reported_once",
       {up, disconnect, lost},
       {"connected", "disconnected"},
       false},
      {"disconnect_without_a_link_is_quiet", {disconnect, disconnect}, {}, false},
      {"failed_attempt_reports_its_failure", {failed}, {"error"}, false},
      {"cleanup_abandons_an_attempt_silently", {cleanup, up, tally, failed, lost}, {}, false},
      {"disconnect_abandons_an_attempt_silently", {disconnect, up, failed}, {}, false},
      {"released_link_reports_nothing_more",
       {up, cleanup, tally, lost, failed, disconnect},
       {"connected"},
       false},
      {"failure_while_up_leaves_the_link_to_disconnect",
       {up, failed, tally, disconnect},
       {"connected", "error", "tally", "disconnected"},
       false},
      {"taken_down_without_a_report_has_no_end_to_report",
       {up, down, lost, disconnect},
       {"connected"},
       false},
      {"up_until_it_ends", {up, tally, tally}, {"connected", "tally", "tally"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkLifecycle link;
    EXPECT_EQ(run(link, c.steps), c.reports);
    EXPECT_EQ(link.up(), c.up_after);
  }
}

// Lets two threads go on together. Not std::latch: mingw-w64's (GCC 12) now
// and then never wakes its waiter (2 runs in 20 of 1000 rounds hung, under Wine).
class BothAtOnce {
 public:
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (++arrived_ == 2) {
      both_.notify_all();
      return;
    }
    both_.wait(lock, [this] { return arrived_ == 2; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable both_;
  int arrived_ = 0;
};

// The worker's end and disconnect() meet on two threads at once: one of them
// reports, never both, never neither.
TEST(LinkLifecycle, EndTakenByBothSidesAtOnceIsReportedOnce) {
  constexpr int ROUNDS = 1000;
  int unreported = 0, doubled = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    LinkLifecycle link;
    ASSERT_TRUE(link.go_up());
    std::atomic<int> reports{0};
    BothAtOnce start;
    std::thread worker([&] {
      start.arrive_and_wait();
      link.report_end([&] { ++reports; });
    });
    start.arrive_and_wait();
    if (link.release([] {})) ++reports;
    worker.join();
    unreported += reports == 0;
    doubled += reports > 1;
  }
  EXPECT_EQ(unreported, 0) << "of " << ROUNDS << " rounds";
  EXPECT_EQ(doubled, 0) << "of " << ROUNDS << " rounds";
}

TEST(LinkLifecycle, NothingAWorkerThrowsLeavesIt) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* failure;  // what `failed` is handed; null: not called
  };
  const Case cases[] = {
      {"finishes", [] {}, nullptr},
      {"std_exception", [] { throw std::runtime_error("socket gone"); }, "socket gone"},
      {"anything_else", [] { throw 42; }, "unknown failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> failures;
    LinkLifecycle::guard(c.body, [&](const std::exception& e) { failures.push_back(e.what()); });
    EXPECT_EQ(failures,
              c.failure ? std::vector<std::string>{c.failure} : std::vector<std::string>{});
  }

  // A failing report is the end of it: guard() is noexcept, so anything
  // leaving would end this program.
  bool reached = false;
  LinkLifecycle::guard([] { throw std::runtime_error("first"); },
                       [&](const std::exception&) {
                         reached = true;
                         throw std::runtime_error("report failed");
                       });
  EXPECT_TRUE(reached);

  LinkLifecycle link;
  ASSERT_TRUE(link.go_up());
  EXPECT_NO_THROW(link.report_unless_released([] { throw 1; }));
  EXPECT_NO_THROW(link.report_end([] { throw std::runtime_error("page gone"); }));
  EXPECT_FALSE(link.up());
  EXPECT_FALSE(link.release([] {})) << "the end was taken by the report that failed";
}

}  // namespace
}  // namespace vantrel
