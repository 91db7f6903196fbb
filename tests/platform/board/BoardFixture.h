/*
 * Each test gets a VirtualBoard built from the JSON below on a SteppedClock, and registered so
 * that the helpers reach it through COM class creation, not through m_board. ExtMgr creates the
 * extension manager, Find walks its objects by type and full name, and Target, Capture and
 * BackgroundRegion turn what Find returns into the interface a test needs. Tests then step m_board
 * to move frames on, after handing in any pictures or sound.
 */
#pragma once
// A small stepped board for tests: one 64x36 output at 25 fps with two live regions,
// a stamped input, a key input and a loopback of the output.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestBoardOptions.h"
#include "com/ComPtr.h"
#include "hbsdk/HBSdk.h"
#include "hbsdk/VirtualBoard.h"

namespace hbsdk::testing {

// Tests count on these values. With a lag of 3, what PGM airs on frame 10 is read from "PGM
// Loopback" on frame 13. A live region finds its source by name, so "input" has to match an entry
// of videoSources.
inline const char* kTestBoardJson = R"({
  "renderLead": 2,
  "historyFrames": 10,
  "boards": [{"name": "HB-Test", "number": 0, "teletextLines": 384}],
  "titleTargets": [
    {"name": "PGM", "width": 64, "height": 36, "frameRate": 25, "location": [0, 0], "audioLanguages": 3,
     "liveRegions": [
       {"name": "Cam1", "input": "Cam1", "flags": 525, "layer": 50,
        "options": [{"text": "SD", "value": 3}, {"text": "HD", "value": 7}]},
       {"name": "Cam2", "input": "Cam2", "flags": 8, "layer": 60}]},
    {"name": "PST", "width": 64, "height": 36, "frameRate": 25, "location": [0, 1], "namedRegions6": false}
  ],
  "videoSources": [
    {"name": "Cam1", "width": 64, "height": 36, "frameRate": 25, "location": [1, 0], "channels": 4},
    {"name": "Cam2", "width": 64, "height": 36, "frameRate": 25, "pattern": "keyRamp"},
    {"name": "PGM Loopback", "width": 64, "height": 36, "frameRate": 25, "location": [0, 0], "loopback": "PGM", "lag": 3}
  ]
})";

// A derived fixture that needs another board overrides SetUp and fills the three members itself.
class BoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_clock = std::make_shared<SteppedClock>();
        m_board = std::make_unique<VirtualBoard>(BoardConfig::Parse(kTestBoardJson), m_clock,
                                                 testboard::OptionsFromEnvironment());
        m_registrations = m_board->Register();
    }

    com::ComPtr<IHBExtMgr> ExtMgr() {
        void* out = nullptr;
        // EXPECT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(com::CoCreateInstance(CLSID_HBExtMgr, nullptr, com::CLSCTX_ALL, IHBExtMgr::iid, &out),
                  com::S_OK);
        return com::ComPtr<IHBExtMgr>::Adopt(static_cast<IHBExtMgr*>(out));
    }

    // The object of `type` named `name`, walked for as the service walks.
    com::ComPtr<IUnknown> Find(int32_t type, const std::string& name) {
        auto manager = ExtMgr();
        int32_t counter = 0;
        HBObjectDesc desc{};
        while (manager->NextObject(type, &counter, &desc) == com::S_OK) {
            com::Bstr found;
            EXPECT_EQ(manager->GetObjectFullName(type, counter, found.ReleaseAndGetAddressOf()), com::S_OK);
            if (found.Utf8() == name) {
                com::ComPtr<IUnknown> object;
                // NextObject has already moved counter past the object it described, while this
                // index counts from zero: the first object leaves counter at 1 and is fetched as
                // 0.
                EXPECT_EQ(manager->get_HBObjectByIndex(counter - 1, type, object.ReleaseAndGetAddressOf()),
                          com::S_OK);
                return object;
            }
        }
        // An unknown name fails the test but does not stop it; the caller gets an empty pointer.
        ADD_FAILURE() << "no object " << name;
        return {};
    }

    com::ComPtr<IUnknown> Target(const std::string& name = "PGM") {
        return Find(HBObjType_TitleTarget, name);
    }
    com::ComPtr<IHBCapture> Capture(const std::string& name) {
        return Find(HBObjType_VideoSrc, name).As<IHBCapture>();
    }

    com::ComPtr<IKRTitleRegionEx2> BackgroundRegion(const std::u16string& name, int32_t layer, int32_t fifo,
                                                    const std::string& target = "PGM") {
        auto background = Target(target).As<IKRTitleSurfaceBackground>();
        com::ComPtr<IUnknown> region;
        EXPECT_EQ(background->CreateTitleBackgroundRegion(name.c_str(), layer, 0, fifo,
                                                          region.ReleaseAndGetAddressOf()),
                  com::S_OK);
        return region.As<IKRTitleRegionEx2>();
    }

    // A UYVY picture of the test size whose first bytes carry a stamp.
    static std::vector<uint8_t> StampedPicture(int32_t source, int64_t frame) {
        // UYVY takes two bytes a pixel, so 64 x 36 gives 4608 bytes.
        std::vector<uint8_t> picture(64 * 36 * 2, 0x80);
        const VideoStamp stamp{VideoStamp::kMagic, source, frame};
        std::memcpy(picture.data(), &stamp, sizeof stamp);
        return picture;
    }

    // The result is returned unchecked, so the caller has to test it.
    static HRESULT AddPicture(IKRTitleRegionEx2* region, int32_t source, int32_t frame) {
        const auto picture = StampedPicture(source, frame);
        const KRTitleShot shot{0, HBShotFormat_UYVY, frame, 64, 36, 255, 0};
        // The picture is a local, so its pointer is valid only during this call.
        return region->AddShot(HBShotFormat_UYVY, picture.data(), static_cast<uint32_t>(picture.size()), 128,
                               &shot);
    }

    std::shared_ptr<SteppedClock> m_clock;
    std::unique_ptr<VirtualBoard> m_board;
    // Declared last so that it is destroyed first: the registrations go before the board they came
    // from.
    std::vector<com::ClassRegistration> m_registrations;
};

}  // namespace hbsdk::testing
