/*
 * Checks how title targets are found on a virtual board, which of their regions become live
 * inputs, and which region names are reserved for fill and key. The fixture registers a board with
 * three targets, and Find fetches the regions of one by name for DiscoverLiveInputs, which fills
 * two parallel lists of names and layers. Results are read from those lists, from the calls the
 * board recorded and from a rendered frame. Failures are forced by adding faults to the board or
 * by dropping its registrations, and are recognised by the exact log line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KeptLogger.h"
#include "TestBoardOptions.h"
#include "board/TitleTargets.h"
#include "com/ComPtr.h"
#include "common/Logging.h"
#include "hbsdk/VirtualBoard.h"
#include "os/DebugOutput.h"

namespace {

using com::ComPtr;

// Ten live-input regions on PGM, a fill-and-key region, and regions whose flags say
// whether they carry a live input.
std::string TestBoardJson() {
    std::string live;
    // Ten regions, two more than are kept, with layers 101 to 110. The last option of each has its
    // own value, 21 to 30, so a selection can be traced to its region.
    for (int i = 1; i <= 10; ++i) {
        // Each entry ends with a comma because FillKey1 follows it in the same array; without that
        // entry the JSON would be invalid.
        live += R"({"name": "Live)" + std::to_string(i) + R"(", "input": "Cam", "layer": )" +
                std::to_string(100 + i) +
                R"(, "options": [{"text": "A", "value": 4}, {"text": "B", "value": )" +
                std::to_string(20 + i) + "}]},";
    }
    // JSON has no hexadecimal numbers, so the flags are decimal: 525 is 0x20D, 13 is 0x00D, 520 is
    // 0x208 and 517 is 0x205.
    return R"({
      "titleTargets": [
        {"name": "CLN", "width": 64, "height": 36},
        {"name": "PGM", "width": 64, "height": 36, "liveRegions": [)" +
           live + R"(
           {"name": "FillKey1", "input": "Cam", "layer": 300}]},
        {"name": "PST", "width": 64, "height": 36, "liveRegions": [
           {"name": "SDI-A", "input": "Cam", "flags": 525, "layer": 7},
           {"name": "SDI-B", "input": "Cam", "flags": 13, "layer": 9},
           {"name": "Mix-C", "input": "Cam", "flags": 520, "layer": 11},
           {"name": "Mix-D", "input": "Cam", "flags": 517, "layer": 13},
           {"name": "Main2PGM", "input": "Cam", "flags": 525, "layer": 15}]}
      ],
      "videoSources": [{"name": "Cam", "width": 64, "height": 36}]
    })";
}

class TitleTargetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_board = std::make_unique<hbsdk::VirtualBoard>(hbsdk::BoardConfig::Parse(TestBoardJson()),
                                                        std::make_shared<hbsdk::SteppedClock>(),
                                                        testboard::OptionsFromEnvironment());
        // FindTitleTarget creates the extension manager through these registrations, so they must
        // be held for as long as a test searches.
        m_registrations = m_board->Register();
    }

    // A function that returns a value cannot use ASSERT, so a failed search is reported but still
    // returns a null pointer; the caller has to check it where that matters.
    ComPtr<hbsdk::IKRTitleNamedRegions> Find(const char* name) {
        ComPtr<hbsdk::IKRTitleNamedRegions> regions;
        EXPECT_TRUE(FindTitleTarget(m_logger, "CHBPlayer::Init", name, regions.ReleaseAndGetAddressOf()))
            << m_logger->LevelledText();
        return regions;
    }

    std::vector<std::string> CalledNames(const std::string& method) {
        std::vector<std::string> names;
        for (const auto& call : m_board->Calls(method)) {
            // The region name is the text before the first comma. With no comma, find gives npos
            // and substr keeps the whole text.
            names.push_back(call.arguments.substr(0, call.arguments.find(',')));
        }
        return names;
    }

    std::shared_ptr<KeptLogger> m_logger = std::make_shared<KeptLogger>();
    std::unique_ptr<hbsdk::VirtualBoard> m_board;
    // Declared after the board and so destroyed before it.
    std::vector<com::ClassRegistration> m_registrations;
};

TEST_F(TitleTargetsTest, FindsTargetsByNameIgnoringCase) {
    for (const char* name : {"PGM", "pgm", "Pgm", "pst"}) {
        auto regions = Find(name);
        ASSERT_TRUE(regions) << name;
        hbsdk::KRTitleRegionInfo info{};
        // Each region asked for is on one target only, so a search that returned the wrong target
        // would fail here.
        EXPECT_EQ(regions->GetRegionInfo(std::string(name) == "pst" ? u"SDI-A" : u"Live1", &info), com::S_OK);
    }
    EXPECT_EQ(m_logger->LevelledText(), "");
}

TEST_F(TitleTargetsTest, AMissingTargetIsLogged) {
    // A non-null value that must never be dereferenced: it shows that a failed search clears the
    // caller's pointer instead of leaving it as it was.
    hbsdk::IKRTitleNamedRegions* regions = reinterpret_cast<hbsdk::IKRTitleNamedRegions*>(1);
    EXPECT_FALSE(FindTitleTarget(m_logger, "CHBPreview::Init", "PGM2", &regions));
    EXPECT_EQ(regions, nullptr);
    EXPECT_EQ(m_logger->LevelledText(), "4:CHBPreview::Init #5 ERROR - No title target 'PGM2'\n");
}

TEST_F(TitleTargetsTest, AFailedNameQueryEndsTheSearchAtOnce) {
    // The first target's name cannot be had; PGM, further on, is never reached.
    m_board->AddFault({"ExtMgr", "GetObjectFullName", 0, 1, com::E_FAIL});
    hbsdk::IKRTitleNamedRegions* regions = nullptr;
    EXPECT_FALSE(FindTitleTarget(m_logger, "CHBPlayer::Init", "PGM", &regions));
    EXPECT_EQ(m_logger->LevelledText(), "4:CHBPlayer::Init #2 GetObjectFullName() ERROR = 0x80004005\n");
    // The first target in the configuration is CLN. A search that went on after the failure would
    // have asked for PGM's name too, making at least two calls.
    EXPECT_EQ(m_board->Calls("GetObjectFullName").size(), 1u);
}

TEST_F(TitleTargetsTest, FailedBoardCallsAreLoggedWithTheirStep) {
    struct Case {
        hbsdk::FaultRule fault;
        std::string line;
    };
    const Case cases[] = {
        {{"ExtMgr", "get_HBObjectByIndex", 0, 1, com::E_INVALIDARG},
         "4:X #3 get_HBObjectByIndex(HBObjType_TitleTarget) ERROR = 0x80070057\n"},
    };
    for (const Case& c : cases) {
        // Removes the fault of the case before, so that only this case's fault can stop the
        // search.
        m_board->ClearFaults();
        m_board->AddFault(c.fault);
        auto logger = std::make_shared<KeptLogger>();
        hbsdk::IKRTitleNamedRegions* regions = nullptr;
        EXPECT_FALSE(FindTitleTarget(logger, "X", "PGM", &regions));
        EXPECT_EQ(logger->LevelledText(), c.line);
    }
    // Without the board's classes the extension manager cannot be made.
    m_registrations.clear();
    auto logger = std::make_shared<KeptLogger>();
    hbsdk::IKRTitleNamedRegions* regions = nullptr;
    EXPECT_FALSE(FindTitleTarget(logger, "X", "PGM", &regions));
    // 0x80040154 is the COM error for a class that is not registered. This check comes last
    // because the registrations are gone for the rest of the test.
    EXPECT_EQ(logger->LevelledText(), "4:X #1 CoCreateInstance(CLSID_HBExtMgr) = 0x80040154\n");
}

TEST_F(TitleTargetsTest, KeepsTheFirstEightLiveInputsAndHidesEveryListedRegion) {
    auto regions = Find("PGM");
    // Started after Find, so it holds only what the discovery writes.
    os::DebugOutputCapture debug;
    std::vector<std::wstring> names;
    std::vector<int32_t> values;
    DiscoverLiveInputs(L"Player1", regions.Get(), names, values);

    const std::vector<std::wstring> expectedNames = {L"Live1", L"Live2", L"Live3", L"Live4",
                                                     L"Live5", L"Live6", L"Live7", L"Live8"};
    EXPECT_EQ(names, expectedNames);
    // The values are the regions' layers, in the same order as the names.
    EXPECT_EQ(values, (std::vector<int32_t>{101, 102, 103, 104, 105, 106, 107, 108}));
    EXPECT_NE(debug.Text().find("Player1: AddRegion 'Live8'\n"), std::string::npos) << debug.Text();
    EXPECT_EQ(debug.Text().find("Live9"), std::string::npos);

    // All ten are hidden, muted and flagged; the fill-and-key region is left alone.
    std::vector<std::string> live;
    for (int i = 1; i <= 10; ++i) {
        // The expected order is that of the configuration, and Live9 and Live10 belong to it
        // although they are not kept.
        live.push_back("Live" + std::to_string(i));
    }
    EXPECT_EQ(CalledNames("SetRegionAlfa"), live);
    EXPECT_EQ(CalledNames("SetRegionVolume"), live);
    EXPECT_EQ(CalledNames("SetRegionFlag"), live);
    // A rendered frame is needed to see the new settings on the output and not just as recorded
    // calls.
    m_board->StepFrames(1);
    const auto frame = m_board->Monitor("PGM").back();
    // Live10 is past the limit of eight, so this shows that hiding does not stop where the list
    // does.
    EXPECT_EQ(frame.Named("Live10")->alpha, 0);
    EXPECT_EQ(frame.Named("Live10")->volume, 0.0);
    EXPECT_EQ(frame.Named("Live10")->flag, 1);
    EXPECT_EQ(frame.Named("FillKey1")->alpha, 255);

    // The last option of each live input is selected.
    EXPECT_EQ(m_board->SelectedOption("PGM", "Live1"), 21);
    // The value of "B" for region 8 is 20 + 8 = 28; the first option would have given 4. Live9 was
    // not kept, so no option is selected for it.
    EXPECT_EQ(m_board->SelectedOption("PGM", "Live8"), 28);
    EXPECT_FALSE(m_board->SelectedOption("PGM", "Live9"));
}

TEST_F(TitleTargetsTest, RegionFlagsDecideWhatIsALiveInput) {
    // SDI-A 0x20D and SDI-B 0x00D are live; Mix-C 0x208 and Mix-D 0x205 are not;
    // Main2PGM is a fill-and-key region.
    auto regions = Find("PST");
    std::vector<std::wstring> names;
    std::vector<int32_t> values;
    DiscoverLiveInputs(L"CHBPreview", regions.Get(), names, values);
    // Both accepted flags contain all the bits of 0x0D, with or without 0x200. Of the rejected
    // ones, 0x208 lacks 0x05 and 0x205 lacks 0x08.
    EXPECT_EQ(names, (std::vector<std::wstring>{L"SDI-A", L"SDI-B"}));
    EXPECT_EQ(values, (std::vector<int32_t>{7, 9}));
    // The mixed regions are hidden although they are not live inputs. Main2PGM has the same flags
    // as SDI-A, so only its name keeps it out of both the list and the hiding.
    EXPECT_EQ(CalledNames("SetRegionAlfa"), (std::vector<std::string>{"SDI-A", "SDI-B", "Mix-C", "Mix-D"}));
}

TEST_F(TitleTargetsTest, ATargetWithoutRegionsGivesNoInputs) {
    auto regions = Find("CLN");
    std::vector<std::wstring> names;
    std::vector<int32_t> values;
    DiscoverLiveInputs(L"Player2", regions.Get(), names, values);
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(values.empty());

    m_board->AddFault({"", "ListRegions", 0, 1, com::E_FAIL});
    // The temporary pointer from Find lives until the end of this statement, so the regions stay
    // valid during the call.
    DiscoverLiveInputs(L"Player2", Find("PGM").Get(), names, values);
    EXPECT_TRUE(names.empty());
    // Covers both runs: neither an empty target nor a failed listing may change a region.
    EXPECT_TRUE(m_board->Calls("SetRegionAlfa").empty());
}

TEST(FillKeyRegionNames, AreTheFiveObjectNamesExactly) {
    struct Case {
        std::u16string name;
        bool reserved;
    };
    // Case and a trailing blank count here, unlike case in the search for targets. Each character
    // is cut to its low byte before the comparison, so 0x0146 becomes 0x46 and matches.
    const Case cases[] = {
        {u"Main2PGM", true}, {u"Main2CLN", true},      {u"Main2PGM-SD", true}, {u"FillKey1", true},
        {u"FillKey2", true}, {u"fillkey1", false},     {u"FillKey3", false},   {u"Main2PGM ", false},
        {u"", false},        {u"\u0146illKey1", true},  // narrowed to its low byte: 'F'
    };
    for (const Case& c : cases) {
        // The length in the message helps to tell the name with the trailing blank from the one
        // without it.
        EXPECT_EQ(IsFillKeyRegionName(c.name), c.reserved) << BoardTextToWide(c.name).size();
    }
}

}  // namespace
