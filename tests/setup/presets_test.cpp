#include "setup/presets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "locale_env.h"
#include "outputs/outputs.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Light {
  Light(std::string ip, std::string input_num, bool green_disable = false,
        std::string input_name = "")
      : ip(std::move(ip)),
        input_num(std::move(input_num)),
        green_disable(green_disable),
        input_name(std::move(input_name)) {}
  std::string ip, input_num;
  bool green_disable;
  std::string input_name;  // none when empty, as a record holds it
};

// Defaults are those of a file that sets nothing.
struct Preset {
  Preset(std::string switcher_type = "vMix", std::string ip = "", bool flash_mode = false,
         std::vector<Light> lights = {})
      : switcher_type(std::move(switcher_type)),
        ip(std::move(ip)),
        flash_mode(flash_mode),
        lights(std::move(lights)) {}
  Preset with_outputs(Json o) const {
    Preset p = *this;
    p.outputs = std::move(o);
    return p;
  }
  // The light settings, which have no place in the constructor.
  Preset with(long long refresh, bool lights_off) const {
    Preset p = *this;
    p.refresh_seconds = refresh;
    p.lights_off_on_link_end = lights_off;
    return p;
  }
  std::string switcher_type;
  std::string ip;
  bool flash_mode;
  std::vector<Light> lights;
  long long refresh_seconds = 0;
  bool lights_off_on_link_end = false;
  Json outputs = preset_outputs_default();

  // The PresetData record, its keys in their fixed order.
  Json data() const {
    Json tally_lights = Json::array();
    for (const Light& l : lights) {
      tally_lights.push_back(
          Json{{"ip", l.ip}, {"input_num", l.input_num}, {"green_disable", l.green_disable}});
      if (!l.input_name.empty()) tally_lights.back()["input_name"] = l.input_name;
    }
    return Json{{"switcher_type", switcher_type},
                {"ip", ip},
                {"flash_mode", flash_mode},
                {"tally_lights", tally_lights},
                {"refresh_seconds", refresh_seconds},
                {"lights_off_on_link_end", lights_off_on_link_end},
                {"outputs", outputs}};
  }
};

// Presets are read and written in UTF-8 unless a test chooses another locale.
class Presets : public ::testing::Test {
 protected:
  test::ScopedLocaleEnv env{"C.UTF-8", std::nullopt, std::nullopt, std::nullopt};
  test::TempDir dir;
  const std::string path = dir.file("preset.txt");
  PresetManager manager;
};

struct LoadCase {
  const char* name;
  std::string file;
  Preset expected;
};

TEST_F(Presets, LoadReadsKnownKeysAndIgnoresEverythingElse) {
  const LoadCase cases[] = {
      {"empty_file", "", {}},
      {"blank_lines_and_unknown_keys", "\n\r\n   \nport:8099\nip\n#ip:1\n", {}},
      {"vmix_ip_after_atem", "switcher_type:ATEM\nvmix_ip:10.0.0.9\n", {"vMix", "10.0.0.9"}},
      {"atem_after_vmix_ip", "vmix_ip:10.0.0.9\nswitcher_type:ATEM\n", {"ATEM", "10.0.0.9"}},
      {"last_line_wins",
       "ip:1\nswitcher_type:A\nflash_mode:1\nip:2\nswitcher_type:B\nflash_mode:0\n",
       {"B", "2", false}},
      {"value_runs_to_the_end_with_colons_and_inner_spaces",
       "ip: 10.0.0.5:8099 x \n",
       {"vMix", " 10.0.0.5:8099 x"}},
      {"flash_mode_true_is_not_1", "flash_mode:true\n", {}},
      {"flash_mode_1_within_spaces", "  flash_mode:1  \n", {"vMix", "", true}},
      {"flash_mode_space_before_1", "flash_mode: 1\n", {}},
      {"flash_mode_01", "flash_mode:01\n", {}},
      {"keys_are_case_sensitive", "Switcher_Type:ATEM\nIP:1.2.3.4\nFLASH_MODE:1\nTally:a,1\n", {}},
      {"byte_order_mark_loses_the_first_line",
       "\xEF\xBB\xBFswitcher_type:ATEM\nip:1\n",
       {"vMix", "1"}},
      {"lf_crlf_lone_cr_and_no_final_end",
       "switcher_type:ATEM\rip:1\r\nflash_mode:1\ntally:a,2",
       {"ATEM", "1", true, {{"a", "2"}}}},
      // Tab, VT, FF, U+001C-U+001F, NEL, NBSP, ideographic space; LS and NNBSP at the end.
      {"white_space_trimmed",
       "\t\v\f\x1C\x1D\x1E\x1F\xC2\x85\xC2\xA0\xE3\x80\x80ip:x\xE2\x80\xA8\xE2\x80\xAF \n",
       {"vMix", "x"}},
      // Zero-width space is no white space; U+0445 ends in the byte of NEL.
      {"other_characters_kept", "ip:\xE2\x80\x8Bx\xD1\x85\n", {"vMix", "\xE2\x80\x8Bx\xD1\x85"}},
      {"only_cr_and_lf_end_lines",
       "ip:a\xE2\x80\xA8switcher_type:ATEM\x0B\x0C\xC2\x85z\n",
       {"vMix", "a\xE2\x80\xA8switcher_type:ATEM\x0B\x0C\xC2\x85z"}},
      {"light_settings", "refresh_seconds:10\nlights_off_on_link_end:1\n", Preset{}.with(10, true)},
      {"light_settings_last_valid_line_wins",
       "refresh_seconds:3600\nrefresh_seconds:0\nrefresh_seconds:5\nlights_off_on_link_end:1\n"
       "lights_off_on_link_end:0\n",
       Preset{}.with(5, false)},
      {"light_settings_out_of_range_or_not_numbers_pass_by",
       "refresh_seconds:7\nrefresh_seconds:3601\nrefresh_seconds:-1\nrefresh_seconds:1x\n"
       "refresh_seconds:99999999999999999999\nlights_off_on_link_end:true\n",
       Preset{}.with(7, false)},
      {"outputs",
       "tsl_destination:10.0.0.60,8900,5.0,udp\ntsl_destination:mv.local,9000,3.1,udp\n"
       "tsl_destination:bad,port,5.0,udp\ntsl_destination:a,1,5.0\ntsl_address_offset:-3\n"
       "tsl_label:1,Cam 1, left: wide\ntsl_label:0,zero\ntsl_label:x\nvmix_tally_server:8199\n",
       Preset{}.with_outputs(Json::parse(R"({
         "tsl": {"destinations": [
                   {"host": "10.0.0.60", "port": 8900, "version": "5.0", "transport": "udp"},
                   {"host": "mv.local", "port": 9000, "version": "3.1", "transport": "udp"}],
                 "address_offset": -3, "labels": {"1": "Cam 1, left: wide"}},
         "vmix_tally_server": {"enabled": true, "port": 8199}})"))},
      {"outputs_out_of_range_pass_by", "vmix_tally_server:0\ntsl_address_offset:x\n", {}},
      {"tally_server_address_before_or_after_its_port",
       "vmix_tally_server_address:192.168.1.20\nvmix_tally_server:8299\n",
       Preset{}.with_outputs(Json::parse(R"({
         "tsl": {"destinations": [], "address_offset": 0, "labels": {}},
         "vmix_tally_server": {"enabled": true, "port": 8299, "bind_address": "192.168.1.20"}})"))},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.file);
    EXPECT_EQ(manager.load_preset(path), (Json{{"success", true}, {"data", c.expected.data()}}));
  }
}

TEST_F(Presets, TallyLinesCutAtTheNextColonSplitAtCommasAndAddUp) {
  const LoadCase cases[] = {
      {"two_fields", "tally:10.0.0.5,3\n", {"vMix", "", false, {{"10.0.0.5", "3", false}}}},
      {"address_alone_or_nothing_ignored", "tally:10.0.0.5\ntally:\n", {}},
      {"four_fields_third_is_1",
       "tally:10.0.0.5,3,1,x\n",
       {"vMix", "", false, {{"10.0.0.5", "3", true}}}},
      {"third_field_exactly_1",
       "tally:a,1,0\ntally:b,2,true\ntally:c,3,11\ntally:d,4,\n",
       {"vMix", "", false, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}}},
      {"address_with_port_keeps_one_field", "tally:10.0.0.5:80,3,1\n", {}},
      {"colon_after_the_input",
       "tally:10.0.0.5,3:x,1\n",
       {"vMix", "", false, {{"10.0.0.5", "3", false}}}},
      {"empty_fields",
       "tally:,,1\ntally:10.0.0.6,\n",
       {"vMix", "", false, {{"", "", true}, {"10.0.0.6", "", false}}}},
      {"fields_not_trimmed",
       "tally: 10.0.0.5 , 3 , 1\n",
       {"vMix", "", false, {{" 10.0.0.5 ", " 3 ", false}}}},
      {"input_not_validated", "tally:a,zwei\n", {"vMix", "", false, {{"a", "zwei"}}}},
      {"name_field_unescaped",
       "tally:a,3,1,name=Cam%2C%202%3A%25%E6%97%A5,x\ntally:b,4,0,name=%c3%a9\n",
       {"vMix",
        "",
        false,
        {{"a", "3", true, "Cam, 2:%\xE6\x97\xA5"}, {"b", "4", false, "\xC3\xA9"}}}},
      {"name_that_is_not_one_dropped_light_kept",
       "tally:a,1,0,name=%ZZ\ntally:b,2,0,name=%C3\ntally:c,3,0,name=%4\n"
       "tally:d,4,0,name=\ntally:e,5,name=x\n",
       {"vMix", "", false, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}}},
      {"add_up_in_file_order_duplicates_included",
       "tally:b,2\nip:x\ntally:a,1,1\ntally:b,2\n",
       {"vMix", "x", false, {{"b", "2"}, {"a", "1", true}, {"b", "2"}}}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.file);
    EXPECT_EQ(manager.load_preset(path), (Json{{"success", true}, {"data", c.expected.data()}}));
  }
}

TEST_F(Presets, ParserStaysInBoundsOnIllFormedBytes) {
  const std::pair<std::string, Preset> cases[] = {
      {"ip:x\xE2\x80", {"vMix", "x\xE2\x80"}},
      {" \x85ip:y", {}},  // a stray continuation byte is no NEL
      {"\x80\x80\x80\x80 ", {}},
      {"ip:x\xE0\x80\xA0", {"vMix", "x\xE0\x80\xA0"}},  // an overlong space is no space
      {"tally:\xF0,\xC2\n\xF4", {"vMix", "", false, {{"\xF0", "\xC2"}}}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(PresetManager::_parse_preset(text), expected.data());
  }
}

TEST_F(Presets, LoadFailsWholeOnFileAndDecodingErrors) {
  const std::string good = "switcher_type:ATEM\nip:10.0.0.1\ntally:a,1\n";
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> file;
    std::string error;
  };
  const Case cases[] = {
      {"missing", dir.file("none.txt"), std::nullopt,
       dir.file("none.txt") + ": No such file or directory"},
      {"directory", dir.path(), std::nullopt, dir.path() + ": Is a directory"},
      {"undecodable_after_good_lines", path, good + "tally:b\xFF,2\n",
       path + ": invalid UTF-8: byte 0xFF at offset 48 (invalid start byte)"},
      {"cut_character_at_the_end", path, good + "ip:\xC3",
       path + ": invalid UTF-8: byte 0xC3 at offset 44 (unexpected end of data)"},
      {"larger_than_a_preset", path, good + std::string(PresetManager::MAX_FILE_SIZE, ' '),
       path + ": larger than 1048576 bytes, not a preset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file) write_file(c.path, *c.file);
    EXPECT_EQ(manager.load_preset(c.path), (Json{{"success", false}, {"error", c.error}}));
  }

  // The bound is inclusive.
  const std::string largest = good + std::string(PresetManager::MAX_FILE_SIZE - good.size(), ' ');
  write_file(path, largest);
  EXPECT_EQ(manager.load_preset(path)["data"]["switcher_type"], "ATEM");
}

struct SaveCase {
  const char* name;
  std::string switcher_type, ip;
  Json lights;
  bool flash_mode;
  std::string file;
  Json options = nullptr;
};

TEST_F(Presets, SaveWritesTheLinesInOrderAndReplacesTheWholeFile) {
  const SaveCase cases[] = {
      {"no_lights_exactly_three_lines", "vMix", "", Json::array(), false,
       "switcher_type:vMix\nip:\nflash_mode:0\n"},
      {"lights_with_an_empty_or_absent_field_left_out", "ATEM", "10.0.0.2",
       Json::parse(R"([{"ip": "10.0.0.5", "input_num": "1", "green_disable": true},
                       {"ip": "10.0.0.6", "input_num": ""},
                       {"input_num": "3", "green_disable": true},
                       {"ip": "10.0.0.7", "input_num": null},
                       {},
                       {"ip": "10.0.0.8", "input_num": "4", "green_disable": null},
                       {"ip": "10.0.0.9", "input_num": "5", "green_disable": false}])"),
       true,
       "switcher_type:ATEM\nip:10.0.0.2\nflash_mode:1\n"
       "tally:10.0.0.5,1,1\ntally:10.0.0.8,4,0\ntally:10.0.0.9,5,0\n"},
      {"values_written_verbatim", " Tri:Caster ", "10.0.0.3:5951 ",
       Json::parse(R"([{"ip": " a:b ", "input_num": "x,y", "green_disable": false, "name": 5}])"),
       false, "switcher_type: Tri:Caster \nip:10.0.0.3:5951 \nflash_mode:0\ntally: a:b ,x,y,0\n"},
      {"text_in_the_locale_encoding", "cam\xC3\xA9ra", "", Json::array(), false,
       "switcher_type:cam\xC3\xA9ra\nip:\nflash_mode:0\n"},
      {"light_settings_after_the_lights",
       "vMix",
       "",
       Json::parse(R"([{"ip": "a", "input_num": "1"}])"),
       false,
       "switcher_type:vMix\nip:\nflash_mode:0\ntally:a,1,0\nrefresh_seconds:3600\n"
       "lights_off_on_link_end:1\n",
       {{"refresh_seconds", 3600}, {"lights_off_on_link_end", true}}},
      {"outputs_after_the_light_settings", "vMix", "", Json::array(), false,
       "switcher_type:vMix\nip:\nflash_mode:0\nrefresh_seconds:5\n"
       "tsl_destination:10.0.0.60,8900,5.0,tcp\ntsl_address_offset:4\ntsl_label:2,Cam, 2\n"
       "vmix_tally_server:8199\n",
       Json::parse(R"({"refresh_seconds": 5, "outputs": {
         "tsl": {"destinations": [{"host": "10.0.0.60", "port": 8900, "version": "5.0",
                                   "transport": "tcp"}],
                 "address_offset": 4, "labels": {"2": "Cam, 2"}},
         "vmix_tally_server": {"enabled": true, "port": 8199}}})")},
      {"tally_server_address_after_its_port", "vMix", "", Json::array(), false,
       "switcher_type:vMix\nip:\nflash_mode:0\nvmix_tally_server:8199\n"
       "vmix_tally_server_address:192.168.1.20\n",
       Json::parse(R"({"outputs": {"vmix_tally_server":
         {"enabled": true, "port": 8199, "bind_address": "192.168.1.20"}}})")},
      {"outputs_off_write_nothing", "vMix", "", Json::array(), false,
       "switcher_type:vMix\nip:\nflash_mode:0\n",
       Json::parse(R"({"outputs": {"tsl": {"destinations": []},
                                   "vmix_tally_server": {"enabled": false, "port": 9000}}})")},
      {"light_settings_at_their_defaults_write_nothing",
       "vMix",
       "",
       Json::array(),
       false,
       "switcher_type:vMix\nip:\nflash_mode:0\n",
       {{"refresh_seconds", 0}, {"lights_off_on_link_end", false}}},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A longer old file shows that nothing of it is left behind.
    write_file(path, std::string(4096, 'x') + "\n");
    EXPECT_EQ(manager.save_preset(path, c.switcher_type, c.ip, c.lights, c.flash_mode, c.options),
              (Json{{"success", true}}));
    EXPECT_EQ(read_file(path), c.file);
  }
}

TEST_F(Presets, SaveRewritesInPlaceKeepingIdentityPermissionsAndLinks) {
  const std::string target = dir.file("target.txt");
  write_file(target, "old\n");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(target, path);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  ASSERT_EQ(manager.save_preset(path, "vMix", "10.0.0.1", Json::array()),
            (Json{{"success", true}}));

  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(read_file(target), "switcher_type:vMix\nip:10.0.0.1\nflash_mode:0\n");
}

TEST_F(Presets, FailedSaveLeavesTheOldFileByteForByte) {
  const Json good = Json::parse(R"({"ip": "10.0.0.5", "input_num": "1"})");
  struct Case {
    const char* name;
    std::string switcher_type;
    Json lights;
    std::string error;
    Json options = nullptr;
  };
  const Case cases[] = {
      {"light_not_a_record_after_good_ones", "vMix", Json::array({good, good, "10.0.0.9,3,0"}),
       "light 3 is not a record"},
      {"null_light", "vMix", Json::array({good, nullptr}), "light 2 is not a record"},
      {"address_not_text", "vMix", Json::parse(R"([{"ip": 5, "input_num": "1"}])"),
       "light 1: ip is not text"},
      {"input_not_text", "vMix", Json::parse(R"([{"ip": "a", "input_num": 1}])"),
       "light 1: input_num is not text"},
      {"flag_not_boolean", "vMix",
       Json::parse(R"([{"ip": "a", "input_num": "1", "green_disable": "1"}])"),
       "light 1: green_disable is not a boolean"},
      {"lights_not_a_list", "vMix", good, "tally_lights is not a list"},
      {"ill_formed_text_in_the_last_light", "vMix",
       Json::array({good, Json{{"ip", "b\xC3"}, {"input_num", "2"}}}),
       "invalid UTF-8: byte 0xC3 at offset 70 (invalid continuation byte)"},
      {"options_not_a_record", "vMix", Json::array({good}), "options is not a record",
       Json::array()},
      {"refresh_as_text",
       "vMix",
       Json::array({good}),
       "refresh_seconds must be a whole number from 0 to 3600",
       {{"refresh_seconds", "5"}}},
      {"refresh_past_its_bound",
       "vMix",
       Json::array({good}),
       "refresh_seconds must be a whole number from 0 to 3600",
       {{"refresh_seconds", 3601}}},
      {"lights_off_not_boolean",
       "vMix",
       Json::array({good}),
       "lights_off_on_link_end is not a boolean",
       {{"lights_off_on_link_end", 1}}},
      {"tsl_host_with_a_comma", "vMix", Json::array({good}), "A TSL destination holds a comma",
       Json::parse(R"({"outputs": {"tsl": {"destinations": [
         {"host": "a,b", "port": 1, "version": "5.0", "transport": "udp"}]}}})")},
      {"tsl_label_with_a_line_break", "vMix", Json::array({good}),
       "The label of input 2 holds a line break",
       Json::parse(R"({"outputs": {"tsl": {"labels": {"2": "a\nb"}}}})")},
      {"tsl_port_out_of_range", "vMix", Json::array({good}),
       "TSL destination 1: port must be a whole number from 1 to 65535",
       Json::parse(R"({"outputs": {"tsl": {"destinations": [{"host": "a", "port": 0}]}}})")},
  };
  const std::string old = "switcher_type:ATEM\r\nip:10.1.1.1\r\nflash_mode:1\r\ntally:x,1,0\xFF";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, old);
    EXPECT_EQ(manager.save_preset(path, c.switcher_type, "10.0.0.1", c.lights, true, c.options),
              (Json{{"success", false}, {"error", c.error}}));
    EXPECT_EQ(read_file(path), old);

    const std::string fresh = dir.file("fresh.txt");
    EXPECT_FALSE(
        manager.save_preset(fresh, c.switcher_type, "", c.lights, false, c.options)["success"]);
    EXPECT_FALSE(fs::exists(fresh));
  }
}

TEST_F(Presets, SaveReportsTheFileLayersErrors) {
  const std::string missing_dir = dir.file("none/preset.txt");
  const std::pair<std::string, std::string> cases[] = {
      {missing_dir, missing_dir + ": No such file or directory"},
      {dir.path(), dir.path() + ": Is a directory"},
      // Writes fail there as on a full disk.
      {"/dev/full", "/dev/full: No space left on device"},
  };
  for (const auto& [target, error] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(manager.save_preset(target, "vMix", "10.0.0.1", Json::array()),
              (Json{{"success", false}, {"error", error}}));
  }
  EXPECT_FALSE(fs::exists(dir.file("none")));
}

TEST_F(Presets, SavedPresetLoadsBackLessTheLightsLeftOut) {
  const Json lights = Json::parse(R"([
      {"ip": "10.0.0.5", "input_num": "1", "green_disable": false},
      {"ip": "", "input_num": "2", "green_disable": true},
      {"ip": " 10.0.0.6", "input_num": "3 ", "green_disable": true},
      {"ip": "cam\u00e9ra-\u65e5", "input_num": "12"},
      {"ip": "10.0.0.5", "input_num": "1", "green_disable": false},
      {"ip": "10.0.0.7", "input_num": "4", "input_name": " Cam, 2: 100%\n\u65e5 "}])");
  const Preset expected{"TriCaster",
                        " 10.0.0.9 x",
                        true,
                        {{"10.0.0.5", "1", false},
                         {" 10.0.0.6", "3 ", true},
                         {"cam\xC3\xA9ra-\xE6\x97\xA5", "12", false},
                         {"10.0.0.5", "1", false},
                         {"10.0.0.7", "4", false, " Cam, 2: 100%\n\xE6\x97\xA5 "}}};
  ASSERT_EQ(manager.save_preset(path, expected.switcher_type, expected.ip, lights, true),
            (Json{{"success", true}}));
  EXPECT_EQ(manager.load_preset(path), (Json{{"success", true}, {"data", expected.data()}}));

  ASSERT_EQ(manager.save_preset(path, expected.switcher_type, expected.ip, lights, true,
                                {{"refresh_seconds", 30}, {"lights_off_on_link_end", true}}),
            (Json{{"success", true}}));
  EXPECT_EQ(manager.load_preset(path),
            (Json{{"success", true}, {"data", expected.with(30, true).data()}}));

  ASSERT_EQ(manager.save_preset(path, "vMix", "", Json::array()), (Json{{"success", true}}));
  EXPECT_EQ(manager.load_preset(path), (Json{{"success", true}, {"data", Preset{}.data()}}));
}

TEST_F(Presets, LegacyLocaleEncodingIsUsedStrictlyBothWays) {
  const test::GeneratedLocale latin1("en_US", "ISO-8859-1");
  const test::ScopedLocaleEnv latin1_env(latin1.name(), std::nullopt, std::nullopt, latin1.dir());

  ASSERT_EQ(manager.save_preset(path, "vMix", "caf\xC3\xA9", Json::array()),
            (Json{{"success", true}}));
  const std::string saved = "switcher_type:vMix\nip:caf\xE9\nflash_mode:0\n";
  EXPECT_EQ(read_file(path), saved);
  EXPECT_EQ(manager.load_preset(path)["data"]["ip"], "caf\xC3\xA9");

  const Json euro = Json::array({Json{{"ip", "10.0.0.5"}, {"input_num", "\xE2\x82\xAC"}}});
  EXPECT_EQ(manager.save_preset(path, "vMix", "", euro),
            (Json{{"success", false},
                  {"error", "character U+20AC at offset 51 cannot be encoded in ISO-8859-1"}}));
  EXPECT_EQ(read_file(path), saved);

  // An input's name is written in ASCII, so no name stops a save.
  const Json named = Json::array(
      {Json{{"ip", "10.0.0.5"}, {"input_num", "2"}, {"input_name", "\xE2\x82\xAC cam"}}});
  ASSERT_EQ(manager.save_preset(path, "OBS", "", named), (Json{{"success", true}}));
  EXPECT_EQ(manager.load_preset(path)["data"]["tally_lights"][0]["input_name"], "\xE2\x82\xAC cam");

  // Bytes that are not UTF-8 are text here.
  write_file(path, "ip:\xFF\n");
  EXPECT_EQ(manager.load_preset(path)["data"]["ip"], "\xC3\xBF");
}

}  // namespace
}  // namespace vantrel
