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

    static std::unique_ptr<CPlayerCommand_TimedMessage> Message(int type, const std::string& id, int64_t time) {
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
    Step(1);  // render time + 1 s passes frame 40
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
    EXPECT_TRUE(Logged("CChannelBox::SendTimedMessage ERROR - " + std::string(TimedCommandName(GetParam().type)) +
                       " 'm' refused"));
}

INSTANTIATE_TEST_SUITE_P(Senders, TimedMessageTypes,
                         ::testing::Values(sTimedCase{eCmd_SCTE_SetMessage, "SCTE.SpliceRequest"},
                                           sTimedCase{eCmd_Audio_SetNormProfile, "SCTE.SetNormProfile"},
                                           sTimedCase{eCmd_Audio_SetAC3Profile, "SCTE.SetAC3Profile"}));

}  // namespace
}  // namespace bench
