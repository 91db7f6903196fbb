// SCTE-104 and audio-profile messages on a stepped clock: sent a second ahead of their time,
// answered once their frame is shown, and refused when a sender refuses them.

#include "HandlerBench.h"

namespace bench {
namespace {

class TimedMessages : public HandlerBench {
protected:
    void SetUp() override {
        Start();
        sender = Get<ScriptedSender>("SCTE_PGM");
    }

    static std::unique_ptr<CPlayerCommand_TimedMessage> Message(int type, const std::string& id,
                                                                int64_t time) {
        if (type == eCmd_SCTE_SetMessage) {
            return std::make_unique<CPlayerCommand_SCTESetMessage>(1, id, time, sSpliceRecord{});
        }
        return std::make_unique<CPlayerCommand_AudioProfile>(1, static_cast<eCommandType>(type), id, time,
                                                             "loud");
    }

    std::shared_ptr<ScriptedSender> sender;
};

struct sTimedCase {
    int type;
    const char* call;
};

class TimedMessageTypes : public TimedMessages, public ::testing::WithParamInterface<sTimedCase> {};

TEST_P(TimedMessageTypes, AreSentASecondAheadAndAnsweredWhenTheirFrameIsShown) {
    Send(Message(GetParam().type, "m", Frame(40)));
    Step(15);
    EXPECT_TRUE(Calls(GetParam().call).empty());
    Step(1);                                       // render time + 1 s passes frame 40
    EXPECT_EQ(Calls(GetParam().call).size(), 2u);  // both programme senders
    Step(26);
    EXPECT_EQ(StatusOf("m"), "");
    Step(1);  // the shown frame, two behind the rendered one, passes frame 40
    EXPECT_EQ(StatusOf("m"), "Ok");
}

TEST_P(TimedMessageTypes, ARefusedMessageIsAnsweredWithAnErrorWhenItIsSent) {
    sender->accepts = false;
    Send(Message(GetParam().type, "m", Frame(40)));
    Step(16);
    EXPECT_EQ(AnsweredAt("m"), 16);
    EXPECT_EQ(StatusOf("m"), "Error");
    EXPECT_EQ(MessageOf("m"), "Timed message refused");
    EXPECT_TRUE(Logged("CChannelBox::SendTimedMessage ERROR - " +
                       std::string(TimedCommandName(GetParam().type)) + " 'm' refused"));
}

INSTANTIATE_TEST_SUITE_P(Senders, TimedMessageTypes,
                         ::testing::Values(sTimedCase{eCmd_SCTE_SetMessage, "SCTE.SpliceRequest"},
                                           sTimedCase{eCmd_Audio_SetNormProfile, "SCTE.SetNormProfile"}));

struct sRefusalCase {
    const char* name;
    int type;
    int pgmDelayMs;  // 0: the channel has no programme delay line
    const char* message;
};

class RefusedTimedMessages : public TimedMessages, public ::testing::WithParamInterface<sRefusalCase> {
protected:
    void SetUp() override {}
};

// A message the channel can never carry out is answered with the reason as it arrives, not "Ok" or
// an error when its time comes.
TEST_P(RefusedTimedMessages, AreAnsweredWithTheReasonAtOnce) {
    config.PGM_delay_ms = GetParam().pgmDelayMs;
    Start();
    Send(Message(GetParam().type, "m", Frame(40)));
    EXPECT_EQ(AnsweredAt("m"), 0);
    EXPECT_EQ(StatusOf("m"), "Error");
    EXPECT_EQ(MessageOf("m"), GetParam().message);
    Step(45);
    EXPECT_TRUE(Calls("SCTE.SetAC3Profile").empty());
    EXPECT_EQ(AnswerOf("m"), R"({"_id":"m","message":")" + std::string(GetParam().message) +
                                 R"(","status":"Error","type":")" + TimedCommandName(GetParam().type) +
                                 R"("})");
}

INSTANTIATE_TEST_SUITE_P(
    Channels, RefusedTimedMessages,
    ::testing::Values(sRefusalCase{"AC3", eCmd_Audio_SetAC3Profile, 40, "SetAC3Profile() not supported yet"},
                      sRefusalCase{"RouteWithoutDelayLine", eCmd_Audio_SetRouteProfile, 0,
                                   "No programme delay line to route the audio (PGM_delay_ms not set)"}),
    [](const ::testing::TestParamInfo<sRefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bench
