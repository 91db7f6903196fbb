// The engine link's messages: cutting reads into texts and objects (also across reads),
// dispatching them, the engine's plain texts, the configuration line and the commands.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "graphics/GlyphonMessages.h"
#include "os/DebugOutput.h"

namespace {

using namespace std::string_literals;

// Each message as "T:text" or "O:object".
std::vector<std::string> Describe(const std::vector<sGlyphonMessage>& messages) {
    // Folding the kind and the text into one string lets a single vector comparison check kind,
    // content, order and number of messages, and a failure prints readably.
    std::vector<std::string> described;
    for (const sGlyphonMessage& message : messages) {
        described.push_back((message.isObject ? "O:" : "T:") + message.text);
    }
    return described;
}

// The `s` suffix keeps embedded NULs in a case's read; a plain literal converted to std::string
// would stop at the first one. A text is complete only at its NUL, while an object ends at its
// closing brace and needs no separator. In the last case a bare brace count would still have one
// open at the end of the read, yet the whole object is expected.
TEST(GlyphonMessageCutter, CutsOneReadIntoItsTextsAndObjects) {
    struct Case {
        const char* name;
        std::string read;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"two texts", "CheckAlive\0CheckAlive\0"s, {"T:CheckAlive", "T:CheckAlive"}},
        {"one text without the NUL between", "CheckAliveCheckAlive\0"s, {"T:CheckAliveCheckAlive"}},
        {"two objects", R"({"a":1}{"b":{"c":2}})", {R"(O:{"a":1})", R"(O:{"b":{"c":2}})"}},
        {"a text before an object", "CheckAlive\0{\"a\":1}"s, {"T:CheckAlive", R"(O:{"a":1})"}},
        {"bytes before an object", "junk{\"a\":1}", {R"(O:{"a":1})"}},
        // The brace ends the object early; the rest is a text waiting for its NUL.
        {"a } inside a string", R"({"a":"}","b":1})", {R"(O:{"a":"})"}},
        {"a { inside a string, last in the read", R"({"a":"{"})", {R"(O:{"a":"{"})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new cutter for each case, since bytes left waiting by one read would join the next.
        GlyphonMessageCutter cutter;
        EXPECT_EQ(Describe(cutter.Cut(c.read.data(), c.read.size())), c.messages);
    }
}

// Tries each split that leaves both reads non-empty, so the cut also falls just before a NUL,
// inside the object and between the object and the text that follows it directly.
TEST(GlyphonMessageCutter, JoinsAMessageSplitAcrossReads) {
    const std::string stream =
        "SetVersion_1\0{\"_id\":\"1\",\"status\":\"Ok\",\"type\":\"DSK_Cue\"}CheckAlive\0"s;
    const std::vector<std::string> whole = {
        "T:SetVersion_1", R"(O:{"_id":"1","status":"Ok","type":"DSK_Cue"})", "T:CheckAlive"};
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        GlyphonMessageCutter cutter;
        std::vector<std::string> messages = Describe(cutter.Cut(stream.data(), cut));
        for (const std::string& message : Describe(cutter.Cut(stream.data() + cut, stream.size() - cut))) {
            messages.push_back(message);
        }
        EXPECT_EQ(messages, whole);
    }
}

// Pending bytes must not grow without limit when an object never closes. Once past the bound they
// are handed out as they stand, and the cutter starts afresh.
TEST(GlyphonMessageCutter, AnUnfinishedMessageIsKeptOnlyUpToItsBound) {
    GlyphonMessageCutter cutter;
    // The opening is 6 characters, so the read is kMaxPending + 6 bytes long and has no closing
    // brace.
    const std::string open = "{\"a\":\"" + std::string(GlyphonMessageCutter::kMaxPending, 'x');
    const auto messages = cutter.Cut(open.data(), open.size());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].isObject);
    const std::string next = "CheckAlive\0"s;
    // CheckAlive arriving alone shows that nothing of the oversized object was still pending.
    EXPECT_EQ(Describe(cutter.Cut(next.data(), next.size())), std::vector<std::string>{"T:CheckAlive"});
    // Leaves 5 bytes of an open object pending; without Clear the next read would be taken as its
    // continuation.
    cutter.Cut("{\"a\":", 5);
    cutter.Clear();
    EXPECT_EQ(Describe(cutter.Cut(next.data(), next.size())), std::vector<std::string>{"T:CheckAlive"});
}

// Writes all three callbacks into one list, so a test sees which was called, with what, and how
// often.
class RecordingHandler : public IGlyphonMessageHandler {
public:
    void OnEngineText(const std::string& text) override { seen.push_back("text " + text); }
    void OnAnswer(const CCommandAnswer& answer) override {
        seen.push_back("answer " + answer.m_strId + " " + answer.m_strType + " " + answer.m_strStatus);
    }
    bool OnScriptCommand(const nlohmann::json& command) override {
        // A command without a "command" member is recorded as "script " with nothing after it,
        // instead of throwing.
        seen.push_back("script " + command.value("command", std::string()));
        return takeScripts;
    }
    std::vector<std::string> seen;
    bool takeScripts = true;
};

TEST(GlyphonMessages, EachMessageGoesToItsHandlerAndABadOneIsLoggedAndDropped) {
    struct Case {
        sGlyphonMessage message;
        std::string seen;  // empty: nothing handed on
        // Looked up as a part of the debug output. An empty string is found in any output, so such
        // a case checks nothing about logging.
        std::string line;
    };
    // The failures differ by stage: broken JSON and JSON that is not an object are both "bad
    // format", an answer lacking its status is "wrong format", and a numeric _id ends in the
    // unexpected error because the id has to be a string.
    const std::vector<Case> cases = {
        {{false, "CheckAlive"}, "text CheckAlive", ""},
        {{true, R"({"_id":"3","status":"Ok","type":"DSK_Play"})"},
         "answer 3 DSK_Play Ok",
         "successfully parse Glyphon answer"},
        {{true, R"({"command":"Reset"})"}, "script Reset", "successfully parse Glyphon script command"},
        {{true, R"({"a":"})"}, "", "has bad format"},
        {{true, R"([1,2])"}, "", "has bad format"},
        {{true, R"({"_id":"3","type":"DSK_Play"})"}, "", "has wrong format"},
        {{true, R"({"_id":3,"status":"Ok","type":"DSK_Play"})"},
         "",
         "Unexpected error on parse Glyphon JSON answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.text);
        // Must exist before the dispatch to catch what it logs, and is renewed for each case so
        // that earlier lines cannot match.
        os::DebugOutputCapture debug;
        RecordingHandler handler;
        DispatchGlyphonMessage(c.message, handler, nullptr);
        // Nothing handed on means an empty list, not a list holding one empty string.
        EXPECT_EQ(handler.seen,
                  c.seen.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.seen});
        EXPECT_NE(debug.Text().find(c.line), std::string::npos) << debug.Text();
    }
}

TEST(GlyphonMessages, TheEnginesPlainTextsAreRecognisedAsTheLinkReadsThem) {
    struct Case {
        const char* text;
        sEngineText::eKind kind;
        bool valid;
        int64_t value;
    };
    // A recognised text keeps its kind even when its value is refused, and value is then 0. Case
    // matters for SetVersion_ but checkalive passes in lower case. A time base of 0 is refused,
    // while a delay may be negative; its number is read past a leading space and up to the first
    // other character, so " -40000x" gives -40000.
    const std::vector<Case> cases = {
        {"SetVersion_1", sEngineText::kVersion, true, 0},
        {"SetVersion_2", sEngineText::kVersion, false, 0},
        {"SetVersion_", sEngineText::kVersion, false, 0},
        {"checkalive", sEngineText::kCheckAlive, true, 0},
        {"SetHnsTimeBase=123456", sEngineText::kTimeBase, true, 123456},
        {"SetHnsTimeBase=0", sEngineText::kTimeBase, false, 0},
        {"CorvaneDelay=abc", sEngineText::kDelay, false, 0},
        {"CorvaneDelay= -40000x", sEngineText::kDelay, true, -40000},
        {"setversion_1", sEngineText::kUnknown, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const sEngineText text = ClassifyEngineText(c.text);
        EXPECT_EQ(text.kind, c.kind);
        EXPECT_EQ(text.valid, c.valid);
        EXPECT_EQ(text.value, c.value);
    }
}

TEST(GlyphonMessages, TheConfigurationLineEscapesItsTextsAndIsRefusedWhenTooLong) {
    sGlyphonConfiguration configuration;
    configuration.board1 = "PGM \"A\"";
    configuration.board2 = "PGM2";
    configuration.splitOn = 3;
    configuration.splitZ = 1111;
    configuration.previewBoard = "PST\\1";
    configuration.previewLayer = 5;
    configuration.directory = NormalizeFolder("C:\\gfx");
    configuration.renderNumber = 4;
    configuration.logFolder = NormalizeFolder("");
    configuration.delayMs = 40;
    const std::optional<std::string> line = BuildConfigurationLine(configuration);
    // Stops the test here if no line was built, as the next check dereferences the optional.
    ASSERT_TRUE(line);
    // Compared character by character, so member order and the spaces around the colons count too.
    EXPECT_EQ(*line, R"({"board1" : "PGM \"A\"", "board2" : "PGM2", "splitOn" : 3, "splitZ" : 1111, )"
                     R"("previewBoard" : "PST\\1", "previewLayer" : 5, "directory" : "file:///C:/gfx/", )"
                     R"("renderNumber" : 4, "log" : "file:////", "delayMS" : 40})");
    // Parsing the line back shows that the escaped quotes return as the original text.
    const nlohmann::json parsed = nlohmann::json::parse(*line);
    EXPECT_EQ(parsed["board1"], "PGM \"A\"");
    // A directory of 5000 characters alone exceeds the permitted length; the result is then an
    // empty optional, not a shortened line.
    configuration.directory = std::string(5000, 'd');
    EXPECT_FALSE(BuildConfigurationLine(configuration));
}

TEST(GlyphonMessages, CommandsAreCompactWithSortedMembersAndIdsAreNeverZero) {
    const nlohmann::json params = {{"layer_id", 6}, {"head_id", 1}, {"graphics_id", "a\"b\x01"}};
    EXPECT_EQ(
        BuildGlyphonCommand(7, "DSK_Cue", params),
        R"({"_id":"7","params":{"graphics_id":"a\"b\u0001","head_id":1,"layer_id":6},"type":"DSK_Cue"})");
    // A set drops duplicates, so a size of 1000 after 1000 calls means that no id was repeated.
    std::set<int32_t> ids;
    for (int i = 0; i < 1000; ++i) {
        ids.insert(NewGlyphonCommandId());
    }
    EXPECT_EQ(ids.size(), 1000u);
    EXPECT_EQ(ids.count(0), 0u);
}

}  // namespace
