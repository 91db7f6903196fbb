#pragma once
// SCTE-104 messages, as the channel puts them on an output frame, turned into the SCTE-35 splice
// information sections that a transport stream carries to the splicers downstream.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hbsdk/BoardConfig.h"

namespace hbsdk {

// What one SCTE-104 message became.
struct Scte35Translation {
    std::vector<std::vector<uint8_t>> sections;  // whole splice_info_sections, CRC included
    std::vector<std::string> notCarried;         // what of the message has no SCTE-35 form
};

// When a message's times fall, on the stream's 90 kHz clock (33-bit wrap applied when written).
struct CueTiming {
    // The frame the message was written for: a splice or time signal with a pre-roll happens that
    // much later.
    int64_t messagePts = 0;
    // The frame that carries it, when that is a later one (the message's own frame was dropped):
    // a splice time already past by then moves to it, so the splice still happens.
    std::optional<int64_t> carriedPts;
    // The output's frame rate, for segmentation durations given in whole seconds and frames.
    FrameRate rate;
};

// splice_request_data becomes
// splice_insert (a cancel when the insert type asks for one), time_signal_request_data a
// time_signal, splice_null_request_data and alive_request a splice_null (the heartbeat splicers
// expect), and insert_segmentation_descriptor_request_data a segmentation descriptor on the
// message's time signal or splice. A descriptor or a section too long for its length field is not
// written: it is named in `notCarried` with its event.
Scte35Translation TranslateScte104(const std::vector<uint8_t>& message, const CueTiming& timing);

// The message's requests with their event ids ("splice_request event 7, segmentation event 9"), for
// a log line about it.
std::string DescribeScte104(const std::vector<uint8_t>& message);

// The CRC-32 of MPEG-2 sections (polynomial 0x04C11DB7, all ones to start, no reflection).
uint32_t Crc32Mpeg(const uint8_t* data, size_t size);

}  // namespace hbsdk
