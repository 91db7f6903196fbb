/*
 * Checks the board configuration from three sides: the built-in default, a board.json read from a
 * folder, and JSON texts that have to be refused. The first two compare fields of the returned
 * BoardConfig, the last compares part of the exception's text. Only the loading test touches the
 * disk, in a temporary folder that it removes at its end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hbsdk/BoardConfig.h"

namespace hbsdk {
namespace {

TEST(BoardConfig, DefaultHasMainPreviewInputsAndLoopbacks) {
    const BoardConfig config = BoardConfig::Default();
    // ASSERT ends the test here on a wrong count, before the indexes below could reach past the
    // end of the list.
    ASSERT_EQ(config.titleTargets.size(), 2u);
    EXPECT_EQ(config.titleTargets[0].name, "Main");
    EXPECT_EQ(config.titleTargets[1].name, "Preview");
    for (const auto& target : config.titleTargets) {
        EXPECT_EQ(target.width, 1920);
        EXPECT_EQ(target.height, 1080);
        EXPECT_EQ(target.rate.num, 25);
        EXPECT_EQ(target.fieldOrder, FieldOrder::TopFirst);
        EXPECT_EQ(target.liveRegions.size(), 2u);
    }
    ASSERT_EQ(config.videoSources.size(), 4u);
    // Loopback inputs name their target by its text, so these names must match the two
    // titleTargets above.
    EXPECT_EQ(config.videoSources[2].loopbackOf, "Main");
    EXPECT_EQ(config.videoSources[3].loopbackOf, "Preview");
}

TEST(BoardConfig, LoadsBoardJsonFromTheSettingsFolderOrFallsBack) {
    // The process id keeps test runs going on at the same time out of each other's folder.
    const auto folder =
        std::filesystem::temp_directory_path() / ("board-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The folder exists but has no board.json yet, so the default with "Main" is expected rather
    // than an error.
    EXPECT_EQ(BoardConfig::Load(folder).titleTargets[0].name, "Main");
    {
        // The inner block closes the stream, so the text is on disk before Load reads it.
        std::ofstream file(folder / "board.json");
        file
            << R"({"titleTargets": [{"name": "PGM", "frameRate": [30000, 1001], "fieldOrder": "progressive",)"
               R"( "audioLanguages": 3, "languageChannels": [2, 6, 8]}]})";
    }
    const BoardConfig config = BoardConfig::Load(folder);
    ASSERT_EQ(config.titleTargets.size(), 1u);
    // The rate is kept as a fraction: 30000/1001 is about 29.97 frames per second, which a whole
    // number could not hold.
    EXPECT_EQ(config.titleTargets[0].rate.num, 30000);
    EXPECT_EQ(config.titleTargets[0].rate.den, 1001);
    EXPECT_EQ(config.titleTargets[0].fieldOrder, FieldOrder::Progressive);
    EXPECT_EQ(config.titleTargets[0].languageChannels, (std::vector<int32_t>{2, 6, 8}));
    // The file has no "boards" key, yet one board is expected: leaving a key out must not leave
    // its list empty.
    EXPECT_EQ(config.boards.size(), 1u);
    std::filesystem::remove_all(folder);
}

TEST(BoardConfig, RefusesBadFilesWithTheReason) {
    struct Case {
        const char* json;
        const char* reason;
    };
    // Each reason is only a part of the expected message. Some cases also fix the order of the
    // checks: 99999 is odd as well as too large, but must be reported as out of range.
    // 100000000000 does not fit in 32 bits and must still appear whole in the message, so it
    // cannot be narrowed before it is checked.
    const Case cases[] = {
        {"{", "not JSON"},
        {"[]", "must be an object"},
        {R"({"titleTargets": {}})", "must be an array"},
        {R"({"titleTargets": [{"width": 64}]})", "name: missing"},
        {R"({"titleTargets": [{"name": "A", "width": "wide"}]})", "wrong type"},
        {R"({"titleTargets": [{"name": "A", "width": 99999}]})", "out of range"},
        {R"({"titleTargets": [{"name": "A", "width": 63}]})", "even"},
        {R"({"titleTargets": [{"name": "A", "frameRate": 0}]})", "out of range"},
        {R"({"titleTargets": [{"name": "A", "fieldOrder": "diagonal"}]})", "progressive, tff, bff"},
        {R"({"titleTargets": [{"name": "A", "languageChannels": [2, 0]}]})",
         "languageChannels[1]: 0 channels: a language has 1 to 16"},
        {R"({"titleTargets": [{"name": "A", "languageChannels": [-2]}]})",
         "languageChannels[0]: -2 channels"},
        {R"({"titleTargets": [{"name": "A", "languageChannels": [2, 100000000000]}]})",
         "languageChannels[1]: 100000000000 channels"},
        {R"({"titleTargets": [{"name": "A", "languageChannels": ["six"]}]})", "languageChannels: wrong type"},
        {R"({"videoSources": [{"name": "L", "loopback": "Nowhere"}]})", "unknown title target"},
        {R"({"videoSources": [{"name": "L", "pattern": "plaid"}]})", "stamp, keyRamp, white"},
        {R"({"videoSources": [{"name": "L", "sampleRate": 44100, "connector": "x.ts"}]})",
         "carries the board's sound at 48000 Hz, not at 44100"},
        {R"({"titleTargets": [{"name": "A"}], "videoSources": [{"name": "L", "loopback": "A", "sampleRate": 96000}]})",
         "carries the board's sound at 48000 Hz, not at 96000"},
        {R"({"titleTargets": [{"name": "A", "connector": 5}]})", "an address or an object"},
        {R"({"titleTargets": [{"name": "A", "connector": {"format": "nut"}}]})", "connector.url: missing"},
        {R"({"titleTargets": [{"name": "A", "connector": {"url": "x.ts", "queueFrames": 0}}]})",
         "out of range"},
        {R"({"titleTargets": [{"name": "A", "connector": {"url": "x.ts", "width": 320}}]})", "or neither"},
        {R"({"titleTargets": [{"name": "A"}], "videoSources": [{"name": "L", "loopback": "A", "connector": "x.ts"}]})",
         "a loopback input shows its output"},
    };
    for (const Case& c : cases) {
        try {
            BoardConfig::Parse(c.json);
            // Records the failure without leaving the loop, so one accepted text does not hide the
            // results of the cases after it.
            ADD_FAILURE() << "accepted: " << c.json;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace hbsdk
