/*
 * Turns one SCTE-104 message into SCTE-35 sections, and into text for a log line. Parse splits the
 * message into operations. TranslateScte104 makes a command or a descriptor of each, then has
 * Section wrap each command with its header and CRC. What can't be read or written travels beside
 * the results as text, so one bad operation doesn't stop the others read with it. BitWriter and
 * ByteReader do the packing and the bounds checks, and nothing is kept from one call to the next.
 */
#include "Scte35Cues.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>

namespace hbsdk {

namespace {

// Stream times wrap at 33 bits, after 8,589,934,592 ticks or about 26.5 hours at 90 kHz. Times
// stay unwrapped until they are written, so that they can still be compared.
constexpr int64_t kPtsMask = (int64_t{1} << 33) - 1;
constexpr int64_t kTicksPerMillisecond = 90;
constexpr int64_t kTicksPerSecond = 90'000;
// A splice_info_section is at most 4,096 bytes: its length field, after the first three, says 4,093.
constexpr size_t kMaxSectionLength = 4093;
// A descriptor's length is one byte.
constexpr size_t kMaxDescriptorLength = 255;

constexpr uint16_t kAliveRequest = 0x0003;
// Stands where a single-operation message has its operation id, which is how Parse tells the two
// layouts apart.
constexpr uint16_t kMultipleOperations = 0xFFFF;
constexpr uint16_t kSpliceRequest = 0x0101;
constexpr uint16_t kSpliceNullRequest = 0x0102;
constexpr uint16_t kTimeSignalRequest = 0x0104;
constexpr uint16_t kSegmentationRequest = 0x010B;

constexpr uint8_t kSpliceNull = 0x00;
constexpr uint8_t kSpliceInsert = 0x05;
constexpr uint8_t kTimeSignal = 0x06;

// SCTE-104 splice_insert_type values; 3, between these, ends a break normally.
constexpr uint8_t kStartNormal = 1;
constexpr uint8_t kStartImmediate = 2;
constexpr uint8_t kEndImmediate = 4;

// Bits written most significant first.
class BitWriter {
public:
    // Writes the low `bits` bits of `value` and drops any above them. A byte reaches m_bytes only
    // once its eight bits are in, so the fields of a structure must add up to whole bytes.
    void Put(uint64_t value, int bits) {
        for (int bit = bits - 1; bit >= 0; --bit) {
            m_current = static_cast<uint8_t>((m_current << 1) | ((value >> bit) & 1));
            if (++m_used == 8) {
                m_bytes.push_back(m_current);
                m_current = 0;
                m_used = 0;
            }
        }
    }
    // Goes through Put bit by bit, so it also works when the writer stands in the middle of a
    // byte.
    void PutBytes(const std::vector<uint8_t>& bytes) {
        for (uint8_t byte : bytes) {
            Put(byte, 8);
        }
    }
    // Whole bytes only: bits still waiting in m_current are not among them.
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
    uint8_t m_current = 0;
    int m_used = 0;
};

// Big-endian reads that refuse to run past the end.
class ByteReader {
public:
    // The reader points into the caller's bytes without owning them, so they must outlive it.
    // Copying a reader copies its position, and the two then advance apart.
    ByteReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool Has(size_t count) const { return m_at + count <= m_size; }
    // Takes all `count` bytes or none: a failed read leaves the position where it was, so a
    // shorter read after it may still succeed. The value holds at most 8 bytes.
    std::optional<uint64_t> Read(size_t count) {
        if (!Has(count)) {
            return std::nullopt;
        }
        uint64_t value = 0;
        for (size_t i = 0; i < count; ++i) {
            value = (value << 8) | m_data[m_at++];
        }
        return value;
    }
    bool Skip(size_t count) {
        if (!Has(count)) {
            return false;
        }
        m_at += count;
        return true;
    }
    // Unlike Read and Skip this checks nothing: the caller must have asked Has(count) first.
    std::vector<uint8_t> Take(size_t count) {
        std::vector<uint8_t> bytes(m_data + m_at, m_data + m_at + count);
        m_at += count;
        return bytes;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Writes 1 + 6 + 33 bits, five whole bytes. The mask here is where a time past the 33-bit range
// wraps.
void PutSpliceTime(BitWriter& out, int64_t pts) {
    out.Put(1, 1);     // time_specified_flag
    out.Put(0x3F, 6);  // reserved
    out.Put(static_cast<uint64_t>(pts & kPtsMask), 33);
}

// The splice time of a message's frame plus its pre-roll, never before the frame that carries it.
int64_t SpliceTime(const CueTiming& timing, int64_t preRollMs) {
    // With messagePts 900,000 and a pre-roll of 4,000 ms the splice is due at 1,260,000. A
    // carrying frame at 1,000,000 leaves it there, one at 1,300,000 moves it to 1,300,000.
    const int64_t due = timing.messagePts + preRollMs * kTicksPerMillisecond;
    return timing.carriedPts ? std::max(due, *timing.carriedPts) : due;
}

// A splice command without its header: `bytes` starts after the type, which Section writes itself.
// The default is a complete splice_null, which has no bytes.
struct Command {
    uint8_t type = kSpliceNull;
    std::vector<uint8_t> bytes;
};

// A whole splice_info_section, or nothing when it is longer than its 12-bit length may say.
std::optional<std::vector<uint8_t>> Section(const Command& command, const std::vector<uint8_t>& descriptors) {
    // The body is built first because the section's length stands before it and has to count it.
    BitWriter body;
    body.Put(0, 8);       // protocol_version
    body.Put(0, 1);       // encrypted_packet
    body.Put(0, 6);       // encryption_algorithm
    body.Put(0, 33);      // pts_adjustment: splice times are on the stream's own clock
    body.Put(0, 8);       // cw_index
    body.Put(0xFFF, 12);  // tier: no authorisation tier
    // Counts the command's own bytes, not the type byte that follows.
    body.Put(command.bytes.size(), 12);
    body.Put(command.type, 8);
    body.PutBytes(command.bytes);
    body.Put(descriptors.size(), 16);
    body.PutBytes(descriptors);
    // The length counts what follows the length field. A splice_null without descriptors has a
    // body of 13 bytes, so it says 17, and the whole section is 20 bytes long.
    const size_t sectionLength = body.Bytes().size() + 4;  // with the CRC
    if (sectionLength > kMaxSectionLength) {
        return std::nullopt;
    }

    BitWriter section;
    section.Put(0xFC, 8);  // table_id
    section.Put(0, 1);     // section_syntax_indicator
    section.Put(0, 1);     // private_indicator
    section.Put(3, 2);     // sap_type: not specified
    section.Put(sectionLength, 12);
    section.PutBytes(body.Bytes());
    std::vector<uint8_t> bytes = section.Bytes();
    // The CRC covers everything from table_id on, so it has to be computed last. It is appended
    // high byte first, which makes Crc32Mpeg over the finished section come to 0.
    const uint32_t crc = Crc32Mpeg(bytes.data(), bytes.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<uint8_t>(crc >> shift));
    }
    return bytes;
}

// The fields of a splice request in the order they lie in the message. The pre-roll is in
// milliseconds, the break length in tenths of a second.
struct SpliceRequest {
    uint8_t insertType = 0;
    uint32_t eventId = 0;
    uint16_t uniqueProgramId = 0;
    uint16_t preRollMs = 0;
    uint16_t breakTenths = 0;
    uint8_t availNum = 0;
    uint8_t availsExpected = 0;
    uint8_t autoReturn = 0;
};

// Builds the command from the request. A cancel ends after the event id and its flag byte;
// otherwise each flag says whether an optional part follows, so flags and parts must be decided by
// the same conditions.
Command SpliceInsert(const SpliceRequest& request, const CueTiming& timing) {
    BitWriter out;
    out.Put(request.eventId, 32);
    // Any type outside 1 to 4, such as 0 or 5, becomes a cancel.
    const bool cancel = request.insertType < kStartNormal || request.insertType > kEndImmediate;
    out.Put(cancel ? 1 : 0, 1);
    out.Put(0x7F, 7);
    if (!cancel) {
        const bool start = request.insertType == kStartNormal || request.insertType == kStartImmediate;
        const bool immediate = request.insertType == kStartImmediate || request.insertType == kEndImmediate;
        // Only the start of a break carries its length; on an end the value is ignored, and a
        // length of 0 is left out.
        const bool duration = start && request.breakTenths > 0;
        out.Put(start ? 1 : 0, 1);  // out_of_network_indicator
        out.Put(1, 1);              // program_splice_flag
        out.Put(duration ? 1 : 0, 1);
        out.Put(immediate ? 1 : 0, 1);
        out.Put(0xF, 4);
        // An immediate splice has no time, so its pre-roll goes unused.
        if (!immediate) {
            PutSpliceTime(out, SpliceTime(timing, request.preRollMs));
        }
        if (duration) {
            out.Put(request.autoReturn ? 1 : 0, 1);
            out.Put(0x3F, 6);
            // A tenth of a second is 9,000 ticks: a break of 300 tenths is written as 2,700,000.
            // The largest 16-bit value still fits in the 33 bits.
            out.Put(static_cast<uint64_t>(request.breakTenths) * (kTicksPerSecond / 10), 33);
        }
        out.Put(request.uniqueProgramId, 16);
        out.Put(request.availNum, 8);
        out.Put(request.availsExpected, 8);
    }
    return {kSpliceInsert, out.Bytes()};
}

Command TimeSignal(int64_t pts) {
    BitWriter out;
    PutSpliceTime(out, pts);
    return {kTimeSignal, out.Bytes()};
}

// 90 kHz ticks of `frames` frames at `rate`, to the nearest tick.
int64_t TicksOfFrames(int64_t frames, const FrameRate& rate) {
    // Adding half the divisor before dividing rounds to the nearest tick: one frame at 24000/1001
    // is 3,753.75 ticks and gives 3,754. It holds for frame counts from 0 up, and rate.num must
    // not be 0.
    return (frames * kTicksPerSecond * rate.den + rate.num / 2) / rate.num;
}

// A segmentation descriptor, or what kept it from being written.
struct Descriptor {
    // Empty when `problem` is set; callers test `problem` to tell the two outcomes apart.
    std::vector<uint8_t> bytes;
    std::string problem;
};

// insert_segmentation_descriptor_request_data as a segmentation_descriptor.
Descriptor SegmentationDescriptor(ByteReader data, const FrameRate& rate) {
    // The fixed fields are read in message order and checked together afterwards, since one
    // missing field is enough to refuse the request.
    const auto eventId = data.Read(4);
    const auto cancel = data.Read(1);
    const auto durationSeconds = data.Read(2);
    const auto upidType = data.Read(1);
    const auto upidLength = data.Read(1);
    // The 3 bytes beyond the UPID are the type id, segment number and segments expected. Checking
    // for them here is what allows Take and the three unchecked reads below.
    if (!eventId || !cancel || !durationSeconds || !upidType || !upidLength || !data.Has(*upidLength + 3)) {
        return {{}, "a segmentation descriptor request cut short"};
    }
    const std::vector<uint8_t> upid = data.Take(*upidLength);
    const uint64_t typeId = *data.Read(1);
    const uint64_t segmentNum = *data.Read(1);
    const uint64_t segmentsExpected = *data.Read(1);
    // Later revisions add the frames beyond the whole seconds and the delivery restrictions;
    // without them the duration is whole seconds and delivery is not restricted.
    const uint64_t extensionFrames = data.Read(1).value_or(0);
    // The four values after this one are written only when this one is 0. For the device
    // restrictions the default of 3 means none.
    const uint64_t notRestricted = data.Read(1).value_or(1);
    const uint64_t webAllowed = data.Read(1).value_or(1);
    const uint64_t noBlackout = data.Read(1).value_or(1);
    const uint64_t archiveAllowed = data.Read(1).value_or(1);
    const uint64_t deviceRestrictions = data.Read(1).value_or(3);

    BitWriter body;
    body.Put(0x43554549, 32);  // identifier "CUEI"
    body.Put(*eventId, 32);
    body.Put(*cancel ? 1 : 0, 1);
    body.Put(0x7F, 7);
    // A cancelled event ends here, with a body of 9 bytes.
    if (!*cancel) {
        // 30 seconds and 12 frames at 25 frames a second make 2,700,000 + 43,200 = 2,743,200
        // ticks.
        const uint64_t duration =
            *durationSeconds * kTicksPerSecond + TicksOfFrames(static_cast<int64_t>(extensionFrames), rate);
        body.Put(1, 1);  // program_segmentation_flag
        // Must agree with the test that writes the 40-bit duration below, or a reader would take
        // the UPID fields for a duration.
        body.Put(duration > 0 ? 1 : 0, 1);
        body.Put(notRestricted ? 1 : 0, 1);
        if (notRestricted) {
            body.Put(0x1F, 5);
        } else {
            body.Put(webAllowed ? 1 : 0, 1);
            body.Put(noBlackout ? 1 : 0, 1);
            body.Put(archiveAllowed ? 1 : 0, 1);
            body.Put(deviceRestrictions & 3, 2);
        }
        if (duration > 0) {
            body.Put(duration, 40);
        }
        body.Put(*upidType, 8);
        body.Put(upid.size(), 8);
        body.PutBytes(upid);
        body.Put(typeId, 8);
        body.Put(segmentNum, 8);
        body.Put(segmentsExpected, 8);
    }
    // The descriptor's length is one byte: a long UPID can make the body longer than it can say.
    if (body.Bytes().size() > kMaxDescriptorLength) {
        // With a duration the body is the UPID plus 20 bytes, so the longest UPID that fits has
        // 235 bytes; without one it is 240.
        return {{},
                "segmentation event " + std::to_string(*eventId) + ": a descriptor of " +
                    std::to_string(body.Bytes().size()) + " bytes (a UPID of " + std::to_string(upid.size()) +
                    "), longer than " + std::to_string(kMaxDescriptorLength)};
    }
    Descriptor descriptor;
    // The tag 0x02, then a length that counts neither the tag nor itself.
    descriptor.bytes = {0x02, static_cast<uint8_t>(body.Bytes().size())};
    descriptor.bytes.insert(descriptor.bytes.end(), body.Bytes().begin(), body.Bytes().end());
    return descriptor;
}

std::string OperationText(uint16_t opId) {
    char text[64];
    std::snprintf(text, sizeof text, "SCTE-104 operation 0x%04X", opId);
    return text;
}

// One operation of a message; `data` leaves out the id and length that stood before it.
struct Operation {
    uint16_t opId = 0;
    std::vector<uint8_t> data;
};

// A message taken apart into its operations (a single-operation message is one without data),
// with what of it could not be read.
struct ParsedMessage {
    std::vector<Operation> operations;
    std::vector<std::string> problems;
};

// Reads the message front to back. A header that can't be read gives no operations, but an
// operation cut short only ends the list, and those before it are kept.
ParsedMessage Parse(const std::vector<uint8_t>& message) {
    ParsedMessage parsed;
    ByteReader reader(message.data(), message.size());
    const auto opId = reader.Read(2);
    if (!opId) {
        parsed.problems.push_back("a SCTE-104 message of " + std::to_string(message.size()) + " bytes");
        return parsed;
    }
    if (*opId != kMultipleOperations) {
        parsed.operations.push_back({static_cast<uint16_t>(*opId), {}});
        return parsed;
    }
    // messageSize, protocol_version, AS_index, message_number, DPI_PID_index, SCTE35_protocol_version.
    const auto timeType = reader.Skip(2 + 1 + 1 + 1 + 2 + 1) ? reader.Read(1) : std::nullopt;
    // Bytes of timestamp that follow the time type, indexed by that type: type 1 has 6, for
    // instance. A type above 3 makes the message malformed, since where its operations begin is
    // then unknown.
    static constexpr size_t kTimestampBytes[] = {0, 6, 4, 2};
    const bool timed =
        timeType && *timeType < std::size(kTimestampBytes) && reader.Skip(kTimestampBytes[*timeType]);
    const auto count = timed ? reader.Read(1) : std::nullopt;
    if (!count) {
        parsed.problems.push_back("a malformed SCTE-104 message of " + std::to_string(message.size()) +
                                  " bytes");
        return parsed;
    }
    for (uint64_t i = 0; i < *count; ++i) {
        const auto op = reader.Read(2);
        const auto length = reader.Read(2);
        if (!op || !length || !reader.Has(*length)) {
            // Without this operation's full length the start of the next can't be found, so
            // reading stops.
            parsed.problems.push_back("a SCTE-104 operation cut short");
            break;
        }
        parsed.operations.push_back({static_cast<uint16_t>(*op), reader.Take(*length)});
    }
    return parsed;
}

// The event id at `offset` of an operation's data, when it has one.
std::optional<uint64_t> EventIdAt(const Operation& operation, size_t offset) {
    ByteReader data(operation.data.data(), operation.data.size());
    return data.Skip(offset) ? data.Read(4) : std::nullopt;
}

// Names an operation by its kind and event id. One too short to hold its event id falls through to
// the plain operation number.
std::string DescribeOperation(const Operation& operation) {
    switch (operation.opId) {
        case kAliveRequest:
            return "alive_request";
        case kSpliceNullRequest:
            return "splice_null_request";
        case kTimeSignalRequest:
            return "time_signal_request";
        case kSpliceRequest:
            // The insert type takes the first byte of a splice request, so its event id starts at
            // 1; a segmentation request starts with the id.
            if (const auto id = EventIdAt(operation, 1)) {
                return "splice_request event " + std::to_string(*id);
            }
            break;
        case kSegmentationRequest:
            if (const auto id = EventIdAt(operation, 0)) {
                return "segmentation event " + std::to_string(*id);
            }
            break;
        default:
            break;
    }
    return OperationText(operation.opId);
}

}  // namespace

// Works bit by bit from the top: each byte is XORed into the high 8 bits, then shifted out.
// Without any input the result is the start value, 0xFFFFFFFF.
uint32_t Crc32Mpeg(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
        }
    }
    return crc;
}

std::string DescribeScte104(const std::vector<uint8_t>& message) {
    const ParsedMessage parsed = Parse(message);
    std::string text;
    for (const Operation& operation : parsed.operations) {
        text += (text.empty() ? "" : ", ") + DescribeOperation(operation);
    }
    for (const std::string& problem : parsed.problems) {
        text += (text.empty() ? "" : ", ") + problem;
    }
    return text;
}

// Works in two passes: all operations are gathered first, then the sections are written, because a
// segmentation request may stand before or after the splice it belongs to.
Scte35Translation TranslateScte104(const std::vector<uint8_t>& message, const CueTiming& timing) {
    Scte35Translation result;
    ParsedMessage parsed = Parse(message);
    result.notCarried = std::move(parsed.problems);
    std::vector<Command> commands;
    std::vector<uint8_t> descriptors;
    for (const Operation& operation : parsed.operations) {
        ByteReader data(operation.data.data(), operation.data.size());
        if (operation.opId == kAliveRequest) {
            commands.push_back({kSpliceNull, {}});
        } else if (operation.opId == kSpliceRequest && operation.data.size() >= 14) {
            // The fields take 1+4+2+2+2+1+1+1 = 14 bytes, the size tested above, so each read has
            // a value. They must be read in this order.
            SpliceRequest request;
            request.insertType = static_cast<uint8_t>(*data.Read(1));
            request.eventId = static_cast<uint32_t>(*data.Read(4));
            request.uniqueProgramId = static_cast<uint16_t>(*data.Read(2));
            request.preRollMs = static_cast<uint16_t>(*data.Read(2));
            request.breakTenths = static_cast<uint16_t>(*data.Read(2));
            request.availNum = static_cast<uint8_t>(*data.Read(1));
            request.availsExpected = static_cast<uint8_t>(*data.Read(1));
            request.autoReturn = static_cast<uint8_t>(*data.Read(1));
            commands.push_back(SpliceInsert(request, timing));
        } else if (operation.opId == kTimeSignalRequest && operation.data.size() >= 2) {
            commands.push_back(TimeSignal(SpliceTime(timing, static_cast<int64_t>(*data.Read(2)))));
        } else if (operation.opId == kSpliceNullRequest) {
            commands.push_back({kSpliceNull, {}});
        } else if (operation.opId == kSegmentationRequest) {
            // `data` is passed by value, and the descriptors follow one another in the order of
            // their requests.
            const Descriptor descriptor = SegmentationDescriptor(data, timing.rate);
            if (descriptor.problem.empty()) {
                descriptors.insert(descriptors.end(), descriptor.bytes.begin(), descriptor.bytes.end());
            } else {
                result.notCarried.push_back(descriptor.problem);
            }
        } else {
            // Also reached by a splice or time signal request too short for its fields.
            result.notCarried.push_back(OperationText(operation.opId));
        }
    }
    if (!descriptors.empty() && commands.empty()) {
        // Segmentation on its own marks the frame that carries it.
        commands.push_back(TimeSignal(SpliceTime(timing, 0)));
    }
    // Set once a command has been given the descriptors, even if its section then proves too long,
    // so no later command repeats them.
    bool described = false;
    for (const Command& command : commands) {
        // The descriptors belong to the message's splice or time signal, once.
        const bool takes = !described && command.type != kSpliceNull;
        if (auto section = Section(command, takes ? descriptors : std::vector<uint8_t>{})) {
            result.sections.push_back(std::move(*section));
        } else {
            result.notCarried.push_back(DescribeScte104(message) + ": a cue longer than a section carries");
        }
        described = described || takes;
    }
    return result;
}

}  // namespace hbsdk
