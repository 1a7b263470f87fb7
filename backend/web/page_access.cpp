#include "web/page_access.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <system_error>
#include <utility>

#include "platform/text_encoding.h"

namespace vantrel {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with its %XX escapes decoded; none for a broken escape.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

// A file or folder name the page's files have: letters, digits, '-', '_'
// and '.', not first.
bool ordinary_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

// The value of `name` among `pairs` ("a=1; b=2" with `separator` ';', or
// "a=1&b=2" with '&'); every one of them, as a name may come twice.
std::vector<std::string_view> values_of(std::string_view pairs, char separator,
                                        std::string_view name) {
  std::vector<std::string_view> values;
  while (!pairs.empty()) {
    const std::size_t end = std::min(pairs.find(separator), pairs.size());
    std::string_view pair = pairs.substr(0, end);
    pairs.remove_prefix(std::min(end + 1, pairs.size()));
    while (!pair.empty() && pair.front() == ' ')
      pair.remove_prefix(1);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name)
      values.push_back(pair.substr(eq + 1));
  }
  return values;
}

}  // namespace

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool PageAccess::host_allowed(std::string_view host) const {
  return std::any_of(hosts.begin(), hosts.end(),
                     [&](const std::string& h) { return equal_ignoring_case(h, host); });
}

bool same_origin(std::string_view origin, std::string_view host) {
  constexpr std::string_view scheme = "http://";
  return !host.empty() && origin.size() > scheme.size() &&
         equal_ignoring_case(origin.substr(0, scheme.size()), scheme) &&
         equal_ignoring_case(origin.substr(scheme.size()), host);
}

namespace {

// Four numbers from 0 to 255, each of one to three digits, as a browser
// writes an IPv4 address in `Host`.
bool ipv4_literal(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    int value = 0;
    while (digits < text.size() && digits < 4 &&
           std::isdigit(static_cast<unsigned char>(text[digits])))
      value = value * 10 + (text[digits++] - '0');
    if (digits == 0 || digits > 3 || value > 255) return false;
    text.remove_prefix(digits);
  }
  return text.empty();
}

}  // namespace

bool crew_host_allowed(std::string_view host, std::uint16_t port,
                       const std::vector<std::string>& names) {
  std::string_view name = host;
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    if (host.substr(colon + 1) != std::to_string(port)) return false;
  }
  if (name.ends_with('.')) name.remove_suffix(1);  // a fully qualified name's root
  if (name.empty()) return false;
  return ipv4_literal(name) || equal_ignoring_case(name, "localhost") ||
         std::any_of(names.begin(), names.end(),
                     [&](const std::string& own) { return equal_ignoring_case(own, name); });
}

bool PageAccess::origin_allowed(std::string_view origin, std::string_view host) const {
  return origin.empty() || (host_allowed(host) && same_origin(origin, host));
}

bool PageAccess::token_in_cookie(std::string_view cookie_header) const {
  const auto values = values_of(cookie_header, ';', cookie_name);
  return std::any_of(values.begin(), values.end(),
                     [&](std::string_view v) { return same_secret(v, token); });
}

bool PageAccess::token_in_query(std::string_view query) const {
  const auto values = values_of(query, '&', "token");
  return std::any_of(values.begin(), values.end(),
                     [&](std::string_view v) { return same_secret(v, token); });
}

std::string PageAccess::cookie() const {
  return cookie_name + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
}

bool CrewAccess::allowed(std::string_view query, std::string_view cookie_header) const {
  if (code.empty()) return true;
  const auto values = values_of(cookie_header, ';', cookie_name);
  return code_in_query(query) || std::any_of(values.begin(), values.end(), [&](std::string_view v) {
           return same_secret(v, code);
         });
}

bool CrewAccess::code_in_query(std::string_view query) const {
  const auto values = values_of(query, '&', "code");
  return !code.empty() && std::any_of(values.begin(), values.end(),
                                      [&](std::string_view v) { return same_secret(v, code); });
}

std::string CrewAccess::cookie() const {
  return cookie_name + "=" + code + "; Path=/; HttpOnly; SameSite=Strict";
}

bool CrewAccess::valid_code(std::string_view code) {
  return code.size() <= MAX_CODE && std::all_of(code.begin(), code.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

std::optional<int> crew_tally_input(std::string_view target_path, int max_input) {
  constexpr std::string_view prefix = "/tally/";
  if (!target_path.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = target_path.substr(prefix.size());
  if (digits.empty() || digits.size() > 9 || digits.front() == '0') return std::nullopt;
  int input = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    input = input * 10 + (c - '0');
  }
  if (input > max_input) return std::nullopt;
  return input;
}

std::optional<std::filesystem::path> page_file(const std::filesystem::path& root,
                                               std::string_view target_path) {
  if (target_path.empty() || target_path.front() != '/') return std::nullopt;
  const auto decoded = percent_decoded(target_path.substr(1));
  if (!decoded) return std::nullopt;
  std::string_view rest = *decoded;
  if (rest.empty()) rest = "index.html";
  std::filesystem::path file = root;
  while (!rest.empty()) {
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    const std::string_view name = rest.substr(0, slash);
    if (!ordinary_name(name)) return std::nullopt;
    file /= path_from_utf8(std::string(name));
    rest.remove_prefix(slash);
    if (!rest.empty()) {
      rest.remove_prefix(1);
      if (rest.empty()) return std::nullopt;  // a folder is no page file
    }
  }
  // Links are followed: the file must still be inside the folder.
  std::error_code ec;
  const auto real_root = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  const auto real_file = std::filesystem::canonical(file, ec);
  if (ec || !std::filesystem::is_regular_file(real_file, ec)) return std::nullopt;
  const auto [root_end, _] =
      std::mismatch(real_root.begin(), real_root.end(), real_file.begin(), real_file.end());
  if (root_end != real_root.end()) return std::nullopt;
  return real_file;
}

std::optional<std::string_view> content_type_of(const std::filesystem::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".json", "application/json"},
      {".webm", "video/webm"},
      {".mp4", "video/mp4"},
  }};
  const std::string ext = file.extension().string();
  for (const auto& [e, type] : types) {
    if (equal_ignoring_case(e, ext)) return type;
  }
  return std::nullopt;
}

}  // namespace vantrel
