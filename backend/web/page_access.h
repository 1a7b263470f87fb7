#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// Who may reach the page server, and which file a request names: the rules,
// without the sockets, so each can be held to a table of cases.
struct PageAccess {
  // `Host` values the server answers to ("127.0.0.1:8190", ...), compared
  // without regard to case: a page reached by any other name could be a
  // site that made its own name point at this computer.
  std::vector<std::string> hosts;
  std::string token;        // every request shows it, as a cookie or in the query
  std::string cookie_name;  // "vantrel-<port>": two instances' cookies never meet

  bool host_allowed(std::string_view host) const;
  // An `Origin` (empty when the request had none) that may make the request:
  // none, or the page's own origin on an allowed host. A WebSocket upgrade
  // must have one.
  bool origin_allowed(std::string_view origin, std::string_view host) const;
  // Whether `cookie_header` (the request's Cookie header) or `query` (the
  // target's text after '?') carries the token.
  bool token_in_cookie(std::string_view cookie_header) const;
  bool token_in_query(std::string_view query) const;
  // The Set-Cookie value that keeps the token for the page's later requests.
  std::string cookie() const;
};

// Who may open the crew's tally pages: anyone on the network, or, when the
// operator set an access code, whoever shows it, in the address's query
// (`code=`) or in the cookie the server sets once it has been shown there.
struct CrewAccess {
  std::string code;         // empty: none is asked
  std::string cookie_name;  // "vantrel-crew-<port>": cookies do not tell ports apart

  // Whether the request may be answered; `query` is the target's text after '?'.
  bool allowed(std::string_view query, std::string_view cookie_header) const;
  bool code_in_query(std::string_view query) const;
  std::string cookie() const;

  // A code the operator may set: letters and digits, so it stands in an
  // address unescaped and reads out over a talkback; empty for none.
  static constexpr std::size_t MAX_CODE = 64;
  static bool valid_code(std::string_view code);
};

// The input whose tally page a crew path names ("/tally/3": 3), 1 to
// `max_input`; none for any other path.
std::optional<int> crew_tally_input(std::string_view target_path, int max_input);

// Whether a WebSocket upgrade's `Origin` is the page's own, reached at `host`.
bool same_origin(std::string_view origin, std::string_view host);

// Whether a crew page's `Host` names this computer: an IPv4 address,
// "localhost" or one of `names` (the computer's own), with the server's
// `port` or none. Phones come by any of the computer's addresses, so these
// are open; any other name could be a site that made its own name point at
// this computer to read the tally through a browser on the network.
bool crew_host_allowed(std::string_view host, std::uint16_t port,
                       const std::vector<std::string>& names);

// The file under `root` that the request target's path names ("/" is
// index.html); none for a path that is not a plain relative path of
// ordinary names (no "..", no backslash, no drive, nothing hidden), or
// whose file is not a regular file inside `root` once links are followed.
std::optional<std::filesystem::path> page_file(const std::filesystem::path& root,
                                               std::string_view target_path);

// The media type of a page file, by its name; none for kinds the page does
// not use, which are then not served.
std::optional<std::string_view> content_type_of(const std::filesystem::path& file);

// Whether two texts are equal, in a time that depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace vantrel
