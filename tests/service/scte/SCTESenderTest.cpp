// The SCTE-104 and audio-profile sender on a stepped virtual board: every message it puts on
// the programme is read back from the frame the monitor shows it on and parsed with
// libbitstream's SCTE-104 accessors; norm profiles, late messages, alive cadence, the
// output times, and the output's lag measured with a white picture on its loopback input.

#include <gtest/gtest.h>

#include <bitstream/mpeg/psi.h>
#include <bitstream/scte/104.h>
#include <bitstream/scte/35.h>

#include <cstdio>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CommandOutput.h"
#include "TestBoardOptions.h"
#include "TestFolder.h"
#include "TransportStreamReader.h"
#include "board/IHBPlayer.h"
#include "common/Logging.h"
#include "hbsdk/VirtualBoard.h"
#include "logservice/LogService.h"
#include "os/DebugOutput.h"
#include "protocol/TimedCommands.h"
#include "scte/HBSCTESender.h"
#include "scte/IProgramTimedSender.h"
#include "scte/NormProfile.h"

namespace {

// Drives a message sender on a virtual board whose clock moves only when stepped, then reads back
// from the board's monitor what the output carried. A test calls Make, asks for a splice, a
// profile or an alive request, steps past the frame it should go on and compares CarriedOf with
// that frame, so a message can be pinned to one exact frame. SCTEOffset adds a player and lets the
// sender's own waits step the board, which the lag measurement depends on. Times are in 100-ns
// units, so kFrame is 40 ms, or 25 frames a second.
constexpr int64_t kFrame = 400'000;
// 1980-01-06 00:00:00 on the 100-ns scale since 1601.
constexpr int64_t kAliveEpoch = 119'604'384'000'000'000LL;

// "PGM" with its custom data types and an input of the same board.
hbsdk::BoardConfig ProgrammeBoard(std::vector<std::string> types = {"SCTE104", "SoundLevelerConfig"}) {
    // The data types are a parameter because the sender looks for them by name: without SCTE104 no
    // sender is created, and without SoundLevelerConfig there is a sender that refuses profiles.
    hbsdk::BoardConfig config;
    config.boards.push_back({});
    // Well above the longest run here, the alive test, which steps 815 frames before it reads the
    // monitor back from the start.
    config.monitorFrames = 2000;
    hbsdk::TitleTargetConfig pgm;
    pgm.name = "PGM";
    pgm.width = 64;
    pgm.height = 36;
    pgm.customDataTypes = std::move(types);
    config.titleTargets.push_back(pgm);
    hbsdk::VideoSourceConfig loop;
    loop.name = "PGM Loopback";
    loop.width = 64;
    loop.height = 36;
    loop.loopbackOf = "PGM";
    config.videoSources.push_back(loop);
    return config;
}

// One item of custom data with the output frame it was shown on. Splice and alive messages are
// read from data, profiles from text.
struct Carried {
    int64_t frame = 0;
    std::vector<uint8_t> data;
    std::u16string text;
};

// Collects two kinds of log: what the sender's logger writes ends in m_sink, searched by Logged,
// and debug output ends in m_debug, read through DebugText. Both gather for the whole test,
// including across a second Make.
class SCTESender : public ::testing::Test {
protected:
    SCTESender()
        : m_sink(std::make_shared<logservice::MemorySink>()),
          m_service(m_sink),
          m_owner(CreateLogOwner("SCTETest")),
          m_logger(m_owner->CreateLogger("Channel1")) {}

    // Builds a fresh board and a sender on it, and may be called again in a test for another
    // setup. It does not check the sender, because one test expects the creation to fail and looks
    // at the null pointer itself.
    void Make(const hbsdk::BoardConfig& config = ProgrammeBoard(), uint16_t aliveSeconds = 0) {
        board = std::make_unique<hbsdk::VirtualBoard>(config, std::make_shared<hbsdk::SteppedClock>(),
                                                      testboard::OptionsFromEnvironment());
        m_registrations = board->Register();
        board->StepFrames(10);
        // The board calls its output PGM, so creating the sender under this name also relies on
        // output names matching without regard to case.
        sender = CHBSCTESender::Create("pgm", folder.Path(), -31999, aliveSeconds, m_logger);
    }

    // The frame being rendered now is the reference for due times. With a time offset of 0, a
    // splice can still reach Render() + 2 and a profile Render() + 4.
    int64_t Render() { return board->RenderFrame("PGM"); }
    int64_t TimeOf(int64_t frame) { return board->FrameTime("PGM", frame); }

    // What the output carried of a custom data type, frame by frame.
    std::vector<Carried> CarriedOf(const std::string& type) {
        // The monitor is walked frame by frame, so the result is in output order, which can differ
        // from the order of the requests.
        std::vector<Carried> carried;
        for (const hbsdk::OutputFrameView& frame : board->Monitor("PGM")) {
            for (const hbsdk::RegionView& region : frame.regions) {
                for (const hbsdk::CustomDataView& data : region.customData) {
                    if (data.typeName == type) {
                        carried.push_back({frame.frame, data.data, data.text});
                    }
                }
            }
        }
        return carried;
    }

    bool Logged(const std::string& text) const {
        for (const logservice::LogRecord& record : m_sink->Records()) {
            if (record.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // The record holds times in 100-ns units, while the wire carries the pre-roll in milliseconds
    // and the break in tenths of a second. So 40'000'000 becomes 4000 and 300'000'000 becomes 300.
    static sSpliceRecord Splice(int type = 0) {
        sSpliceRecord splice;
        splice.nPrerollTime = 40'000'000;  // 4 s
        splice.nSpliceInsertType = type;
        splice.nSpliceEventId = 0x12345678;
        splice.nUniqueProgramId = 0x4321;
        splice.nAvailNum = 3;
        splice.nAvailsExpected = 4;
        splice.nBreakDuration = 300'000'000;  // 30 s
        splice.bAutoReturn = true;
        return splice;
    }

    std::string DebugText() const { return m_debug.Text(); }
    const std::shared_ptr<ILogger>& Logger() const { return m_logger; }

    // Members are destroyed in reverse order: the sender goes before the board it was made on, and
    // the folder, where a connector may still be writing its file, goes after both.
    TestFolder folder;
    std::unique_ptr<hbsdk::VirtualBoard> board;
    std::shared_ptr<IProgramTimedSender> sender;

private:
    std::shared_ptr<logservice::MemorySink> m_sink;
    logservice::ScopedService m_service;
    os::DebugOutputCapture m_debug;
    std::unique_ptr<CLogOwner> m_owner;
    std::shared_ptr<ILogger> m_logger;
    std::vector<com::ClassRegistration> m_registrations;
};

TEST_F(SCTESender, ASpliceRequestGoesOnTheFrameOfItsTimeAfterTheFrameOffset) {
    Make();
    ASSERT_TRUE(sender);
    // The time offset is left at its default of six frames, so the message belongs on due + 6,
    // that is Render() + 26; the 40 steps below run past it.
    const int64_t due = Render() + 20;
    ASSERT_TRUE(sender->SpliceRequest(Splice(), TimeOf(due)));
    board->StepFrames(40);

    const std::vector<Carried> carried = CarriedOf("SCTE104");
    ASSERT_EQ(carried.size(), 1u);
    // The board counts output frames six frames before they are shown.
    EXPECT_EQ(carried[0].frame, due + 6);
    const uint8_t* m = carried[0].data.data();
    // 12 bytes of message header up to the operation count, 4 of operation ID and length, and 14
    // of splice request data.
    ASSERT_EQ(carried[0].data.size(), 30u);
    EXPECT_EQ(scte104_get_opid(m), SCTE104_OPID_MULTIPLE);
    EXPECT_EQ(scte104_get_size(m), 30);
    ASSERT_TRUE(scte104m_validate(m));
    EXPECT_EQ(scte104m_get_protocol(m), 0);
    EXPECT_EQ(scte104m_get_message_number(m), 2);
    EXPECT_EQ(scte104t_get_type(scte104m_get_timestamp(m)), SCTE104T_TYPE_NONE);
    ASSERT_EQ(scte104m_get_num_ops(m), 1);
    const uint8_t* op = scte104m_get_op(m, 0);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(scte104o_get_opid(op), SCTE104_OPID_SPLICE);
    EXPECT_EQ(scte104o_get_data_length(op), SCTE104SRD_HEADER_SIZE);
    const uint8_t* srd = scte104o_get_data(op);
    EXPECT_EQ(scte104srd_get_insert_type(srd), SCTE104SRD_START_NORMAL);
    EXPECT_EQ(scte104srd_get_event_id(srd), 0x12345678u);
    EXPECT_EQ(scte104srd_get_unique_program_id(srd), 0x4321);
    EXPECT_EQ(scte104srd_get_pre_roll_time(srd), 4000);
    EXPECT_EQ(scte104srd_get_break_duration(srd), 300);
    EXPECT_EQ(scte104srd_get_avail_num(srd), 3);
    EXPECT_EQ(scte104srd_get_avails_expected(srd), 4);
    EXPECT_EQ(scte104srd_get_auto_return(srd), 1);
}

TEST_F(SCTESender, AProprietaryTextAddsASecondOperation) {
    Make();
    sSpliceRecord splice = Splice();
    splice.strProprietaryData = "hello";
    // Without an offset the message lands on the very frame whose time was asked for, so the check
    // below needs no correction.
    sender->SetTimeOffset(0);
    const int64_t due = Render() + 10;
    ASSERT_TRUE(sender->SpliceRequest(splice, TimeOf(due)));
    board->StepFrames(20);
    const std::vector<Carried> carried = CarriedOf("SCTE104");
    ASSERT_EQ(carried.size(), 1u);
    EXPECT_EQ(carried[0].frame, due);
    const uint8_t* m = carried[0].data.data();
    // The 30 bytes of a plain splice plus a second operation of 15: 4 for its ID and length and 11
    // of data.
    ASSERT_EQ(carried[0].data.size(), 45u);
    EXPECT_EQ(scte104_get_size(m), 45);
    ASSERT_TRUE(scte104m_validate(m));
    ASSERT_EQ(scte104m_get_num_ops(m), 2);
    const uint8_t* op = scte104m_get_op(m, 1);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(scte104o_get_opid(op), 0x010C);
    // Four identifier letters, one byte, the five characters of the text and a closing NUL: 4 + 1
    // + 5 + 1 = 11.
    EXPECT_EQ(scte104o_get_data_length(op), 11);
    const uint8_t* data = scte104o_get_data(op);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 4), "QZLM");
    EXPECT_EQ(data[4], 1);
    // The string is built without a length, so this also relies on the NUL that follows the text.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data + 5)), "hello");
}

TEST_F(SCTESender, SpliceFieldsAsTheyGoOnTheWire) {
    struct Case {
        // The record numbers its insert types differently from the wire: 1 is a normal end, 2 an
        // immediate start, and cancel is 7.
        int type;
        uint64_t breakDuration;
        uint64_t preroll;
        uint8_t wireType;
        uint16_t wireBreak;
        uint16_t wirePreroll;
    };
    // The conversion rounds to the nearest unit. A break of 499'999 is just under half a tenth of
    // a second and gives 0, while 500'000 gives 1; for the pre-roll the same edge lies between
    // 4'999 and 5'000. In the last row the exact results would be 10'000'000 tenths of a second
    // and 1'000'000 ms, so both fields stop at 0xFFFF.
    const std::vector<Case> cases = {
        {0, 300'000'000, 40'000'000, SCTE104SRD_START_NORMAL, 300, 4000},
        {1, 0, 0, SCTE104SRD_END_NORMAL, 0, 0},
        {2, 499'999, 4'999, SCTE104SRD_START_IMMEDIATE, 0, 0},
        {3, 500'000, 5'000, SCTE104SRD_END_IMMEDIATE, 1, 1},
        {7, 0, 0, SCTE104SRD_CANCEL, 0, 0},
        // Beyond 16 bits: the longest the fields hold, never a wrapped value.
        {0, 10'000'000'000'000ULL, 10'000'000'000ULL, SCTE104SRD_START_NORMAL, 0xFFFF, 0xFFFF},
    };
    Make();
    sender->SetTimeOffset(0);
    for (size_t i = 0; i < cases.size(); ++i) {
        sSpliceRecord splice = Splice(cases[i].type);
        splice.nBreakDuration = cases[i].breakDuration;
        splice.nPrerollTime = cases[i].preroll;
        ASSERT_TRUE(sender->SpliceRequest(splice, TimeOf(Render() + 10)));
        // One step per request moves the next due time on by one frame. The messages therefore
        // land on separate frames, and carried[i] belongs to cases[i].
        board->StepFrames(1);
    }
    board->StepFrames(20);
    const std::vector<Carried> carried = CarriedOf("SCTE104");
    ASSERT_EQ(carried.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const uint8_t* srd = scte104o_get_data(scte104m_get_op(carried[i].data.data(), 0));
        EXPECT_EQ(scte104srd_get_insert_type(srd), cases[i].wireType) << i;
        EXPECT_EQ(scte104srd_get_break_duration(srd), cases[i].wireBreak) << i;
        EXPECT_EQ(scte104srd_get_pre_roll_time(srd), cases[i].wirePreroll) << i;
    }
    EXPECT_TRUE(Logged("beyond 16 bits"));
}

TEST_F(SCTESender, ALateSpliceGoesOutAtOnceWithAShorterPrerollUnlessTooLate) {
    Make();
    sender->SetTimeOffset(0);
    // The first frame a message can go on is two frames after the one being rendered.
    const int64_t first = Render() + 2;
    // Forty frames late is 1600 ms, which fits into the 4000 ms of pre-roll. The message goes out
    // on the first possible frame with 4000 - 1600 = 2400 ms left, so the splice point itself does
    // not move.
    ASSERT_TRUE(sender->SpliceRequest(Splice(), TimeOf(first - 40)));
    // 125 frames late is 5000 ms, longer than the whole pre-roll. The splice point has already
    // passed, so no shorter pre-roll could save the request and it is refused.
    EXPECT_FALSE(sender->SpliceRequest(Splice(), TimeOf(first - 125)));
    EXPECT_TRUE(Logged("SCTE message delayed too much - can't shift it later: preroll=4000ms, delay=5000ms"));
    board->StepFrames(10);
    const std::vector<Carried> carried = CarriedOf("SCTE104");
    ASSERT_EQ(carried.size(), 1u);
    EXPECT_EQ(carried[0].frame, first);
    const uint8_t* srd = scte104o_get_data(scte104m_get_op(carried[0].data.data(), 0));
    EXPECT_EQ(scte104srd_get_pre_roll_time(srd), 2400);
}

TEST_F(SCTESender, MessageNumbersStartAtTwoAndWrapAfter255) {
    Make();
    sender->SetTimeOffset(0);
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(sender->SpliceRequest(Splice(), TimeOf(Render() + 5)));
        board->StepFrames(1);
    }
    board->StepFrames(10);
    const std::vector<Carried> carried = CarriedOf("SCTE104");
    ASSERT_EQ(carried.size(), 300u);
    for (size_t i = 0; i < carried.size(); ++i) {
        // The first message has number 2 and the one at i = 253 has 255. The next gets 0, so 0 and
        // 1 are skipped at the start but used after the wrap.
        EXPECT_EQ(scte104m_get_message_number(carried[i].data.data()), (i + 2) % 256) << i;
    }
}

TEST_F(SCTESender, AliveRequestsKeepTheirCadenceAndCarryTheTimeOfTheirFrame) {
    Make(ProgrammeBoard(), 10);  // 250 frames
    std::vector<int64_t> sentAt;
    for (int i = 0; i < 800; ++i) {
        // The caller polls once a frame and the sender decides whether a request is due; true
        // means that one was sent.
        if (sender->SendAlive()) {
            sentAt.push_back(Render());
        }
        board->StepFrames(1);
    }
    board->StepFrames(5);
    const std::vector<Carried> carried = CarriedOf("SCTE104");
    // Three in 800 polls also shows that the first request waits. Had it gone out on the first
    // poll, the others would have followed at polls 251, 502 and 753, which makes four.
    ASSERT_EQ(carried.size(), 3u);
    // The 250 frames have to be exceeded, not just reached, so a poll on every frame sends on the
    // 251st.
    EXPECT_EQ(carried[1].frame - carried[0].frame, 251);
    EXPECT_EQ(carried[2].frame - carried[1].frame, 251);
    for (const Carried& alive : carried) {
        const uint8_t* m = alive.data.data();
        ASSERT_EQ(alive.data.size(), 21u);
        EXPECT_EQ(scte104_get_opid(m), 0x0003);
        EXPECT_EQ(scte104_get_size(m), 21);
        ASSERT_TRUE(scte104s_validate(m));
        EXPECT_EQ(scte104s_get_result(m), 0xFFFF);
        EXPECT_EQ(scte104s_get_result_extension(m), 0xFFFF);
        EXPECT_EQ(scte104s_get_protocol(m), 0);
        uint16_t size = 0;
        const uint8_t* time = scte104s_get_data(m, &size);
        EXPECT_EQ(size, 17);
        // The message carries the time of the frame it is shown on, not of the SendAlive call. It
        // is two big-endian 32-bit words: whole seconds since the epoch, then the rest in
        // microseconds. A distance of 25'400'000 units would give 2 and 540'000.
        const int64_t since = TimeOf(alive.frame) - kAliveEpoch;
        EXPECT_EQ((uint32_t(time[0]) << 24) | (time[1] << 16) | (time[2] << 8) | time[3], since / 10'000'000);
        EXPECT_EQ((uint32_t(time[4]) << 24) | (time[5] << 16) | (time[6] << 8) | time[7],
                  (since / 10) % 1'000'000);
    }
    EXPECT_EQ(scte104s_get_message_number(carried[0].data.data()), 2);

    // A splice counts as a message sent: the next alive request waits its interval from there.
    Make(ProgrammeBoard(), 10);
    sender->SetTimeOffset(0);
    // Nothing polls SendAlive during these 300 frames, so the 250-frame interval has run out
    // before the splice is sent. If the splice did not restart it, the first poll afterwards would
    // send an alive request at once instead of 251 frames later.
    board->StepFrames(300);
    ASSERT_TRUE(sender->SpliceRequest(Splice(), TimeOf(Render() + 2)));
    while (!sender->SendAlive()) {
        board->StepFrames(1);
    }
    board->StepFrames(5);
    const std::vector<Carried> afterSplice = CarriedOf("SCTE104");
    ASSERT_EQ(afterSplice.size(), 2u);
    EXPECT_EQ(scte104_get_opid(afterSplice[1].data.data()), 0x0003);
    EXPECT_EQ(afterSplice[1].frame - afterSplice[0].frame, 251);
}

TEST_F(SCTESender, NoAliveRequestWithoutATimeout) {
    Make(ProgrammeBoard(), 0);
    // 600 frames are 24 s without a message, and a timeout of 0 still has to keep the output
    // silent.
    for (int i = 0; i < 600; ++i) {
        EXPECT_FALSE(sender->SendAlive());
        board->StepFrames(1);
    }
    EXPECT_TRUE(CarriedOf("SCTE104").empty());
}

TEST_F(SCTESender, ANormProfileGoesOnItsFrameAsTextWithItsLineEnd) {
    Make();
    sender->SetTimeOffset(0);
    // Binary mode keeps the CR LF as written. The byte 0x80 is the euro sign in Windows-1252,
    // which is why the text read back holds U+20AC. The second line must not be sent.
    std::ofstream(folder.Path() / "EBU R128.KR128", std::ios::binary)
        << "LEVEL=-23;GATE=\x80\r\nsecond line\n";
    const int64_t due = Render() + 12;
    ASSERT_TRUE(sender->SetNormProfile("EBU R128", TimeOf(due)));
    // Due in the past: on the first frame it can go on.
    ASSERT_TRUE(sender->SetNormProfile("EBU R128", TimeOf(Render() - 50)));
    EXPECT_TRUE(Logged("SetNormProfile delayed - shift it later on"));
    // A profile needs four frames of lead where a splice needs two. No step lies between the
    // request and this line, so Render() still gives the frame the sender worked from.
    const int64_t late = Render() + 4;
    board->StepFrames(20);
    const std::vector<Carried> carried = CarriedOf("SoundLevelerConfig");
    ASSERT_EQ(carried.size(), 2u);
    // The second request comes first here: it was moved to Render() + 4, while the first one keeps
    // its place at Render() + 12.
    EXPECT_EQ(carried[0].frame, late);
    EXPECT_EQ(carried[1].frame, due);
    EXPECT_EQ(carried[1].text, u"LEVEL=-23;GATE=\u20AC\r\n");
    EXPECT_TRUE(CarriedOf("SCTE104").empty());
}

TEST_F(SCTESender, CutOrCorruptProfilesAndNamesOutsideTheFolderAreRefused) {
    Make();
    // One file for each way a first line can be refused. The NUL case passes its length of 11,
    // since a plain C string would end at the NUL, and 0x81 is a byte that Windows-1252 leaves
    // undefined.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"cut", "LEVEL=-23;GATE="},
        {"long", std::string(3000, 'x') + "\n"},
        {"nul", std::string("LEVEL\0=-23\n", 11)},
        {"undefined", "LEVEL=\x81\n"},
    };
    for (const auto& [name, text] : files) {
        std::ofstream(folder.Path() / (name + ".KR128"), std::ios::binary) << text;
    }
    // The subfolder has to exist, or "sub/../outside" would fail as a missing path and prove
    // nothing about how the name is treated.
    std::filesystem::create_directories(folder.Path() / "sub");
    std::ofstream(folder.Path() / "outside.KR128") << "LEVEL\n";
    // "outside" is a real file in the profile folder itself. It is refused when reached through
    // ".." or by its absolute path, with the same message as a missing file, so the form of the
    // name decides and not where it leads.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", "the profile file is empty"},
        {"cut", "the first line has no line end"},
        {"long", "longer than 2047 characters"},
        {"nul", "holds a NUL byte"},
        {"undefined", "stands for no character"},
        {"missing", "there is no the profile file"},
        {"sub/../outside", "there is no the profile file"},
        {(folder.Path() / "outside").string(), "there is no the profile file"},
    };
    for (const auto& [name, reason] : cases) {
        EXPECT_FALSE(sender->SetNormProfile(name, TimeOf(Render() + 10))) << name;
        EXPECT_TRUE(Logged(reason)) << name;
    }
    // The refusals come before anything is handed to the board, so no profile text was put on the
    // output at all.
    EXPECT_TRUE(board->Calls("PutCustomText").empty());
}

TEST_F(SCTESender, ABoardWithoutProfilesStillSendsSCTEButNoProfile) {
    Make(ProgrammeBoard({"SCTE104"}));
    ASSERT_TRUE(sender);
    EXPECT_TRUE(Logged("CHBSCTESender::Init #14 Board don't support SoundLevelerConfig !!!"));
    std::ofstream(folder.Path() / "p.KR128") << "LEVEL\n";
    EXPECT_FALSE(sender->SetNormProfile("p", TimeOf(Render() + 10)));
    EXPECT_TRUE(sender->SpliceRequest(Splice(), TimeOf(Render() + 10)));
    // This request is refused as well, although the sender itself works and has just accepted a
    // splice.
    EXPECT_FALSE(sender->SetAC3Profile("x", 0));

    // The other way round the type is not optional: without SCTE104 no sender is created, even
    // though profiles could be carried.
    Make(ProgrammeBoard({"SoundLevelerConfig"}));
    EXPECT_FALSE(sender);
    EXPECT_TRUE(Logged("CHBSCTESender::Init #13 Board don't support SCTE events !!!"));
}

TEST_F(SCTESender, TimesComeFromTheOutputAndTheOffsetIsInWholeFrames) {
    Make();
    EXPECT_EQ(sender->GetTimeOffset(), 6 * kFrame);
    EXPECT_EQ(sender->GetShowTime(), TimeOf(board->ShowFrame("PGM")));
    // The render time is that of the frame being rendered less the offset. A request for exactly
    // this time would therefore belong on the current frame.
    EXPECT_EQ(sender->GetRenderTime(), TimeOf(Render() - 6));
    // The value returned is the offset in force after rounding to whole frames: 1'000'000 is 2.5
    // frames and becomes 2, while 1'100'000 is 2.75 frames and becomes 3.
    EXPECT_EQ(sender->SetTimeOffset(1'000'000), 2 * kFrame);
    EXPECT_EQ(sender->SetTimeOffset(1'100'000), 3 * kFrame);
    EXPECT_EQ(sender->GetRenderTime(), TimeOf(Render() - 3));
    sender->Close();
    // After Close the sender object stays usable but is detached from the output: times read 0 and
    // requests are refused.
    EXPECT_EQ(sender->GetRenderTime(), 0);
    EXPECT_FALSE(sender->SpliceRequest(Splice(), 0));
}

// "PGM" paired with its loopback input, which shows the output `lag` frames late.
hbsdk::BoardConfig LoopedProgrammeBoard(int32_t lag) {
    hbsdk::BoardConfig config = ProgrammeBoard();
    // The player's output and its loopback input are paired by having the same two location
    // values, here 0 and 0. The camera below gets 1 and 0 and so does not match.
    config.titleTargets[0].locationFirst = 0;
    config.titleTargets[0].locationSecond = 0;
    config.titleTargets[0].fieldOrder = hbsdk::FieldOrder::Progressive;
    // An input of the same board but not of this output comes first: it is not the one measured.
    hbsdk::VideoSourceConfig camera;
    camera.name = "Cam1";
    camera.width = 64;
    camera.height = 36;
    camera.locationFirst = 1;
    camera.locationSecond = 0;
    // The camera is white from the start. If it were measured by mistake, white would be found at
    // once and the lag would come out wrong.
    camera.pattern = hbsdk::PicturePattern::White;
    hbsdk::VideoSourceConfig loop = config.videoSources[0];
    loop.locationFirst = 0;
    loop.locationSecond = 0;
    loop.loopbackLag = lag;
    config.videoSources = {camera, loop};
    return config;
}

class SCTEOffset : public SCTESender {
protected:
    // The output's player made first, as the channel does; the sender's pauses step the board.
    void MakeLooped(int32_t lag) { MakeWith(LoopedProgrammeBoard(lag)); }

    void MakeWith(const hbsdk::BoardConfig& config) {
        // The player and the sender are released before the board they were made on is replaced,
        // which matters when a test calls this repeatedly.
        player.reset();
        sender.reset();
        board = std::make_unique<hbsdk::VirtualBoard>(config, std::make_shared<hbsdk::SteppedClock>(),
                                                      testboard::OptionsFromEnvironment());
        m_registrations = board->Register();
        board->StepFrames(10);
        player = CHBPlayer::Create(0, "Player1", "PGM", L"Player1", 1, -32000, 1, false, 500, 500, Logger());
        ASSERT_TRUE(player);
        sender = CHBSCTESender::Create("PGM", folder.Path(), -31999, 0, Logger());
        ASSERT_TRUE(sender);
        pauses = 0;
        // The clock stands still unless the board is stepped, so a real wait would never bring the
        // white picture any closer. Each pause of the sender therefore steps one frame and is
        // counted, which lets the tests put bounds on how long a check may go on. The cast is
        // needed to reach SetPollWait on the implementation class.
        std::dynamic_pointer_cast<HBSCTESender>(sender)->SetPollWait([this](std::chrono::milliseconds) {
            ++pauses;
            board->StepFrames(1);
        });
    }

    std::shared_ptr<IHBPlayer> player;
    int pauses = 0;

private:
    // The base fixture keeps its registrations private, so boards made by MakeWith need a place of
    // their own for them.
    std::vector<com::ClassRegistration> m_registrations;
};

TEST_F(SCTEOffset, TheWhitePictureOnTheLoopbackGivesTheOutputsLag) {
    MakeLooped(9);
    ASSERT_TRUE(sender->CheckOffset(player));
    // Nine frames differs from the default of six, so the value can only come from the
    // measurement.
    EXPECT_EQ(sender->GetTimeOffset(), 9 * kFrame);
    EXPECT_NE(DebugText().find("CheckOffset OK : m_nFrameOffset=9 = 0 + 9.000"), std::string::npos);
    EXPECT_NE(DebugText().find("------- IsWhite: 1152 / 0  frame="), std::string::npos);
    EXPECT_FALSE(board->Calls("HBReadVideoFieldData").empty());
    EXPECT_TRUE(board->Calls("HBGetVideoTime").size() > 0);

    // The measured lag is what timed messages are put ahead by.
    sender->SetTimeOffset(sender->GetTimeOffset());
    const int64_t due = Render() + 20;
    ASSERT_TRUE(sender->SpliceRequest(Splice(), TimeOf(due)));
    board->StepFrames(40);
    const std::vector<Carried> carried = CarriedOf("SCTE104");
    ASSERT_EQ(carried.size(), 1u);
    EXPECT_EQ(carried[0].frame, due + 9);
}

TEST_F(SCTEOffset, AWhitePictureThatNeverArrivesKeepsTheOffsetAndEnds) {
    // Later than the second the measurement waits.
    MakeLooped(40);
    // A lag of 40 frames is 1.6 s, beyond the window of one second. The check gives up and leaves
    // the default offset of six frames in force rather than a half-measured one.
    EXPECT_FALSE(sender->CheckOffset(player));
    EXPECT_EQ(sender->GetTimeOffset(), 6 * kFrame);
    EXPECT_NE(DebugText().find("CheckOffset ERROR !!!"), std::string::npos);
    EXPECT_LE(pauses, 40);

    // An input that stands still: the window never runs out, the bounded pauses end it.
    MakeLooped(9);
    board->StallInput("PGM Loopback", true);
    EXPECT_FALSE(sender->CheckOffset(player));
    EXPECT_EQ(sender->GetTimeOffset(), 6 * kFrame);
    // The window is counted in the input's own time, which does not advance here, so the count of
    // pauses has to end the loop. The lower bound shows that this limit was what ended it: the run
    // above needed at most 40. MakeLooped set the counter back to 0.
    EXPECT_GT(pauses, 100);
    EXPECT_LE(pauses, 400);
}

TEST_F(SCTEOffset, AMissingCaptureOrAFailingBoardCallEndsTheCheck) {
    struct Case {
        std::string method;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"HBGetVideoParams", "CHBSCTESender::CheckOffset #5 HBGetVideoParams() = 0x80004005"},
        {"HBGetVideoTime", "CHBSCTESender::CheckOffset #10 HBGetVideoTime() = 0x80004005"},
        {"HBReadVideoFieldData", "CHBSCTESender::CheckOffset #11 HBReadVideoFieldData() = 0x80004005"},
        {"get_HBObjectByIndex",
         "CHBSCTESender::CheckOffset #3 get_HBObjectByIndex(HBObjType_VideoSrc) ERROR = 0x80004005"},
    };
    for (const Case& c : cases) {
        // A new board for each case, so a fault does not reach into the next one and the offset
        // starts again at six frames.
        MakeLooped(9);
        board->AddFault({"", c.method, 0, -1, com::E_FAIL});
        EXPECT_FALSE(sender->CheckOffset(player)) << c.method;
        // 0x80004005 in the messages is E_FAIL, the result injected above. The log is shared by
        // all cases, so each expected text names the call that failed.
        EXPECT_TRUE(Logged(c.logged)) << c.method;
        EXPECT_EQ(sender->GetTimeOffset(), 6 * kFrame) << c.method;
    }

    // An output without an input of its own place on the board.
    MakeWith(ProgrammeBoard());
    // This board does have a loopback input, but neither it nor the output was given a location,
    // so the check finds no capture to measure.
    EXPECT_FALSE(sender->CheckOffset(player));
    EXPECT_TRUE(Logged("CHBSCTESender::CheckOffset #4 ERROR - No capture object''"));
    EXPECT_FALSE(sender->CheckOffset(nullptr));
}

TEST(NormProfile, TheFirstLineIsTheProfile) {
    std::u16string line;
    std::string error;
    ASSERT_TRUE(ParseNormProfile("A=1\nB=2\n", line, error));
    EXPECT_EQ(line, u"A=1\n");
    // The limit of 2047 characters includes the line end: 2046 letters and a newline pass, one
    // letter more is refused.
    ASSERT_TRUE(ParseNormProfile(std::string(2046, 'x') + "\n", line, error));
    EXPECT_EQ(line.size(), 2047u);
    EXPECT_FALSE(ParseNormProfile(std::string(2047, 'x') + "\n", line, error));
    // The previous call left 2047 characters in the line, so this shows that a refusal clears it
    // and the caller is not left with an old profile.
    EXPECT_TRUE(line.empty());
}

TEST_F(SCTESender, ASpliceLeavesTheOutputsTransportStreamAsAnScte35CueOnTheFrameItAsks) {
    const std::string path = folder / "pgm.ts";
    hbsdk::BoardConfig config = ProgrammeBoard();
    config.titleTargets[0].connector.url = path;
    Make(config);
    ASSERT_TRUE(sender);
    sSpliceRecord splice = Splice();
    splice.nPrerollTime = 10'000'000;  // 1 s: 25 frames
    const int64_t due = Render() + 10;
    ASSERT_TRUE(sender->SpliceRequest(splice, TimeOf(due)));
    // Frame by frame, so the encoder never falls behind and every frame reaches the file.
    for (int i = 0; i < 60; ++i) {
        board->StepFrames(1);
        board->DrainConnector("PGM");
    }
    const std::vector<Carried> carried = CarriedOf("SCTE104");
    ASSERT_EQ(carried.size(), 1u);
    EXPECT_EQ(carried[0].frame, due + 6);
    // Taken while the board still exists. The oldest frame on the monitor is the first picture in
    // the file, so a frame number less this one is an index into the pictures.
    const int64_t firstFrame = board->Monitor("PGM").front().frame;
    EXPECT_EQ(board->DrainConnector("PGM").dropped, 0);
    sender.reset();
    board.reset();  // finishes the file

    // The command prints one codec name for each stream, so this shows that an independent demuxer
    // recognises the cue stream for what it is.
    const std::string streams =
        CommandOutput("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "'");
    EXPECT_NE(streams.find("scte_35"), std::string::npos) << streams;
    EXPECT_NE(streams.find("dvb_teletext"), std::string::npos) << streams;
    // ffmpeg's demuxer takes the cue out of the stream as one packet of the SCTE-35 stream.
    const std::string cues = CommandOutput(
        "ffprobe -v error -select_streams d -show_entries packet=size -of csv=p=0 '" + path + "'");

    const TransportStreamReader stream(path);
    // 0x86 is the stream type of SCTE-35 in the programme map, and 0x02, used further down, is
    // MPEG-2 video.
    const int cuePid = stream.PidOfType(0x86);
    ASSERT_GE(cuePid, 0);
    const std::vector<std::vector<uint8_t>> sections = stream.Sections(cuePid);
    ASSERT_EQ(sections.size(), 1u);
    // One size with one line end means exactly one packet, as long as the section read directly
    // from the file.
    EXPECT_EQ(cues, std::to_string(sections[0].size()) + "\n") << cues;
    const uint8_t* cue = sections[0].data();
    ASSERT_TRUE(psi_check_crc(cue));
    ASSERT_TRUE(scte35_validate(cue));
    ASSERT_EQ(scte35_get_command_type(cue), SCTE35_INSERT_COMMAND);
    EXPECT_EQ(scte35_insert_get_event_id(cue), 0x12345678u);
    EXPECT_FALSE(scte35_insert_has_cancel(cue));
    // A normal start means leaving the network at a given time, so the cue has the out-of-network
    // flag and a splice time and is not marked immediate.
    EXPECT_TRUE(scte35_insert_has_out_of_network(cue));
    EXPECT_TRUE(scte35_insert_has_program_splice(cue));
    EXPECT_FALSE(scte35_insert_has_splice_immediate(cue));
    EXPECT_EQ(scte35_insert_get_unique_program_id(cue), 0x4321);
    EXPECT_EQ(scte35_insert_get_avail_num(cue), 3);
    EXPECT_EQ(scte35_insert_get_avails_expected(cue), 4);
    ASSERT_TRUE(scte35_insert_has_duration(cue));
    const uint8_t* duration = scte35_insert_get_break_duration(cue);
    EXPECT_TRUE(scte35_break_duration_has_auto_return(duration));
    // SCTE-35 counts in 90 kHz ticks, so the break of 30 s becomes 2'700'000.
    EXPECT_EQ(scte35_break_duration_get_duration(duration), 30u * 90'000);

    // The splice time is the PTS of the picture one second of pre-roll after the message's.
    const uint8_t* time = scte35_insert_get_splice_time(cue);
    ASSERT_TRUE(scte35_splice_time_has_time_specified(time));
    const std::vector<int64_t> pictures = stream.PresentationTimes(stream.PidOfType(0x02));
    const int64_t spliceFrame = carried[0].frame + 25;
    ASSERT_LT(static_cast<size_t>(spliceFrame - firstFrame), pictures.size());
    // The time in the command is not complete on its own: the section's PTS adjustment has to be
    // added before it can be compared with a picture.
    EXPECT_EQ(static_cast<int64_t>(scte35_splice_time_get_pts_time(time) + scte35_get_pts_adjustment(cue)),
              pictures[static_cast<size_t>(spliceFrame - firstFrame)]);
}

TEST_F(SCTESender, WhatAnOutputCannotCarryIsNamedInItsLog) {
    struct Case {
        const char* file;
        bool proprietary;
        const char* said;
    };
    // The first case loses one operation of a message, the second the whole message because of its
    // container. In both, SpliceRequest still succeeds, so the debug log is where the loss shows.
    const std::vector<Case> cases = {
        {"pgm.ts", true, "VirtualBoard connector PGM: not carried: SCTE-104 operation 0x010C"},
        {"pgm.nut", false,
         "VirtualBoard connector PGM: not carried: SCTE-104 messages: the container is not MPEG-TS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        hbsdk::BoardConfig config = ProgrammeBoard();
        config.titleTargets[0].connector.url = folder / c.file;
        Make(config);
        ASSERT_TRUE(sender);
        sSpliceRecord splice = Splice();
        if (c.proprietary) {
            splice.strProprietaryData = "hello";
        }
        ASSERT_TRUE(sender->SpliceRequest(splice, TimeOf(Render() + 10)));
        for (int i = 0; i < 30; ++i) {
            board->StepFrames(1);
            board->DrainConnector("PGM");
        }
        sender.reset();
        // The connector is finished before its log is read. The file itself stays in the test
        // folder, where the check after the loop opens it.
        board.reset();
        EXPECT_NE(DebugText().find(c.said), std::string::npos) << DebugText();
    }
    // The splice itself still went out beside the operation it could not carry.
    const TransportStreamReader stream(folder / "pgm.ts");
    EXPECT_EQ(stream.Sections(stream.PidOfType(0x86)).size(), 1u);
}

}  // namespace
