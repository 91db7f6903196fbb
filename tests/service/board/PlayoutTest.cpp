// File and live playout through the channel's commands, proved frame by frame on the board.

#include "PlayoutBench.h"

namespace playout {
namespace {

class Playout : public PlayoutBench {
protected:
    void SetUp() override { Start(); }
};

TEST_F(Playout, AFileCuedAndPlayedAtATimeIsOnAirFromThatFrameFirstPictureFirst) {
    scripted::MovieScript script;
    script.tag = 11;
    AddMovie("clip", script);
    CueFile("cue", "clip");
    ASSERT_EQ(AwaitAnswer("cue"), "Ok");
    const int64_t start = Now() + 20;
    Play("play", start);
    EXPECT_EQ(StatusOf("play"), "Ok");
    StepTo(start + 30);
    EXPECT_EQ(OnAir(start - 1), "-");
    for (int64_t k = 0; k < 30; ++k) {
        EXPECT_EQ(OnAir(start + k), "11#" + std::to_string(k)) << "frame " << k;
        EXPECT_EQ(SoundOn(start + k), scripted::SoundStamp(k, 0)) << "frame " << k;
    }
}

}  // namespace
}  // namespace playout
