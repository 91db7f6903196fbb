#pragma once
// The board's connectors: an output's rendered frames encoded to a file or a stream, and an
// input's frames decoded from a file or a stream. Each runs on a thread of its own and trades
// frames with the board through a bounded queue, so neither encoding nor decoding ever holds
// back the board's clock: an output that cannot keep up drops frames (counted and logged), an
// input that cannot keep up repeats its last picture.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PictureCompositor.h"
#include "SoundMixer.h"
#include "hbsdk/BoardConfig.h"
#include "hbsdk/VirtualBoard.h"

namespace hbsdk {

// An SCTE-104 message and the output frame it was written for.
struct FrameCue {
    int64_t frame = 0;
    std::vector<uint8_t> message;
};

// One frame crossing a connector: a UYVY picture (stride width × 2), its interleaved float
// sound and, on an output, the custom data (SCTE-104, teletext, ...) written for the frame.
// The picture is shared with the board, which keeps it for its loopbacks: handing a frame on
// copies no picture.
struct ConnectorFrame {
    int64_t frame = 0;  // the output's frame number (outputs)
    SharedPicture picture;
    std::vector<float> sound;
    std::vector<CustomDataView> customData;
    // The SCTE-104 messages of output frames dropped before this one, which go out with it.
    std::vector<FrameCue> cuesOfDroppedFrames;
};

class OutputEncoder;

class OutputConnector {
public:
    OutputConnector(const TitleTargetConfig& target);
    ~OutputConnector();
    OutputConnector(const OutputConnector&) = delete;
    OutputConnector& operator=(const OutputConnector&) = delete;

    // Hands one rendered frame (stereo sound) to the encoder; never waits. A frame dropped for a
    // full queue hands its SCTE-104 messages on to the next frame taken.
    void Push(ConnectorFrame frame);

    int64_t FramesWritten() const;
    int64_t FramesDropped() const;
    // Waits until every frame pushed so far is written or dropped (tests and shutdown).
    void Drain();

private:
    void Run();

    const TitleTargetConfig m_target;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<ConnectorFrame> m_queue;
    std::vector<FrameCue> m_cuesOfDroppedFrames;  // waiting for the next frame taken
    bool m_stop = false;
    std::atomic<bool> m_stopping{false};  // read by FFmpeg's interrupt callback
    bool m_busy = false;
    int64_t m_written = 0;
    int64_t m_dropped = 0;
    std::thread m_thread;
};

class InputDecoder;

// An input's media: pictures frame by frame, and its sound as one unbroken 48 kHz run placed on
// the board's sample count, so that the board takes sound by time, whatever the rates of the
// input and of the outputs that show it.
class InputConnector {
public:
    // On a board whose clock is stepped, `waitsForItsDecoder` makes each frame wait for the decoder
    // instead of repeating the last picture: a stepped run shows the same frames however busy the
    // machine is.
    InputConnector(const VideoSourceConfig& source, int32_t historyFrames, bool waitsForItsDecoder);
    ~InputConnector();
    InputConnector(const InputConnector&) = delete;
    InputConnector& operator=(const InputConnector&) = delete;

    // The frame the input shows as its frame `frame`. The input's frames are taken in order, one
    // decoded frame each, the first time a frame at or after them is asked for (or their sound);
    // a frame asked for before is the same one again. Black and silent until the first frame is
    // decoded; a frame the decoder has not made in time repeats the last picture, silent (on a
    // stepped board, only once the decoder has kept the board waiting far longer than any decode).
    std::shared_ptr<const ConnectorFrame> FrameFor(int64_t frame);
    // The input's sound at the board's 48 kHz samples [first, first + count), interleaved on the
    // input's channels (at least one), taking the frames that hold it; silence where none is held.
    std::vector<float> SoundAt(int64_t first, size_t count);

    // Waits until `count` decoded frames wait for the board (at most the queue's size), or
    // the decoder has ended; answers the frames waiting.
    size_t WaitForFrames(size_t count);

    int64_t FramesDecoded() const;
    // Frames the board asked for before the decoder had them (the last one was repeated).
    int64_t FramesRepeated() const;
    // The most source pictures the decoder has held at once while it looked ahead for sound.
    size_t MostPicturesAhead() const;
    // The most samples of sound the decoder has held at once (on any frame's account).
    int64_t MostSoundHeld() const;

private:
    void Run();
    void Decode();
    std::shared_ptr<const ConnectorFrame> Blank() const;
    // Takes the input's frames up to `frame`, from `from` when none was taken before.
    void TakeThrough(std::unique_lock<std::mutex>& lock, int64_t from, int64_t frame);
    void Take(std::unique_lock<std::mutex>& lock, int64_t frame);
    // On a stepped board: waits for the decoder's next frame, or for it to end.
    void AwaitDecoder(std::unique_lock<std::mutex>& lock);

    const VideoSourceConfig m_source;
    const size_t m_keep;
    const bool m_waitsForItsDecoder;
    bool m_decoderStuck = false;  // a stepped board's wait for it ran out; no more until it decodes
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_ready;
    bool m_ended = false;
    std::deque<std::shared_ptr<const ConnectorFrame>> m_decoded;
    std::map<int64_t, std::shared_ptr<const ConnectorFrame>> m_shown;
    std::optional<int64_t> m_taken;  // the last input frame taken
    SoundRun m_sound;                // the sound of the frames taken
    std::shared_ptr<const ConnectorFrame> m_last;
    bool m_stop = false;
    std::atomic<bool> m_stopping{false};  // read by FFmpeg's interrupt callback
    int64_t m_framesDecoded = 0;
    int64_t m_repeated = 0;
    size_t m_mostPicturesAhead = 0;
    int64_t m_mostSoundHeld = 0;
    std::thread m_thread;
};

}  // namespace hbsdk
