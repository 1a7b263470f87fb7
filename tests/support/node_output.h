#pragma once

#ifndef _WIN32
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace vantrel::test {

// What a Node.js command writes; fails the test when it does not end well.
inline std::string node_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (!pipe) return {};
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << output;
  return output;
}

}  // namespace vantrel::test
#endif
