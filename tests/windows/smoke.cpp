// The Windows builds of Expat, RE2, libcurl and nlohmann-json, each doing
// the kind of work the core asks of it. The HTTP cases need a loopback server
// and a refused loopback port, given by scripts/windows_smoke.sh.
#include <curl/curl.h>
#include <expat.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// Runs four libraries through small jobs and compares the results with exact expected values. The
// Expat handlers collect what they see in an Elements reached through the user-data pointer, and
// post() gathers an HTTP reply through collect(). Both HTTP tests get their URL from env(), which
// turns an unset variable into an empty string, so a missing setting fails the test's own
// assertion before any request is sent.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

struct Elements {
  std::vector<std::string> names;
  std::string text;
};

// XML_TRUE marks this buffer as the last one, so a document left incomplete is an error, and the
// parser takes no further input.
XML_Status parse(XML_Parser parser, const std::string& xml) {
  return XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
}

TEST(Expat, ReportsNamespacedNamesAndExpandsEntities) {
  // The '|' joins namespace URI and local name, so element b:x is reported as "urn:b|x".
  XML_Parser parser = XML_ParserCreateNS(nullptr, '|');
  Elements seen;
  XML_SetUserData(parser, &seen);
  XML_SetStartElementHandler(parser, [](void* data, const XML_Char* name, const XML_Char**) {
    static_cast<Elements*>(data)->names.emplace_back(name);
  });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* s, int len) {
    // Expat passes text without a terminating null and may split one run over several calls, hence
    // the length and the append.
    static_cast<Elements*>(data)->text.append(s, static_cast<size_t>(len));
  });
  const std::string xml =
      "<!DOCTYPE r [<!ENTITY e 'entity'>]>"
      "<r xmlns='urn:a' xmlns:b='urn:b' b:at='&e;'><b:x>&e; text</b:x></r>";
  ASSERT_EQ(parse(parser, xml), XML_STATUS_OK) << XML_ErrorString(XML_GetErrorCode(parser));
  EXPECT_EQ(seen.names, (std::vector<std::string>{"urn:a|r", "urn:b|x"}));
  EXPECT_EQ(seen.text, "entity text");
  XML_ParserFree(parser);
}

// The entity protections that Debian's security patches carry are compiled
// in only when the build defines XML_DTD as 1.
TEST(Expat, StopsEntityAmplification) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  std::string xml = "<!DOCTYPE r [<!ENTITY a0 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'>";
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = "&a" + std::to_string(i - 1) + ";";
    std::string value;
    for (int k = 0; k < 10; ++k)
      value += prev;
    // Each level repeats the one before ten times, so a9 stands for 10^9 copies of a0 in a very
    // short document.
    xml += "<!ENTITY a" + std::to_string(i) + " '" + value + "'>";
  }
  xml += "]><r>&a9;</r>";
  EXPECT_EQ(parse(parser, xml), XML_STATUS_ERROR);
  EXPECT_EQ(XML_GetErrorCode(parser), XML_ERROR_AMPLIFICATION_LIMIT_BREACH);
  XML_ParserFree(parser);
}

TEST(Re2, MatchesAndCaptures) {
  std::string name;
  int number = 0;
  // \p{L} takes é as one character because RE2 reads UTF-8 by default; the digits are converted
  // into the int.
  ASSERT_TRUE(RE2::FullMatch("input 12 é", R"((\w+) (\d+) \p{L})", &name, &number));
  EXPECT_EQ(name, "input");
  EXPECT_EQ(number, 12);
  // Case folding comes from the regenerated Unicode tables.
  EXPECT_TRUE(RE2::FullMatch("ÉCLAIR", "(?i)éclair"));
  EXPECT_FALSE(RE2::PartialMatch("abc", "\\d"));
}

TEST(Json, RoundTrips) {
  const auto doc = nlohmann::json::parse(R"({"inputs":[1,2],"name":"é"})");
  EXPECT_EQ(doc.at("inputs").size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(doc.dump()), doc);
}

// libcurl may deliver a body in pieces, and treats a return value other than the size offered as a
// write error that ends the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// code is the transfer's outcome and status the HTTP one; status is 0 when no response came.
struct Post {
  CURLcode code;
  long status;
  std::string body;
};

Post post(const std::string& url, const std::string& body) {
  Post result{CURLE_OK, 0, ""};
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer without copying the text, so body must live until the transfer
  // ends. Setting it also makes the request a POST.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  // The L suffix matters: the variadic call reads a long.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  result.code = curl_easy_perform(curl);
  // The status has to be read before the cleanup frees the handle.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_cleanup(curl);
  return result;
}

TEST(Curl, PostsToLoopbackServer) {
  const std::string url = env("VANTREL_SMOKE_URL");
  ASSERT_FALSE(url.empty()) << "VANTREL_SMOKE_URL names the loopback server";
  // The server answers with what it received, so the body must have crossed.
  const Post r = post(url + "/echo", "Function=Cut&Input=3");
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /echo Function=Cut&Input=3");
}

TEST(Curl, ReportsRefusedLoopbackPort) {
  const std::string url = env("VANTREL_SMOKE_REFUSED_URL");
  ASSERT_FALSE(url.empty()) << "VANTREL_SMOKE_REFUSED_URL names a closed loopback port";
  const Post r = post(url, "x");
  EXPECT_EQ(r.code, CURLE_COULDNT_CONNECT) << curl_easy_strerror(r.code);
  EXPECT_STREQ(curl_easy_strerror(r.code), "Couldn't connect to server");
}

}  // namespace
