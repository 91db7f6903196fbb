/*
 * Records what each writer object is told so that a test can check it, even after the object is
 * gone. WritersOf hands out new writers; each claims one record in the shared studio when it is
 * constructed and later changes only that record, by index and under the studio's mutex. The test
 * steers faults and reads copies of the records through the same studio. Every writer keeps a
 * reference to the studio down to its destructor, so the studio must outlive them all.
 */
#pragma once
// A movie writer that keeps what it is handed: the file's texts, its streams, and for each
// frame written the stamp the board put into the picture and the sound. It also writes the
// pictures' stamps into the named file and an index file beside it, so that the recorder's
// clean-up after a file works on real files. It can be slowed, held and told to fail.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hbsdk/VirtualBoard.h"
#include "reelkit/Interfaces.h"

namespace recorder_test {

struct WrittenVideo {
    int64_t frameNumber = 0;
    // Empty when the picture does not begin with the stamp's magic number, which tells an
    // unstamped picture from a stamped one.
    std::optional<hbsdk::VideoStamp> stamp;
};

struct WrittenAudio {
    int32_t stream = 0;
    int32_t samples = 0;
    // Both sample values stay 0 for a frame without samples.
    float firstSample = 0;
    float lastSample = 0;
};

// What one writer object was handed.
struct WriterRecord {
    // The file name stays empty until Create; Files relies on that to skip writers that never got
    // a file.
    std::string fileName, format, options, metadata;
    VideoFormat videoFormat;
    std::string codec, codecOptions;
    std::vector<AudioFormat> audioFormats;
    std::vector<std::string> audioCodecOptions;
    // Stays -1 until a start is set, so a start at 0 seconds can be told from none.
    double startTimecodeSeconds = -1;
    bool begun = false;
    // A count and not a flag, so that completing a file twice shows.
    int completions = 0;
    std::vector<WrittenVideo> video;
    std::vector<WrittenAudio> audio;
    std::vector<char> order;  // 'a' and 'v' in the order of the calls
};

// What the writers of a test share: their records and the faults to play.
class WriterStudio {
public:
    // Fails the video write of this frame number (counted per writer).
    std::optional<int64_t> failVideoAt;
    // Video writes wait while held.
    void Hold(bool held) {
        {
            std::lock_guard lock(m_mutex);
            m_held = held;
        }
        // Notified after the lock is released, so a woken thread does not run straight into the
        // held mutex. Calling this with true also wakes waiters, but their predicate sends them
        // back to sleep.
        m_changed.notify_all();
    }
    // Waits without a time limit: a test that holds the writes must release them before it waits
    // for the writer to finish.
    void WaitWhileHeld() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_held; });
    }

    // Hands out an index and not a reference, because a growing vector moves its records. Records
    // are only ever appended, so an index stays valid.
    size_t Add() {
        std::lock_guard lock(m_mutex);
        m_records.emplace_back();
        return m_records.size() - 1;
    }
    // The change runs with the mutex held, so it must not call back into the studio: the mutex is
    // not recursive.
    template <typename F>
    void Update(size_t index, F&& change) {
        std::lock_guard lock(m_mutex);
        change(m_records[index]);
    }
    // Records of the writers that were asked to create a file, in order.
    std::vector<WriterRecord> Files() const {
        // Copies are made under the lock, so the result can be read while writers go on recording.
        std::lock_guard lock(m_mutex);
        std::vector<WriterRecord> files;
        for (const WriterRecord& record : m_records) {
            if (!record.fileName.empty()) {
                files.push_back(record);
            }
        }
        return files;
    }
    // Counts also the writers that were never asked to create a file, unlike Files.
    int Made() const {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(m_records.size());
    }
    int Alive() const { return m_alive.load(); }

    // Changed by the writers' constructor and destructor outside the mutex, hence atomic.
    std::atomic<int> m_alive{0};

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    std::vector<WriterRecord> m_records;
};

// Counts its own references and deletes itself at the last Release, so it must be created with
// new. The count starts at 0: whoever creates a writer has to add the first reference.
class RecordingWriter final : public IKRMovieWriter {
public:
    explicit RecordingWriter(WriterStudio& studio) : m_studio(studio), m_index(studio.Add()) {
        ++studio.m_alive;
    }
    // Only the count of living writers changes; the record stays in the studio.
    ~RecordingWriter() { --m_studio.m_alive; }

    kr::HRESULT QueryInterface(const kr::GUID& iid, void** out) override {
        if (iid == IID_IKRMovieWriter || iid == kr::IID_IUnknown) {
            *out = this;
            // A successful query hands the caller a reference that it must release.
            AddRef();
            return kr::S_OK;
        }
        *out = nullptr;
        return kr::E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++m_count; }
    uint32_t Release() override {
        // Kept in a local because the object, and m_count with it, may be gone by the return.
        const uint32_t left = --m_count;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    bool Create(kr::SimpleView<char> fileName, kr::SimpleView<char> format, kr::SimpleView<char> options,
                kr::SimpleView<char> metadata, kr::IError& err) override {
        err.Clear();
        m_path = kr::ToString(fileName);
        m_file.open(m_path, std::ios::binary | std::ios::trunc);
        // The temporary stream closes at the end of this statement, so the index file is on disk
        // before Create returns.
        std::ofstream(m_path + ".idx") << "index";
        m_studio.Update(m_index, [&](WriterRecord& r) {
            r.fileName = m_path;
            r.format = kr::ToString(format);
            r.options = kr::ToString(options);
            r.metadata = kr::ToString(metadata);
        });
        return true;
    }
    int32_t CreateStreamVideo(const VideoFormat& format, kr::SimpleView<char> codec, int32_t,
                              kr::SimpleView<char> codecOptions, kr::SimpleView<char>,
                              kr::IError& err) override {
        err.Clear();
        m_studio.Update(m_index, [&](WriterRecord& r) {
            r.videoFormat = format;
            r.codec = kr::ToString(codec);
            r.codecOptions = kr::ToString(codecOptions);
        });
        // Video and audio streams draw from one counter, so a video stream followed by two audio
        // streams gets 0, 1 and 2.
        return m_streams++;
    }
    int32_t CreateStreamAudio(const AudioFormat& format, kr::SimpleView<char>,
                              kr::SimpleView<char> codecOptions, kr::SimpleView<char>,
                              kr::IError& err) override {
        err.Clear();
        m_studio.Update(m_index, [&](WriterRecord& r) {
            // Both lists grow together: entry n of each belongs to the same audio stream.
            r.audioFormats.push_back(format);
            r.audioCodecOptions.push_back(kr::ToString(codecOptions));
        });
        return m_streams++;
    }
    bool BeginWrite(kr::IError& err) override {
        err.Clear();
        m_studio.Update(m_index, [](WriterRecord& r) { r.begun = true; });
        return true;
    }
    bool WriteChunkVideo(int32_t, kr::SimpleView<unsigned char>, int64_t, kr::IError& err) override {
        return err.SetErrno(kr::kErrnoNotSupported, "not here", __FILE__, __func__, __LINE__);
    }
    bool WriteChunkAudio(int32_t, kr::SimpleView<unsigned char>, int64_t, kr::IError& err) override {
        return err.SetErrno(kr::kErrnoNotSupported, "not here", __FILE__, __func__, __LINE__);
    }
    bool WriteFrameVideo(int32_t, const VideoFrame& frame, kr::IError& err) override {
        err.Clear();
        // Waits before anything is recorded, so a held frame shows up neither in the record nor in
        // the file until it is released.
        m_studio.WaitWhileHeld();
        // Compares the frame's own number, not the count of writes. A refused frame leaves no
        // trace in the record or the file.
        if (m_studio.failVideoAt && *m_studio.failVideoAt == frame.frameNumber) {
            return err.SetErrno(kr::kErrnoInvalidArgument, "video write refused", __FILE__, __func__,
                                __LINE__);
        }
        WrittenVideo written{frame.frameNumber, std::nullopt};
        hbsdk::VideoStamp stamp{};
        // Copied and not cast, since the plane need not be aligned for the struct. The plane must
        // hold at least as many bytes as a stamp.
        std::memcpy(&stamp, frame.planes[0], sizeof stamp);
        if (stamp.magic == hbsdk::VideoStamp::kMagic) {
            written.stamp = stamp;
        }
        // Written with or without the magic number, so the file grows by one stamp's size per
        // accepted frame.
        m_file.write(reinterpret_cast<const char*>(frame.planes[0]), sizeof stamp);
        m_studio.Update(m_index, [&](WriterRecord& r) {
            r.video.push_back(written);
            r.order.push_back('v');
        });
        return true;
    }
    bool WriteFrameAudio(int32_t stream, const AudioFrame& frame, kr::IError& err) override {
        err.Clear();
        WrittenAudio written{stream, frame.samples, 0, 0};
        // Without this check an empty frame would read index -1. With 1920 samples, indexes 0 and
        // 1919 of the first plane are taken, read as floats.
        if (frame.samples > 0) {
            const auto* samples = reinterpret_cast<const float*>(frame.planes[0]);
            written.firstSample = samples[0];
            written.lastSample = samples[frame.samples - 1];
        }
        m_studio.Update(m_index, [&](WriterRecord& r) {
            r.audio.push_back(written);
            r.order.push_back('a');
        });
        return true;
    }
    bool CompleteWrite(kr::IError& err) override {
        err.Clear();
        // A second completion finds the file closed already but is still counted below.
        if (m_file.is_open()) {
            m_file.close();
        }
        m_studio.Update(m_index, [](WriterRecord& r) { ++r.completions; });
        return true;
    }
    bool SetStartTimeCodeSec(double seconds, kr::IError& err) override {
        err.Clear();
        m_studio.Update(m_index, [&](WriterRecord& r) { r.startTimecodeSeconds = seconds; });
        return true;
    }
    bool BeginWriteSetFile(kr::SimpleView<char>, kr::IError& err) override {
        return err.SetErrno(kr::kErrnoNotSupported, "not here", __FILE__, __func__, __LINE__);
    }

private:
    WriterStudio& m_studio;
    size_t m_index;
    std::atomic<uint32_t> m_count{0};
    std::string m_path;
    std::ofstream m_file;
    int32_t m_streams = 0;
};

// A factory for the recorder: each call makes a new writer holding one reference.
inline auto WritersOf(WriterStudio& studio) {
    return [&studio]() -> IKRMovieWriter* {
        auto* writer = new RecordingWriter(studio);
        // Raises the count from 0 to 1; the caller owns this reference, and its Release destroys
        // the writer.
        writer->AddRef();
        return writer;
    };
}

}  // namespace recorder_test
