#include "mc/mcAudioExtractor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>

#include <fmt/format.h>

#include "AvLib.h"
#include "ErrorReport.h"
#include "Logging.h"
#include "SWResampler.h"
#include "kr/Rescale.h"
#include "mc/ObjRecycler.h"
#include "mc/decoder_audio.h"

namespace Reelkit {
namespace {

constexpr const char* kInitializeFunction = "`anonymous-namespace'::AudioExtractor::Initialize";
// Rates and channel counts beyond these come only from a damaged descriptor; they would
// size buffers far beyond any real track.
constexpr int32_t kMaxSampleRate = 768000;
constexpr int32_t kMaxInputChannels = 64;
constexpr int32_t kMaxOutputChannels = 8;
// The most silence one gap may insert. A larger gap comes from a damaged time stamp or
// from data arriving after a failed seek; its chunk then continues the data as it is.
constexpr int64_t kMaxGapSeconds = 10;
// Largest block GetData hands out in one piece.
constexpr int64_t kMaxRequestBytes = std::numeric_limits<int32_t>::max();

bool IsUsableRate(int32_t rate) {
    return rate > 0 && rate <= kMaxSampleRate;
}

bool IsUsableInput(const AudioFormat& input) {
    return !input.IsPlanar() && input.BitsPerSample() != 64 && input.BitsPerSample() != 0 &&
           input.channels >= 1 && input.channels <= kMaxInputChannels && IsUsableRate(input.sampleRate);
}

bool IsUsableOutput(const AudioFormat& output) {
    const bool knownFormat = output.sampleFormat == kSampleFormatS16 ||
                             output.sampleFormat == kSampleFormatS32 ||
                             output.sampleFormat == kSampleFormatFloat;
    return knownFormat && output.channels >= 1 && output.channels <= kMaxOutputChannels &&
           IsUsableRate(output.sampleRate);
}

class AudioExtractor final : public IMCAudioExtractor {
public:
    AudioExtractor() = default;
    ~AudioExtractor() override { m_chunks.clear(); }

    bool Initialize(const AudioFormat& input, const AudioFormat& output, kr::IError& err) {
        if (!IsUsableInput(input)) {
            const std::string message = fmt::format("Invalid input Format: {}", AudioFormatToString(input));
            return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, message.c_str(), kInitializeFunction);
        }
        if (!IsUsableOutput(output)) {
            const std::string message = fmt::format(
                "Invalid output Format: {}, Output Format must be not planar and 16 bit, 32 bit int or 32 "
                "bit "
                "float, channels must be between 1 and 8 and the sample rate above 0",
                AudioFormatToString(output));
            return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, message.c_str(), kInitializeFunction);
        }
        m_input = input;
        m_output = output;
        m_inputBlock = input.BytesPerFrame();
        m_outputBlock = output.BytesPerFrame();
        m_tolerance = input.sampleRate / 20;
        m_maxGap = static_cast<int64_t>(output.sampleRate) * kMaxGapSeconds;
        return m_resampler.Init(output, input, 1.0, 0, nullptr, err);
    }

    void Reset(int64_t position) override {
        m_chunks.clear();
        m_start = position;
        m_end = position;
        m_expectedInput = -1;
        m_lastInput = -1;
        m_inputAdjust = 0;
        m_ended = false;
    }

    void PutData(int64_t position, AudioBytes bytes) override {
        const int64_t count = bytes.data && bytes.size > 0 ? bytes.size / m_inputBlock : 0;
        if (m_expectedInput == -1) {
            m_expectedInput = position;
            m_inputAdjust = OutputToInput(m_start) - position;
        }
        // A repeated time stamp continues the previous chunk.
        if (m_lastInput != -1 && position == m_lastInput) {
            position = m_expectedInput;
        } else {
            m_lastInput = position;
        }
        const int64_t jump = position - m_expectedInput;
        if (jump > m_tolerance || jump < -m_tolerance) {
            m_inputAdjust -= jump;
            m_expectedInput = position;
        }
        if (m_inputAdjust >= count) {
            m_expectedInput += count;
            m_inputAdjust -= count;
            return;
        }
        const int64_t skip = std::max<int64_t>(m_inputAdjust, 0);
        if (m_inputAdjust < 0) {
            AppendSilence(InputToOutput(-m_inputAdjust));
            m_inputAdjust = 0;
        }
        Convert(bytes.data + skip * m_inputBlock, count - skip);
        m_expectedInput += count;
        m_inputAdjust = 0;
    }

    AudioBytes GetData(int64_t count) override {
        if (count < 0 || count > kMaxRequestBytes / m_outputBlock) {
            return {};
        }
        const int64_t size = count * m_outputBlock;
        DiscardTo(m_start);
        if (m_ended) {
            GrowScratch(size);
            std::memset(m_scratch.data(), 0, static_cast<size_t>(size));
        } else {
            if (m_end - m_start < count || m_chunks.empty()) {
                return {};
            }
            GrowScratch(size);
        }
        int64_t position = m_start;
        int64_t remaining = count;
        uint8_t* target = m_scratch.data();
        for (const std::shared_ptr<CAudioChunk>& chunk : m_chunks) {
            if (remaining <= 0) {
                break;
            }
            const int64_t offset = position - chunk->start;
            if (offset < 0) {
                return {};
            }
            const int64_t taken = std::min(chunk->count - offset, remaining);
            if (taken < 1) {
                break;
            }
            std::memcpy(target, chunk->data.data() + offset * m_outputBlock,
                        static_cast<size_t>(taken * m_outputBlock));
            target += taken * m_outputBlock;
            position += taken;
            remaining -= taken;
        }
        DiscardTo(m_start + count);
        return {m_scratch.data(), size};
    }

    bool HasData(int64_t count) override {
        if (m_ended) {
            return !m_chunks.empty();
        }
        return !m_chunks.empty() && m_end - m_start >= count;
    }

    void DiscardTo(int64_t position) override {
        if (position < 0) {
            m_chunks.clear();
            m_start = 0;
            m_end = 0;
            m_expectedInput = 0;
            m_inputAdjust = 0;
            return;
        }
        if (position > m_end && !m_ended) {
            Reset(position);
            return;
        }
        while (!m_chunks.empty() && m_chunks.front()->start + m_chunks.front()->count - 1 < position) {
            m_chunks.pop_front();
        }
        m_start = position;
    }

    bool IsEOF() override { return m_ended; }
    void SetEOF() override { m_ended = true; }
    double GetOutputSampleRate() override { return m_output.sampleRate; }
    double GetInputSampleRate() override { return m_input.sampleRate; }

    void DiscardSamples(int64_t count) override {
        // Only forward: a read position behind the first chunk would never be served.
        if (count > 0) {
            DiscardTo(m_start + count);
        }
    }

    double GetBufferedDuration() override {
        return m_chunks.empty() ? 0.0 : static_cast<double>(m_end - m_start) / m_output.sampleRate;
    }
    double GetStartTime() override { return static_cast<double>(m_start) / m_output.sampleRate; }
    double GetEndTime() override { return static_cast<double>(m_end) / m_output.sampleRate; }
    int64_t GetStartPosition() override { return m_start; }
    bool GetFlag() override { return false; }

private:
    // Positions convert exactly, truncating: a floating-point round trip can land one
    // sample short and shift a whole track.
    int64_t OutputToInput(int64_t position) const {
        return kr::RescaleRnd(position, m_input.sampleRate, m_output.sampleRate, kr::kRoundZero);
    }
    int64_t InputToOutput(int64_t count) const {
        return kr::RescaleRnd(count, m_output.sampleRate, m_input.sampleRate, kr::kRoundZero);
    }

    std::shared_ptr<CAudioChunk> TakeChunk(int64_t samples) {
        std::shared_ptr<CAudioChunk> chunk = m_pool.Get();
        const size_t size = static_cast<size_t>(samples * m_outputBlock);
        if (chunk->data.size() < size) {
            chunk->data.resize(size);
        }
        chunk->count = 0;
        return chunk;
    }

    void Append(std::shared_ptr<CAudioChunk> chunk) {
        chunk->start = m_end;
        m_end += chunk->count;
        m_chunks.push_back(std::move(chunk));
    }

    void AppendSilence(int64_t samples) {
        if (samples > m_maxGap) {
            LogFailure(
                "AudioExtractor::PutData: a gap of {} samples at {} exceeds {} s; the data continues "
                "without silence.\n",
                samples, m_end, kMaxGapSeconds);
            return;
        }
        if (samples <= 0) {
            return;
        }
        std::shared_ptr<CAudioChunk> chunk = TakeChunk(samples);
        std::memset(chunk->data.data(), 0, chunk->data.size());
        chunk->count = samples;
        Append(std::move(chunk));
    }

    void Convert(const uint8_t* input, int64_t count) {
        if (count <= 0 || count > std::numeric_limits<int32_t>::max()) {
            return;
        }
        const int32_t inCount = static_cast<int32_t>(count);
        const int32_t bound = AvLib::Instance().swr_get_out_samples(m_resampler.Context(), inCount);
        if (bound <= 0) {
            return;
        }
        std::shared_ptr<CAudioChunk> chunk = TakeChunk(bound);
        const bool sameFormat = m_input.sampleRate == m_output.sampleRate &&
                                m_input.channels == m_output.channels &&
                                m_input.sampleFormat == m_output.sampleFormat;
        if (sameFormat && bound == inCount) {
            std::memcpy(chunk->data.data(), input, static_cast<size_t>(count * m_inputBlock));
            chunk->count = count;
        } else {
            uint8_t* outputs[1] = {chunk->data.data()};
            const uint8_t* inputs[1] = {input};
            kr::Error dropped;
            chunk->count = m_resampler.Convert(outputs, bound, inputs, inCount, dropped);
        }
        if (chunk->count > 0) {
            Append(std::move(chunk));
        }
    }

    void GrowScratch(int64_t size) {
        if (m_scratch.size() < static_cast<size_t>(size)) {
            m_scratch.resize(static_cast<size_t>(size));
        }
    }

    std::recursive_mutex m_poolMutex;
    ObjRecycler<CAudioChunk> m_pool{m_poolMutex};
    std::list<std::shared_ptr<CAudioChunk>> m_chunks;
    std::vector<uint8_t> m_scratch;
    SWResampler m_resampler;
    int64_t m_start = 0;
    int64_t m_end = 0;
    int64_t m_expectedInput = -1;
    int64_t m_inputAdjust = 0;
    int64_t m_lastInput = -1;
    bool m_ended = true;
    AudioFormat m_input{};
    AudioFormat m_output{};
    int64_t m_tolerance = 2400;
    int64_t m_inputBlock = 1;
    int64_t m_outputBlock = 1;
    int64_t m_maxGap = 0;
};

}  // namespace

std::shared_ptr<IMCAudioExtractor> CreateAudioExtractor(const AudioFormat& input, const AudioFormat& output,
                                                        const int64_t*, const int64_t*, const int64_t*,
                                                        const int64_t*, const int64_t*, kr::IError& err) {
    err.Clear();
    auto extractor = std::make_shared<AudioExtractor>();
    extractor->Initialize(input, output, err);
    if (!err.IsOk()) {
        return nullptr;
    }
    return extractor;
}

}  // namespace Reelkit
