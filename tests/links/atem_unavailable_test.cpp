// Built with the ATEM client left out, as a build without one would be.
#include <gtest/gtest.h>

#include <thread>

#include "links/atem.h"
#include "switcher_events.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(AtemConnectionWithoutClient, ConnectFailsOnTheCallersThreadAndStartsNothing) {
  ASSERT_FALSE(ATEM_AVAILABLE);
  test::SwitcherEvents events;
  AtemConnection connection(events.callbacks());
  connection.connect("127.0.0.254");
  // Reported before connect returned, on this thread.
  const auto recorded = events.events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].kind, "error");
  EXPECT_EQ(recorded[0].thread, std::this_thread::get_id());
  const auto& text = recorded[0].text;
  const auto line_break = text.find('\n');
  ASSERT_NE(line_break, std::string::npos);
  EXPECT_EQ(text.find('\n', line_break + 1), std::string::npos) << "two lines";
  EXPECT_NE(text.substr(0, line_break).find("not installed"), std::string::npos);
  EXPECT_NE(text.substr(line_break + 1).find("VANTREL_ATEM_CLIENT=ON"), std::string::npos);
  EXPECT_FALSE(connection.connected());

  connection.disconnect();
  connection.cleanup();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.events().size(), 1u);
}

}  // namespace
}  // namespace vantrel
