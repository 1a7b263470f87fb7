// The figures of a benchmark as scripts/bench.sh collects them: given --rows,
// a benchmark prints one tab-separated line per figure, "figure, median, p99,
// floor, ratio of the median to the floor", in place of its own layout.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::bench {

// In a cell that has no value: no p99 of a single measurement, no floor.
inline constexpr const char* NONE = "–";

inline bool rows_wanted(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--rows") return true;
  }
  return false;
}

// A tab or line end in a name or a reason would break the row apart.
inline std::string one_cell(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

inline std::string number(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// `decimals` applies to the median, p99 and floor; the ratio has two.
inline void print_row(const std::string& figure, int decimals, double median,
                      std::optional<double> p99, std::optional<double> floor) {
  const std::string ratio = floor && *floor > 0 ? number(median / *floor, 2) : NONE;
  std::printf("%s\t%s\t%s\t%s\t%s\n", one_cell(figure).c_str(), number(median, decimals).c_str(),
              p99 ? number(*p99, decimals).c_str() : NONE,
              floor ? number(*floor, decimals).c_str() : NONE, ratio.c_str());
}

// A figure this machine cannot measure, and why.
inline void print_skipped(const std::string& figure, const std::string& why) {
  std::printf("%s\tskipped: %s\n", one_cell(figure).c_str(), one_cell(why).c_str());
}

}  // namespace vantrel::bench
