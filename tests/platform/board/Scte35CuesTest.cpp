// SCTE-104 messages as the channel writes them, turned into SCTE-35 sections and read back with
// libbitstream's SCTE-35 accessors, as a splicer downstream reads them.

#include <gtest/gtest.h>

#include <bitstream/mpeg/psi.h>
#include <bitstream/scte/35.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Scte35Cues.h"

namespace hbsdk {
namespace {

constexpr int64_t kMessagePts = 900'000;  // 10 s on the 90 kHz clock

// A message carried on the frame it was written for, at 25 frames a second.
CueTiming At(int64_t messagePts) {
    CueTiming timing;
    timing.messagePts = messagePts;
    return timing;
}

void PutBigEndian(std::vector<uint8_t>& bytes, uint64_t value, int size) {
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
}

struct Operation {
    uint16_t opId;
    std::vector<uint8_t> data;
};

// A multiple_operation_message without a time stamp.
std::vector<uint8_t> Message(const std::vector<Operation>& operations) {
    std::vector<uint8_t> message;
    PutBigEndian(message, 0xFFFF, 2);
    PutBigEndian(message, 0, 2);  // messageSize, set below
    message.insert(message.end(), {0, 0, 2, 0, 0, 0, 0});
    message.push_back(static_cast<uint8_t>(operations.size()));
    for (const Operation& operation : operations) {
        PutBigEndian(message, operation.opId, 2);
        PutBigEndian(message, operation.data.size(), 2);
        message.insert(message.end(), operation.data.begin(), operation.data.end());
    }
    message[2] = static_cast<uint8_t>(message.size() >> 8);
    message[3] = static_cast<uint8_t>(message.size());
    return message;
}

Operation SpliceRequest(uint8_t insertType, uint16_t preRollMs, uint16_t breakTenths) {
    std::vector<uint8_t> data{insertType};
    PutBigEndian(data, 0x12345678, 4);
    PutBigEndian(data, 0x4321, 2);
    PutBigEndian(data, preRollMs, 2);
    PutBigEndian(data, breakTenths, 2);
    data.insert(data.end(), {3, 4, 1});
    return {0x0101, data};
}

// insert_segmentation_descriptor_request_data of the later revisions: the frames beyond the whole
// seconds, delivery not restricted, a programme start (0x10) of one segment.
Operation SegmentationRequest(uint32_t eventId, uint16_t seconds, uint8_t extensionFrames, size_t upidSize) {
    std::vector<uint8_t> data;
    PutBigEndian(data, eventId, 4);
    data.push_back(0);  // not a cancel
    PutBigEndian(data, seconds, 2);
    data.push_back(0x09);  // an ADI UPID
    data.push_back(static_cast<uint8_t>(upidSize));
    data.insert(data.end(), upidSize, 'U');
    data.insert(data.end(), {0x10, 1, 1, extensionFrames, 1, 1, 1, 1, 3});
    return {0x010B, data};
}

// The segmentation_duration of a descriptor with one, in 90 kHz ticks.
uint64_t SegmentationDuration(const uint8_t* descriptor) {
    EXPECT_EQ(descriptor[11] & 0x40, 0x40) << "no duration";
    uint64_t duration = 0;
    for (int i = 12; i < 17; ++i) {
        duration = (duration << 8) | descriptor[i];
    }
    return duration;
}

// Checks what every section shares and gives it back.
const uint8_t* Valid(const std::vector<uint8_t>& section) {
    EXPECT_TRUE(psi_check_crc(section.data()));
    EXPECT_TRUE(scte35_validate(section.data()));
    EXPECT_EQ(scte35_get_pts_adjustment(section.data()), 0u);
    return section.data();
}

TEST(Scte35Cues, SpliceRequestsBecomeSpliceInsertsWithTheirEventAndTimes) {
    struct Case {
        uint8_t insertType;
        bool outOfNetwork;
        bool immediate;
        bool duration;
    };
    const std::vector<Case> cases = {
        {1, true, false, true},    // StartNormal: out at the pre-roll, for the break
        {2, true, true, true},     // StartImmediate
        {3, false, false, false},  // EndNormal: back in, no break duration
        {4, false, true, false},   // EndImmediate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.insertType));
        const Scte35Translation cue =
            TranslateScte104(Message({SpliceRequest(c.insertType, 4000, 300)}), At(kMessagePts));
        EXPECT_TRUE(cue.notCarried.empty());
        ASSERT_EQ(cue.sections.size(), 1u);
        const uint8_t* section = Valid(cue.sections[0]);
        ASSERT_EQ(scte35_get_command_type(section), SCTE35_INSERT_COMMAND);
        ASSERT_TRUE(scte35_insert_validate(section));
        EXPECT_EQ(scte35_insert_get_event_id(section), 0x12345678u);
        EXPECT_FALSE(scte35_insert_has_cancel(section));
        EXPECT_EQ(scte35_insert_has_out_of_network(section), c.outOfNetwork);
        EXPECT_TRUE(scte35_insert_has_program_splice(section));
        EXPECT_EQ(scte35_insert_has_splice_immediate(section), c.immediate);
        if (!c.immediate) {
            const uint8_t* time = scte35_insert_get_splice_time(section);
            ASSERT_TRUE(scte35_splice_time_has_time_specified(time));
            EXPECT_EQ(scte35_splice_time_get_pts_time(time), static_cast<uint64_t>(kMessagePts + 4000 * 90));
        }
        ASSERT_EQ(scte35_insert_has_duration(section), c.duration);
        if (c.duration) {
            const uint8_t* duration = scte35_insert_get_break_duration(section);
            EXPECT_TRUE(scte35_break_duration_has_auto_return(duration));
            EXPECT_EQ(scte35_break_duration_get_duration(duration), 30u * 90'000);
        }
        EXPECT_EQ(scte35_insert_get_unique_program_id(section), 0x4321);
        EXPECT_EQ(scte35_insert_get_avail_num(section), 3);
        EXPECT_EQ(scte35_insert_get_avails_expected(section), 4);
    }
}

TEST(Scte35Cues, AnyOtherInsertTypeCancelsTheEvent) {
    const Scte35Translation cue = TranslateScte104(Message({SpliceRequest(5, 0, 0)}), At(kMessagePts));
    ASSERT_EQ(cue.sections.size(), 1u);
    const uint8_t* section = Valid(cue.sections[0]);
    ASSERT_TRUE(scte35_insert_validate(section));
    EXPECT_EQ(scte35_insert_get_event_id(section), 0x12345678u);
    EXPECT_TRUE(scte35_insert_has_cancel(section));
}

TEST(Scte35Cues, ATimeSignalCarriesItsSegmentationEventAtItsPreRoll) {
    std::vector<uint8_t> segmentation;
    PutBigEndian(segmentation, 0xABCD0001, 4);  // segmentation_event_id
    segmentation.push_back(0);                  // not a cancel
    PutBigEndian(segmentation, 60, 2);          // duration in seconds
    segmentation.insert(segmentation.end(), {0x09, 3, 'A', 'B', 'C', 0x34, 1, 2});
    std::vector<uint8_t> timeSignal;
    PutBigEndian(timeSignal, 2000, 2);
    const Scte35Translation cue = TranslateScte104(Message({{0x0104, timeSignal}, {0x010B, segmentation}}),
                                                   At((int64_t{1} << 33) - 90'000));
    ASSERT_EQ(cue.sections.size(), 1u);
    const uint8_t* section = Valid(cue.sections[0]);
    ASSERT_EQ(scte35_get_command_type(section), SCTE35_TIME_SIGNAL_COMMAND);
    ASSERT_TRUE(scte35_time_signal_validate(section));
    // Two seconds after a time one second before the 33-bit clock wraps.
    const uint8_t* time = scte35_time_signal_get_splice_time(section);
    ASSERT_TRUE(scte35_splice_time_has_time_specified(time));
    EXPECT_EQ(scte35_splice_time_get_pts_time(time), 90'000u);
    // The segmentation descriptor: "CUEI", the event id, its duration, UPID and type.
    ASSERT_GT(scte35_get_desclength(section), 2);
    const uint8_t* descriptor = scte35_get_descl(section);
    EXPECT_EQ(descriptor[0], 0x02);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(descriptor + 2), 4), "CUEI");
    EXPECT_EQ((uint32_t{descriptor[6]} << 24) | (descriptor[7] << 16) | (descriptor[8] << 8) | descriptor[9],
              0xABCD0001u);
    EXPECT_EQ(descriptor[10] & 0x80, 0);     // not a cancel
    EXPECT_EQ(descriptor[11] & 0xC0, 0xC0);  // programme segmentation, with a duration
    uint64_t duration = 0;
    for (int i = 12; i < 17; ++i) {
        duration = (duration << 8) | descriptor[i];
    }
    EXPECT_EQ(duration, 60u * 90'000);
    EXPECT_EQ(descriptor[17], 0x09);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(descriptor + 19), descriptor[18]), "ABC");
    EXPECT_EQ(descriptor[22], 0x34);
    EXPECT_EQ(descriptor[1], 23);  // the descriptor's length covers exactly these fields
}

// A descriptor's length is one byte: with the fields of a programme segmentation with a duration
// (20 bytes), a UPID of up to 235 bytes fits; one more and the cue is named, not sent malformed.
TEST(Scte35Cues, ASegmentationDescriptorLongerThanItsLengthByteIsNamedNotSent) {
    struct Case {
        size_t upidSize;
        bool carried;
    };
    for (const Case& c : {Case{235, true}, Case{236, false}, Case{255, false}}) {
        SCOPED_TRACE(c.upidSize);
        const Scte35Translation cue =
            TranslateScte104(Message({SegmentationRequest(0xABCD0002, 30, 0, c.upidSize)}), At(kMessagePts));
        if (c.carried) {
            EXPECT_TRUE(cue.notCarried.empty());
            ASSERT_EQ(cue.sections.size(), 1u);
            const uint8_t* section = Valid(cue.sections[0]);
            ASSERT_TRUE(scte35_time_signal_validate(section));
            ASSERT_EQ(scte35_get_desclength(section), 257);
            const uint8_t* descriptor = scte35_get_descl(section);
            EXPECT_EQ(descriptor[1], 255);
            EXPECT_EQ(descriptor[18], c.upidSize);
            EXPECT_EQ(descriptor[19 + c.upidSize], 0x10);  // segmentation_type_id after the UPID
        } else {
            EXPECT_TRUE(cue.sections.empty());
            ASSERT_EQ(cue.notCarried.size(), 1u);
            EXPECT_EQ(cue.notCarried[0], "segmentation event 2882338818: a descriptor of " +
                                             std::to_string(20 + c.upidSize) + " bytes (a UPID of " +
                                             std::to_string(c.upidSize) + "), longer than 255");
        }
    }
}

// Descriptors that fit one by one can together pass the 4,093 bytes a section's length may say.
TEST(Scte35Cues, ACueLongerThanASectionIsNamedNotSent) {
    std::vector<Operation> operations;
    for (uint32_t event = 1; event <= 16; ++event) {
        operations.push_back(SegmentationRequest(event, 30, 0, 235));
    }
    const Scte35Translation tooLong = TranslateScte104(Message(operations), At(kMessagePts));
    EXPECT_TRUE(tooLong.sections.empty());
    ASSERT_EQ(tooLong.notCarried.size(), 1u);
    EXPECT_NE(tooLong.notCarried[0].find("segmentation event 1, "), std::string::npos)
        << tooLong.notCarried[0];
    EXPECT_NE(tooLong.notCarried[0].find("segmentation event 16: a cue longer than a section carries"),
              std::string::npos)
        << tooLong.notCarried[0];

    operations.resize(15);  // 15 x 257 bytes of descriptors: a section of 3,876 bytes
    const Scte35Translation fits = TranslateScte104(Message(operations), At(kMessagePts));
    EXPECT_TRUE(fits.notCarried.empty());
    ASSERT_EQ(fits.sections.size(), 1u);
    Valid(fits.sections[0]);
    EXPECT_EQ(scte35_get_desclength(fits.sections[0].data()), 15 * 257);
}

// duration_extension_frames are the frames beyond the whole seconds, at the output's rate.
TEST(Scte35Cues, ASegmentationDurationKeepsItsFramesBeyondTheWholeSeconds) {
    struct Case {
        FrameRate rate;
        uint16_t seconds;
        uint8_t frames;
        uint64_t ticks;
    };
    const std::vector<Case> cases = {
        {{25, 1}, 60, 12, 60 * 90'000 + 12 * 3'600},
        {{30000, 1001}, 29, 29, 29 * 90'000 + 29 * 3'003},
        {{25, 1}, 0, 1, 3'600},  // under a second is still a duration
        {{25, 1}, 30, 0, 30 * 90'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s " + std::to_string(c.frames) + " frames");
        CueTiming timing = At(kMessagePts);
        timing.rate = c.rate;
        const Scte35Translation cue =
            TranslateScte104(Message({SegmentationRequest(7, c.seconds, c.frames, 3)}), timing);
        ASSERT_EQ(cue.sections.size(), 1u);
        const uint8_t* section = Valid(cue.sections[0]);
        ASSERT_TRUE(scte35_time_signal_validate(section));
        EXPECT_EQ(SegmentationDuration(scte35_get_descl(section)), c.ticks);
    }
}

// A message whose own frame was dropped goes out on a later one: its splice keeps its time while
// that is still ahead, and happens on the frame that carries it once it is not.
TEST(Scte35Cues, AMessageCarriedLateKeepsItsSpliceTimeUnlessThatHasPassed) {
    struct Case {
        uint16_t preRollMs;
        int64_t carriedPts;
        int64_t spliceTime;
    };
    const std::vector<Case> cases = {
        {4000, kMessagePts + 10 * 3'600, kMessagePts + 4000 * 90},
        {200, kMessagePts + 10 * 3'600, kMessagePts + 10 * 3'600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preRollMs);
        CueTiming timing = At(kMessagePts);
        timing.carriedPts = c.carriedPts;
        for (const auto& message :
             {Message({SpliceRequest(1, c.preRollMs, 300)}),
              Message(
                  {{0x0104, {static_cast<uint8_t>(c.preRollMs >> 8), static_cast<uint8_t>(c.preRollMs)}}})}) {
            const Scte35Translation cue = TranslateScte104(message, timing);
            ASSERT_EQ(cue.sections.size(), 1u);
            const uint8_t* section = Valid(cue.sections[0]);
            const uint8_t* time = scte35_get_command_type(section) == SCTE35_INSERT_COMMAND
                                      ? scte35_insert_get_splice_time(section)
                                      : scte35_time_signal_get_splice_time(section);
            EXPECT_EQ(scte35_splice_time_get_pts_time(time), static_cast<uint64_t>(c.spliceTime));
        }
    }
}

TEST(Scte35Cues, AMessageIsDescribedByItsRequestsAndEvents) {
    EXPECT_EQ(DescribeScte104(Message({SpliceRequest(1, 4000, 0), SegmentationRequest(9, 30, 0, 3)})),
              "splice_request event 305419896, segmentation event 9");
    EXPECT_EQ(DescribeScte104({0x00, 0x03, 0x00, 0x15}), "alive_request");
    EXPECT_EQ(DescribeScte104({0xFF}), "a SCTE-104 message of 1 bytes");
}

TEST(Scte35Cues, AliveAndSpliceNullRequestsBecomeSpliceNullHeartbeats) {
    std::vector<uint8_t> alive;
    PutBigEndian(alive, 0x0003, 2);
    PutBigEndian(alive, 21, 2);
    alive.insert(alive.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 7, 0, 0});
    alive.resize(21, 0);
    for (const auto& message : {alive, Message({{0x0102, {}}})}) {
        const Scte35Translation cue = TranslateScte104(message, At(kMessagePts));
        ASSERT_EQ(cue.sections.size(), 1u);
        const uint8_t* section = Valid(cue.sections[0]);
        EXPECT_EQ(scte35_get_command_type(section), SCTE35_NULL_COMMAND);
        EXPECT_TRUE(scte35_null_validate(section));
    }
}

TEST(Scte35Cues, WhatHasNoScte35FormIsNamedNotDropped) {
    const std::vector<uint8_t> proprietary = {'Q', 'Z', 'L', 'M', 1, 'h', 'i', 0};
    const Scte35Translation withText =
        TranslateScte104(Message({SpliceRequest(1, 4000, 0), {0x010C, proprietary}}), At(kMessagePts));
    EXPECT_EQ(withText.sections.size(), 1u);
    ASSERT_EQ(withText.notCarried.size(), 1u);
    EXPECT_EQ(withText.notCarried[0], "SCTE-104 operation 0x010C");

    // Cut short anywhere: named, never read past the end.
    const std::vector<uint8_t> whole = Message({SpliceRequest(1, 4000, 0)});
    for (size_t size = 0; size < whole.size(); ++size) {
        const Scte35Translation cut = TranslateScte104(
            std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)),
            At(kMessagePts));
        EXPECT_TRUE(cut.sections.empty()) << size;
        EXPECT_FALSE(cut.notCarried.empty()) << size;
    }
}

}  // namespace
}  // namespace hbsdk
