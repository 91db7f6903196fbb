#pragma once
// A movie reader behind the library's reader interfaces whose file is a script: pictures
// stamped with their frame number (the board's monitor reads the stamp back), sound whose
// samples carry the frame number, a key frame every few frames, a file that may still grow,
// and frame statuses and failures placed where a test wants them.

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/HBTimeline.h"
#include "hbsdk/VirtualBoard.h"
#include "reelkit/Interfaces.h"

namespace scripted {

constexpr int64_t kHnsPerSecond = 10'000'000;

// A sine on both sides of a sound stream, in place of its stamps; it starts at its peak, so that
// the file's first sample shows where it goes to air.
struct Tone {
    double frequency = 1000.0;
    double amplitude = 0.1;  // -20 dBFS
};

struct MovieScript {
    int32_t width = 64;
    int32_t height = 36;
    int32_t rate = 25;
    int32_t tag = 7;       // the stamp's source field: tells files apart on air
    uint8_t luma = 0x80;   // of every picture, whose chroma is grey
    int64_t frames = 250;  // frames in the file (while growing: frames written so far)
    int32_t gop = 5;       // a key frame every gop frames
    std::vector<int32_t> audioChannels = {2};
    std::vector<Tone> tones;  // per sound stream; streams beyond carry stamps
    bool growing = false;
    int32_t fieldOrder = kFieldOrderTopFirst;
    int32_t preparedPixelFormat = 0;
    bool swapFields = false;
    Timecode startTimecode{0, 10, 0, 0, 0, 0, 25};
    std::map<int64_t, int32_t> videoStatusAt;  // frame index -> status given once instead of the frame
    std::string failIn;                        // a method that fails with an error (once)
};

// A script and the lock under which the test changes it while a reader uses it.
struct ScriptEntry {
    std::mutex mutex;
    MovieScript script;
};
using ScriptLookup = std::function<std::shared_ptr<ScriptEntry>(const std::string& path)>;

// What the timeline did with the reader, shared between the test and the readers it made.
struct ReaderLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::atomic<int> liveReaders{0};

    void Add(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(mutex);
        return calls;
    }
    bool Has(const std::string& prefix) {
        for (const std::string& call : Calls()) {
            if (call.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
};

// The sample of `channel` in the sound of file frame `frame`.
inline float SoundStamp(int64_t frame, int32_t channel) {
    return static_cast<float>(frame * 4 + channel + 1);
}

class ScriptedReader final : public IKRMovieReader, public IKRMovieReader2 {
public:
    ScriptedReader(ScriptLookup lookup, std::shared_ptr<ReaderLog> log)
        : m_lookup(std::move(lookup)), m_log(std::move(log)) {
        ++m_log->liveReaders;
    }

    // IKRUnknown, through the first interface.
    kr::HRESULT QueryInterface(const kr::GUID& iid, void** out) override {
        if (iid == IID_IKRMovieReader || iid == kr::IID_IUnknown) {
            *out = static_cast<IKRMovieReader*>(this);
        } else if (iid == IID_IKRMovieReader2) {
            *out = static_cast<IKRMovieReader2*>(this);
        } else {
            *out = nullptr;
            return kr::E_NOINTERFACE;
        }
        AddRef();
        return kr::S_OK;
    }
    uint32_t AddRef() override { return ++m_count; }
    uint32_t Release() override {
        const uint32_t count = --m_count;
        if (count == 0) {
            --m_log->liveReaders;
            delete this;
        }
        return count;
    }

    bool Init(kr::SimpleView<char> fileName, const MovieOpenParams& params, kr::IError& err) override {
        const std::string path = kr::ToString(fileName);
        m_log->Add("Init " + path + " rate=" + std::to_string(params.targetFrameRate.num) + "/" +
                   std::to_string(params.targetFrameRate.den));
        m_entry = m_lookup(path);
        if (!m_entry) {
            err.SetErrno(2, ("no movie at " + path).c_str(), __FILE__, __func__, __LINE__);
            return false;
        }
        m_script = &m_entry->script;
        return !Fails("Init", err);
    }
    int64_t GetDuration() override { return Duration(); }
    void ReservedMethod(int64_t, kr::IError&) override {}
    MovieInfo GetInfo(kr::IError& err) override {
        MovieInfo info;
        if (Fails("GetInfo", err)) {
            return info;
        }
        std::lock_guard lock(m_entry->mutex);
        info.videoStreams = 1;
        info.audioStreams = static_cast<int32_t>(m_script->audioChannels.size());
        info.video.width = m_script->width;
        info.video.height = m_script->height;
        info.video.rateNum = m_script->rate;
        info.video.fieldOrder = m_script->fieldOrder;
        info.growing = m_script->growing;
        info.durationFrames = static_cast<int32_t>(m_script->frames);
        info.duration = m_script->frames * kHnsPerSecond / m_script->rate;
        return info;
    }
    AudioInfo GetAudioInfo(int32_t stream, kr::IError& err) override {
        AudioInfo info;
        if (Fails("GetAudioInfo", err)) {
            return info;
        }
        info.streamNumber = stream;
        info.format.channels = m_script->audioChannels.at(static_cast<size_t>(stream));
        info.format.sampleRate = 48'000;
        info.format.channelLayout = 3;
        return info;
    }
    Rational GetFrameRate() override { return {m_script->rate, 1}; }
    bool SetTargetFrameRate(Rational, kr::IError&) override { return true; }
    int64_t GetMarkIn() override { return 0; }
    bool SetMarkIn(int64_t, kr::IError&) override { return true; }
    int64_t GetMarkOut() override { return 0; }
    bool SetMarkOut(int64_t, kr::IError&) override { return true; }
    kr::SimpleView<char> GetFileName() override { return {}; }
    int64_t GetFramePosition() override { return m_next; }
    bool Prepare(PrepareParams& params, kr::IError& err) override {
        std::string entries;
        for (int i = 0; i < params.audioEntryCount; ++i) {
            entries += " " + std::to_string(params.audioEntries[i].streamIndex);
        }
        m_log->Add("Prepare audio" + entries + " rate=" + std::to_string(params.audioSampleRate) +
                   " format=" + std::to_string(params.audioSampleFormat));
        if (Fails("Prepare", err)) {
            return false;
        }
        m_audioNext.assign(static_cast<size_t>(params.audioEntryCount), 0);
        params.preparedPixelFormat = m_script->preparedPixelFormat;
        params.swapFields = m_script->swapFields;
        return true;
    }
    void Unprepare() override {}
    bool SetPosition(int64_t position, kr::IError& err) override {
        m_log->Add("SetPosition " + std::to_string(position));
        if (Fails("SetPosition", err)) {
            return false;
        }
        MoveTo(FrameOf(position));
        return true;
    }
    VideoFrame GetFrameAndNext(kr::IError& err) override {
        VideoFrame frame;
        if (Fails("GetFrameAndNext", err)) {
            return frame;
        }
        std::lock_guard lock(m_entry->mutex);
        if (const auto it = m_script->videoStatusAt.find(m_next); it != m_script->videoStatusAt.end()) {
            frame.status = it->second;
            m_script->videoStatusAt.erase(it);
            return frame;
        }
        if (m_next >= m_script->frames) {
            frame.status = m_script->growing ? kFrameNotReady : kFrameNone;
            return frame;
        }
        const int32_t stride = m_script->width * 2;
        const size_t size = static_cast<size_t>(stride) * m_script->height;
        if (m_picture.size() != size) {
            m_picture.assign(size, 0x80);
            for (size_t i = 1; i < size; i += 2) {
                m_picture[i] = m_script->luma;
            }
        }
        const hbsdk::VideoStamp stamp{hbsdk::VideoStamp::kMagic, m_script->tag, m_next};
        std::memcpy(m_picture.data(), &stamp, sizeof stamp);
        frame.planes[0] = m_picture.data();
        frame.strides[0] = stride;
        frame.format.width = m_script->width;
        frame.format.height = m_script->height;
        frame.format.pixelFormat = 0;
        frame.frameNumber = m_next;
        frame.time = m_next * kHnsPerSecond / m_script->rate;
        frame.status = kFrameDelivered;
        ++m_next;
        return frame;
    }
    AudioFrame GetAudioFrameAndNext(int32_t stream, kr::IError& err) override {
        AudioFrame frame;
        if (Fails("GetAudioFrameAndNext", err)) {
            return frame;
        }
        std::lock_guard lock(m_entry->mutex);
        int64_t& next = m_audioNext.at(static_cast<size_t>(stream));
        if (next >= m_script->frames) {
            frame.status = m_script->growing ? kFrameNotReady : kFrameNone;
            return frame;
        }
        const int32_t samples = 48'000 / m_script->rate;
        std::vector<float>& sound = m_sound[stream];
        sound.resize(static_cast<size_t>(samples) * 2);
        const auto index = static_cast<size_t>(stream);
        for (int32_t i = 0; i < samples; ++i) {
            if (index < m_script->tones.size()) {
                const Tone& tone = m_script->tones[index];
                const double at = static_cast<double>(next * samples + i) / 48'000.0;
                sound[2 * i] = sound[2 * i + 1] =
                    static_cast<float>(tone.amplitude * std::cos(2.0 * M_PI * tone.frequency * at));
            } else {
                sound[2 * i] = SoundStamp(next, 0);
                sound[2 * i + 1] = SoundStamp(next, 1);
            }
        }
        frame.planes[0] = reinterpret_cast<uint8_t*>(sound.data());
        frame.planeSizes[0] = samples * 8;
        frame.samples = samples;
        frame.format = {2, 48'000, 3, kSampleFormatFloat};
        frame.status = kFrameDelivered;
        ++next;
        return frame;
    }
    int32_t VideoSkip(kr::IError&) override { return 0; }
    int32_t AudioSkip(int32_t, kr::IError&) override { return 0; }
    MovieInfo UpdateInfo(kr::IError& err) override { return GetInfo(err); }
    int64_t GetMaxPosition() override { return Duration(); }
    int64_t SetKFramePosition(int64_t position, kr::IError& err) override {
        m_log->Add("SetKFramePosition " + std::to_string(position));
        if (Fails("SetKFramePosition", err)) {
            return 0;
        }
        const int64_t frame = FrameOf(position) / m_script->gop * m_script->gop;
        MoveTo(frame);
        return frame * kHnsPerSecond / m_script->rate;
    }
    int64_t FindKeyFramePosition(int64_t position, int32_t mode, kr::IError& err) override {
        m_log->Add("FindKeyFramePosition " + std::to_string(position) + " mode=" + std::to_string(mode));
        if (Fails("FindKeyFramePosition", err)) {
            return 0;
        }
        // The key frame at or after the position: a skip lands at or beyond the frame asked.
        const int64_t frame = (FrameOf(position) + m_script->gop - 1) / m_script->gop * m_script->gop;
        return frame * kHnsPerSecond / m_script->rate;
    }

    Timecode GetStartTimecode() override { return m_script->startTimecode; }

private:
    int64_t FrameOf(int64_t position) const { return position * m_script->rate / kHnsPerSecond; }
    int64_t Duration() {
        std::lock_guard lock(m_entry->mutex);
        return m_script->frames * kHnsPerSecond / m_script->rate;
    }
    void MoveTo(int64_t frame) {
        std::lock_guard lock(m_entry->mutex);
        m_next = frame;
        for (int64_t& next : m_audioNext) {
            next = frame;
        }
    }
    bool Fails(const std::string& method, kr::IError& err) {
        std::lock_guard lock(m_entry->mutex);
        if (m_script->failIn != method) {
            return false;
        }
        m_script->failIn.clear();
        err.SetErrno(5, ("scripted failure in " + method).c_str(), __FILE__, __func__, __LINE__);
        return true;
    }

    ScriptLookup m_lookup;
    std::shared_ptr<ReaderLog> m_log;
    std::shared_ptr<ScriptEntry> m_entry;
    MovieScript* m_script = nullptr;
    std::atomic<uint32_t> m_count{1};  // handed out holding one reference, as the library's holder does
    int64_t m_next = 0;
    std::vector<int64_t> m_audioNext;
    std::vector<uint8_t> m_picture;
    std::map<int32_t, std::vector<float>> m_sound;
};

// Readers of the scripts that tests place under file paths; a path without a script is a
// file the reader cannot open.
class ScriptedLibrary {
public:
    void Add(const std::string& path, MovieScript script = {}) {
        auto entry = std::make_shared<ScriptEntry>();
        entry->script = std::move(script);
        std::lock_guard lock(m_mutex);
        m_entries[path] = entry;
    }
    // Changes a script while a reader may use it.
    template <typename Change>
    void Edit(const std::string& path, Change change) {
        std::shared_ptr<ScriptEntry> entry = Find(path);
        std::lock_guard lock(entry->mutex);
        change(entry->script);
    }

    // While the returned lock is held, every reader of the file waits at its next call.
    std::unique_lock<std::mutex> Hold(const std::string& path) {
        return std::unique_lock<std::mutex>(Find(path)->mutex);
    }

    MovieReaderSource Source() {
        return [this]() -> IKRMovieReader* {
            return new ScriptedReader([this](const std::string& path) { return Find(path); }, log);
        };
    }

    std::shared_ptr<ReaderLog> log = std::make_shared<ReaderLog>();

private:
    std::shared_ptr<ScriptEntry> Find(const std::string& path) {
        std::lock_guard lock(m_mutex);
        const auto it = m_entries.find(path);
        return it != m_entries.end() ? it->second : nullptr;
    }

    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<ScriptEntry>> m_entries;
};

}  // namespace scripted
