// The answers each command class builds of itself, checked byte for byte as they go on the wire.
#include <gtest/gtest.h>

#include <thread>

#include "protocol/DskCommands.h"
#include "protocol/PlayerCommands.h"
#include "protocol/RecorderCommands.h"
#include "protocol/SystemClock.h"
#include "protocol/SystemCommands.h"
#include "protocol/TeletextCommands.h"
#include "protocol/TimedCommands.h"

namespace {

// Board times count 100-nanosecond ticks from 1601: 13348540800 seconds up to this date, times
// 10,000,000.
constexpr int64_t kBoard = 133485408000000000LL;            // 2024-01-01 as a board time
constexpr int64_t kClient = kBoard - kFileTimeEpochOffset;  // the same time as clients count it

// Takes the base class, yet the answers below carry each class's own fields, so ToJson is resolved
// by the real type. The expected strings have no blanks, and their object keys are in alphabetical
// order, not in the order the fields were set.
std::string Wire(const CPlayerCommand& command) {
    return CompactDump(command.ToJson());
}

}  // namespace

TEST(Answers, BaseAnswerFollowsTheStatus) {
    CPlayerCommand_Play play(1, "12", 0);
    play.m_nStatus = eCmdStatus_Ok;
    EXPECT_EQ(Wire(play), R"({"_id":"12","status":"Ok","type":"Player_Play"})");
    // A cancelled command answers without "message"; in this dialect that key goes out only with
    // the status "Error".
    play.m_nStatus = eCmdStatus_Cancelled;
    EXPECT_EQ(Wire(play), R"({"_id":"12","status":"Cancelled","type":"Player_Play"})");
    // SetError sets the text and the status together, and replaces the "Cancelled" set before.
    play.SetError("Wrong speed");
    EXPECT_EQ(play.m_nStatus, eCmdStatus_Error);
    EXPECT_EQ(Wire(play), R"({"_id":"12","message":"Wrong speed","status":"Error","type":"Player_Play"})");
    CPlayerCommand_Stop fresh(1, "13", 0);
    EXPECT_EQ(Wire(fresh), R"({"_id":"13","message":"","status":"Error","type":"Player_Stop"})")
        << "a command that never completed would answer as an error";
    // 77 stands for a type outside the table of names. The answer must still be well formed, with
    // a fallback name in "type".
    CPlayerCommand outside(1, static_cast<eCommandType>(77), "14", kNoPlayer);
    outside.m_nStatus = eCmdStatus_Ok;
    EXPECT_EQ(Wire(outside), R"({"_id":"14","status":"Ok","type":"Unknown Command"})");
}

TEST(Answers, UnknownEchoesTheReceivedType) {
    // The sender gets its own type text back instead of the fallback name, so it can tell which
    // request was refused. The status is already "Error" after construction, with no call to
    // SetError.
    CPlayerCommand_Unknown unknown(1, "7", "ExitLayer", "Unknown type");
    EXPECT_EQ(Wire(unknown), R"({"_id":"7","message":"Unknown type","status":"Error","type":"ExitLayer"})");
    CPlayerCommand_Unknown made(1, "8", "no_such_thing", "Unknown type");
    EXPECT_EQ(made.m_nStatus, eCmdStatus_Error);
    EXPECT_EQ(Wire(made), R"({"_id":"8","message":"Unknown type","status":"Error","type":"no_such_thing"})");
}

TEST(Answers, NonAsciiStaysRawAndInvalidUtf8IsReplaced) {
    CPlayerCommand_Unknown accented(1, "\xC3\xA9", "x", "m");
    EXPECT_EQ(Wire(accented), "{\"_id\":\"\xC3\xA9\",\"message\":\"m\",\"status\":\"Error\",\"type\":\"x\"}");
    CTeletextCommand_GetStatus status(1);
    // FF cannot occur in UTF-8. It is replaced by EF BF BD, the encoding of U+FFFD, so that one
    // bad file name does not stop the whole answer.
    status.m_strFileName = "bad\xFFname.stl";
    EXPECT_EQ(Wire(status),
              "{\"Command\":\"GetStatus\",\"FileName\":\"bad\xEF\xBF\xBDname.stl\",\"Status\":0}");
}

TEST(Answers, GetInfoAlwaysOk) {
    CSystemCommand_GetInfo info(1, "1");
    info.m_jsPlaybackPorts.push_back({{"port_id", "Player1"}, {"heads_count", 1}});
    info.m_jsRecordingPorts.push_back({{"port_id", "Rec1"}, {"heads_count", 2}});
    info.m_nDskCount = 4;
    info.m_nSourceCount = 2;
    // Set to show that it has no effect: the answer below still says "Ok".
    info.m_nStatus = eCmdStatus_Error;
    EXPECT_EQ(Wire(info),
              R"({"_id":"1","data":{"device_type":"RorozirUdIRur","dsk_count":4,)"
              R"("playback_ports":[{"heads_count":1,"port_id":"Player1"}],"protocol_version":1,)"
              R"("recording_ports":[{"heads_count":2,"port_id":"Rec1"}],"source_count":2},"status":"Ok",)"
              R"("type":"System_GetInfo"})");
}

TEST(Answers, PlayerGetStatus) {
    // With neither a file nor a live source set, "data" has no media, mark or source keys, only
    // the four that are common to all three cases here.
    CPlayerCommand_GetStatus idle(1, "5", 0);
    idle.m_nStatus = eCmdStatus_Ok;
    EXPECT_EQ(Wire(idle),
              R"({"_id":"5","data":{"play_start":0,"position":0,"speed":1.0,"status":"Idle"},"status":"Ok",)"
              R"("type":"Player_GetStatus"})");

    // For a file, "position" and the marks go out unchanged, while "play_start" is turned from
    // board time into client time. "media_id" is the file name without folder and extension:
    // /srv/media2/news.mxf gives "news".
    CPlayerCommand_GetStatus file(1, "6", 1);
    file.m_nStatus = eCmdStatus_Ok;
    file.m_pathMedia = "/srv/media2/news.mxf";
    file.m_bMedia2 = true;
    file.m_nMarkIn = 10;
    file.m_nMarkOut = 20;
    file.m_nPosition = 15;
    file.m_nProgress = 3;
    file.m_nPlayStart = kBoard;
    EXPECT_EQ(
        Wire(file),
        R"({"_id":"6","data":{"mark_in":10,"mark_out":20,"media_folder_name":"media2","media_id":"news",)"
        R"("media_path":"/srv/media2/news.mxf","play_start":)" +
            std::to_string(kClient) +
            R"(,"position":15,"speed":1.0,"status":"Play"},"status":"Ok",)"
            R"("type":"Player_GetStatus"})");

    // A live source wins over a path: "source" appears and the media keys do not, although
    // m_pathMedia is set. The position is now a board time, so kBoard + 5 goes out as kClient + 5.
    // A start of 0 means none and stays 0; subtracting the offset would make it negative. "data"
    // is sent even though the status is "Error".
    CPlayerCommand_GetStatus live(1, "7", 2);
    live.m_nStatus = eCmdStatus_Error;
    live.m_strMessage = "Player was not configured";
    live.m_nLiveSource = 2;
    live.m_pathMedia = "/ignored.mxf";
    live.m_nPosition = kBoard + 5;
    live.m_dSpeed = 0.0;
    live.m_nProgress = 1;
    EXPECT_EQ(
        Wire(live),
        R"({"_id":"7","data":{"play_start":0,"position":)" + std::to_string(kClient + 5) +
            R"(,"source":2,"speed":0.0,"status":"Cued"},"message":"Player was not configured","status":"Error",)"
            R"("type":"Player_GetStatus"})");

    CPlayerCommand_GetStatus stream(1, "8", 0);
    // The ":stream" suffix goes together with the extension, leaving "clip".
    stream.m_pathMedia = "/m/clip.mxf:stream";
    EXPECT_EQ(stream.ToJson()["data"]["media_id"], "clip");
    // The folder name follows this flag and not the path, which here contains neither "media" nor
    // "media2".
    stream.m_bMedia2 = false;
    EXPECT_EQ(stream.ToJson()["data"]["media_folder_name"], "media");
}

TEST(Answers, PlayerStatusNames) {
    const char* names[] = {"Idle", "Cued", "CuedPlay", "Play", "Stop"};
    for (int i = 0; i < 5; ++i) {
        CPlayerCommand_GetStatus status(1, "1", 0);
        // The progress value is the index into the names, from 0 for "Idle" to 4 for "Stop".
        status.m_nProgress = i;
        EXPECT_EQ(status.ToJson()["data"]["status"], names[i]);
    }
}

TEST(Answers, RecorderGetTime) {
    CRecorderCommand_GetTime time(1, "2");
    // Has no effect on the answer, which reports "Ok" all the same.
    time.m_nStatus = eCmdStatus_Error;
    time.m_nSystemTime = kBoard;
    // One hour in 100-nanosecond ticks. The VITC time is sent as it is; only the system time is
    // moved to the client's epoch.
    time.m_nVitcTime = 36000000000;
    EXPECT_EQ(Wire(time), R"({"_id":"2","data":{"tc_sys":)" + std::to_string(kClient) +
                              R"(,"tc_vitc":36000000000},"status":"Ok","type":"Recorder_GetTime"})");
    // A system time of 0 stays 0 and is not shifted below zero.
    CRecorderCommand_GetTime zero(1, "3");
    EXPECT_EQ(zero.ToJson()["data"]["tc_sys"], 0);
}

TEST(Answers, RecorderGetStatus) {
    CRecorderCommand_GetStatus status(1, "4", 1);
    status.m_nRecorderState = 8;
    status.m_nTime = kBoard;
    status.m_strMediaId = "Show1";
    // Exactly 24 hours in ticks: 86,400 seconds times 10,000,000. Up to and including this value a
    // mark counts as a time of day and is sent unchanged.
    status.m_nMarkIn = 864000000000;
    status.m_nTargetDuration = 1;
    status.m_nActualDuration = 2;
    status.m_nDropDuration = 3;
    status.m_nRecordStart = kBoard;
    EXPECT_EQ(Wire(status),
              R"({"_id":"4","data":{"actual_duration":2,"drop_duration":3,"mark_in":864000000000,)"
              R"("media_id":"Show1","mode":"Sys","record_start":)" +
                  std::to_string(kClient) + R"(,"status":"Rec","target_duration":1,"time":)" +
                  std::to_string(kClient) + R"(},"status":"Ok","type":"Recorder_GetStatus"})");
    // One tick past 24 hours the mark is taken for a board time and the offset is subtracted, even
    // though the result is negative for so small a value. The pair 864000000000 and 864000000001
    // pins the limit.
    status.m_nMarkIn = 864000000001;
    // In VITC mode "time" is no longer converted: the same kBoard that went out as kClient above
    // now goes out as kBoard.
    status.m_bVitc = true;
    nlohmann::json data = status.ToJson()["data"];
    EXPECT_EQ(data["mark_in"], 864000000001 - kFileTimeEpochOffset);
    EXPECT_EQ(data["mode"], "VITC");
    EXPECT_EQ(data["time"], kBoard);
    // Zero means no time is known, and it must reach the client as 0.
    status.m_nTime = 0;
    status.m_nRecordStart = 0;
    EXPECT_EQ(status.ToJson()["data"]["time"], 0);
    EXPECT_EQ(status.ToJson()["data"]["record_start"], 0);

    // The index is the recorder state: 0 to 2 are idle, 3 is cued, 4 to 7 "CuedRec", 8 to 10
    // recording, and 11 and 12 idle again.
    const char* names[] = {"Idle",    "Idle", "Idle", "Cued", "CuedRec", "CuedRec", "CuedRec",
                           "CuedRec", "Rec",  "Rec",  "Rec",  "Idle",    "Idle"};
    for (int state = 0; state < 13; ++state) {
        status.m_nRecorderState = state;
        EXPECT_EQ(status.ToJson()["data"]["status"], names[state]) << state;
    }
}

TEST(Answers, DskGetStatus) {
    CDSKCommand_GetStatus status(1, "9", 3);
    // This status query answers "Ok" whatever the command's status. Fields that were never set
    // still appear, the list as [] and the id as an empty string.
    status.m_nStatus = eCmdStatus_Error;
    EXPECT_EQ(Wire(status), R"({"_id":"9","data":{"dsk_data":[],"enable_audio":false,"graphics_id":"",)"
                            R"("play_start":0,"status":"Idle"},"status":"Ok","type":"DSK_GetStatus"})");
    status.m_nDskState = 7;
    status.m_strGraphicsId = "logo.gtp";
    // Given as "b" before "a" on purpose: the list keeps the order of its entries, while the keys
    // inside each object are sorted.
    status.m_lstDskData = {{"b", "2"}, {"a", "1"}};
    status.m_bEnableAudio = true;
    status.m_nPlayStart = kBoard;
    EXPECT_EQ(Wire(status),
              R"({"_id":"9","data":{"dsk_data":[{"name":"b","value":"2"},{"name":"a","value":"1"}],)"
              R"("enable_audio":true,"graphics_id":"logo.gtp","play_start":)" +
                  std::to_string(kClient) + R"(,"status":"Play"},"status":"Ok","type":"DSK_GetStatus"})");
    // Indexed by the state: 0 to 2 idle, 3 to 5 cued, 6 to 9 playing, 10 and 11 stopped, 12 an
    // error.
    const char* names[] = {"Idle", "Idle", "Idle", "Cued", "Cued", "Cued", "Play",
                           "Play", "Play", "Play", "Stop", "Stop", "Error"};
    for (int state = 0; state < 13; ++state) {
        status.m_nDskState = state;
        EXPECT_EQ(status.ToJson()["data"]["status"], names[state]) << state;
    }
}

// Teletext answers use other keys and carry no "_id". "Result" is a number written as a string:
// "1" for success, "2" after SetError and "-1" for an unknown command. "Status" in GetStatus is a
// real number.
TEST(Answers, TeletextDialect) {
    CTeletextCommand_GetStatus status(1);
    status.m_strFileName = "x.stl";
    status.m_nSubtitleStatus = 1;
    EXPECT_EQ(Wire(status), R"({"Command":"GetStatus","FileName":"x.stl","Status":1})");

    CTeletextCommand_SetSubtitle set(1, "x.stl", 2);
    set.m_nStatus = eCmdStatus_Ok;
    EXPECT_EQ(Wire(set), R"({"Command":"SetSubtitle","Result":"1"})");
    set.SetError("Play another file");
    EXPECT_EQ(Wire(set), R"({"Command":"SetSubtitle","Message":"Play another file","Result":"2"})");

    CTeletextCommand_Unknown unknown(1, "Player_Play", "Unknown type");
    EXPECT_EQ(unknown.m_nStatus, eCmdStatus_Error);
    EXPECT_EQ(Wire(unknown), R"({"Command":"Player_Play","Message":"Unknown type","Result":"-1"})");
}

TEST(Answers, TimedAndOtherBaseAnswers) {
    CPlayerCommand_SCTESetMessage scte(1, "s", kBoard, {});
    scte.m_nStatus = eCmdStatus_Cancelled;
    EXPECT_EQ(Wire(scte), R"({"_id":"s","status":"Cancelled","type":"SCTE_SetMessage"})");
    // "c" is the command's own id and "s" the one it refers to; only "c" comes back in the answer.
    CPlayerCommand_Cancel cancel(1, "c", "s");
    cancel.SetError("Invalid param");
    EXPECT_EQ(Wire(cancel), R"({"_id":"c","message":"Invalid param","status":"Error","type":"Cancel"})");
    CDSKCommand_Play play(1, "d", 4);
    play.m_nStatus = eCmdStatus_Ok;
    EXPECT_EQ(Wire(play), R"({"_id":"d","status":"Ok","type":"DSK_Play"})");
    // One class serves two command types, so the type passed in decides the name in the answer.
    CRecorderCommand_StopOrCancel stop(1, eCmd_Recorder_Cancel, "r", 1);
    stop.m_nStatus = eCmdStatus_Ok;
    EXPECT_EQ(Wire(stop), R"({"_id":"r","status":"Ok","type":"Recorder_Cancel"})");
}

TEST(Answers, SerialsRiseAcrossThreads) {
    std::vector<int64_t> serials[2];
    auto make = [](std::vector<int64_t>& out) {
        for (int i = 0; i < 1000; ++i) {
            // The command is a temporary, built only to draw a serial. Each thread writes to its
            // own vector, so the counter behind the serials is all that the two share.
            out.push_back(CPlayerCommand_Stop(1, "x", 0).m_nSerial);
        }
    };
    // std::thread copies its arguments, so std::ref is needed for the results to land in
    // `serials`. The vectors are read only after both joins.
    std::thread first(make, std::ref(serials[0]));
    std::thread second(make, std::ref(serials[1]));
    first.join();
    second.join();
    std::vector<int64_t> all(serials[0]);
    all.insert(all.end(), serials[1].begin(), serials[1].end());
    // adjacent_find sees only equal neighbours, so the 2000 serials must be sorted first for it to
    // find every duplicate.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "no serial is given twice";
    for (const auto& one : serials) {
        // is_sorted would accept equal neighbours, but the check above has ruled them out, so
        // together they show a strict rise within each thread. How the two threads interleave is
        // left open.
        EXPECT_TRUE(std::is_sorted(one.begin(), one.end()));
    }
}
