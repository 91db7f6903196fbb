/*
 * Checks the tables that translate between wire names and numbers: command types, timed commands,
 * playback ports and transitions. The lookups report failure by value, not by exception: an
 * out-of-range number gives a fixed text, an unknown name gives a number reserved for it, and the
 * port lookup also names the parameter at fault.
 */
#include "protocol/CommandNames.h"

#include <gtest/gtest.h>

TEST(CommandNames, EveryNameRoundTrips) {
    // Every type below eCmd_Unknown goes to its name and back, through both the string and the C
    // string overload.
    for (int type = 0; type < eCmd_Unknown; ++type) {
        const std::string name = CommandTypeName(type);
        EXPECT_EQ(CommandTypeFromName(name), type) << name;
        EXPECT_EQ(CommandTypeFromName(name.c_str()), type) << name;
    }
    EXPECT_EQ(CommandTypeName(0), "System_GetInfo");
    EXPECT_EQ(CommandTypeName(23), "ZETA_DSK_TEST");
    EXPECT_EQ(CommandTypeName(34), "Cancel");
}

TEST(CommandNames, LookupIsExactAndCaseSensitive) {
    EXPECT_EQ(CommandTypeFromName("player_play"), eCmd_Unknown);
    EXPECT_EQ(CommandTypeFromName("Player_Play "), eCmd_Unknown);
    EXPECT_EQ(CommandTypeFromName(""), eCmd_Unknown);
    EXPECT_EQ(CommandTypeFromName(static_cast<const char*>(nullptr)), eCmd_Unknown);
    EXPECT_EQ(CommandTypeName(35), "Unknown Command");
    EXPECT_EQ(CommandTypeName(-1), "Unknown Command");
}

// Only 27 to 30 have names here; the neighbour 31 and 0 both give "ERROR".
TEST(CommandNames, TimedCommandNames) {
    EXPECT_STREQ(TimedCommandName(27), "Audio_SetNormProfile");
    EXPECT_STREQ(TimedCommandName(28), "Audio_SetRouteProfile");
    EXPECT_STREQ(TimedCommandName(29), "Audio_SetAC3Profile");
    EXPECT_STREQ(TimedCommandName(30), "SCTE_SetMessage");
    EXPECT_STREQ(TimedCommandName(31), "ERROR");
    EXPECT_STREQ(TimedCommandName(0), "ERROR");
}

TEST(CommandNames, PortIndexFromName) {
    struct sCase {
        const char* port;
        int head;
        int expected;
        const char* wrong;
    };
    // Index 4 means refused. PlayerS gives 2 for head 1 and 3 for head 2, while Player1 and
    // Player2 take head 1 only. Text after a full port name is ignored, and 257 becomes 1 in the
    // uint8_t cast, so it passes as head 1.
    const sCase cases[] = {
        {"Player1", 1, 0, ""},        {"player1", 1, 0, ""},        {"Player2", 1, 1, ""},
        {"PlayerS", 1, 2, ""},        {"PlayerS", 2, 3, ""},        {"players", 2, 3, ""},
        {"Player2", 2, 4, "head_id"}, {"Player1", 0, 4, "head_id"}, {"PlayerS", 3, 4, "head_id"},
        {"Player3", 1, 4, "port_id"}, {"Player", 1, 4, "port_id"},  {"Foo1", 1, 4, "port_id"},
        {"Player1xyz", 1, 0, ""},     {"Player1", 257, 0, ""},      {"", 1, 4, "port_id"},
    };
    for (const sCase& c : cases) {
        std::string wrong;
        EXPECT_EQ(PortIndexFromName(c.port, static_cast<uint8_t>(c.head), wrong), c.expected)
            << c.port << c.head;
        EXPECT_EQ(wrong, c.wrong) << c.port << c.head;
    }
}

// Case is ignored, but the whole word must match; 3 stands for "Wipe" and also for any name not
// recognised here.
TEST(CommandNames, TransitionTypeFromName) {
    EXPECT_EQ(TransitionTypeFromName("Cut"), 0);
    EXPECT_EQ(TransitionTypeFromName("fAdE"), 1);
    EXPECT_EQ(TransitionTypeFromName("MIX"), 2);
    EXPECT_EQ(TransitionTypeFromName("Wipe"), 3);
    EXPECT_EQ(TransitionTypeFromName("Cuts"), 3);
    EXPECT_EQ(TransitionTypeFromName(""), 3);
}
