// The encoders' base: its stream callbacks pass everything on to the muxer input.
#include "streams/StreamBase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "streams/McBase.h"

namespace Reelkit {
namespace {

class TestStream final : public stream_base {
public:
    using stream_base::stream_base;
    void init(int32_t, kr::IError& err) override { err.Clear(); }
    void flush() override {}
    void done(int32_t) override {}
    Rational time_base() const { return m_timeBase; }
    void SetFifoSizes(int32_t capacity, int32_t chunk) {
        m_fifoCapacity = capacity;
        m_fifoChunk = chunk;
    }
};

class StreamBaseTest : public ::testing::Test {
protected:
    StreamBaseTest() { InitMcCallbacks(m_callbacks); }
    mc_callbacks m_callbacks;
    TestStream m_stream{0, &m_callbacks};
    bufstream* m_record = m_stream.output();
};

TEST_F(StreamBaseTest, WithoutAMuxerInputEveryCallAnswersNothing) {
    uint8_t byte = 0;
    EXPECT_EQ(m_record->usable_bytes(m_record), 0u);
    EXPECT_EQ(m_record->request(m_record, 4), nullptr);
    EXPECT_EQ(m_record->confirm(m_record, 4), 0u);
    EXPECT_EQ(m_record->copybytes(m_record, &byte, 1), 0u);
    EXPECT_EQ(m_record->chunksize(m_record), 0u);
    EXPECT_EQ(m_record->auxinfo(m_record, 0, kAuxEndOfInput, nullptr, 0), 0u);
    m_record->done(m_record, 0);
    EXPECT_EQ(m_record->split, nullptr);
    EXPECT_EQ(m_record->free, nullptr);
    EXPECT_EQ(m_record->priv, nullptr);
    EXPECT_EQ(m_stream.time_base().num, 25);
    EXPECT_EQ(m_stream.time_base().den, 1);
}

TEST_F(StreamBaseTest, BytesWrittenIntoTheStreamReachTheMuxerInput) {
    m_stream.SetFifoSizes(1000, 100);
    bufstream* input = m_stream.mux_input();
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(m_stream.mux_input(), input);
    EXPECT_EQ(m_record->chunksize(m_record), 99u);
    std::string text = "encoded";
    EXPECT_EQ(m_record->copybytes(m_record, reinterpret_cast<uint8_t*>(text.data()), 7), 7u);
    uint8_t* span = m_record->request(m_record, 3);
    ASSERT_NE(span, nullptr);
    std::memcpy(span, "abc", 3);
    EXPECT_EQ(m_record->confirm(m_record, 3), 3u);
    EXPECT_EQ(input->usable_bytes(input), 10u);
    const uint8_t* read = input->request(input, 10);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(read), 10), "encodedabc");
}

struct Order {
    std::vector<std::string> calls;
};

uint32_t RecordingAuxinfo(bufstream* bs, uint32_t, uint32_t infoId, void*, uint32_t) {
    static_cast<Order*>(bs->context)->calls.push_back("muxer " + std::to_string(infoId));
    return 7;
}

TEST_F(StreamBaseTest, AuxinfoKeepsTheEncoderRecordCallsSubscribersThenForwards) {
    Order order;
    m_stream.subscribe(kAuxEncoderRecord, [&](void*) { order.calls.push_back("first"); });
    m_stream.subscribe(kAuxEncoderRecord, [&](void*) { order.calls.push_back("second"); });
    m_stream.subscribe(kAuxEndOfInput, [&](void*) { order.calls.push_back("other"); });
    bufstream* input = m_stream.mux_input();
    ASSERT_NE(input, nullptr);
    input->context = &order;
    input->auxinfo = RecordingAuxinfo;

    std::vector<uint8_t> record(kEncoderRecordSize);
    for (size_t i = 0; i < record.size(); ++i) {
        record[i] = static_cast<uint8_t>(i + 1);
    }
    EXPECT_EQ(m_record->auxinfo(m_record, 0, kAuxEncoderRecord, record.data(), kEncoderRecordSize), 7u);
    EXPECT_EQ(order.calls,
              (std::vector<std::string>{"first", "second", "muxer " + std::to_string(kAuxEncoderRecord)}));
    EXPECT_EQ(std::memcmp(m_stream.format_record(), record.data(), kEncoderRecordSize), 0);
}

TEST_F(StreamBaseTest, SetTimeBaseStoresIt) {
    m_stream.set_time_base(Rational{30000, 1001});
    EXPECT_EQ(m_stream.time_base().num, 30000);
    EXPECT_EQ(m_stream.time_base().den, 1001);
}

}  // namespace
}  // namespace Reelkit
