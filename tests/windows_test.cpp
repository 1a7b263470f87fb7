// What only Windows has: presets in the ANSI code page, its default text
// encoding, in a folder named outside that code page; the process's
// application identifier; threads that end after sending requests.
#include <objbase.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "bridge/app.h"
#include "fake_light.h"
#include "platform/http_client.h"
#include "platform/startup.h"
#include "platform/text_encoding.h"
#include "setup/presets.h"
#include "stdout_capture.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
  std::ifstream in(path_from_utf8(path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PresetsOnWindows, AnsiCodePageStrictlyBothWaysUnderAnyFolderName) {
  if (GetACP() != 1252) GTEST_SKIP() << "the ANSI code page here is " << GetACP() << ", not 1252";
  EXPECT_EQ(default_encoding(), "cp1252");
  // Beside the test, not in the profile's temporary folder, which a bare
  // Wine environment may not have made.
  const fs::path dir = fs::current_path() / path_from_utf8(
                                                "vantrel Pr\xC3\xBC"
                                                "fung \xE6\x97\xA5\xE6\x9C\xAC " +
                                                std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  const std::string path = utf8_of(dir / "preset.txt");
  PresetManager manager;

  ASSERT_EQ(manager.save_preset(path, "vMix", "Cam\xC3\xA9ra", Json::array()),
            (Json{{"success", true}}));
  const std::string saved = "switcher_type:vMix\r\nip:Cam\xE9ra\r\nflash_mode:0\r\n";
  EXPECT_EQ(read_file(path), saved);
  EXPECT_EQ(manager.load_preset(path)["data"]["ip"], "Cam\xC3\xA9ra");

  EXPECT_EQ(manager.save_preset(path, "vMix", "Cam \xE6\x97\xA5", Json::array()),
            (Json{{"success", false},
                  {"error", "character U+65E5 at offset 27 cannot be encoded in cp1252"}}));
  EXPECT_EQ(read_file(path), saved);

  fs::remove_all(dir);
}

// The shell groups the taskbar buttons and notifications by the identifier
// the process sets for itself.
TEST(StartUpOnWindows, TheProcessCarriesTheApplicationId) {
  {
    test::StdoutCapture capture;
    set_windows_app_id();
    EXPECT_EQ(capture.text(), "") << "the shell's function was not reached";
  }
  using GetId = HRESULT(WINAPI*)(PWSTR*);
  const auto get_id = reinterpret_cast<GetId>(reinterpret_cast<void*>(
      GetProcAddress(LoadLibraryW(L"shell32.dll"), "GetCurrentProcessExplicitAppUserModelID")));
  ASSERT_NE(get_id, nullptr);
  PWSTR id = nullptr;
  const HRESULT read = get_id(&id);
  if (read == E_NOTIMPL) GTEST_SKIP() << "this Windows cannot read the identifier back (Wine)";
  ASSERT_EQ(read, S_OK);
  const std::wstring got(id);
  CoTaskMemFree(id);
  const std::string expected = APP_USER_MODEL_ID;  // ASCII
  EXPECT_EQ(got, std::wstring(expected.begin(), expected.end()));
}

// Lights are commanded from threads that come and go (identify, flash, the
// links' workers), and what a thread keeps for its requests must not outlive
// it badly: mingw-w64 frees a thread_local's storage before running its
// destructor. Such a fault ends the process; under Wine, whose debugger ends
// it quietly, the line Wine writes fails the test (tests/CMakeLists.txt).
TEST(HttpOnWindows, ThreadsEndCleanlyAfterSendingRequests) {
  peers::FakeLight light;
  const std::string url = "http://" + light.address() + "/api/ndi_tally_cmd";
  for (int round = 0; round < 25; ++round) {
    std::vector<std::thread> senders;
    for (int i = 0; i < 8; ++i) {
      senders.emplace_back(
          [&] { http_post(url, "application/x-www-form-urlencoded", "state=off", 5s); });
    }
    for (auto& t : senders)
      t.join();
  }
  EXPECT_EQ(light.requests().size(), 200u);
}

}  // namespace
}  // namespace vantrel
