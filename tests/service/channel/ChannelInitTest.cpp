/*
 * Checks how a channel is built and taken down by comparing the call log of fake components with
 * what a configuration should lead to. Each test first changes the full configuration or the
 * factory's settings, because the channel uses them while it starts. Start then fills the log, the
 * debug text and the values the factory was handed, and the test examines these. Tests that start
 * several channels in a loop clear the log and drop the old channel between cases, so that no case
 * sees calls of another.
 */
#include <algorithm>

#include "ChannelTestKit.h"

namespace fakes {
namespace {

using ChannelInit = ChannelFixture;

// Searching backwards from position 0 can match only at the start of the string. Since a prefix
// also fits longer names, the punctuation matters: "SCTE_PGM.Close" does not count
// "SCTE_PGM2.Close", while "create Delay" counts every delay line.
size_t CountPrefix(const std::vector<std::string>& calls, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                             [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

TEST_F(ChannelInit, BuildsEveryComponentInOrderAndStopsThemInOrder) {
    ASSERT_TRUE(Start(FullConfig()));
    m_channel->Stop();
    // Start and Stop share this one list, so a call that slips from one phase into the other fails
    // as well. Offsets are in units of 100 ns: the delay of 40 ms gives 400000, and two frames of
    // 40 ms more give 1200000.
    const std::vector<std::string> expected = {
        "create Player1 MAIN 1 -32000",
        "create Player2 MAIN 1 -32000",
        "create PlayerS SEC 2 -32000",
        "create Preview PST",
        "Player1.SetPreview",
        "Player2.SetPreview",
        // the programme delay lines, each shown at once
        "create Delay0 MAIN 40 PGM -1000 0",
        "create Delay1 MAIN 40 CLN -1000 0",
        "create Delay2 MAIN 40 PGM2 -1000 1",
        "Delay0.Show 0 1",
        "Delay1.Show 0 1",
        "Delay2.Show 0 1",
        // the overlay of DSK layer 2, hidden until a DSK command shows it
        "create FillKey3 FILL1 KEY1 80 PGM 1106",
        "FillKey3.Hide 0",
        "create Dsk0 engine 0",
        "create Dsk1 engine 0",
        "create Dsk2 engine 0",
        "create Dsk3 engine 0",
        "StartGlyphon 0 40",
        "InitGlyphonResetLayers 0 '' 1 1",
        "Player1.Close",
        "Player2.Close",
        "PlayerS.Close",
        "create Recorder1 MAIN",
        "create Recorder2 MAIN",
        "create TTPlayer PGM PGM2",
        "Player1.ShowBlack",
        "create SCTE_PGM -31999",
        "create SCTE_PGM2 -31999",
        // the programme delay is the offset; the second programme lies two frames further
        "SCTE_PGM.SetTimeOffset 400000",
        "SCTE_PGM2.SetTimeOffset 1200000",
        "Preview.SetTimeOffset 400000",
        "Dsk0.SetTimeOffset 400000",
        "Dsk1.SetTimeOffset 400000",
        "Dsk2.SetTimeOffset 400000",
        "Dsk3.SetTimeOffset 400000",
        "FillKey3.SetTimeOffset 400000",
        "create Muxer",
        "Muxer.SetHeaderMode 1",
        "TTPlayer.Start 400000 1200000",
        "create Listener",
        // Stop
        "Player1.Uninit",
        "Player2.Uninit",
        "PlayerS.Uninit",
        "Preview.Close",
        "Delay0.Stop",
        "Delay1.Stop",
        "Delay2.Stop",
        "SCTE_PGM.Close",
        "SCTE_PGM2.Close",
        "TTPlayer.Stop",
        "Dsk0.Unregister",
        "Dsk1.Unregister",
        "Dsk2.Unregister",
        "Dsk3.Unregister",
        "ExitGlyphon 0",
        "FillKey3.Stop",
        "Recorder1.Close",
        "Recorder2.Close",
    };
    // Compares the whole log, so an additional, missing or swapped call fails the test. A
    // deliberate change of the start or stop order has to be made in the list too.
    EXPECT_EQ(m_env.log.Calls(), expected);
    EXPECT_EQ(m_factory.glyphonValues.fillKeyLayer, 3);
    EXPECT_EQ(m_factory.glyphonValues.fillKeyRegionLayer, 1111);
    EXPECT_EQ(m_factory.glyphonValues.previewLayer, 5);
    EXPECT_EQ(m_factory.glyphonValues.logsFolder, "/tmp/logs");
    EXPECT_EQ(m_factory.teletextConfig.linesPerFrame, 4);
    EXPECT_TRUE(m_debug.Text().find("Init Player#1 on output 'MAIN'") != std::string::npos);
    EXPECT_TRUE(m_debug.Text().find("Init recorder[1] from input 'MAIN'") != std::string::npos);
}

TEST_F(ChannelInit, AComponentThatCannotBeMadeFailsTheStartAndStopTakesDownWhatWasBuilt) {
    struct Case {
        const char* failing;
        // The fake logs a creation even when it then fails, so the last creation is that of the
        // failing component itself.
        const char* lastCreation;
    };
    // Listed in the order of the start, from the first component to the last, so that Stop meets
    // channels built to different depths.
    const Case cases[] = {
        {"Player1", "create Player1 MAIN 1 -32000"},
        {"PlayerS", "create PlayerS SEC 2 -32000"},
        {"Preview", "create Preview PST"},
        {"Dsk3", "create Dsk3 engine 0"},
        {"Recorder2", "create Recorder2 MAIN"},
        {"TTPlayer", "create TTPlayer PGM PGM2"},
        {"SCTE_PGM", "create SCTE_PGM -31999"},
        {"SCTE_PGM2", "create SCTE_PGM2 -31999"},
        {"Muxer", "create Muxer"},
        {"Listener", "create Listener"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        m_env.log.Clear();
        m_factory.made.clear();
        // Replaces the whole set, so the component that failed in the case before can be made
        // again.
        m_factory.failing = {c.failing};
        EXPECT_FALSE(Start(FullConfig()));
        const std::vector<std::string> calls = m_env.log.Calls();
        // Other calls lie between the creations, such as the offsets set before the muxer is
        // created, so only the creations are kept.
        std::vector<std::string> creations;
        std::copy_if(calls.begin(), calls.end(), std::back_inserter(creations),
                     [](const std::string& call) { return call.rfind("create ", 0) == 0; });
        // Taking the last element of an empty vector is undefined, so the test ends here if
        // nothing was created.
        ASSERT_FALSE(creations.empty());
        // Start must give up at the first failure: a later creation would be last in the list
        // instead.
        EXPECT_EQ(creations.back(), c.lastCreation);
        // From here on the log holds only what Stop does.
        m_env.log.Clear();
        m_channel->Stop();
        const std::vector<std::string> stops = m_env.log.Calls();
        // Every component that was made is taken down, nothing else.
        EXPECT_EQ(CountPrefix(stops, "Player1.Uninit"), m_factory.made.count("Player1"));
        EXPECT_EQ(CountPrefix(stops, "PlayerS.Uninit"), m_factory.made.count("PlayerS"));
        EXPECT_EQ(CountPrefix(stops, "Recorder1.Close"), m_factory.made.count("Recorder1"));
        EXPECT_EQ(CountPrefix(stops, "SCTE_PGM.Close"), m_factory.made.count("SCTE_PGM"));
        EXPECT_EQ(CountPrefix(stops, "TTPlayer.Stop"), m_factory.made.count("TTPlayer"));
        // Drops the channel before the next round clears the log, so nothing its destructor does
        // is counted there.
        m_channel.reset();
    }
}

// Delay lines and overlays are optional: unlike the components in the test above, their failure
// leaves Start successful.
TEST_F(ChannelInit, DelayLinesAndOverlaysThatCannotBeMadeAreLeftOut) {
    m_factory.failing = {"Delay2", "FillKey3"};
    ASSERT_TRUE(Start(FullConfig()));
    const std::vector<std::string> calls = m_env.log.Calls();
    EXPECT_EQ(CountPrefix(calls, "Delay2.Show"), 0u);
    // Without the PGM2 line there is neither a second sender nor a second offset.
    EXPECT_EQ(CountPrefix(calls, "create SCTE_PGM2"), 0u);
    EXPECT_EQ(CountPrefix(calls, "TTPlayer.Start 400000 0"), 1u);
    // No overlay: the engine is told so.
    EXPECT_EQ(m_factory.glyphonValues.fillKeyLayer, 0);
    EXPECT_EQ(m_factory.glyphonValues.fillKeyRegionLayer, 0);
}

TEST_F(ChannelInit, WithoutMainThereAreNoMainPlayersDelayLinesOrRecorders) {
    sChannelBoxConfig config = FullConfig();
    // An empty output name is what switches the main part of the channel off.
    config.Main.clear();
    ASSERT_TRUE(Start(config));
    const std::vector<std::string> calls = m_env.log.Calls();
    for (const char* absent :
         {"create Player1", "create Player2", "create Delay", "create Recorder", "CheckOffset"}) {
        EXPECT_EQ(CountPrefix(calls, absent), 0u) << absent;
    }
    // Without Player1 the sender's own offset stands.
    EXPECT_EQ(CountPrefix(calls, "TTPlayer.Start 800000 0"), 1u);
}

TEST_F(ChannelInit, WithoutAProgrammeDelayTheSenderMeasuresTheOffsetOnPlayer1) {
    sChannelBoxConfig config = FullConfig();
    // With no delay there is no delay line to give the offset, so it has to be measured.
    config.PGM_delay_ms = 0;
    ASSERT_TRUE(Start(config));
    const std::vector<std::string> calls = m_env.log.Calls();
    // Gives the position of a call, or the size of the log when the call is absent. A result below
    // the size therefore means that the call was made.
    const auto at = [&](const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    EXPECT_LT(at("SCTE_PGM.CheckOffset"), static_cast<long>(calls.size()));
    // One more than in the full start, where the offset comes from the delay and black is shown
    // once.
    EXPECT_EQ(CountPrefix(calls, "Player1.ShowBlack"), 2u);
    // The measured offset of 80 ms reaches the DSK heads in place of the 40 ms that the delay
    // gives.
    EXPECT_EQ(CountPrefix(calls, "Dsk0.SetTimeOffset 800000"), 1u);
    EXPECT_EQ(CountPrefix(calls, "create Delay"), 0u);
}

TEST_F(ChannelInit, LayerCountIsCappedAndOverlaysTakeConsecutiveLayers) {
    struct Case {
        int layerCount;
        int fillKeyLayer;
        bool withOverlay1;
        // Two heads per layer after the cap: 60 layers count as 50 and give 100 heads, 4 layers
        // give 8.
        size_t heads;
        std::vector<std::string> overlays;
        bool errorLine;
    };
    // In the first case the overlays take layers 3 and 4. In the second the first overlay is
    // missing, yet the second keeps layer 4 and does not move up. In the last two the first
    // overlay's layer lies beyond the layer count (5 of 4, 1 of 0), which logs an error and leaves
    // both overlays out.
    const Case cases[] = {
        {60,
         3,
         true,
         100,
         {"create FillKey3 FILL1 KEY1 80 PGM 1106", "create FillKey4 FILL2 KEY2 90 PGM 1116"},
         false},
        {4, 3, false, 8, {"create FillKey4 FILL2 KEY2 90 PGM 1116"}, false},
        {4, 5, true, 8, {}, true},
        {0, 1, true, 0, {}, true},
    };
    for (const Case& c : cases) {
        // Packs both inputs into one number for the failure message: 60 layers with overlay layer
        // 3 show as 6003.
        SCOPED_TRACE(c.layerCount * 100 + c.fillKeyLayer);
        m_env.log.Clear();
        sChannelBoxConfig config = FullConfig();
        config.dsk_layer_cnt = static_cast<uint16_t>(c.layerCount);
        config.FillKey_layer = c.fillKeyLayer;
        if (!c.withOverlay1) {
            // Without a fill input the first overlay is not made.
            config.Fill1.clear();
        }
        config.Fill2 = "FILL2";
        config.Key2 = "KEY2";
        config.FillKey2_delay_ms = 90;
        ASSERT_TRUE(Start(config));
        const std::vector<std::string> calls = m_env.log.CallsOf("create FillKey");
        EXPECT_EQ(calls, c.overlays);
        EXPECT_EQ(m_env.log.CallsOf("create Dsk").size(), c.heads);
        // The engine is started also without layers.
        EXPECT_EQ(m_env.log.CallsOf("StartGlyphon").size(), 1u);
        EXPECT_EQ(Logged("ERROR in config for Fill+Key #1 : layer="), c.errorLine);
        m_channel->Stop();
        m_channel.reset();
    }
}

TEST_F(ChannelInit, LiveInputsAreThoseEveryPlayerAndThePreviewShare) {
    m_factory.liveInputs["Preview"] = {L"Live 2", L"Line 1", L"Live 1"};
    m_factory.liveInputs["Player1"] = {L"LIVE 2", L"Live 1"};
    m_factory.liveInputs["Player2"] = {L"live 1", L"live 2", L"Line 1"};
    ASSERT_TRUE(Start(FullConfig()));
    const std::vector<std::wstring> expected = {L"Live 1", L"Live 2"};
    EXPECT_EQ(m_factory.Get<FakePreview>("Preview")->m_set, expected);
    EXPECT_EQ(m_factory.Get<FakePlayer>("Player1")->m_set, expected);
    EXPECT_EQ(m_factory.Get<FakePlayer>("Player2")->m_set, expected);
    EXPECT_TRUE(m_debug.Text().find("----- Detected 2 live inputs: -----") != std::string::npos);
    // The debug lines count from 0, so the second input carries index 1.
    EXPECT_TRUE(m_debug.Text().find("    LIVE_INPUT[1]='Live 2'") != std::string::npos);
}

TEST_F(ChannelInit, NoCommonLiveInputIsWarnedAndEveryoneGetsAnEmptyList) {
    m_factory.liveInputs["Preview"] = {L"Live 1"};
    // Preview and Player2 still share an input; one player without it is enough to leave the
    // common list empty.
    m_factory.liveInputs["Player1"] = {L"Live 2"};
    m_factory.liveInputs["Player2"] = {L"Live 1"};
    ASSERT_TRUE(Start(FullConfig()));
    EXPECT_TRUE(Logged("----- No one live input !!! -----"));
    EXPECT_TRUE(m_factory.Get<FakePlayer>("Player1")->m_set.empty());
}

TEST_F(ChannelInit, WithOneListOnlyNothingIsDetected) {
    sChannelBoxConfig config = FullConfig();
    // Takes the main players away, so the preview's list has nothing to be compared with. That
    // case is neither a detection nor a warning.
    config.Main.clear();
    m_factory.liveInputs["Preview"] = {L"Live 1"};
    ASSERT_TRUE(Start(config));
    EXPECT_TRUE(m_factory.Get<FakePreview>("Preview")->m_set.empty());
    EXPECT_FALSE(Logged("No one live input"));
    EXPECT_EQ(m_debug.Text().find("Detected"), std::string::npos);
}

TEST_F(ChannelInit, AFrameRateOfZeroIsNotTaken) {
    // With a rate of 0 the offset arithmetic would never end.
    m_factory.fps = 0.0;
    sChannelBoxConfig config = FullConfig();
    config.NTP_offset_ms = 30;
    // Returning at all is part of the check: an endless loop would hang the test here.
    ASSERT_TRUE(Start(config));
    EXPECT_TRUE(Logged("CChannelBox::Init #12 WARNING - frame rate"));
}

TEST_F(ChannelInit, ChannelIndexIsTheEngineIndex) {
    // The second argument is the channel's index; the other tests leave it out and see engine 0.
    ASSERT_TRUE(Start(FullConfig(), 3));
    EXPECT_EQ(m_env.log.CallsOf("create Dsk0").front(), "create Dsk0 engine 3");
    EXPECT_EQ(m_env.log.CallsOf("StartGlyphon").front(), "StartGlyphon 3 40");
}

TEST_F(ChannelInit, DestroyingARunningChannelStopsItFirst) {
    ASSERT_TRUE(Start(FullConfig()));
    // Runs the destructor without a Stop before it. The two calls checked below are the first and
    // the last of the full stop order.
    m_channel.reset();
    EXPECT_EQ(m_env.log.CallsOf("Player1.Uninit").size(), 1u);
    EXPECT_EQ(m_env.log.CallsOf("Recorder2.Close").size(), 1u);
}

TEST_F(ChannelInit, StopTwiceTakesDownOnce) {
    ASSERT_TRUE(Start(FullConfig()));
    m_channel->Stop();
    m_channel->Stop();
    EXPECT_EQ(m_env.log.CallsOf("Player1.Uninit").size(), 1u);
    // The engine's exit is called on each Stop, while the components are taken down only by the
    // first.
    EXPECT_EQ(m_env.log.CallsOf("ExitGlyphon").size(), 2u);
}

}  // namespace
}  // namespace fakes
