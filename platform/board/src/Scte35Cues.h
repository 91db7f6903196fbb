#pragma once
// SCTE-104 messages, as the channel puts them on an output frame, turned into the SCTE-35 splice
// information sections that a transport stream carries to the splicers downstream.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hbsdk {

// What one SCTE-104 message became.
struct Scte35Translation {
    std::vector<std::vector<uint8_t>> sections;  // whole splice_info_sections, CRC included
    std::vector<std::string> notCarried;         // what of the message has no SCTE-35 form
};

// `messagePts` is the 90 kHz time, on the stream's clock, of the frame that carries the message:
// a splice or time signal with a pre-roll happens that much later. splice_request_data becomes
// splice_insert (a cancel when the insert type asks for one), time_signal_request_data a
// time_signal, splice_null_request_data and alive_request a splice_null (the heartbeat splicers
// expect), and insert_segmentation_descriptor_request_data a segmentation descriptor on the
// message's time signal or splice.
Scte35Translation TranslateScte104(const std::vector<uint8_t>& message, int64_t messagePts);

// The CRC-32 of MPEG-2 sections (polynomial 0x04C11DB7, all ones to start, no reflection).
uint32_t Crc32Mpeg(const uint8_t* data, size_t size);

}  // namespace hbsdk
