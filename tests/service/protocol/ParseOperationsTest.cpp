// Every command kind parsed from its "params": accepted, each required key missing, each value
// of an unusable JSON type, and the range checks, with the exact answers.
#include <gtest/gtest.h>

#include "ParseFixture.h"
#include "protocol/DskCommands.h"
#include "protocol/PlayerCommands.h"
#include "protocol/RecorderCommands.h"
#include "protocol/SystemCommands.h"
#include "protocol/TimedCommands.h"

using nlohmann::json;

namespace {

struct sKind {
    const char* type;
    const char* validParams;
    std::vector<const char*> required;  // in reading order
    const char* missingMessage;
};

const char* const kScteMessage =
    R"({"splice_insert_type":"StartNormal","splice_event_id":1,"unique_program_id":2,"preroll_time":3,)"
    R"("break_duration":4,"avail_num":5,"avails_expected":6,"auto_return_flag":true})";

std::vector<sKind> Kinds() {
    const std::string scte = std::string(R"({"time":0,"message":)") + kScteMessage + "}";
    static const std::string scteParams = scte;
    return {
        {"Player_CueLive",
         R"({"port_id":"Player1","head_id":1,"source":2,"mark_out":-1,"in_transition_type":"Cut",)"
         R"("in_transition_duration":0,"out_transition_type":"Fade","out_transition_duration":1000000000})",
         {"port_id", "head_id", "source", "mark_out", "in_transition_type", "in_transition_duration",
          "out_transition_type", "out_transition_duration"},
         "All follow params must exist: port_id, head_id, source, mark_out, in_transition_type, "
         "in_transition_duration, out_transition_type, out_transition_duration"},
        {"Player_CueFile",
         R"({"port_id":"PlayerS","head_id":2,"media_id":"news","mark_in":0,"mark_out":-1,"in_transition_type":"Mix",)"
         R"("in_transition_duration":0,"out_transition_type":"cut","out_transition_duration":0})",
         {"port_id", "head_id", "media_id", "mark_in", "mark_out", "in_transition_type",
          "in_transition_duration", "out_transition_type", "out_transition_duration"},
         "All follow params must exist: port_id, head_id, media_id, mark_in, mark_out, in_transition_type, "
         "in_transition_duration, out_transition_type, out_transition_duration"},
        {"Player_Play",
         R"({"port_id":"Player2","head_id":1,"time":0})",
         {"port_id", "head_id", "time"},
         "All follow params must exist: port_id, head_id, time"},
        {"Player_SetOutParams",
         R"({"port_id":"Player1","head_id":1,"mark_out":0,"out_transition_type":"Cut","out_transition_duration":0})",
         {"port_id", "head_id", "mark_out", "out_transition_type", "out_transition_duration"},
         "All follow params must exist: port_id, head_id, mark_out, out_transition_type, "
         "out_transition_duration"},
        {"Player_GoTo",
         R"({"port_id":"Player1","head_id":1,"position":0})",
         {"port_id", "head_id", "position"},
         "All follow params must exist: port_id, head_id, position"},
        {"Player_Stop",
         R"({"port_id":"Player1","head_id":1})",
         {"port_id", "head_id"},
         "All follow params must exist: port_id, head_id"},
        {"Player_Eject",
         R"({"port_id":"Player1","head_id":1})",
         {"port_id", "head_id"},
         "All follow params must exist: port_id, head_id"},
        {"Player_GetStatus",
         R"({"port_id":"Player1","head_id":1})",
         {"port_id", "head_id"},
         "All follow params must exist: port_id, head_id"},
        {"Recorder_GetTime", R"({"port_id":"Rec1"})", {"port_id"}, "No parameter port_id"},
        {"Recorder_SetMode",
         R"({"port_id":"Rec1","type":"Sys"})",
         {"port_id", "type"},
         "All follow params must exist: port_id, type"},
        {"Recorder_Cue",
         R"({"port_id":"Rec1","media_id":"Show1","duration":0,"head_id":1})",
         {"port_id", "media_id", "duration"},
         "All follow params must exist: port_id, media_id, duration"},
        {"Recorder_Start",
         R"({"port_id":"Rec1","time":0,"head_id":2})",
         {"port_id", "time"},
         "All follow params must exist: port_id, time"},
        {"Recorder_Stop", R"({"port_id":"Rec1","head_id":1})", {"port_id"}, "No parameter port_id"},
        {"Recorder_Cancel", R"({"port_id":"Rec1","head_id":2})", {"port_id"}, "No parameter port_id"},
        {"Recorder_SetDuration",
         R"({"port_id":"Rec1","duration":0,"head_id":1})",
         {"port_id", "duration"},
         "All follow params must exist: port_id, duration"},
        {"Recorder_GetStatus", R"({"port_id":"Rec1","head_id":1})", {"port_id"}, "No parameter port_id"},
        {"DSK_Cue",
         R"({"layer_id":1,"head_id":1,"graphics_id":"logo.gtp"})",
         {"layer_id", "head_id", "graphics_id"},
         "All follow params must exist: layer_id, head_id, graphics_id"},
        {"DSK_Play",
         R"({"layer_id":1,"head_id":2,"time":0,"transition_type":"Cut","transition_duration":0})",
         {"layer_id", "head_id", "time", "transition_type", "transition_duration"},
         "All follow params must exist: layer_id, head_id, time, transition_type, transition_duration"},
        {"DSK_Continue",
         R"({"layer_id":50,"head_id":2,"trigger_id":"t1","time":0})",
         {"layer_id", "head_id", "trigger_id", "time"},
         "All follow params must exist: layer_id, head_id, trigger_id, time"},
        {"DSK_Stop",
         R"({"layer_id":3,"head_id":1,"time":0,"transition_type":"Fade","transition_duration":0})",
         {"layer_id", "head_id", "time", "transition_type", "transition_duration"},
         "All follow params must exist: layer_id, head_id, time, transition_type, transition_duration"},
        {"DSK_Eject",
         R"({"layer_id":1,"head_id":1})",
         {"layer_id", "head_id"},
         "All follow params must exist: layer_id, head_id"},
        {"DSK_Reset", R"({"anything":[1,2]})", {}, ""},
        {"ZETA_DSK_TEST", R"({})", {}, ""},
        {"DSK_GetStatus",
         R"({"layer_id":1,"head_id":1})",
         {"layer_id", "head_id"},
         "All follow params must exist: layer_id, head_id"},
        {"Audio_SetNormProfile",
         R"({"profile_name":"p","time":0})",
         {"profile_name", "time"},
         "All follow parameter must exist: profile_name, time"},
        {"Audio_SetRouteProfile",
         R"({"profile_name":"p","time":0})",
         {"profile_name", "time"},
         "All follow parameter must exist: profile_name, time"},
        {"Audio_SetAC3Profile",
         R"({"profile_name":"p","time":0})",
         {"profile_name", "time"},
         "All follow parameter must exist: profile_name, time"},
        {"SCTE_SetMessage",
         scteParams.c_str(),
         {"time", "message"},
         "All follow params must exist: time, message"},
        {"Cancel", R"({"command_id":"5"})", {"command_id"}, "All follow parameter must exist: command_id"},
    };
}

std::string ErrorAnswer(const std::string& type, const std::string& message) {
    return R"({"_id":"1","message":")" + message + R"(","status":"Error","type":")" + type + "\"}";
}

class ParseOperations : public ParseFixture {};

}  // namespace

TEST_F(ParseOperations, ValidParamsMakeTheCommandOfTheirKind) {
    for (const sKind& kind : Kinds()) {
        CommandSlot command = ParseOne(Request(kind.type, kind.validParams));
        ASSERT_TRUE(command) << kind.type;
        EXPECT_EQ(command->m_nStatus, eCmdStatus_New) << kind.type << " " << Answer(*command);
        EXPECT_EQ(command->m_nType, CommandTypeFromName(kind.type)) << kind.type;
        EXPECT_EQ(command->m_nClientId, kClient);
        EXPECT_EQ(command->m_strId, "1");
    }
}

TEST_F(ParseOperations, EachMissingRequiredKeyIsNamedWithTheWholeList) {
    for (const sKind& kind : Kinds()) {
        for (const char* key : kind.required) {
            json params = json::parse(kind.validParams);
            params.erase(key);
            CommandSlot command = ParseOne(Request(kind.type, params.dump()));
            ASSERT_TRUE(command);
            EXPECT_EQ(Answer(*command), ErrorAnswer(kind.type, kind.missingMessage))
                << kind.type << " without " << key;
        }
    }
}

TEST_F(ParseOperations, ARequiredKeyOfAnUnusableTypeIsWrongFormat) {
    for (const sKind& kind : Kinds()) {
        for (const char* key : kind.required) {
            if (std::string(kind.type) == "SCTE_SetMessage" && std::string(key) == "message") {
                continue;  // has its own answer, below
            }
            json params = json::parse(kind.validParams);
            params[key] = json::array({1});
            CommandSlot command = ParseOne(Request(kind.type, params.dump()));
            ASSERT_TRUE(command);
            EXPECT_EQ(Answer(*command), ErrorAnswer(kind.type, "Wrong format"))
                << kind.type << " with array " << key;
        }
    }
}

TEST_F(ParseOperations, ErrorLinesAreLogged) {
    ParseOne(Request("Player_Play", R"({"port_id":"Player1"})", "x9"));
    EXPECT_TRUE(m_log.Contains(
        4, "ERROR - command 'Player_Play'#x9 have not one of params: port_id, head_id, time.\n"));
    ParseOne(Request("Player_Stop", R"({"port_id":"Foo1","head_id":1})", "x10"));
    EXPECT_TRUE(m_log.Contains(4,
                               "ERROR - command 'Player_Stop'#x10 use wrong port_id "
                               "(params:'{\"head_id\":1,\"port_id\":\"Foo1\"}')\n"));
    ParseOne(Request("Player_Stop", R"({"port_id":"Player1","head_id":1})", "x11"));
    EXPECT_TRUE(m_log.Contains(2,
                               "OK - successfully parse command 'Player_Stop'#x11 with params "
                               "'{\"head_id\":1,\"port_id\":\"Player1\"}'.\n"));
    ParseOne(Request("Recorder_Stop", R"({})", "x12"));
    EXPECT_TRUE(m_log.Contains(4, "ERROR - command 'Recorder_Stop'#x12 have not parameter port_id.\n"));
    ParseOne(Request("Cancel", R"({})", "x13"));
    EXPECT_TRUE(m_log.Contains(4, "ERROR - command 'Cancel'#x13 have not parameter: command_id.\n"));
    ParseOne(Request("Recorder_SetMode", R"({"port_id":"Rec1","type":"Sys"})", "x14"));
    EXPECT_TRUE(m_log.Contains(1,
                               "OK - successfully parse command 'Recorder_SetMode'#x14 with params "
                               "'{\"port_id\":\"Rec1\",\"type\":\"Sys\"}'.\n"));
    const size_t before = m_log.Lines().size();
    ParseOne(Request("Player_GetStatus", R"({"port_id":"Player1","head_id":1})", "x15"));
    ParseOne(Request("Recorder_GetStatus", R"({"port_id":"Rec1","head_id":1})", "x16"));
    ParseOne(Request("DSK_GetStatus", R"({"layer_id":1,"head_id":1})", "x17"));
    EXPECT_EQ(m_log.Lines().size(), before) << "status queries log nothing when they succeed";
}

namespace {

struct sValueCase {
    const char* type;
    const char* params;
    const char* message;  // nullptr: accepted
};

class ValueChecks : public ParseFixture, public testing::WithParamInterface<sValueCase> {};

const char* const kCueFile =
    R"("port_id":"Player1","head_id":1,"in_transition_type":"Cut","in_transition_duration":0,)"
    R"("out_transition_type":"Cut","out_transition_duration":0)";

std::string CueFile(const std::string& more) {
    return std::string("{") + kCueFile + "," + more + "}";
}

const std::vector<sValueCase>& ValueCases() {
    static const std::vector<std::string> texts = {
        CueFile(R"("media_id":"a","mark_in":5,"mark_out":-1)"),
        CueFile(R"("media_id":"a","mark_in":5,"mark_out":0)"),
        CueFile(R"("media_id":"a","mark_in":5,"mark_out":5)"),
        CueFile(R"("media_id":"a","mark_in":5,"mark_out":4)"),
        CueFile(R"("media_id":"a","mark_in":864000000000,"mark_out":-1)"),
        CueFile(R"("media_id":"a","mark_in":864000000001,"mark_out":-1)"),
        CueFile(R"("media_id":"a","mark_in":-1,"mark_out":-1)"),
        CueFile(R"("media_id":"a","mark_in":0,"mark_out":864000000001)"),
        CueFile(R"("media_id":"a","mark_in":0,"mark_out":-2)"),
        CueFile(R"("media_id":"a\u0000.txt","mark_in":0,"mark_out":-1)"),
        CueFile(R"("media_id":"a","mark_in":0,"mark_out":-1,"subtitle_id":"s\u0000")"),
        CueFile(R"("media_id":"a","mark_in":"18446744073709551615","mark_out":-1)"),
        CueFile(R"("media_id":"a","mark_in":1e300,"mark_out":-1)"),
    };
    static const std::vector<sValueCase> cases = {
        {"Player_CueFile", texts[0].c_str(), nullptr},
        {"Player_CueFile", texts[1].c_str(), nullptr},
        {"Player_CueFile", texts[2].c_str(), nullptr},
        {"Player_CueFile", texts[3].c_str(), "Wrong mark_in"},
        {"Player_CueFile", texts[4].c_str(), nullptr},
        {"Player_CueFile", texts[5].c_str(), "Wrong mark_in"},
        {"Player_CueFile", texts[6].c_str(), "Wrong mark_in"},
        {"Player_CueFile", texts[7].c_str(), "Wrong mark_out"},
        {"Player_CueFile", texts[8].c_str(), "Wrong mark_out"},
        {"Player_CueFile", texts[9].c_str(), "Wrong media_id"},
        {"Player_CueFile", texts[10].c_str(), "Wrong subtitle_id"},
        {"Player_CueFile", texts[11].c_str(),
         "Wrong mark_in"},  // a text is read as signed 64 bits and saturates
        {"Player_CueFile", texts[12].c_str(), "Wrong mark_in"},
        {"Player_CueLive",
         R"({"port_id":"Player1","head_id":1,"source":1,"mark_out":-2,"in_transition_type":"Cut","in_transition_duration":0,"out_transition_type":"Cut","out_transition_duration":0})",
         "Wrong mark_out"},
        {"Player_CueLive",
         R"({"port_id":"Player1","head_id":1,"source":1,"mark_out":0,"in_transition_type":"Cut","in_transition_duration":-1,"out_transition_type":"Cut","out_transition_duration":0})",
         "Wrong in_transition_duration"},
        {"Player_CueLive",
         R"({"port_id":"Player1","head_id":1,"source":1,"mark_out":0,"in_transition_type":"Cut","in_transition_duration":0,"out_transition_type":"Cut","out_transition_duration":1000000001})",
         "Wrong out_transition_duration"},
        {"Player_CueLive",
         R"({"port_id":"Player1","head_id":1,"source":1,"mark_out":0,"in_transition_type":"Wipe","in_transition_duration":0,"out_transition_type":"Cut","out_transition_duration":0})",
         "Wrong transition type"},
        {"Player_CueLive",
         R"({"port_id":"Player1","head_id":1,"source":1,"mark_out":-2,"in_transition_type":"Wipe","in_transition_duration":0,"out_transition_type":"Cut","out_transition_duration":0})",
         "Wrong mark_out"},
        {"Player_CueLive",
         R"({"port_id":"Player2","head_id":2,"source":1,"mark_out":-2,"in_transition_type":"Wipe","in_transition_duration":0,"out_transition_type":"Cut","out_transition_duration":0})",
         "Wrong head_id"},
        {"Player_CueLive",
         R"({"port_id":"Player1","head_id":1,"source":1,"mark_out":0,"in_transition_type":"FADE","in_transition_duration":1000000000,"out_transition_type":"mix","out_transition_duration":0})",
         nullptr},
        {"Player_SetOutParams",
         R"({"port_id":"Player1","head_id":1,"mark_out":-2,"out_transition_type":"Cut","out_transition_duration":0})",
         "Wrong mark_out"},
        {"Player_SetOutParams",
         R"({"port_id":"Player1","head_id":1,"mark_out":-1,"out_transition_type":"Cut","out_transition_duration":1000000001})",
         "Wrong out_transition_duration"},
        {"Player_SetOutParams",
         R"({"port_id":"Player1","head_id":1,"mark_out":-1,"out_transition_type":"Wipe","out_transition_duration":0})",
         "Wrong transition type"},
        {"Player_GoTo", R"({"port_id":"Player1","head_id":1,"position":864000000001})", "Wrong position"},
        {"Player_GoTo", R"({"port_id":"Player1","head_id":1,"position":-1})", "Wrong position"},
        {"Player_GoTo", R"({"port_id":"Player9","head_id":1,"position":-1})", "Wrong port_id"},
        {"Player_Stop", R"({"port_id":"Player2","head_id":2})", "Wrong head_id"},
        {"Player_Stop", R"({"port_id":"Foo1","head_id":1})", "Wrong port_id"},
        {"Player_Stop", R"({"port_id":"Player1","head_id":257})", nullptr},
        {"Player_Stop", R"({"port_id":"PlayerS","head_id":"2"})", nullptr},
        {"Player_Eject", R"({"port_id":"Player","head_id":1})", "Wrong port_id"},
        {"Player_Play", R"({"port_id":"Player1","head_id":3,"time":0})", "Wrong head_id"},
        {"Player_Play", R"({"port_id":"Player1","head_id":1,"time":0,"speed":"x"})", nullptr},
        {"Player_Play", R"({"port_id":"Player1","head_id":1,"time":0,"speed":true})", "Wrong format"},
        {"Player_Play", R"({"port_id":"Player1","head_id":1,"time":1e300})", nullptr},
        {"Recorder_Cue", R"({"port_id":"rec1","media_id":"a","duration":0,"head_id":1})", nullptr},
        {"Recorder_Cue", R"({"port_id":"Rec2","media_id":"a","duration":0,"head_id":1})", "Wrong port_id"},
        {"Recorder_Cue", R"({"port_id":"Rec1","media_id":"a","duration":0})", "Wrong head_id"},
        {"Recorder_Cue", R"({"port_id":"Rec1","media_id":"a","duration":0,"head_id":3})", "Wrong head_id"},
        {"Recorder_Cue", R"({"port_id":"Rec1","media_id":"a","duration":25920000000000,"head_id":2})",
         nullptr},
        {"Recorder_Cue", R"({"port_id":"Rec1","media_id":"a","duration":25920000000001,"head_id":2})",
         "Wrong duration"},
        {"Recorder_Cue", R"({"port_id":"Rec1","media_id":"a","duration":-1,"head_id":2})", "Wrong duration"},
        {"Recorder_Cue", R"({"port_id":"Rec1","media_id":"a","duration":-1,"head_id":0})", "Wrong head_id"},
        {"Recorder_Cue", R"({"port_id":"Rec1","media_id":"../x\u0000","duration":0,"head_id":1})",
         "Wrong media_id"},
        // A client does not choose where on the disk a recording goes.
        {"Recorder_Cue", R"({"port_id":"Rec1","media_id":"/abs/x.mov","duration":0,"head_id":1})",
         "Wrong media_id"},
        {"Recorder_Cue", R"({"port_id":"Rec1","media_id":"../x","duration":0,"head_id":1})",
         "Wrong media_id"},
        {"Recorder_Cue", R"({"port_id":"Rec1","media_id":"sub/../../x","duration":0,"head_id":1})",
         "Wrong media_id"},
        {"Recorder_Cue", R"({"port_id":"Rec1","media_id":"sub/..","duration":0,"head_id":1})",
         "Wrong media_id"},
        {"Recorder_Start", R"({"port_id":"Rec1","time":0})", "Wrong head_id"},
        {"Recorder_Start", R"({"port_id":"Rec2","time":0,"head_id":1})", "Wrong port_id"},
        {"Recorder_Stop", R"({"port_id":"Rec1","head_id":3})", "Wrong head_id"},
        {"Recorder_Stop", R"({"port_id":"Rec1","head_id":1,"time":true})", "Wrong format"},
        {"Recorder_SetDuration", R"({"port_id":"Rec1","duration":5})", "Wrong head_id"},
        {"Recorder_SetDuration", R"({"port_id":"Rec1","duration":25920000000001,"head_id":1})",
         "Wrong duration"},
        {"Recorder_GetStatus", R"({"port_id":"Rec1"})", "Wrong head_id"},
        {"Recorder_GetStatus", R"({"port_id":"Rec7","head_id":1})", "Wrong port_id"},
        {"Recorder_GetTime", R"({"port_id":"Rec1","head_id":7})", nullptr},
        {"Recorder_GetTime", R"({"port_id":"Rec2"})", "Wrong port_id"},
        {"Recorder_SetMode", R"({"port_id":"Rec1","type":"vitc"})", nullptr},
        {"Recorder_SetMode", R"({"port_id":"Rec1","type":"Ltc"})", "Wrong type"},
        {"Recorder_SetMode", R"({"port_id":"Rec2","type":"Ltc"})", "Wrong port_id"},
        {"DSK_Cue", R"({"layer_id":0,"head_id":1,"graphics_id":"g"})", "Wrong layer_id"},
        {"DSK_Cue", R"({"layer_id":51,"head_id":1,"graphics_id":"g"})", "Wrong layer_id"},
        {"DSK_Cue", R"({"layer_id":51,"head_id":3,"graphics_id":"g"})", "Wrong layer_id"},
        {"DSK_Cue", R"({"layer_id":1,"head_id":3,"graphics_id":"g"})", "Wrong head_id"},
        {"DSK_Cue", R"({"layer_id":"7","head_id":1,"graphics_id":"g"})", nullptr},
        {"DSK_Cue", R"({"layer_id":{},"head_id":1,"graphics_id":"g"})", "Wrong format"},
        {"DSK_Cue", R"({"layer_id":null,"head_id":1,"graphics_id":"g"})", "Wrong format"},
        {"DSK_Cue", R"({"layer_id":1,"head_id":1,"graphics_id":"g\u0000"})", "Wrong graphics_id"},
        {"DSK_Cue", R"({"layer_id":1,"head_id":1,"graphics_id":"g","dsk_data":[{"name":1,"value":"x"}]})",
         "Wrong format"},
        {"DSK_Cue", R"({"layer_id":1e20,"head_id":1,"graphics_id":"g"})", "Wrong layer_id"},
        {"DSK_Play",
         R"({"layer_id":1,"head_id":1,"time":0,"transition_type":"Cut","transition_duration":-1})",
         "Wrong transition_duration"},
        {"DSK_Play",
         R"({"layer_id":1,"head_id":1,"time":0,"transition_type":"Cut","transition_duration":1000000001})",
         "Wrong transition_duration"},
        {"DSK_Play",
         R"({"layer_id":1,"head_id":1,"time":0,"transition_type":"Wipe","transition_duration":1000000000})",
         nullptr},
        {"DSK_Stop",
         R"({"layer_id":1,"head_id":0,"time":0,"transition_type":"Cut","transition_duration":-1})",
         "Wrong head_id"},
        {"DSK_Continue", R"({"layer_id":99,"head_id":1,"trigger_id":"t","time":0})", "Wrong layer_id"},
        {"DSK_Eject", R"({"layer_id":1,"head_id":2})", nullptr},
        {"DSK_GetStatus", R"({"layer_id":1,"head_id":9})", "Wrong head_id"},
        {"ZETA_DSK_TEST", R"({"param":[]})", "Wrong format"},
        {"Audio_SetNormProfile", R"({"profile_name":"p","time":true})", "Wrong format"},
        {"Audio_SetNormProfile", R"({"profile_name":"p","time":"123"})", nullptr},
        {"Audio_SetRouteProfile", R"({"profile_name":"p\u0000","time":0})", "Wrong profile_name"},
        {"SCTE_SetMessage", R"({"time":0,"message":[]})", "Parameter 'message' is not a valid object."},
        {"SCTE_SetMessage", R"({"time":true,"message":{}})", "Wrong format"},
        {"Cancel", R"({"command_id":7})", "Wrong format"},
        {"Cancel", R"({"command_id":"7"})", nullptr},
    };
    return cases;
}

}  // namespace

TEST_P(ValueChecks, AnswerAsExpected) {
    const sValueCase& c = GetParam();
    CommandSlot command = ParseOne(Request(c.type, c.params));
    ASSERT_TRUE(command);
    if (c.message == nullptr) {
        EXPECT_EQ(command->m_nStatus, eCmdStatus_New) << Answer(*command);
        EXPECT_EQ(command->m_nType, CommandTypeFromName(c.type));
    } else {
        EXPECT_EQ(Answer(*command), ErrorAnswer(c.type, c.message));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ValueChecks, testing::ValuesIn(ValueCases()));

TEST_F(ParseOperations, ScteMessageMembers) {
    static const char* kRequired[] = {"splice_insert_type", "splice_event_id", "unique_program_id",
                                      "preroll_time",       "break_duration",  "avail_num",
                                      "avails_expected",    "auto_return_flag"};
    for (const char* key : kRequired) {
        json message = json::parse(kScteMessage);
        message.erase(key);
        CommandSlot command =
            ParseOne(Request("SCTE_SetMessage", json{{"time", 0}, {"message", message}}.dump()));
        EXPECT_EQ(Answer(*command),
                  ErrorAnswer(
                      "SCTE_SetMessage",
                      "All follow params must exist: splice_insert_type, splice_event_id, unique_program_id, "
                      "preroll_time, break_duration, avail_num, avails_expected, auto_return_flag"))
            << key;
    }
    json message = json::parse(kScteMessage);
    message["splice_insert_type"] = "startnormal";
    EXPECT_EQ(Answer(*ParseOne(Request("SCTE_SetMessage", json{{"time", 0}, {"message", message}}.dump()))),
              ErrorAnswer("SCTE_SetMessage", "Wrong splice_insert_type"));

    message = json::parse(kScteMessage);
    message["proprietary_command_request_data"] = std::string(4096, 'x');
    EXPECT_EQ(Answer(*ParseOne(Request("SCTE_SetMessage", json{{"time", 0}, {"message", message}}.dump()))),
              ErrorAnswer("SCTE_SetMessage", "Parameter 'proprietary_command_request_data' is too big."));
    EXPECT_TRUE(m_log.Contains(
        4, "ERROR - command 'SCTE_SetMessage'#1 have big parameter 'proprietary_command_request_data'.\n"));
}

TEST_F(ParseOperations, ScteRecord) {
    json message = json::parse(kScteMessage);
    message["splice_insert_type"] = "EndImmediate";
    message["splice_event_id"] = "4000000000";
    message["avail_num"] = 300;
    message["proprietary_command_request_data"] = std::string(4095, 'x');
    const int64_t time1970 = kRender - kFileTimeEpochOffset + 5 * kFrame;
    auto command = ParseAs<CPlayerCommand_SCTESetMessage>(
        "SCTE_SetMessage", json{{"time", time1970}, {"message", message}}.dump());
    ASSERT_TRUE(command);
    EXPECT_EQ(command->m_nTime, kRender + 5 * kFrame);
    EXPECT_EQ(command->m_nTarget, kNoPlayer);
    EXPECT_EQ(command->m_splice.nSpliceInsertType, 3);
    EXPECT_EQ(command->m_splice.nSpliceEventId, 2147483647u) << "a text is read as a 32-bit long";
    EXPECT_EQ(command->m_splice.nUniqueProgramId, 2u);
    EXPECT_EQ(command->m_splice.nPrerollTime, 3u);
    EXPECT_EQ(command->m_splice.nBreakDuration, 4u);
    EXPECT_EQ(command->m_splice.nAvailNum, 300u);
    EXPECT_EQ(command->m_splice.nAvailsExpected, 6u);
    EXPECT_TRUE(command->m_splice.bAutoReturn);
    EXPECT_EQ(command->m_splice.strProprietaryData.size(), 4095u);
}

TEST_F(ParseOperations, ScteAutoReturnFlag) {
    struct sCase {
        json value;
        bool expected;
    };
    for (const sCase& c : {sCase{"no", false}, sCase{"yes", true}, sCase{0, false}, sCase{7, true},
                           sCase{nullptr, false}, sCase{json::array(), false}}) {
        json message = json::parse(kScteMessage);
        message["auto_return_flag"] = c.value;
        auto command = ParseAs<CPlayerCommand_SCTESetMessage>("SCTE_SetMessage",
                                                              json{{"time", 0}, {"message", message}}.dump());
        ASSERT_TRUE(command) << c.value.dump();
        EXPECT_EQ(command->m_splice.bAutoReturn, c.expected) << c.value.dump();
    }
}

TEST_F(ParseOperations, AudioProfile) {
    auto command = ParseAs<CPlayerCommand_AudioSetAC3Profile>("Audio_SetAC3Profile",
                                                              R"({"profile_name":"Stereo.KR128","time":0})");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->m_strProfileName, "Stereo.KR128");
    EXPECT_EQ(command->m_nTime, kRender + 6 * kFrame) << "now + 0.2 s on the frame grid";
    EXPECT_EQ(command->m_nState, 0);
    EXPECT_TRUE(m_log.ContainsPart("Audio_SetAC3Profile for HBExtTime"));
    command->m_nStatus = eCmdStatus_Ok;
    EXPECT_EQ(Answer(*command), R"({"_id":"1","status":"Ok","type":"Audio_SetAC3Profile"})");
}

TEST_F(ParseOperations, CueLiveEnds) {
    const std::string common =
        R"("port_id":"PlayerS","head_id":2,"source":258,"in_transition_type":"Cut","in_transition_duration":0,)"
        R"("out_transition_type":"Mix","out_transition_duration":5)";
    auto unlimited = ParseAs<CPlayerCommand_CueLive>("Player_CueLive", "{" + common + R"(,"mark_out":-1})");
    ASSERT_TRUE(unlimited);
    EXPECT_FALSE(unlimited->m_bHasEnd);
    EXPECT_EQ(unlimited->m_nMarkOut, 0);
    EXPECT_EQ(unlimited->m_nTarget, 3);
    EXPECT_EQ(unlimited->m_nSource, 2) << "kept in 8 bits";
    EXPECT_EQ(unlimited->m_nOutTransition, 2);
    EXPECT_EQ(unlimited->m_nOutTransitionDuration, 5);
    EXPECT_TRUE(m_log.Contains(1, "Player_CueLive[PlayerS/2] without end (unlimited).\n"));

    auto zero = ParseAs<CPlayerCommand_CueLive>("Player_CueLive", "{" + common + R"(,"mark_out":0})");
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->m_bHasEnd);

    auto duration =
        ParseAs<CPlayerCommand_CueLive>("Player_CueLive", "{" + common + R"(,"mark_out":863999999999})");
    ASSERT_TRUE(duration);
    EXPECT_EQ(duration->m_nMarkOut, 863999999999);
    EXPECT_TRUE(m_log.Contains(1, "Player_CueLive[PlayerS/2] with duration 86399 sec.\n"));

    const int64_t end1970 = kRender - kFileTimeEpochOffset + 100 * kFrame;
    auto absolute = ParseAs<CPlayerCommand_CueLive>(
        "Player_CueLive", "{" + common + ",\"mark_out\":" + std::to_string(end1970) + "}");
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->m_nMarkOut, kRender + 100 * kFrame);
    EXPECT_TRUE(m_log.ContainsPart("Player_CueLive[PlayerS/2] for HBExtTime"));
}

TEST_F(ParseOperations, CueFilePathsAndFields) {
    auto command = ParseAs<CPlayerCommand_CueFile>(
        "Player_CueFile",
        CueFile(R"("media_id":"news.mov","mark_in":5,"mark_out":-1,"subtitle_id":"news.stl")"));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->m_pathMedia[0], "/media/news.mxf") << "the configured file lends its extension";
    EXPECT_EQ(command->m_pathMedia[1], "/media2/news") << "a folder lends none, removing the movie's own";
    EXPECT_EQ(command->m_strMediaId, "news.mov");
    EXPECT_EQ(command->m_strSubtitleId, "news.stl");
    EXPECT_EQ(command->m_nMarkIn, 5);
    EXPECT_EQ(command->m_nMarkOut, 0);
    EXPECT_FALSE(command->m_bHasMarkOut);
    EXPECT_EQ(command->m_nTarget, 0);

    m_context.pathMedia[1].clear();
    auto single = ParseAs<CPlayerCommand_CueFile>("Player_CueFile",
                                                  CueFile(R"("media_id":"a","mark_in":0,"mark_out":0)"));
    ASSERT_TRUE(single);
    EXPECT_TRUE(single->m_pathMedia[1].empty());
    EXPECT_TRUE(single->m_bHasMarkOut);
    EXPECT_TRUE(single->m_strSubtitleId.empty());
}

TEST_F(ParseOperations, PlayTimeAndSpeed) {
    auto command =
        ParseAs<CPlayerCommand_Play>("Player_Play", R"({"port_id":"Player2","head_id":1,"time":0})");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->m_dSpeed, 1.0);
    EXPECT_EQ(command->m_nStartTime, kRender + 6 * kFrame);
    EXPECT_EQ(command->m_nTarget, 1);
    EXPECT_TRUE(m_log.ContainsPart("Player_Play[Player2/1] for HBExtTime"));

    auto paused = ParseAs<CPlayerCommand_Play>("Player_Play",
                                               R"({"port_id":"Player1","head_id":1,"time":"0","speed":0})");
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->m_dSpeed, 0.0);

    // The time is aligned (and logged) before the target is checked.
    ParseOne(Request("Player_Play", R"({"port_id":"Player7","head_id":1,"time":0})"));
    EXPECT_TRUE(m_log.ContainsPart("Player_Play[Player7/1] for HBExtTime"));
}

TEST_F(ParseOperations, SetOutParamsLines) {
    const std::string common =
        R"("port_id":"Player1","head_id":1,"out_transition_type":"Cut","out_transition_duration":0)";
    ParseAs<CPlayerCommand_SetOutParams>("Player_SetOutParams", "{" + common + R"(,"mark_out":-1})");
    EXPECT_TRUE(m_log.Contains(1, "Player_SetOutParams[Player1/1] with MarkOut cancel.\n"));
    ParseAs<CPlayerCommand_SetOutParams>("Player_SetOutParams", "{" + common + R"(,"mark_out":0})");
    EXPECT_TRUE(m_log.Contains(1, "Player_SetOutParams[Player1/1] with transition type only.\n"));
    ParseAs<CPlayerCommand_SetOutParams>("Player_SetOutParams", "{" + common + R"(,"mark_out":100000000})");
    EXPECT_TRUE(m_log.Contains(1, "Player_SetOutParams[Player1/1] with duration 10 sec.\n"));
    const int64_t end1970 = kRender - kFileTimeEpochOffset + kFrame;
    auto absolute = ParseAs<CPlayerCommand_SetOutParams>(
        "Player_SetOutParams", "{" + common + ",\"mark_out\":" + std::to_string(end1970) + "}");
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->m_nMarkOut, kRender + kFrame);
}

TEST_F(ParseOperations, GetStatusStartValues) {
    auto command =
        ParseAs<CPlayerCommand_GetStatus>("Player_GetStatus", R"({"port_id":"PlayerS","head_id":1})");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->m_nTarget, 2);
    EXPECT_EQ(command->m_dSpeed, 1.0);
    EXPECT_EQ(command->m_nLiveSource, 0);
    EXPECT_TRUE(command->m_pathMedia.empty());
}

TEST_F(ParseOperations, RecorderCommands) {
    struct sPathCase {
        const char* folder;
        const char* mediaId;
        const char* path;
    };
    for (const sPathCase& c :
         {sPathCase{"/rec/", "Show1", "/rec/Show1.mxf"}, sPathCase{"/rec/", "Show1.mov", "/rec/Show1.mxf"},
          sPathCase{"/rec/", "a.b.c", "/rec/a.b.mxf"}, sPathCase{"/rec", "Show1", "/rec/Show1.mxf"},
          sPathCase{"/srv/rec", "news", "/srv/rec/news.mxf"}, sPathCase{"/", "Show1", "/Show1.mxf"},
          sPathCase{"/rec/", "sub/Show1", "/rec/sub/Show1.mxf"},
          sPathCase{"/rec/", "a..b/..c", "/rec/a..b/..mxf"}, sPathCase{"", "Show1", "Show1.mxf"}}) {
        m_context.pathRec = c.folder;
        auto command = ParseAs<CRecorderCommand_Cue>(
            "Recorder_Cue",
            json{{"port_id", "Rec1"}, {"media_id", c.mediaId}, {"duration", 9}, {"head_id", 2}}.dump());
        ASSERT_TRUE(command);
        EXPECT_EQ(command->m_pathFile, c.path) << c.folder << " + " << c.mediaId;
        EXPECT_EQ(command->m_strMediaId, c.mediaId);
        EXPECT_EQ(command->m_nDuration, 9);
        EXPECT_EQ(command->m_nTarget, 1);
    }

    const size_t linesBefore = m_log.Lines().size();
    auto stop = ParseAs<CRecorderCommand_StopOrCancel>("Recorder_Stop", R"({"port_id":"Rec1","head_id":1})");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->m_nStopTime, 0);
    EXPECT_EQ(stop->m_nType, eCmd_Recorder_Stop);
    EXPECT_FALSE(m_log.ContainsPart("HBExtTime"));
    EXPECT_EQ(m_log.Lines().size(), linesBefore + 1);

    const int64_t at1970 = kRender - kFileTimeEpochOffset + 2 * kFrame;
    auto cancel = ParseAs<CRecorderCommand_StopOrCancel>(
        "Recorder_Cancel", "{\"port_id\":\"rec1\",\"head_id\":2,\"time\":" + std::to_string(at1970) + "}");
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->m_nType, eCmd_Recorder_Cancel);
    EXPECT_EQ(cancel->m_nStopTime, kRender + 2 * kFrame);
    EXPECT_TRUE(m_log.ContainsPart("Recorder_Cancel[rec1] for HBExtTime"));

    auto start =
        ParseAs<CRecorderCommand_Start>("Recorder_Start", R"({"port_id":"Rec1","time":0,"head_id":1})");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->m_nStartTime, kRender + 6 * kFrame);
    EXPECT_TRUE(m_log.ContainsPart("Recorder_Start[Rec1] for HBExtTime"));

    auto mode = ParseAs<CRecorderCommand_SetMode>("Recorder_SetMode",
                                                  R"({"port_id":"Rec1","type":"VITC","head_id":2})");
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->m_nMode, 1);
    EXPECT_EQ(mode->m_nTarget, 0);

    auto getTime = ParseAs<CRecorderCommand_GetTime>("Recorder_GetTime", R"({"port_id":"Rec1","head_id":2})");
    ASSERT_TRUE(getTime);
    EXPECT_EQ(getTime->m_nTarget, 0);
}

TEST_F(ParseOperations, DskCommands) {
    auto cue = ParseAs<CDSKCommand_Cue>(
        "DSK_Cue",
        R"({"layer_id":50,"head_id":2,"graphics_id":"logo.gtp","enable_audio":"yes","dsk_data":["a",{"name":"x","value":"y"},5,"b",{"name":"only"}]})");
    ASSERT_TRUE(cue);
    EXPECT_EQ(cue->m_nLayerIndex, 99);
    EXPECT_EQ(cue->m_nTarget, kNoPlayer);
    EXPECT_EQ(cue->m_pathGraphics, "/dsk/logo.gtp");
    EXPECT_EQ(cue->m_strGraphicsId, "logo.gtp");
    EXPECT_TRUE(cue->m_bEnableAudio);
    const DskDataList expected = {{"param1", "a"}, {"x", "y"}, {"param4", "b"}};
    EXPECT_EQ(cue->m_lstDskData, expected);

    m_context.pathDsk = "/dsk/";
    auto slash = ParseAs<CDSKCommand_Cue>(
        "DSK_Cue", R"({"layer_id":1,"head_id":1,"graphics_id":"logo.gtp","dsk_data":{"a":"b"}})");
    ASSERT_TRUE(slash);
    EXPECT_EQ(slash->m_nLayerIndex, 0);
    EXPECT_EQ(slash->m_pathGraphics, "/dsk/logo.gtp");
    EXPECT_TRUE(slash->m_lstDskData.empty());
    auto absolute =
        ParseAs<CDSKCommand_Cue>("DSK_Cue", R"({"layer_id":1,"head_id":1,"graphics_id":"/other/logo.gtp"})");
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->m_pathGraphics, "/other/logo.gtp");

    auto play = ParseAs<CDSKCommand_Play>(
        "DSK_Play",
        R"({"layer_id":3,"head_id":1,"time":0,"transition_type":"fade","transition_duration":1000000000})");
    ASSERT_TRUE(play);
    EXPECT_EQ(play->m_nLayerIndex, 4);
    EXPECT_EQ(play->m_nTime, kRender + 6 * kFrame);
    EXPECT_EQ(play->m_nTransition, 1);
    EXPECT_EQ(play->m_nTransitionDuration, 1000000000);
    EXPECT_TRUE(m_log.ContainsPart("DSK_Play[3/1] for HBExtTime"));

    auto wipe = ParseAs<CDSKCommand_Stop>(
        "DSK_Stop",
        R"({"layer_id":1,"head_id":1,"time":0,"transition_type":"Wipe","transition_duration":0})");
    ASSERT_TRUE(wipe);
    EXPECT_EQ(wipe->m_nTransition, 3);

    // The time is aligned (and logged) before the address is checked.
    ParseOne(Request("DSK_Continue", R"({"layer_id":77,"head_id":1,"trigger_id":"t","time":0})"));
    EXPECT_TRUE(m_log.ContainsPart("DSK_Continue[77/1] for HBExtTime"));

    auto reset = ParseAs<CDSKCommand_Reset>("DSK_Reset", "{}");
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->m_nLayerIndex, -1);
    auto zeta = ParseAs<CDSKCommand_Test4ZETA>("ZETA_DSK_TEST", "{}");
    ASSERT_TRUE(zeta);
    EXPECT_EQ(zeta->m_nTestNumber, 1);
    EXPECT_EQ(zeta->m_nLayerIndex, -1);
    auto zeta5 = ParseAs<CDSKCommand_Test4ZETA>("ZETA_DSK_TEST", R"({"param":"-5"})");
    ASSERT_TRUE(zeta5);
    EXPECT_EQ(zeta5->m_nTestNumber, -5);
}

TEST_F(ParseOperations, CancelAndGetInfo) {
    auto cancel = ParseAs<CPlayerCommand_Cancel>("Cancel", R"({"command_id":"abc"})");
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->m_strCommandId, "abc");
    EXPECT_EQ(cancel->m_nTarget, kNoPlayer);

    auto info = ParseAs<CSystemCommand_GetInfo>("System_GetInfo", R"({"whatever":[1,{"x":2}]})");
    ASSERT_TRUE(info);
    EXPECT_TRUE(m_log.Contains(1, "OK - successfully parse command 'System_GetInfo'#1.\n"));
}
