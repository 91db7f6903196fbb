#include "SoundMixer.h"

#include <algorithm>

namespace hbsdk {

namespace {
__extension__ using Int128 = __int128;
}  // namespace

void SoundFader::Set(double value) {
    m_value = value;
    m_moves.clear();
}

void SoundFader::Move(Timeline timeline, int64_t from, int64_t to, double target) {
    m_moves.push_back(Pending{timeline, from, std::max(from, to), target, std::nullopt});
}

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

double SoundFader::ValueAt(Position position) {
    // The last move given whose start has come takes over from where the fader stands; every
    // move given before it is over.
    for (size_t i = m_moves.size(); i-- > 0;) {
        Pending& move = m_moves[i];
        if (position.On(move.timeline) < static_cast<double>(move.from)) {
            continue;
        }
        if (!move.start) {
            move.start = HeldValue(position);
        }
        m_moves.erase(m_moves.begin(), m_moves.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    const double value = HeldValue(position);
    if (!m_moves.empty() && m_moves.front().start &&
        position.On(m_moves.front().timeline) >= static_cast<double>(m_moves.front().to)) {
        m_moves.pop_front();
    }
    m_value = value;
    return value;
}

void SoundFader::FrameGains(int64_t boardFrame, int64_t regionFrame, size_t samples,
                            std::vector<float>& gains) {
    gains.resize(samples);
    for (size_t i = 0; i < samples; ++i) {
        const double part = static_cast<double>(i) / static_cast<double>(samples);
        gains[i] = static_cast<float>(
            ValueAt({static_cast<double>(boardFrame) + part, static_cast<double>(regionFrame) + part}));
    }
    ValueAt({static_cast<double>(boardFrame + 1), static_cast<double>(regionFrame + 1)});
}

namespace {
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

int64_t FirstSampleOf(int32_t sampleRate, const FrameRate& rate, int64_t frame) {
    // Floor division, so that the cadence of SamplesOfFrame adds up from any frame.
    const Int128 scaled = static_cast<Int128>(frame) * sampleRate * rate.den;
    Int128 quotient = scaled / rate.num;
    if (scaled % rate.num != 0 && scaled < 0) {
        --quotient;
    }
    return static_cast<int64_t>(quotient);
}

OutputSoundMix::OutputSoundMix(const TitleTargetConfig& target, size_t keepFrames)
    : m_channels(std::max(OutputChannels(target), 1)), m_keep(std::max<size_t>(keepFrames, 1)) {}

void OutputSoundMix::Begin(int64_t frame, int64_t firstSample, size_t samples) {
    m_current.frame = frame;
    m_current.firstSample = firstSample;
    m_current.sound.assign(samples * static_cast<size_t>(m_channels), 0.0f);
}

void OutputSoundMix::Add(const float* sound, size_t samples, int32_t sourceChannels, int32_t firstChannel,
                         const std::vector<float>& gains) {
    const size_t frameSamples = m_current.sound.size() / static_cast<size_t>(m_channels);
    samples = std::min({samples, frameSamples, gains.size()});
    const int32_t heard = std::min(sourceChannels, m_channels - firstChannel);
    for (size_t i = 0; i < samples; ++i) {
        const float* in = sound + i * static_cast<size_t>(sourceChannels);
        float* out = m_current.sound.data() + i * static_cast<size_t>(m_channels) + firstChannel;
        for (int32_t channel = 0; channel < heard; ++channel) {
            out[channel] += in[channel] * gains[i];
        }
    }
}

void OutputSoundMix::End() {
    m_kept.push_back(std::move(m_current));
    m_current = {};
    while (m_kept.size() > m_keep) {
        m_kept.pop_front();
    }
}

int64_t OutputSoundMix::FirstKeptSample() const {
    return m_kept.empty() ? 0 : m_kept.front().firstSample;
}

int64_t OutputSoundMix::EndSample() const {
    if (m_kept.empty()) {
        return 0;
    }
    const Frame& last = m_kept.back();
    return last.firstSample + static_cast<int64_t>(last.sound.size() / static_cast<size_t>(m_channels));
}

std::vector<float> OutputSoundMix::Samples(int64_t first, size_t count) const {
    const auto channels = static_cast<size_t>(m_channels);
    std::vector<float> out(count * channels, 0.0f);
    const int64_t end = first + static_cast<int64_t>(count);
    // Frames are kept in order; find the first that ends after `first`.
    auto frame = std::partition_point(m_kept.begin(), m_kept.end(), [&](const Frame& kept) {
        return kept.firstSample + static_cast<int64_t>(kept.sound.size() / channels) <= first;
    });
    for (; frame != m_kept.end() && frame->firstSample < end; ++frame) {
        const int64_t frameEnd = frame->firstSample + static_cast<int64_t>(frame->sound.size() / channels);
        const int64_t from = std::max(first, frame->firstSample);
        const int64_t to = std::min(end, frameEnd);
        if (from >= to) {
            continue;
        }
        std::copy_n(
            frame->sound.begin() + static_cast<std::ptrdiff_t>((from - frame->firstSample) * m_channels),
            static_cast<size_t>(to - from) * channels,
            out.begin() + static_cast<std::ptrdiff_t>((from - first) * m_channels));
    }
    return out;
}

}  // namespace hbsdk
