/*
 * Answers what each input holds at a given frame and makes its picture or sound on demand, since
 * no captured frames are stored here. The clock gives the newest frame; a history window and the
 * list of missing ranges decide which frames count as held. Pictures and sound are then taken from
 * a loopback's output, else from the connector, else made from the input's pattern or stamp. The
 * const queries take no lock and count on the caller holding the board's mutex, while the methods
 * that change or read an input's counters and settings lock it themselves.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "BoardCore.h"

namespace hbsdk {

// Packs frame and channel into one number that a float holds exactly: the largest, 99,999 × 16 +
// 15 = 1,599,999, is below 2^24. Frame 100,003 on channel 2 gives 3 × 16 + 2 = 50. The channel
// must stay below 16, or it would read as a later frame.
float StampedSample(int64_t frame, int32_t channel) {
    return static_cast<float>((frame % 100'000) * 16 + channel);
}

int64_t BoardCore::NewestInputFrame(int32_t input) const {
    const InputState& state = m_inputs[input];
    if (state.stalled) {
        // A stall freezes the newest frame, and with it the whole history window, so frames held
        // at the stall stay held however far the clock runs.
        return state.stalledAt;
    }
    return FrameAt(state.config.rate, m_clock->Now());
}

bool BoardCore::IsInputFrameHeld(int32_t input, int64_t frame) const {
    const InputState& state = m_inputs[input];
    const int64_t newest = NewestInputFrame(input);
    // The window is the last historyFrames frames, newest included: with newest 100 and a history
    // of 25, frames 76 to 100 can be held and 75 is gone.
    if (frame > newest || frame < 0 || frame <= newest - m_config.historyFrames) {
        return false;
    }
    for (const auto& [first, last] : state.missing) {
        if (frame >= first && frame <= last) {
            return false;
        }
    }
    return true;
}

std::optional<int64_t> BoardCore::HeldFrameFrom(int32_t input, int64_t frame) const {
    const int64_t newest = NewestInputFrame(input);
    // The search starts at the oldest frame of the window, so a request for a long-gone frame
    // costs at most one history's length. A frame beyond the newest skips the loop and gives
    // nullopt.
    for (int64_t candidate = std::max(frame, newest - m_config.historyFrames + 1); candidate <= newest;
         ++candidate) {
        if (IsInputFrameHeld(input, candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

int32_t BoardCore::HeldFrameCount(int32_t input) const {
    const int64_t newest = NewestInputFrame(input);
    int32_t count = 0;
    for (int64_t frame = newest - m_config.historyFrames + 1; frame <= newest; ++frame) {
        count += IsInputFrameHeld(input, frame) ? 1 : 0;
    }
    return count;
}

int64_t BoardCore::CaptureTime(int32_t input, int64_t frame) const {
    return TimeOf(m_inputs[input].config.rate, frame) + m_config.captureTimeOffset;
}

std::shared_ptr<const ConnectorFrame> BoardCore::InputMedia(int32_t input, int64_t frame) const {
    const InputState& state = m_inputs[input];
    return state.connector ? state.connector->FrameFor(frame) : nullptr;
}

int64_t BoardCore::LoopbackDelaySamples(int32_t input, int64_t frame) const {
    const InputState& state = m_inputs[input];
    const OutputState& output = m_outputs[state.loopbackOutput];
    const int64_t shownAt = FrameAt(output.config.rate, TimeOf(state.config.rate, frame));
    // Taken as the difference of two first-sample numbers because frames can differ in length. At
    // 25 frames per second a lag of 2 is 2 × 1920 = 3840 samples; at 29.97 the same lag can vary
    // by a sample with the frame.
    return FirstSampleOf(kBoardSampleRate, output.config.rate, shownAt) -
           FirstSampleOf(kBoardSampleRate, output.config.rate, shownAt - state.config.loopbackLag);
}

std::optional<std::vector<float>> BoardCore::InputSound(int32_t input, int64_t frame) const {
    const InputState& state = m_inputs[input];
    return InputSoundAt(
        input, frame, FirstSampleOf(state.config.sampleRate, state.config.rate, frame),
        static_cast<size_t>(SamplesOfFrame(state.config.sampleRate, state.config.rate, frame)));
}

std::optional<std::vector<float>> BoardCore::InputSoundAt(int32_t input, int64_t frame, int64_t first,
                                                          size_t samples) const {
    const InputState& state = m_inputs[input];
    if (state.loopbackOutput >= 0) {
        // What went to air, lag frames later: the same frames as the loopback's pictures.
        const OutputSoundMix& mix = *m_outputs[state.loopbackOutput].sound;
        const std::vector<float> mixed = mix.Samples(first - LoopbackDelaySamples(input, frame), samples);
        const auto channels = static_cast<size_t>(std::max(state.config.channels, 1));
        const auto mixChannels = static_cast<size_t>(mix.Channels());
        std::vector<float> sound(samples * channels, 0.0f);
        for (size_t i = 0; i < samples; ++i) {
            // Channels are matched by number. Those the input has beyond the mix stay at the zero
            // they were filled with, and those the mix has beyond the input are dropped.
            for (size_t channel = 0; channel < std::min(channels, mixChannels); ++channel) {
                sound[i * channels + channel] = mixed[i * mixChannels + channel];
            }
        }
        return sound;
    }
    if (state.connector) {
        return state.connector->SoundAt(first, samples);
    }
    return std::nullopt;
}

SharedPicture BoardCore::InputPicture(int32_t input, int64_t frame) const {
    const InputState& state = m_inputs[input];
    const int32_t width = state.config.width;
    const int32_t height = state.config.height;
    if (state.loopbackOutput >= 0) {
        // The output frame shown `lag` frames before this input frame.
        const OutputState& output = m_outputs[state.loopbackOutput];
        // Goes through time because input and output may run at different rates; the lag is then
        // counted in output frames, as it is for the sound.
        const int64_t shownAt = FrameAt(output.config.rate, TimeOf(state.config.rate, frame));
        const int64_t wanted = shownAt - state.config.loopbackLag;
        SharedPicture shown = OutputPictureLocked(state.loopbackOutput, wanted);
        // With equal sizes the kept picture itself is handed on without a copy, so whoever
        // receives it must treat it as read-only. Otherwise a new one is made: black if the frame
        // is no longer kept, or the output's picture laid at the top left over black.
        if (shown && output.config.width == width && output.config.height == height) {
            return shown;
        }
        auto picture = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(width) * height * 2);
        if (!shown) {
            FillUyvy(picture->data(), width, height, width * 2, 16, 128, 128);
        } else {
            PictureCompositor compositor(width, height);
            compositor.FillBlack(picture->data());
            compositor.Lay(picture->data(), UyvyPixels(*shown, output.config.width, output.config.height), 0, 0,
                           255);
        }
        return picture;
    }
    if (const auto media = InputMedia(input, frame)) {
        return media->picture;
    }
    auto made = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(width) * height * 2);
    std::vector<uint8_t>& picture = *made;
    switch (state.config.pattern) {
        case PicturePattern::White:
            FillUyvy(picture.data(), width, height, width * 2, 235, 128, 128);
            break;
        case PicturePattern::KeyRamp:
            for (int32_t line = 0; line < height; ++line) {
                uint8_t* row = picture.data() + static_cast<size_t>(line) * width * 2;
                for (int32_t x = 0; x < width; ++x) {
                    row[2 * x] = 128;
                    // Luma runs over the video range from 16 at the left to 16 + 219 = 235 at the
                    // right edge, with chroma neutral. A width of 1 would divide by zero, hence
                    // the test.
                    row[2 * x + 1] = static_cast<uint8_t>(16 + (width > 1 ? (219 * x) / (width - 1) : 0));
                }
            }
            break;
        case PicturePattern::Stamp:
            // The number sets the shade, so inputs can be told apart by eye: input 1 gets luma 56,
            // input 2 gets 96, and input 5 wraps round to 16.
            FillUyvy(picture.data(), width, height, width * 2,
                     static_cast<uint8_t>(16 + (state.number * 40) % 200),
                     static_cast<uint8_t>(128 + state.number), 128);
            break;
    }
    // The stamp overwrites the first bytes of the top line with the input's number and the frame.
    // The key ramp is left whole, and a picture too small for the stamp goes without.
    if (state.config.pattern != PicturePattern::KeyRamp && picture.size() >= sizeof(VideoStamp)) {
        const VideoStamp stamp{VideoStamp::kMagic, state.number, frame};
        std::memcpy(picture.data(), &stamp, sizeof stamp);
    }
    return made;
}

void BoardCore::DropInputFrames(int32_t input, int64_t first, int64_t count) {
    std::lock_guard lock(m_mutex);
    if (count > 0) {
        m_inputs[input].missing.emplace_back(first, first + count - 1);
    }
}

void BoardCore::StallInput(int32_t input, bool stalled) {
    std::lock_guard lock(m_mutex);
    InputState& state = m_inputs[input];
    const int64_t now = FrameAt(state.config.rate, m_clock->Now());
    if (stalled && !state.stalled) {
        state.stalledAt = now;
        state.stalled = true;
    } else if (!stalled && state.stalled) {
        state.stalled = false;
        // Frames that passed during the stall become a gap, while the current one is held again.
        // Stalled at 100 and resumed at 105, frames 101 to 104 are missing.
        if (now - 1 > state.stalledAt) {
            state.missing.emplace_back(state.stalledAt + 1, now - 1);
        }
    }
}

void BoardCore::SetLoopbackLag(int32_t input, int32_t frames) {
    std::lock_guard lock(m_mutex);
    InputState& state = m_inputs[input];
    state.config.loopbackLag = std::max(0, frames);
    if (state.loopbackOutput >= 0) {
        auto& output = m_outputs[state.loopbackOutput];
        // An input frame at the old end of the history still needs the output frame a lag before
        // it, so both lengths are added. The maximum keeps what another loopback of the same
        // output already asked for.
        output.composedKeep = std::max(
            output.composedKeep, static_cast<size_t>(state.config.loopbackLag + m_config.historyFrames + 2));
        output.sound->KeepAtLeast(output.composedKeep);
    }
}

int64_t BoardCore::FramesRead(int32_t input) {
    std::lock_guard lock(m_mutex);
    return m_inputs[input].framesRead;
}

int64_t BoardCore::FramesGone(int32_t input) {
    std::lock_guard lock(m_mutex);
    return m_inputs[input].framesGone;
}

void FillUyvy(uint8_t* picture, int32_t width, int32_t height, int32_t stride, uint8_t y, uint8_t cb,
              uint8_t cr) {
    for (int32_t line = 0; line < height; ++line) {
        uint8_t* row = picture + static_cast<size_t>(line) * stride;
        for (int32_t pair = 0; pair < width / 2; ++pair) {
            row[4 * pair] = cb;
            row[4 * pair + 1] = y;
            row[4 * pair + 2] = cr;
            row[4 * pair + 3] = y;
        }
    }
}

// Converts video-range BT.601 to full-range BGRA with opaque alpha, writing the top source line
// last. Two neighbouring pixels share one chroma pair, which x & ~1 finds: pixels 4 and 5 both
// read it from bytes 8 and 10.
void UyvyToBgraBottomUp(const uint8_t* uyvy, int32_t width, int32_t height, uint8_t* bgra, int32_t stride) {
    auto clamp = [](double value) { return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L)); };
    for (int32_t line = 0; line < height; ++line) {
        const uint8_t* source = uyvy + static_cast<size_t>(line) * width * 2;
        uint8_t* target = bgra + static_cast<size_t>(height - 1 - line) * stride;
        for (int32_t x = 0; x < width; ++x) {
            const double y = 1.164 * (source[2 * x + 1] - 16);
            const double cb = source[(x & ~1) * 2] - 128.0;
            const double cr = source[(x & ~1) * 2 + 2] - 128.0;
            target[4 * x] = clamp(y + 2.018 * cb);
            target[4 * x + 1] = clamp(y - 0.813 * cr - 0.391 * cb);
            target[4 * x + 2] = clamp(y + 1.596 * cr);
            target[4 * x + 3] = 255;
        }
    }
}

uint32_t HashBytes(const uint8_t* data, size_t size) {
    // These are the 32-bit FNV-1a constants; empty data returns the starting value. The unsigned
    // product wraps by design.
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) {
        hash = (hash ^ data[i]) * 16777619u;
    }
    return hash;
}

}  // namespace hbsdk
