#include "channel/ChannelConfig.h"

#include <gtest/gtest.h>

#include <functional>

#include "HostTestSupport.h"
#include "common/Logging.h"
#include "os/DebugOutput.h"

namespace {

using Configs = std::vector<sChannelBoxConfig>;

const std::string kSettings = "/etc/playout/CorvaneW";

// The smallest entry that makes a channel, with extra members spliced in.
std::string Entry(const std::string& extra = "") {
    return R"({"name": "Ch1", "interface": "10.0.0.5", "port": 4002, "media": "C:/Media/", "Main": "PGM1")" +
           (extra.empty() ? std::string() : ", " + extra) + "}";
}

std::string File(const std::string& entries) {
    return R"({"ChannelBox": [)" + entries + "]}";
}

struct ConfigCase {
    const char* name;
    std::string text;
    bool readOk;
    size_t channels;
    std::function<void(const Configs&)> check;
    const char* logged = "";  // a text the manager's logger must have received
};

void PrintTo(const ConfigCase& c, std::ostream* os) {
    *os << c.name;
}

class ChannelConfigTest : public testing::TestWithParam<ConfigCase> {
protected:
    TestFolder m_folder;
    std::shared_ptr<logservice::MemorySink> m_sink = std::make_shared<logservice::MemorySink>();
    logservice::ScopedService m_service{m_sink};
    os::DebugOutputCapture m_debug;
};

TEST_P(ChannelConfigTest, ReadsTheFile) {
    const ConfigCase& c = GetParam();
    const std::string path = m_folder / "config.json";
    WriteText(path, c.text);
    auto owner = CreateLogOwner("CorvaneW");
    auto logger = owner->CreateLogger("Manager");
    Configs configs;
    EXPECT_EQ(LoadChannelConfig(path, kSettings, logger, configs), c.readOk);
    ASSERT_EQ(configs.size(), c.channels);
    if (c.check) {
        c.check(configs);
    }
    EXPECT_NE(LoggedText(*m_sink).find(c.logged), std::string::npos) << LoggedText(*m_sink);
}

const ConfigCase kCases[] = {
    {"NoChannelBox", R"({"Other": []})", true, 0, nullptr},
    {"ChannelBoxIsAnObject", R"({"ChannelBox": {"name": "x"}})", true, 0, nullptr},
    {"TopIsAnArray", R"([1, 2])", true, 0, nullptr},
    {"EntryNotAnObjectIsSkipped", File("5, " + Entry()), true, 1, nullptr},
    {"Defaults", File(Entry()), true, 1,
     [](const Configs& c) {
         const sChannelBoxConfig& r = c[0];
         EXPECT_EQ(r.name, "Ch1");
         EXPECT_EQ(r.interface, 0x0A000005u);
         EXPECT_EQ(r.port, 4002);
         EXPECT_EQ(r.media, "C:/Media/");
         EXPECT_EQ(r.Main, "PGM1");
         EXPECT_EQ(r.client_timeout_in_sec, 30);
         EXPECT_EQ(r.alive_timeout_in_sec, 0);
         EXPECT_TRUE(r.show_markout_frame);
         EXPECT_EQ(r.delay4play_in_sec, 2);
         EXPECT_TRUE(r.enable_restored_start);
         EXPECT_EQ(r.delay4cancel_play_ms, 200);
         EXPECT_EQ(r.play_fifo_ms, 2000);
         EXPECT_EQ(r.play_prepare_ms, 200);
         EXPECT_EQ(r.time_precision_ms, 20);
         EXPECT_EQ(r.reset_cue, 1);
         EXPECT_EQ(r.reset_play, 1);
         EXPECT_EQ(r.norm_profile_folder, kSettings);
         EXPECT_EQ(r.teletext.subtitle_folder, kSettings);
         EXPECT_EQ(r.teletext.teletext_folder, kSettings);
         EXPECT_EQ(r.teletext.frameRate, 25.0);
         EXPECT_EQ(r.teletext.linesPerFrame, 2);
         EXPECT_EQ(r.teletext.subtitle_page_number, 888);
         EXPECT_EQ(r.teletext.teletext_default_page, 100);
         EXPECT_EQ(r.teletext.teletext_network_id, 1);
         EXPECT_EQ(r.teletext.teletext_utc_offset, 6);
         EXPECT_EQ(r.teletext.teletext_header_format, "%pp   %YYYY-%MM-%DD %cY%hh:%mm");
         EXPECT_EQ(r.teletext.teletext_header_alignment, 1);
         EXPECT_EQ(r.no_subtitle_id, "EMPTY");
         EXPECT_EQ(r.no_subtitle_delay, 60);
         EXPECT_TRUE(r.ignore_STL_JC);
         EXPECT_TRUE(r.overwrite_movie);
         EXPECT_EQ(r.delay4rec_in_sec, 2);
         EXPECT_EQ(r.rec_profile_index, 0);
         EXPECT_EQ(r.rec_stereo_cnt, 1);
         EXPECT_EQ(r.rec_stop_timeout_sec, 30);
         EXPECT_FALSE(r.use_wrec);
         EXPECT_EQ(r.rec_fifo_ms, 1000);
     }},
    {"BackslashesBecomeSlashes",
     File(Entry(R"("media": "D:\\Media\\a", "media2": "x\\y", "dsk_folder": "\\\\srv\\dsk", )"
                R"("norm_profile_folder": "n\\p", "rec_folder": "r\\f", "subtitle_folder": "s\\f", )"
                R"("teletext_folder": "t\\f")")),
     true, 1,
     [](const Configs& c) {
         EXPECT_EQ(c[0].media, "D:/Media/a");
         EXPECT_EQ(c[0].media2, "x/y");
         EXPECT_EQ(c[0].dsk_folder, "//srv/dsk");
         EXPECT_EQ(c[0].norm_profile_folder, "n/p");
         EXPECT_EQ(c[0].rec_folder, "r/f");
         EXPECT_EQ(c[0].teletext.subtitle_folder, "s/f");
         EXPECT_EQ(c[0].teletext.teletext_folder, "t/f");
     }},
    {"ClnWithoutMainBecomesMain",
     File(R"({"name": "a", "interface": "1.2.3.4", "port": 1, "media": "m", "CLN": "Clean"})"), true, 1,
     [](const Configs& c) {
         EXPECT_EQ(c[0].Main, "Clean");
         EXPECT_EQ(c[0].CLN, "");
     }},
    // A dropped entry is named in the log with its index and the reason.
    {"OnlyPstIsDropped",
     File(R"({"name": "a", "interface": "1.2.3.4", "port": 1, "media": "m", "PST": "P"})"), true, 0, nullptr,
     R"(entry 0 'a' dropped: no output: none of "Main", "PGM", "CLN", "SEC")"},
    {"MissingNameIsDropped", File(R"({"interface": "1.2.3.4", "port": 1, "media": "m", "Main": "M"})"), true,
     0, nullptr, R"(entry 0 '' dropped: no "name")"},
    {"MissingMediaIsDropped", File(R"({"name": "a", "interface": "1.2.3.4", "port": 1, "Main": "M"})"), true,
     0, nullptr, R"(entry 0 'a' dropped: no "media" folder)"},
    {"MissingPortIsDropped", File(R"({"name": "a", "interface": "1.2.3.4", "media": "m", "Main": "M"})"),
     true, 0, nullptr, R"(entry 0 'a' dropped: no "port")"},
    {"MissingInterfaceIsDropped", File(R"({"name": "a", "port": 1, "media": "m", "Main": "M"})"), true, 0,
     nullptr, R"(entry 0 'a' dropped: no "interface")"},
    {"ShortInterfaceIsDropped", File(Entry(R"("interface": "10.0.0")")), true, 0, nullptr,
     R"(entry 0 'Ch1' dropped: "interface" "10.0.0" is not a dotted IPv4 address)"},
    {"HostNameInterfaceIsDropped", File(Entry(R"("interface": "playout.local")")), true, 0, nullptr,
     R"(entry 0 'Ch1' dropped: "interface" "playout.local" is not a dotted IPv4 address)"},
    {"NonObjectEntryIsDropped", File(R"("Ch0", )" + Entry()), true, 1, nullptr,
     "entry 0 '' dropped: not an object"},
    {"DroppedEntryLeavesTheOthers",
     File(Entry(R"("interface": "10.0.0")") + ", " + Entry(R"("name": "Ch2")")), true, 1,
     [](const Configs& c) { EXPECT_EQ(c[0].name, "Ch2"); }, "entry 0 'Ch1' dropped"},
    {"PortAsText", File(Entry(R"("port": "5000")")), true, 1,
     [](const Configs& c) { EXPECT_EQ(c[0].port, 5000); }},
    {"PortOutOfRangeIsRefused", File(Entry(R"("port": 70000)") + ", " + Entry(R"("name": "Ch2")")), true, 1,
     [](const Configs& c) { EXPECT_EQ(c[0].name, "Ch2"); },
     R"(entry 0 'Ch1' dropped: "port" 70000 out of range)"},
    {"PortZeroIsRefused", File(Entry(R"("port": 0)")), true, 0, nullptr, R"("port" 0 out of range)"},
    {"NegativePortIsRefused", File(Entry(R"("port": "-1")")), true, 0, nullptr, "out of range"},
    {"PortNullFailsTheFile", File(Entry(R"("port": null)")), false, 0, nullptr, "PARSE ERROR="},
    {"NameAsNumberFailsTheFile", File(Entry(R"("name": 5)")), false, 0, nullptr, "PARSE ERROR="},
    {"IntegerAsArrayFailsTheFile", File(Entry(R"("reset_cue": [1])")), false, 0, nullptr, "PARSE ERROR="},
    {"SyntaxError", R"({"ChannelBox": [)", false, 0, nullptr, "PARSE ERROR=101"},
    {"EmptyFile", "", false, 0, nullptr, "PARSE ERROR=101"},
    {"ByteOrderMarkIsSkipped", "\xEF\xBB\xBF" + File(Entry()), true, 1, nullptr},
    {"Clamps",
     File(Entry(
         R"("play_fifo_ms": 100, "delay4cancel_play_ms": 5000, "play_prepare_ms": 1, "rec_fifo_ms": 50000)")),
     true, 1,
     [](const Configs& c) {
         EXPECT_EQ(c[0].play_fifo_ms, 500);
         EXPECT_EQ(c[0].delay4cancel_play_ms, 1000);
         EXPECT_EQ(c[0].play_prepare_ms, 100);
         EXPECT_EQ(c[0].rec_fifo_ms, 20000);
     }},
    {"UpperClamp", File(Entry(R"("play_fifo_ms": 50000)")), true, 1,
     [](const Configs& c) { EXPECT_EQ(c[0].play_fifo_ms, 20000); }},
    {"RecStopTimeoutAtLeastThree", File(Entry(R"("rec_stop_timeout_sec": 1)")), true, 1,
     [](const Configs& c) { EXPECT_EQ(c[0].rec_stop_timeout_sec, 3); }},
    {"UtcOffsetInHalfHours",
     File(Entry(R"("teletext_utc_offset": 3)") + ", " + Entry(R"("teletext_utc_offset": -1)")), true, 2,
     [](const Configs& c) {
         EXPECT_EQ(c[0].teletext.teletext_utc_offset, 6);
         EXPECT_EQ(c[1].teletext.teletext_utc_offset, -2);
     }},
    {"NetworkIdKeepsItsLowByte", File(Entry(R"("teletext_network_id": 258, "teletext_header_alignment": 2)")),
     true, 1,
     [](const Configs& c) {
         EXPECT_EQ(c[0].teletext.teletext_network_id, 2);
         EXPECT_EQ(c[0].teletext.teletext_header_alignment, 2);
     }},
    {"DskTimeOffsetSetsThreeThatMayOverride",
     File(Entry(R"("dsk_time_offset_ms": 40, "dsk_next_offset_ms": 80)")), true, 1,
     [](const Configs& c) {
         EXPECT_EQ(c[0].dsk_play_offset_ms, 40);
         EXPECT_EQ(c[0].dsk_next_offset_ms, 80);
         EXPECT_EQ(c[0].dsk_stop_offset_ms, 40);
     }},
    {"DskAnswerTimeoutSetsTheCueOne",
     File(Entry(R"("dsk_answer_timeout_sec": 7)") + ", " +
          Entry(R"("dsk_answer_timeout_sec": 7, "dsk_cue_answer_timeout_sec": 9)")),
     true, 2,
     [](const Configs& c) {
         EXPECT_EQ(c[0].dsk_cue_answer_timeout_sec, 7);
         EXPECT_EQ(c[1].dsk_answer_timeout_sec, 7);
         EXPECT_EQ(c[1].dsk_cue_answer_timeout_sec, 9);
     }},
    {"ProfileNameWinsOverIndex",
     File(Entry(R"("rec_profile_name": "XDCAM_HD_422_1280", "rec_profile_index": 1)") + ", " +
          Entry(R"("rec_profile_name": "xdcam_hd_422_1280", "rec_profile_index": 2)") + ", " +
          Entry(R"("rec_profile_index": 2)")),
     true, 3,
     [](const Configs& c) {
         EXPECT_EQ(c[0].rec_profile_index, 3);
         EXPECT_EQ(c[1].rec_profile_index, 0);
         EXPECT_EQ(c[2].rec_profile_index, 2);
     }},
    {"BoolsFromOtherKinds",
     File(Entry(R"("show_markout_frame": "NO")") + ", " + Entry(R"("show_markout_frame": "2")") + ", " +
          Entry(R"("show_markout_frame": null)") + ", " + Entry(R"("show_markout_frame": 0)")),
     true, 4,
     [](const Configs& c) {
         EXPECT_FALSE(c[0].show_markout_frame);
         EXPECT_TRUE(c[1].show_markout_frame);
         EXPECT_TRUE(c[2].show_markout_frame);
         EXPECT_FALSE(c[3].show_markout_frame);
     }},
    {"NumbersFromOtherKinds",
     File(Entry(R"("reset_cue": 2.9, "reset_play": "7x", "no_subtitle_delay": true)")), true, 1,
     [](const Configs& c) {
         EXPECT_EQ(c[0].reset_cue, 2);
         EXPECT_EQ(c[0].reset_play, 7);
         EXPECT_EQ(c[0].no_subtitle_delay, 1);
     }},
    {"EveryTextKey",
     File(Entry(
         R"("media2": "m2", "PGM": "P", "PGM2": "P2", "CLN": "C", "SEC": "S", "PST": "T", )"
         R"("FillKey1_task": "f1", "Fill1": "F1", "Key1": "K1", "FillKey2_task": "f2", "Fill2": "F2", )"
         R"("Key2": "K2", "ignore_reset_layers": "1,2", "teletext_caption": "Cap", )"
         R"("teletext_header_format": "%pp", "no_subtitle_id": "NONE", "rec_start_timecode": "10:00:00:00")")),
     true, 1,
     [](const Configs& c) {
         const sChannelBoxConfig& r = c[0];
         EXPECT_EQ(r.PGM, "P");
         EXPECT_EQ(r.PGM2, "P2");
         EXPECT_EQ(r.CLN, "C");
         EXPECT_EQ(r.SEC, "S");
         EXPECT_EQ(r.PST, "T");
         EXPECT_EQ(r.FillKey1_task, "f1");
         EXPECT_EQ(r.Key2, "K2");
         EXPECT_EQ(r.ignore_reset_layers, "1,2");
         EXPECT_EQ(r.teletext.teletext_caption, "Cap");
         EXPECT_EQ(r.teletext.teletext_header_format, "%pp");
         EXPECT_EQ(r.no_subtitle_id, "NONE");
         EXPECT_EQ(r.rec_start_timecode, "10:00:00:00");
     }},
};

INSTANTIATE_TEST_SUITE_P(Files, ChannelConfigTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

// An unreadable file is named with the reason the system gave.
TEST(ChannelConfig, AMissingFileSaysWhichFileAndWhy) {
    auto sink = std::make_shared<logservice::MemorySink>();
    logservice::ScopedService service(sink);
    os::DebugOutputCapture debug;
    auto owner = CreateLogOwner("CorvaneW");
    auto logger = owner->CreateLogger("Manager");
    Configs configs;
    EXPECT_FALSE(LoadChannelConfig("/nonexistent/config.json", kSettings, logger, configs));
    EXPECT_NE(LoggedText(*sink).find("LoadConfig[/nonexistent/config.json] FILE ERROR=2, can't open "
                                     "'/nonexistent/config.json': No such file or directory"),
              std::string::npos)
        << LoggedText(*sink);
}

}  // namespace
