// The command reader over raw bytes: framing, the two dialects, and what gets no answer.
#include <gtest/gtest.h>

#include <algorithm>

#include "ParseFixture.h"
#include "protocol/CommandAnswer.h"
#include "protocol/SystemCommands.h"
#include "protocol/TeletextCommands.h"

namespace {

// The fixture's framer lives through the whole test, so successive Parse() calls act as successive
// reads of one connection. Tests that try several inputs assign a new framer to start each one
// without leftovers.
class ParseCommandsTest : public ParseFixture {
protected:
    // The answers the commands of these bytes would give, completed as Ok where not refused.
    std::vector<std::string> Answers(const std::string& bytes) {
        std::vector<std::string> answers;
        for (auto& command : Parse(bytes)) {
            // Commands refused while parsing are above this status and keep their error. Input
            // that yields no command adds nothing to the list, so its size counts the answers a
            // client would see.
            if (command->m_nStatus < eCmdStatus_Ok) {
                command->m_nStatus = eCmdStatus_Ok;
            }
            answers.push_back(Answer(*command));
        }
        return answers;
    }
};

// The missing "params" is deliberate: System_GetInfo is accepted without it, unlike Player_Play.
const std::string kInfo1 = R"({"_id":"1","type":"System_GetInfo"})";
const std::string kInfo2 = R"({"_id":"2","type":"System_GetInfo","params":{}})";
// The keys are in sorted order because nlohmann::json stores objects in a sorted map, so answers
// can be compared as whole strings.
const std::string kAnswer1 =
    R"({"_id":"1","data":{"device_type":"RorozirUdIRur","dsk_count":0,"playback_ports":[],)"
    R"("protocol_version":1,"recording_ports":[],"source_count":0},"status":"Ok",)"
    R"("type":"System_GetInfo"})";

std::string InfoAnswerId(const std::string& answer) {
    return nlohmann::json::parse(answer)["_id"];
}

}  // namespace

TEST_F(ParseCommandsTest, TwoObjectsInOneReadInOrder) {
    // The gaps cover no separator, plain white space, and stray closing brackets, which must not
    // upset the nesting count of the next object.
    for (const std::string& gap : {std::string(), std::string(" \r\n\t"), std::string("garbage }] text")}) {
        const auto answers = Answers(kInfo1 + gap + kInfo2);
        ASSERT_EQ(answers.size(), 2u) << gap;
        EXPECT_EQ(answers[0], kAnswer1);
        EXPECT_EQ(InfoAnswerId(answers[1]), "2");
    }
}

TEST_F(ParseCommandsTest, TextOutsideObjectsIsIgnored) {
    EXPECT_TRUE(Answers("GET / HTTP/1.1\r\n\r\n").empty());
    // {world} is not JSON but its braces balance, so only that piece is lost and the request after
    // it is found. {"a":1} parses but belongs to neither dialect.
    const auto answers = Answers("hello {world} [1,2] " + kInfo1 + " {\"a\":1} tail");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], kAnswer1);
    // Text outside braces is not kept for the next read, so "tail" leaves nothing behind.
    EXPECT_FALSE(m_framer.HasPartial());
}

TEST_F(ParseCommandsTest, ElementsOfATopLevelArrayAreFound) {
    // The array is not parsed as a whole: its brackets and comma count as text between objects,
    // and each element is cut out by itself.
    EXPECT_EQ(Answers("[" + kInfo1 + "," + kInfo2 + "]").size(), 2u);
}

TEST_F(ParseCommandsTest, ABraceInsideAStringDoesNotEndTheRequest) {
    // Without tracking strings, the first } would end the object; without tracking escapes, \"
    // would end the string too early.
    const auto answers = Answers(R"({"_id":"a}b{\"c","type":"System_GetInfo"})" + kInfo2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(InfoAnswerId(answers[0]), "a}b{\"c");
    EXPECT_EQ(InfoAnswerId(answers[1]), "2");
}

TEST_F(ParseCommandsTest, ARequestSplitAcrossReadsIsJoined) {
    // Tries every possible split. The complete first request is answered at once, and the piece of
    // the second waits for the next read.
    for (size_t cut = 1; cut < kInfo2.size(); ++cut) {
        m_framer = CCommandFramer();
        EXPECT_TRUE(Parse(kInfo1 + kInfo2.substr(0, cut)).size() == 1) << cut;
        const auto rest = Answers(kInfo2.substr(cut) + kInfo1);
        ASSERT_EQ(rest.size(), 2u) << "cut at " << cut;
        EXPECT_EQ(InfoAnswerId(rest[0]), "2");
        EXPECT_EQ(InfoAnswerId(rest[1]), "1");
    }
}

TEST_F(ParseCommandsTest, ARequestTrickledByteByByteIsJoined) {
    const std::string request = R"({"_id":"\u00e9}","type":"System_GetInfo","params":{"x":"{[\"]"}})";
    size_t commands = 0;
    for (char byte : request) {
        commands += Parse(std::string(1, byte)).size();
    }
    EXPECT_EQ(commands, 1u);
    EXPECT_FALSE(m_framer.HasPartial());
}

TEST_F(ParseCommandsTest, AnUnfinishedGarbagePieceDoesNotSwallowTheNextRead) {
    // One piece that cannot begin an object, one that stops inside its first key, and one that
    // closes but has a trailing comma. In each case the request in the next read is answered in
    // full.
    for (const std::string& garbage : {std::string("{{{{"), std::string("{\"a"), std::string("{\"a\":1,}")}) {
        m_framer = CCommandFramer();
        EXPECT_TRUE(Parse(garbage).empty());
        const auto answers = Answers(kInfo1);
        ASSERT_EQ(answers.size(), 1u) << garbage;
        EXPECT_EQ(answers[0], kAnswer1) << garbage;
    }
}

TEST_F(ParseCommandsTest, UnbalancedGarbageTakesTheRestOfItsReadOnly) {
    // The first piece opens two objects and closes one, and the second closes none. The framer has
    // no place to resume within that read, so the good request behind it is lost, but nothing is
    // carried over.
    for (const std::string& garbage : {std::string(R"({{"x":1})"), std::string("{bad ")}) {
        m_framer = CCommandFramer();
        EXPECT_TRUE(Answers(garbage + kInfo1 + "tail").empty()) << garbage;
        EXPECT_FALSE(m_framer.HasPartial()) << garbage;
        EXPECT_EQ(Answers(kInfo1), std::vector<std::string>{kAnswer1}) << garbage;
    }
}

TEST_F(ParseCommandsTest, NothingInsideABrokenRequestRuns) {
    // A request the parser refuses is dropped whole: what sits inside it never runs on its own.
    const std::string inner =
        R"({"_id":"2","type":"Player_Stop","params":{"port_id":"Player1","head_id":1}})";
    // This leaves two objects open, so "}}" after the inner request closes both and a single "}"
    // leaves the outer one open.
    const std::string head = R"({"_id":"1","type":"DSK_Cue","params":{)";
    for (const std::string& broken : {
             head + R"("bad":tru,"inner":)" + inner + "}}",      // a bad literal
             head + R"("v":"\x","inner":)" + inner + "}}",       // a bad escape
             head + "\"v\":\"\xff\",\"inner\":" + inner + "}}",  // a byte that is not UTF-8
             head + R"("bad":nul,"inner":)" + inner + "}",       // never closed in its read
         }) {
        m_framer = CCommandFramer();
        EXPECT_TRUE(Parse(broken).empty()) << broken;
        EXPECT_FALSE(m_framer.HasPartial()) << broken;
        EXPECT_EQ(Answers(kInfo1), std::vector<std::string>{kAnswer1}) << broken;
    }
}

TEST_F(ParseCommandsTest, NothingInsideABrokenRequestSplitAcrossReadsRuns) {
    // Cut wherever the first read still holds a possible request, so that the fault shows only
    // once the reads are joined: the broken request goes whole, up to its close.
    const std::string inner =
        R"({"_id":"2","type":"Player_Stop","params":{"port_id":"Player1","head_id":1}})";
    const std::string head = R"({"_id":"1","type":"DSK_Cue","params":{)";
    // An answer with this id shows that the stream is back in step right behind the broken
    // request.
    const std::string after = Request("System_GetInfo", "{}", "after");
    // 65 pairs of brackets, one level over the limit on their own.
    const std::string deep =
        std::string(CCommandFramer::kMaxNesting + 1, '[') + std::string(CCommandFramer::kMaxNesting + 1, ']');
    struct sCase {
        std::string broken;
        // False when the braces do not balance. The end of the broken request is then unknown and
        // the request behind it may be lost as well, so only the inner command's absence is
        // checked.
        bool closes;
    };
    for (const sCase& test : {
             sCase{head + R"("bad":nul,"inner":)" + inner + "}}", true},     // a bad literal
             sCase{head + R"("v":"\x","inner":)" + inner + "}}", true},      // a bad escape
             sCase{head + R"("v":[1,}],"inner":)" + inner + "}}", true},     // a bad array
             sCase{head + R"("inner":)" + inner + R"(,"bad":tru}})", true},  // broken behind the inner one
             sCase{head + R"("deep":)" + deep + R"(,"inner":)" + inner + "}}", true},  // too deep
             sCase{head + R"("bad":nul,"inner":)" + inner + "}", false},               // never closed
             sCase{head + R"("inner":)" + inner + R"(,"bad":tru})", false},
         }) {
        size_t keptCuts = 0;
        for (size_t cut = 1; cut < test.broken.size(); ++cut) {
            m_framer = CCommandFramer();
            EXPECT_TRUE(Parse(test.broken.substr(0, cut)).empty()) << test.broken << " cut at " << cut;
            if (!m_framer.HasPartial()) {
                continue;  // the fault was in the first read: that read went whole
            }
            ++keptCuts;
            std::vector<std::string> ids;
            // The remainder and the good request arrive in one read, so dropping too much or too
            // little shows in the ids.
            for (const auto& answer : Answers(test.broken.substr(cut) + after)) {
                ids.push_back(InfoAnswerId(answer));
            }
            EXPECT_EQ(std::count(ids.begin(), ids.end(), "2"), 0) << test.broken << " cut at " << cut;
            if (test.closes) {
                EXPECT_EQ(ids, std::vector<std::string>{"after"}) << test.broken << " cut at " << cut;
            }
            EXPECT_FALSE(m_framer.HasPartial()) << test.broken << " cut at " << cut;
            EXPECT_EQ(Answers(kInfo1), std::vector<std::string>{kAnswer1})
                << test.broken << " cut at " << cut;
        }
        // Guards against a loop that skips everything: every cut within the head is a possible
        // request, so at least that many must have been kept.
        EXPECT_GE(keptCuts, head.size()) << test.broken;
    }
}

TEST_F(ParseCommandsTest, AnOversizedSplitRequestGoesWholeUpToItsClose) {
    const std::string inner =
        R"({"_id":"2","type":"Player_Stop","params":{"port_id":"Player1","head_id":1}})";
    const std::string after = Request("System_GetInfo", "{}", "after");
    const std::string head = R"({"_id":"big","type":"DSK_Cue","params":{"x":")";
    Parse(head);
    // The kept piece ends inside the string "x", so the limit is reached while a request is being
    // joined.
    ASSERT_TRUE(m_framer.HasPartial());
    // The inner request lies beyond the size limit. Dropping has to go on to the object's real
    // close, or Player_Stop would be found and run.
    const std::string rest =
        std::string(CCommandFramer::kMaxRequestBytes, 'x') + R"(","inner":)" + inner + "}}";
    const auto answers = Answers(rest + after);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(InfoAnswerId(answers[0]), "after");
    EXPECT_FALSE(m_framer.HasPartial());
    EXPECT_TRUE(m_log.ContainsPart("unfinished after 262144 bytes"));
}

TEST_F(ParseCommandsTest, CraftedGarbageCostsBoundedWork) {
    std::string garbage;
    // 240000 bytes stay below the size limit but hold 80000 opening braces. Rescanning the rest
    // from each one would take about 9.6 billion steps.
    while (garbage.size() < 240000) {
        garbage += "{x]";
    }
    EXPECT_TRUE(Parse(garbage).empty());
    EXPECT_FALSE(m_framer.HasPartial());
    EXPECT_EQ(Answers(kInfo1).size(), 1u);
}

TEST_F(ParseCommandsTest, AnUnfinishedValidPrefixWaitsForItsEnd) {
    // What follows {"a": can only be its value; the stream is back in step once the object closes.
    EXPECT_TRUE(Parse(R"({"a":)").empty());
    // This complete request becomes the value of "a", so it does not run, although it would on its
    // own.
    EXPECT_TRUE(Parse(kInfo1).empty());
    EXPECT_TRUE(m_framer.HasPartial());
    // The brace closes the outer object, which names no command; the next request is then read
    // normally.
    const auto answers = Answers("}" + kInfo2);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(InfoAnswerId(answers[0]), "2");
}

TEST_F(ParseCommandsTest, DeepNestingIsDroppedWithoutHarm) {
    const std::string deep = R"({"_id":"d","type":"System_GetInfo","params":{"x":)" +
                             std::string(100000, '[') + std::string(100000, ']') + "}}";
    // The deep request fills 200000 characters with brackets, so a parser that recursed per level
    // could exhaust the stack.
    const auto answers = Answers(deep + kInfo2);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(InfoAnswerId(answers[0]), "2");
    EXPECT_TRUE(m_log.ContainsPart("nested deeper than 64 levels"));

    // The same across reads: the deep part is never kept.
    m_framer = CCommandFramer();
    EXPECT_TRUE(Parse(R"({"_id":"d","type":"x","params":)" + std::string(1000, '{')).empty());
    EXPECT_FALSE(m_framer.HasPartial());
    EXPECT_EQ(Answers(kInfo1).size(), 1u);

    // Sixty levels are still a request.
    const std::string nested = R"({"_id":"n","type":"System_GetInfo","params":{"x":)" + std::string(60, '[') +
                               std::string(60, ']') + "}}";
    // The outer object and "params" add two levels, so this reaches 62 of the 64 allowed.
    EXPECT_EQ(Answers(nested).size(), 1u);
}

TEST_F(ParseCommandsTest, AnOversizedRequestIsDroppedAndTheStreamRecovers) {
    const std::string head = R"({"_id":"big","type":"System_GetInfo","params":{"x":")";
    Parse(head);
    ASSERT_TRUE(m_framer.HasPartial());
    const std::string filler(CCommandFramer::kMaxRequestBytes, 'x');
    // Unlike the case where the close follows in the same read, this read ends inside the string.
    // The framer still gives up what it kept, so the next read starts afresh.
    EXPECT_TRUE(Parse(filler).empty());
    EXPECT_FALSE(m_framer.HasPartial());
    EXPECT_TRUE(m_log.ContainsPart("unfinished after 262144 bytes"));
    EXPECT_EQ(Answers(kInfo1).size(), 1u);
}

TEST_F(ParseCommandsTest, InvalidJsonPiecesAreDroppedSilently) {
    const size_t before = m_log.Lines().size();
    // The three faults are a trailing comma, single quotes and the escape \x, which JSON does not
    // have; the raw string keeps the backslash, so no 0xff byte is sent.
    const auto answers =
        Answers(R"({"_id":"1",} {'a':1} {"_id":"x","type":"System_GetInfo","v":"\xff"})" + kInfo2);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(InfoAnswerId(answers[0]), "2");
    EXPECT_EQ(m_log.Lines().size(), before + 1) << "only the success line of the good request";
}

TEST_F(ParseCommandsTest, WhatGetsNoAnswer) {
    // A request without "params" gets silence, whereas "params" of the wrong kind gets a "No
    // params" error.
    EXPECT_TRUE(Parse(R"({"_id":"1","type":"Player_Play"})").empty());
    EXPECT_TRUE(Parse(R"({"type":"Player_Play","params":{}})").empty());
    EXPECT_TRUE(Parse(R"({"_id":"1","params":{}})").empty())
        << "\"_id\" without \"type\" is no teletext request";
    EXPECT_TRUE(Parse(R"({"x":1})").empty());
}

TEST_F(ParseCommandsTest, ANonTextIdIsSkippedAloneAndLogged) {
    // "_id", "type" and "Command" each appear once with a number instead of text. Each failure
    // drops only its own object, and the requests around them are answered.
    const auto answers = Answers(R"({"_id":5,"type":"Player_Play","params":{}})" + kInfo1 +
                                 R"({"_id":"3","type":7,"params":{}})" + R"({"Command":5})" + kInfo2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(InfoAnswerId(answers[0]), "1");
    EXPECT_EQ(InfoAnswerId(answers[1]), "2");
    // 302 is the nlohmann::json error for a value of the wrong type. The logged text has its keys
    // sorted, so it differs in order from what was sent.
    EXPECT_TRUE(m_log.ContainsPart(
        "Unexpected error on parse JSON '{\"_id\":5,\"params\":{},\"type\":\"Player_Play\"}' ERROR=302, "));
}

TEST_F(ParseCommandsTest, ParamsAndTypeRefusals) {
    EXPECT_EQ(Answers(R"({"_id":"1","type":"System_GetInfo","params":[]})"),
              std::vector<std::string>{
                  R"({"_id":"1","message":"No params","status":"Error","type":"System_GetInfo"})"});
    EXPECT_EQ(Answers(R"({"_id":"7","type":"ExitLayer","params":{}})"),
              std::vector<std::string>{
                  R"({"_id":"7","message":"Unknown type","status":"Error","type":"ExitLayer"})"});
    EXPECT_TRUE(m_log.Contains(4, "ERROR - Unknown command 'ExitLayer'.\n"));
    // GetStatus and SetSubtitle exist only in the teletext dialect, so under "type" they are as
    // unknown as a misspelt name.
    for (const char* type :
         {"DskScript", "GetStatus", "SetSubtitle", "Teletext_Unknown", "player_play", "Nope"}) {
        const auto answers = Answers(std::string(R"({"_id":"2","type":")") + type + R"(","params":{}})");
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(
            answers[0],
            std::string(R"({"_id":"2","message":"Unknown type","status":"Error","type":")") + type + "\"}");
    }
    // The type is known and "params" is an object, so the refusal comes from the command's own
    // check and names the missing parameter.
    EXPECT_EQ(
        Answers(R"({"_id":"3","type":"Cancel","params":{}})"),
        std::vector<std::string>{
            R"({"_id":"3","message":"All follow parameter must exist: command_id","status":"Error","type":"Cancel"})"});
}

TEST_F(ParseCommandsTest, WrongFormatIsLoggedWithTheParams) {
    const auto answers =
        Answers(R"({"_id":"4","type":"Player_Stop","params":{"port_id":"Player1","head_id":[]}})");
    EXPECT_EQ(answers, std::vector<std::string>{
                           R"({"_id":"4","message":"Wrong format","status":"Error","type":"Player_Stop"})"});
    EXPECT_TRUE(
        m_log.ContainsPart("Unexpected error on JSON parse command 'Player_Stop' with params "
                           "'{\"head_id\":[],\"port_id\":\"Player1\"}' ERROR=302, "));
}

TEST_F(ParseCommandsTest, TeletextDialect) {
    CommandList pending = Parse(
        R"({"Command":"GetStatus"}{"Command":"Player_Play"}{"Command":"SetSubtitle","Status":1,"FileName":"a.stl"})");
    ASSERT_EQ(pending.size(), 3u);
    auto it = pending.begin();
    EXPECT_NE(dynamic_cast<CTeletextCommand_GetStatus*>(it->get()), nullptr);
    // Teletext requests have no id, so the field stays empty and the answers leave it out.
    EXPECT_EQ((*it)->m_strId, "");
    EXPECT_EQ(Answer(**it), R"({"Command":"GetStatus","FileName":"","Status":0})");
    ++it;
    // A teletext refusal uses "Message" and "Result" in place of "status", with -1 sent as text.
    EXPECT_EQ(Answer(**it), R"({"Command":"Player_Play","Message":"Unknown type","Result":"-1"})");
    ++it;
    auto* set = dynamic_cast<CTeletextCommand_SetSubtitle*>(it->get());
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->m_strFileName, "a.stl");
    EXPECT_EQ(set->m_nRequestedStatus, 1);
    EXPECT_EQ(set->m_nHandlerState, 4);
    EXPECT_TRUE(m_log.Contains(1, "OK - successfully parse teletext command 'GetStatus'.\n"));
    EXPECT_TRUE(m_log.Contains(1, "OK - successfully parse teletext command 'SetSubtitle'.\n"));
    EXPECT_TRUE(m_log.Contains(4, "ERROR - Unknown teletext command 'Player_Play'.\n"));
}

// Status is checked first, and FileName is required and read only when the status is not 0. So
// status 0 succeeds without a name, and a name sent with it is not kept.
TEST_F(ParseCommandsTest, SetSubtitleChecks) {
    struct sCase {
        const char* request;
        const char* answer;  // nullptr: accepted
        const char* fileName;
        int status;
    };
    // A status given as text is converted, so "2" is 2. 256 acts as 0, the value of its low byte,
    // and therefore drops the file name. A name with a NUL inside is refused.
    const sCase cases[] = {
        {R"({"Command":"SetSubtitle"})",
         R"({"Command":"SetSubtitle","Message":"Wrong format - no Status.","Result":"-1"})", "", 0},
        {R"({"Command":"SetSubtitle","Status":2})",
         R"({"Command":"SetSubtitle","Message":"Wrong format - no FileName.","Result":"-1"})", "", 0},
        {R"({"Command":"SetSubtitle","Status":4,"FileName":"a"})",
         R"({"Command":"SetSubtitle","Message":"Wrong format - bad Status.","Result":"-1"})", "", 0},
        {R"({"Command":"SetSubtitle","Status":-1,"FileName":"a"})",
         R"({"Command":"SetSubtitle","Message":"Wrong format - bad Status.","Result":"-1"})", "", 0},
        {R"({"Command":"SetSubtitle","Status":1,"FileName":"a\u0000b"})",
         R"({"Command":"SetSubtitle","Message":"Wrong format - bad FileName.","Result":"-1"})", "", 0},
        {R"({"Command":"SetSubtitle","Status":[]})",
         R"({"Command":"SetSubtitle","Message":"Wrong format","Result":"-1"})", "", 0},
        {R"({"Command":"SetSubtitle","Status":0})", nullptr, "", 0},
        {R"({"Command":"SetSubtitle","Status":0,"FileName":"not.read"})", nullptr, "", 0},
        {R"({"Command":"SetSubtitle","Status":"2","FileName":"b.srt"})", nullptr, "b.srt", 2},
        {R"({"Command":"SetSubtitle","Status":256,"FileName":"b.srt"})", nullptr, "", 0},
    };
    for (const sCase& c : cases) {
        CommandSlot command = ParseOne(c.request);
        ASSERT_TRUE(command);
        if (c.answer) {
            EXPECT_EQ(Answer(*command), c.answer) << c.request;
            // A refused request is judged by its answer alone; the fields below matter only for
            // accepted ones.
            continue;
        }
        auto* set = dynamic_cast<CTeletextCommand_SetSubtitle*>(command.get());
        ASSERT_NE(set, nullptr) << c.request;
        EXPECT_EQ(set->m_strFileName, c.fileName) << c.request;
        EXPECT_EQ(set->m_nRequestedStatus, c.status) << c.request;
    }
    EXPECT_TRUE(
        m_log.Contains(4, "KRTeletextInserter: ERROR - Wrong command format 'SetSubtitle' - no Status.\n"));
}

TEST_F(ParseCommandsTest, MixedDialectsOnOneConnection) {
    const auto answers = Answers(kInfo1 + R"({"Command":"GetStatus"})" + kInfo2);
    // Three answers in request order show that a teletext object between two others does not
    // disturb them.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[1], R"({"Command":"GetStatus","FileName":"","Status":0})");
}

TEST_F(ParseCommandsTest, CommandsCarryTheClientId) {
    // Covers an accepted command and a refusal from each dialect, since refusals also have to find
    // their way back to the client.
    for (const auto& command :
         Parse(kInfo1 + R"({"Command":"Nope"})" + R"({"_id":"3","type":"Nope","params":{}})")) {
        EXPECT_EQ(command->m_nClientId, kClient);
    }
}

TEST_F(ParseCommandsTest, NulInIdIsEchoedEscaped) {
    const auto answers = Answers(R"({"_id":"a\u0000b","type":"System_GetInfo"})");
    ASSERT_EQ(answers.size(), 1u);
    // The id must be handled by length: treated as a C string it would end after "a".
    EXPECT_NE(answers[0].find(R"("_id":"a\u0000b")"), std::string::npos);
}

TEST(CommandAnswer, ReadsAPeersAnswer) {
    using nlohmann::json;
    auto answer = ParseCommandAnswer(
        json::parse(
            R"({"_id":"17abc","type":"DSK_Cue","status":"Ok","message":"m","data":{"a":1},"elapsed":"12"})"),
        nullptr);
    ASSERT_TRUE(answer);
    // Leading digits are enough for the number: "17abc" gives 17, and "abc" further down gives 0.
    EXPECT_EQ(answer->GetId(), 17);
    EXPECT_EQ(answer->GetType(), eCmd_DSK_Cue);
    EXPECT_EQ(answer->m_strStatus, "Ok");
    EXPECT_EQ(answer->m_strMessage, "m");
    EXPECT_EQ(answer->m_jsData, json::parse(R"({"a":1})"));
    // The elapsed time arrives as text and is converted; when absent it is 0.
    EXPECT_EQ(answer->m_nElapsed, 12);

    auto bare = ParseCommandAnswer(json::parse(R"({"_id":"abc","type":"Nope","status":"Error","data":[1]})"),
                                   nullptr);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->GetId(), 0);
    EXPECT_EQ(bare->GetType(), eCmd_Unknown);
    EXPECT_TRUE(bare->m_jsData.is_null()) << "only an object is kept";
    EXPECT_EQ(bare->m_nElapsed, 0);
    EXPECT_EQ(bare->m_strMessage, "");

    // A missing status or a value that is not an object gives an empty result, while a field of
    // the wrong type throws, so a caller has to handle both.
    EXPECT_FALSE(ParseCommandAnswer(json::parse(R"({"_id":"1","type":"DSK_Cue"})"), nullptr));
    EXPECT_FALSE(ParseCommandAnswer(json::parse(R"([1])"), nullptr));
    EXPECT_THROW(ParseCommandAnswer(json::parse(R"({"_id":1,"type":"a","status":"Ok"})"), nullptr),
                 json::type_error);
    EXPECT_THROW(
        ParseCommandAnswer(json::parse(R"({"_id":"1","type":"a","status":"Ok","elapsed":[]})"), nullptr),
        json::type_error);
}
