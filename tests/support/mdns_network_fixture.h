#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>

#include "mdns_network.h"

namespace vantrel::test {

// A test with a network of its own: avahi-daemon in one namespace, lights
// announced from another. Skipped, saying why, where namespaces cannot be
// made; the daemons' logs are shown when the test fails.
class OnAnMdnsNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = MdnsNetwork::cannot_run(); !why.empty()) GTEST_SKIP() << why;
    network = std::make_unique<MdnsNetwork>();
  }
  void TearDown() override {
    if (HasFailure() && network) std::cout << network->logs();
  }

  std::unique_ptr<MdnsNetwork> network;
};

}  // namespace vantrel::test
