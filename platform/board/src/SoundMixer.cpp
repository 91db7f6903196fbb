/*
 * Computes fader gains per sample, lays languages out on an output's channels, converts between
 * frames and samples, and mixes an output's sound. For each frame OutputSoundMix needs Begin, then
 * any number of Add calls, then End, which hands the finished frame to a SoundRun. That run keeps
 * the last pieces and serves any range of them later, with silence in the gaps. The faders' gains
 * reach the mix as the `gains` given to Add.
 */
#include "SoundMixer.h"

#include <algorithm>

namespace hbsdk {

namespace {
// A frame number times sample rate times rate.den can outgrow 64 bits, so the products are taken
// in 128.
__extension__ using Int128 = __int128;
}  // namespace

void SoundFader::Set(double value) {
    m_value = value;
    m_moves.clear();
}

void SoundFader::Move(Timeline timeline, int64_t from, int64_t to, double target) {
    // An end before the start is raised to the start, which makes such a move a cut.
    m_moves.push_back(Pending{timeline, from, std::max(from, to), target, std::nullopt});
}

// The value of the move that holds, or m_value when none does. A ramp from 0 to 1 over frames 100
// to 110 gives 0.525 at 105.25.
double SoundFader::HeldValue(Position position) const {
    if (m_moves.empty() || !m_moves.front().start) {
        return m_value;
    }
    const Pending& move = m_moves.front();
    const double at = position.On(move.timeline);
    if (at >= static_cast<double>(move.to)) {
        return move.target;
    }
    const double done = (at - static_cast<double>(move.from)) / static_cast<double>(move.to - move.from);
    return *move.start + (move.target - *move.start) * std::max(done, 0.0);
}

// Changes the fader as well as reading it: moves take hold, are dropped or finish here, so
// positions should be asked for in rising order.
double SoundFader::ValueAt(Position position) {
    // The last move given whose start has come takes over from where the fader stands; every
    // move given before it is over.
    for (size_t i = m_moves.size(); i-- > 0;) {
        Pending& move = m_moves[i];
        if (position.On(move.timeline) < static_cast<double>(move.from)) {
            continue;
        }
        // The start value must be taken before the erase below, because HeldValue reads the move
        // at the front, which is the one being replaced.
        if (!move.start) {
            move.start = HeldValue(position);
        }
        m_moves.erase(m_moves.begin(), m_moves.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    const double value = HeldValue(position);
    // A finished move leaves only after its target has been read; m_value then holds that target
    // for the moves still waiting.
    if (!m_moves.empty() && m_moves.front().start &&
        position.On(m_moves.front().timeline) >= static_cast<double>(m_moves.front().to)) {
        m_moves.pop_front();
    }
    m_value = value;
    return value;
}

// Sample i lies at frame + i / samples: with 4 samples, frame 10 is asked at 10, 10.25, 10.5 and
// 10.75.
void SoundFader::FrameGains(int64_t boardFrame, int64_t regionFrame, size_t samples,
                            std::vector<float>& gains) {
    gains.resize(samples);
    for (size_t i = 0; i < samples; ++i) {
        const double part = static_cast<double>(i) / static_cast<double>(samples);
        gains[i] = static_cast<float>(
            ValueAt({static_cast<double>(boardFrame) + part, static_cast<double>(regionFrame) + part}));
    }
    // Steps to the first instant of the next frame, so that Value() gives the level reached at
    // this frame's end.
    ValueAt({static_cast<double>(boardFrame + 1), static_cast<double>(regionFrame + 1)});
}

namespace {
// Falls back to 2 channels when the language is negative, not listed, or listed with 0 or less.
int32_t ConfiguredChannels(const TitleTargetConfig& target, int32_t language) {
    const auto index = static_cast<size_t>(language);
    return language >= 0 && index < target.languageChannels.size() && target.languageChannels[index] > 0
               ? target.languageChannels[index]
               : 2;
}
}  // namespace

int32_t LanguageChannels(const TitleTargetConfig& target, int32_t language) {
    return ConfiguredChannels(target, language);
}

// With three languages of 2, 6 and 2 channels the output has 6 + 2 = 8: language 0 adds none of
// its own.
int32_t OutputChannels(const TitleTargetConfig& target) {
    if (target.audioLanguages <= 1) {
        return ConfiguredChannels(target, 0);
    }
    int32_t channels = 0;
    for (int32_t language = 1; language < target.audioLanguages; ++language) {
        channels += ConfiguredChannels(target, language);
    }
    return channels;
}

// In that same layout language 2 starts at channel 6, after language 1. Language 0 has a route at
// channel 0 whatever the number of languages.
std::optional<SoundRoute> RouteOf(const TitleTargetConfig& target, int32_t language) {
    if (language == 0) {
        return SoundRoute{0, ConfiguredChannels(target, 0)};
    }
    if (language < 0 || language >= target.audioLanguages) {
        return std::nullopt;
    }
    int32_t first = 0;
    for (int32_t before = 1; before < language; ++before) {
        first += ConfiguredChannels(target, before);
    }
    return SoundRoute{first, ConfiguredChannels(target, language)};
}

// At 30000/1001 and 48 kHz a frame is 1,601.6 samples, so frames 1, 2 and 3 start at 1601, 3203
// and 4804. Division truncates toward zero, hence the step down for negatives: frame -1 starts at
// -1602.
int64_t FirstSampleOf(int32_t sampleRate, const FrameRate& rate, int64_t frame) {
    // Floor division, so that the cadence of SamplesOfFrame adds up from any frame.
    const Int128 scaled = static_cast<Int128>(frame) * sampleRate * rate.den;
    Int128 quotient = scaled / rate.num;
    if (scaled % rate.num != 0 && scaled < 0) {
        --quotient;
    }
    return static_cast<int64_t>(quotient);
}

// At that rate sample 1601 divides to frame 0, but frame 1 already starts there, so the loop moves
// on to 1.
int64_t FrameOfSample(int32_t sampleRate, const FrameRate& rate, int64_t sample) {
    const Int128 scaled = static_cast<Int128>(sample) * rate.num;
    const Int128 perFrame = static_cast<Int128>(sampleRate) * rate.den;
    Int128 quotient = scaled / perFrame;
    if (scaled % perFrame != 0 && scaled < 0) {
        --quotient;
    }
    auto frame = static_cast<int64_t>(quotient);
    // The grid's first samples are rounded down, so a sample may already open the next frame.
    while (FirstSampleOf(sampleRate, rate, frame + 1) <= sample) {
        ++frame;
    }
    return frame;
}

void SoundRun::Add(int64_t firstSample, std::vector<float> sound) {
    const auto channels = static_cast<size_t>(m_channels);
    // Cuts off a last sample that lacks some of its channels.
    sound.resize(sound.size() / channels * channels);
    // A piece that would overlap the last one is moved to its end: after sound up to 1000, one
    // given for 990 starts at 1000. Samples relies on this order for its search.
    m_pieces.push_back(
        {m_pieces.empty() ? firstSample : std::max(firstSample, EndSample()), std::move(sound)});
    while (m_pieces.size() > m_keep) {
        m_pieces.pop_front();
    }
}

// 0 also stands for an empty run; Empty() tells the two apart.
int64_t SoundRun::FirstSample() const {
    return m_pieces.empty() ? 0 : m_pieces.front().firstSample;
}

int64_t SoundRun::EndSample() const {
    return m_pieces.empty() ? 0 : m_pieces.back().End(static_cast<size_t>(m_channels));
}

std::vector<float> SoundRun::Samples(int64_t first, size_t count) const {
    const auto channels = static_cast<size_t>(m_channels);
    std::vector<float> out(count * channels, 0.0f);
    const int64_t end = first + static_cast<int64_t>(count);
    // Pieces are kept in order; find the first that ends after `first`.
    auto piece = std::partition_point(m_pieces.begin(), m_pieces.end(),
                                      [&](const Piece& kept) { return kept.End(channels) <= first; });
    for (; piece != m_pieces.end() && piece->firstSample < end; ++piece) {
        const int64_t from = std::max(first, piece->firstSample);
        const int64_t to = std::min(end, piece->End(channels));
        // A piece without sound gets this far with nothing to copy.
        if (from >= to) {
            continue;
        }
        std::copy_n(
            piece->sound.begin() + static_cast<std::ptrdiff_t>((from - piece->firstSample) * m_channels),
            static_cast<size_t>(to - from) * channels,
            out.begin() + static_cast<std::ptrdiff_t>((from - first) * m_channels));
    }
    return out;
}

// m_channels is declared before m_kept and so is set first, which m_kept's construction needs.
OutputSoundMix::OutputSoundMix(const TitleTargetConfig& target, size_t keepFrames)
    : m_channels(std::max(OutputChannels(target), 1)), m_kept(m_channels, keepFrames) {}

void OutputSoundMix::Begin(int64_t /*frame*/, int64_t firstSample, size_t samples) {
    m_current.firstSample = firstSample;
    m_current.sound.assign(samples * static_cast<size_t>(m_channels), 0.0f);
}

void OutputSoundMix::Add(const float* sound, size_t samples, int32_t sourceChannels, int32_t firstChannel,
                         const std::vector<float>& gains) {
    const size_t frameSamples = m_current.sound.size() / static_cast<size_t>(m_channels);
    // Limited to the shortest of source, frame and gains, so none is read or written past its end.
    samples = std::min({samples, frameSamples, gains.size()});
    // Source channels beyond the output's last are dropped: six channels placed from channel 6 of
    // 8 leave two. Sums are not clamped and may pass 1.0.
    const int32_t heard = std::min(sourceChannels, m_channels - firstChannel);
    for (size_t i = 0; i < samples; ++i) {
        const float* in = sound + i * static_cast<size_t>(sourceChannels);
        float* out = m_current.sound.data() + i * static_cast<size_t>(m_channels) + firstChannel;
        for (int32_t channel = 0; channel < heard; ++channel) {
            out[channel] += in[channel] * gains[i];
        }
    }
}

// The sound is moved out, so Current() is empty until the next Begin.
void OutputSoundMix::End() {
    m_kept.Add(m_current.firstSample, std::move(m_current.sound));
    m_current = {};
}

}  // namespace hbsdk
