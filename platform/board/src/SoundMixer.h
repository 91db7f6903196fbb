#pragma once
// The board's sound: faders that move with the calls that set a region's level or volume,
// and the mix of an output (every region's languages and every live region's input on the
// output's channels), kept sample for sample so that loopback inputs and tests can hear it.
//
// Faders move sample by sample: a move from frame `from` to frame `to` starts on the first
// sample of `from` and reaches its target on the first sample of `to`; a move with from == to
// is a cut on the first sample of that frame.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "hbsdk/BoardConfig.h"

namespace hbsdk {

// Region sound and output mixes run at this rate.
constexpr int32_t kBoardSampleRate = 48'000;

class SoundFader {
public:
    // Which frame numbers a move is given in: a region's own frames, or the output's.
    enum class Timeline { Region, Board };

    explicit SoundFader(double value = 1.0) : m_value(value) {}

    // At once, dropping every move given before.
    void Set(double value);
    // A ramp to `target` from frame `from` to frame `to`. The last move given holds from its
    // own start: moves given before it run until then (a fade-in finishes before the cut that
    // follows it), and those that would start later are dropped.
    void Move(Timeline timeline, int64_t from, int64_t to, double target);

    // The gain of each of the `samples` samples of one rendered frame (board frame
    // `boardFrame`, region frame `regionFrame`); the fader moves on to the frame's end.
    void FrameGains(int64_t boardFrame, int64_t regionFrame, size_t samples, std::vector<float>& gains);

    double Value() const { return m_value; }

private:
    struct Pending {
        Timeline timeline;
        int64_t from;
        int64_t to;
        double target;
        std::optional<double> start;  // set once the move holds
    };
    // A sample's place on both timelines.
    struct Position {
        double board;
        double region;
        double On(Timeline timeline) const { return timeline == Timeline::Region ? region : board; }
    };
    double ValueAt(Position position);
    double HeldValue(Position position) const;

    double m_value;
    // In the order given; only the first may hold (have a start).
    std::deque<Pending> m_moves;
};

// Where a language of a region is heard on its output.
struct SoundRoute {
    int32_t firstChannel = 0;
    int32_t channels = 2;
};

// The output's channels: with one language (or none) the channels of language 0; with t
// languages the channels of languages 1 .. t-1 one after the other (language 0 then stands for
// the first of them).
int32_t OutputChannels(const TitleTargetConfig& target);
// The channels a region language's sound carries (interleaved in its FIFO).
int32_t LanguageChannels(const TitleTargetConfig& target, int32_t language);
// Where a language goes; nullopt for a language the output has no channels for.
std::optional<SoundRoute> RouteOf(const TitleTargetConfig& target, int32_t language);

// The first 48 kHz sample of `frame` on the continuous sample count of a frame grid.
int64_t FirstSampleOf(int32_t sampleRate, const FrameRate& rate, int64_t frame);
// The frame of a frame grid that holds `sample`.
int64_t FrameOfSample(int32_t sampleRate, const FrameRate& rate, int64_t sample);

// Interleaved sound placed on a sample count, in pieces that follow one another (a gap between two
// is silence); the last pieces are kept.
class SoundRun {
public:
    SoundRun(int32_t channels, size_t keepPieces)
        : m_channels(std::max(channels, 1)), m_keep(std::max<size_t>(keepPieces, 1)) {}

    int32_t Channels() const { return m_channels; }
    void KeepAtLeast(size_t pieces) { m_keep = std::max(m_keep, pieces); }

    // Places `sound` (whole samples) from `firstSample` on, after every piece held.
    void Add(int64_t firstSample, std::vector<float> sound);
    // Samples [first, first + count), interleaved; silence where nothing is held.
    std::vector<float> Samples(int64_t first, size_t count) const;
    bool Empty() const { return m_pieces.empty(); }
    int64_t FirstSample() const;
    int64_t EndSample() const;

private:
    struct Piece {
        int64_t firstSample = 0;
        std::vector<float> sound;
        int64_t End(size_t channels) const {
            return firstSample + static_cast<int64_t>(sound.size() / channels);
        }
    };
    const int32_t m_channels;
    size_t m_keep;
    std::deque<Piece> m_pieces;
};

// One output's mixed sound: built frame by frame while rendering, kept for a while.
class OutputSoundMix {
public:
    OutputSoundMix(const TitleTargetConfig& target, size_t keepFrames);

    int32_t Channels() const { return m_channels; }
    // Keeps at least `frames` frames from now on (a loopback's lag grew).
    void KeepAtLeast(size_t frames) { m_kept.KeepAtLeast(frames); }

    // Starts the frame `frame` of `samples` samples, all silent.
    void Begin(int64_t frame, int64_t firstSample, size_t samples);
    // Adds interleaved `sourceChannels`-channel sound, scaled per sample by `gains`, to the
    // output's channels from `firstChannel` on.
    void Add(const float* sound, size_t samples, int32_t sourceChannels, int32_t firstChannel,
             const std::vector<float>& gains);
    // The frame being built.
    const std::vector<float>& Current() const { return m_current.sound; }
    // Ends the frame and keeps it.
    void End();

    // Samples [first, first + count) of the mix (on the output's sample count), interleaved;
    // silence where nothing is kept.
    std::vector<float> Samples(int64_t first, size_t count) const { return m_kept.Samples(first, count); }
    int64_t FirstKeptSample() const { return m_kept.FirstSample(); }
    int64_t EndSample() const { return m_kept.EndSample(); }

private:
    struct Frame {
        int64_t firstSample = 0;
        std::vector<float> sound;
    };
    const int32_t m_channels;
    Frame m_current;
    SoundRun m_kept;
};

}  // namespace hbsdk
