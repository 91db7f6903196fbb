/*
 * Puts the SDK's COM interfaces in front of the shared board state. The extension manager lists
 * the configured objects and makes title targets, captures and board units by index; a title
 * target in turn makes regions. The objects keep little beyond a pointer to the core and an index
 * or region state, so several objects for one target see the same state. Apart from
 * QueryInterface, the interface methods run their work as a lambda through the core's Call or
 * CallThenOutsideLock, which lock, render what is due, apply faults and log. Pointers are
 * therefore checked inside the lambda, and a refused call is still logged.
 */
#include "BoardObjects.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hbsdk {

using com::E_FAIL;
using com::E_INVALIDARG;
using com::E_NOINTERFACE;
using com::E_NOTIMPL;
using com::E_POINTER;
using com::S_FALSE;
using com::S_OK;

std::string Utf8(std::u16string_view text) {
    return com::Utf16ToUtf8(text);
}
// Log arguments are built before a call checks its pointers, so a null string has to be printable.
std::string Utf8(const char16_t* text) {
    return text ? com::Utf16ToUtf8(text) : std::string("(null)");
}

namespace {

// A null name becomes the empty one, which the lookup by name in the title target never matches.
std::u16string Wide(const char16_t* text) {
    return text ? std::u16string(text) : std::u16string();
}
// Detach gives the string up to the caller, who then has to free it.
BSTR NewBstr(const std::string& utf8) {
    return com::Bstr(std::string_view(utf8)).Detach();
}
BSTR NewBstr(const std::u16string& text) {
    return com::Bstr(std::u16string_view(text)).Detach();
}

// One region of an output as its user sees it: geometry and levels, queued pictures, sound per
// language and custom data. It shares the RegionState with the output, so the interface stays
// usable after the region is taken off the output's list.
class RegionObject final
    : public com::Object<IKRTitleRegionEx2, IKRTitleRegionMix, IKRTitleRegionAudio,
                         IKRTitleRegionAudioLanguages, IKRTitleRegionName, IKRTitleRegionCustomData2> {
public:
    RegionObject(std::shared_ptr<BoardCore> core, int32_t output, std::shared_ptr<RegionState> region)
        : m_core(std::move(core)), m_output(output), m_region(std::move(region)) {
        // The name for the log and for fault rules, such as "target/region:title#3". It is built
        // once, so it keeps the first name after SetName, and the id tells regions of the same
        // name apart.
        m_name = m_core->Config().titleTargets[m_output].name + "/region:" + Utf8(m_region->name) + "#" +
                 std::to_string(m_region->id);
    }

    // IKRTitleRegionEx2
    HRESULT SetParams(uint32_t flags, int32_t* value, const KRTitleRegionParams* params) override {
        // The flags pick which fields of params are used; the rest are ignored. The layer comes
        // first because it is the only part that can be refused: a taken layer returns before
        // anything else has changed.
        return m_core->Call(m_name, "SetParams", Args(flags, Describe(params)), [&]() -> HRESULT {
            if (!params) {
                return E_POINTER;
            }
            RegionState& r = *m_region;
            if (flags & HBRegionParam_Layer) {
                // The region itself is left out of the search, so setting the layer it already has
                // succeeds.
                if (m_core->IsLayerTaken(m_output, params->layer, &r)) {
                    return E_FAIL;
                }
                r.layer = params->layer;
                r.hasLayer = true;
            }
            if (flags & HBRegionParam_Position) {
                r.x = params->x;
                r.y = params->y;
            }
            if (flags & HBRegionParam_Size) {
                r.width = params->width;
                r.height = params->height;
            }
            if (flags & HBRegionParam_Level) {
                r.level = std::clamp(params->level, 0, 255);
                // A fixed level ends a running fade, which would otherwise go on moving the level
                // on later frames.
                r.levelRamp.reset();
            }
            if (flags & HBRegionParam_Active) {
                r.active = params->active;
            }
            // Stands after the fixed level on purpose: with both flags set, the ramp stored here
            // survives the reset above.
            if (flags & HBRegionParam_AnimateLevel) {
                r.levelRamp = Ramp{params->fromFrame, params->toFrame,
                                   static_cast<double>(std::clamp(params->level, 0, 255))};
                // The frames are kept apart from the ramp because GetStatus reports them even
                // after the ramp has been dropped.
                r.levelRampFrom = params->fromFrame;
                r.levelRampTo = params->toFrame;
            }
            if (value) {
                *value = static_cast<int32_t>(flags);
            }
            return S_OK;
        });
    }
    HRESULT GetStatus(KRTitleRegionParams* params) override {
        return m_core->Call(m_name, "GetStatus", "", [&]() -> HRESULT {
            if (!params) {
                return E_POINTER;
            }
            const RegionState& r = *m_region;
            *params = {};
            params->x = r.x;
            params->y = r.y;
            params->width = r.width;
            params->height = r.height;
            params->layer = r.layer;
            // During a ramp the level can lie between whole numbers, so it is rounded: 127.5 is
            // reported as 128.
            params->level = static_cast<int32_t>(std::lround(r.level));
            params->active = r.active;
            params->playedFrames = static_cast<int32_t>(r.nextFrame);
            params->fromFrame = r.levelRampFrom;
            params->toFrame = r.levelRampTo;
            params->runState = r.runState;
            params->currentFrame = static_cast<int32_t>(m_core->RenderFrameLocked(m_output));
            return S_OK;
        });
    }
    // Only schedules: the event waits in the list until rendering reaches its frame, so the run
    // state doesn't change within this call. The one exception is the all-zero form, which acts at
    // once.
    HRESULT Animate(int32_t show, int32_t start, int64_t frame) override {
        return m_core->Call(m_name, "Animate", Args(show, start, frame), [&]() -> HRESULT {
            RegionState& r = *m_region;
            // All zeros is a reset: planned events, run state, frame count and shown picture go.
            // Pictures still queued stay, and Flush is the call that drops them.
            if (show == 0 && start == 0 && frame == 0) {
                r.events.clear();
                r.runState = HBRunState_Idle;
                r.nextFrame = 0;
                r.shownFrame = -1;
                r.current.reset();
                return S_OK;
            }
            const int64_t now = m_core->RenderFrameLocked(m_output);
            // A frame already past is moved up to the current render frame, since rendered frames
            // are not gone back to. With rendering at 500, an event asked for at 480 is set for
            // 500.
            r.events.push_back({show, start, std::max(frame, now)});
            return S_OK;
        });
    }
    HRESULT GetRunState(int32_t* state) override {
        return m_core->Call(m_name, "GetRunState", "", [&]() -> HRESULT {
            if (!state) {
                return E_POINTER;
            }
            *state = m_region->runState;
            return S_OK;
        });
    }
    HRESULT AddShot(int32_t format, const void* data, uint32_t bytes, int32_t stride,
                    const KRTitleShot* shot) override {
        // The caller's bytes are copied, so its buffer is free again on return. A full queue
        // answers S_FALSE and takes nothing; that is a COM success code, so a caller has to test
        // for it and offer the picture again.
        return m_core->Call(m_name, "AddShot", Args(format, bytes, stride, shot ? shot->frame : -1),
                            [&]() -> HRESULT {
                                // Null data is accepted with zero bytes only, where the copy below
                                // is an empty range.
                                if (!shot || (!data && bytes > 0)) {
                                    return E_POINTER;
                                }
                                if (IsFull()) {
                                    return S_FALSE;
                                }
                                auto copy = std::make_shared<ShotData>();
                                copy->format = format;
                                copy->frame = shot->frame;
                                copy->width = shot->width;
                                copy->height = shot->height;
                                copy->stride = stride;
                                const auto* first = static_cast<const uint8_t*>(data);
                                copy->bytes.assign(first, first + bytes);
                                m_region->queue.push_back(std::move(copy));
                                return S_OK;
                            });
    }
    HRESULT GetShotBuffer(uint32_t size, void** buffer) override {
        // Lends the region's single buffer for the caller to fill, which saves the copy AddShot
        // makes. The pointer holds until the next GetShotBuffer, which may move the memory, or
        // until a commit takes the buffer into the queue.
        return m_core->Call(m_name, "GetShotBuffer", Args(size), [&]() -> HRESULT {
            if (!buffer) {
                return E_POINTER;
            }
            *buffer = nullptr;
            if (IsFull()) {
                return S_FALSE;
            }
            // At least one byte, because QueueBuffer takes an empty buffer to mean that none was
            // handed out.
            m_region->shotBuffer.resize(std::max<uint32_t>(size, 1));
            *buffer = m_region->shotBuffer.data();
            return S_OK;
        });
    }
    HRESULT CommitShot(int32_t reserved, uint32_t size, const KRTitleShot* shot) override {
        return m_core->Call(m_name, "CommitShot", Args(reserved, size, shot ? shot->frame : -1),
                            [&]() -> HRESULT {
                                if (!shot) {
                                    return E_POINTER;
                                }
                                // Here a format of 0 stands for UYVY; SubmitShot passes its format
                                // on unchanged.
                                return QueueBuffer(size, shot->format == 0 ? HBShotFormat_UYVY : shot->format,
                                                   shot->frame, shot->width, shot->height);
                            });
    }
    HRESULT SubmitShot(int32_t reserved, uint32_t size, const KRTitleShotInfo* shot) override {
        return m_core->Call(
            m_name, "SubmitShot", Args(reserved, size, shot ? shot->frame : -1), [&]() -> HRESULT {
                if (!shot) {
                    return E_POINTER;
                }
                return QueueBuffer(size, shot->format, shot->frame, shot->width, shot->height);
            });
    }
    HRESULT HasRoom(int32_t shots, int32_t* room) override {
        return m_core->Call(m_name, "HasRoom", Args(shots), [&]() -> HRESULT {
            if (!room) {
                return E_POINTER;
            }
            *room = IsFull() ? 0 : 1;
            return S_OK;
        });
    }
    HRESULT Flush() override {
        return m_core->Call(m_name, "Flush", "", [&]() -> HRESULT {
            // Only waiting pictures go. The one on show, the run state and the planned events are
            // left as they are.
            m_region->queue.clear();
            return S_OK;
        });
    }
    HRESULT SetRegionOption(int32_t option, int32_t value) override {
        return m_core->Call(m_name, "SetRegionOption", Args(option, value), [&]() -> HRESULT {
            m_region->options[option] = value;
            return S_OK;
        });
    }

    // IKRTitleRegionMix
    HRESULT SetLevel(double level) override {
        return m_core->Call(m_name, "SetLevel", Args(level), [&]() -> HRESULT {
            // Picture mix and sound are moved together, and the ramp is dropped so that it can't
            // pull the mix away again. This mix is separate from the level that SetParams sets,
            // and it is stored without clamping.
            m_region->mix = level;
            m_region->mixRamp.reset();
            m_region->sound.Set(level);
            return S_OK;
        });
    }
    HRESULT SetActive(int32_t active) override {
        return m_core->Call(m_name, "SetActive", Args(active), [&]() -> HRESULT {
            m_region->mixActive = active;
            return S_OK;
        });
    }
    HRESULT SetMode(int32_t mode) override {
        return m_core->Call(m_name, "SetMode", Args(mode), [&]() -> HRESULT {
            m_region->mixMode = mode;
            return S_OK;
        });
    }
    HRESULT AnimateLevel(int64_t frame, double level, double seconds) override {
        return m_core->Call(m_name, "AnimateLevel", Args(frame, level, seconds), [&]() -> HRESULT {
            // A half frame is rounded away from zero: 0.5 seconds at 25 frames per second is 12.5,
            // so 13 frames.
            const int64_t frames = FramesOf(seconds);
            RegionState& r = *m_region;
            // A change without duration whose frame has been reached is made at once. One with a
            // later frame becomes a ramp of zero length, so it still waits for its moment.
            if (frames <= 0 && frame <= r.nextFrame) {
                r.mix = level;
                r.mixRamp.reset();
                r.sound.Set(level);
            } else {
                r.mixRamp = Ramp{frame, frame + frames, level};
                // The sound fades over the same frames as the picture, counted on the region's own
                // timeline, not the board's.
                r.sound.Move(SoundFader::Timeline::Region, frame, frame + frames, level);
            }
            return S_OK;
        });
    }

    // IKRTitleRegionAudio
    HRESULT GetLanguageCount(int32_t* count) override {
        return m_core->Call(m_name, "GetLanguageCount", "", [&]() -> HRESULT {
            if (!count) {
                return E_POINTER;
            }
            *count = m_core->Config().titleTargets[m_output].audioLanguages;
            return S_OK;
        });
    }
    HRESULT SetBufferFrames(int32_t language, int32_t frames) override {
        return m_core->Call(m_name, "SetBufferFrames", Args(language, frames), [&]() -> HRESULT {
            if (frames < 0) {
                return E_INVALIDARG;
            }
            LanguageState& state = Language(language);
            // The capacity is in bytes, with the longest possible frame as the unit so that the
            // given number of frames fits at any cadence. At 25 frames per second in stereo a
            // frame is 1920 × 2 × 4 = 15,360 bytes, so 10 frames make 153,600.
            state.capacity = static_cast<size_t>(frames) * MaxSamplesPerFrame() *
                             static_cast<size_t>(state.channels) * sizeof(float);
            return S_OK;
        });
    }
    HRESULT ResetLanguage(int32_t language, int64_t frame) override {
        return m_core->Call(m_name, "ResetLanguage", Args(language, frame), [&]() -> HRESULT {
            LanguageState& state = Language(language);
            // Drops the waiting sound and sets the frame where new sound begins. Capacity, volume
            // and mute survive, so the buffer needn't be sized again.
            state.fifo.clear();
            state.startFrame = frame;
            return S_OK;
        });
    }
    HRESULT AddSound(int32_t language, uint32_t bytes, const void* data, uint32_t* written) override {
        return m_core->Call(m_name, "AddSound", Args(language, bytes), [&]() -> HRESULT {
            if (!written || (!data && bytes > 0)) {
                return E_POINTER;
            }
            LanguageState& state = Language(language);
            // The sizes are unsigned and SetBufferFrames can lower the capacity below what is
            // already waiting; without the test the subtraction would wrap to a huge room.
            const size_t room = state.capacity > state.fifo.size() ? state.capacity - state.fifo.size() : 0;
            const size_t taken = std::min<size_t>(room, bytes);
            *written = static_cast<uint32_t>(taken);
            // A partial write is a success: with room for 1000 of 1500 bytes, written is 1000 and
            // the caller sends the other 500 later. Only a write that fits nothing at all gives
            // S_FALSE, and zero bytes are fine even when full.
            if (taken == 0 && bytes > 0) {
                return S_FALSE;
            }
            const auto* first = static_cast<const uint8_t*>(data);
            state.fifo.insert(state.fifo.end(), first, first + taken);
            return S_OK;
        });
    }
    HRESULT AddSilence(int32_t language, uint32_t bytes) override {
        return m_core->Call(m_name, "AddSilence", Args(language, bytes), [&]() -> HRESULT {
            LanguageState& state = Language(language);
            const size_t room = state.capacity > state.fifo.size() ? state.capacity - state.fifo.size() : 0;
            // All or nothing, unlike AddSound, because this call has no way to tell how much it
            // took.
            if (room < bytes) {
                return S_FALSE;
            }
            // Zero bytes are silence because four of them make the float 0.0.
            state.fifo.insert(state.fifo.end(), bytes, uint8_t{0});
            return S_OK;
        });
    }
    HRESULT GetFreeBytes(int32_t language, uint32_t* bytes) override {
        return m_core->Call(m_name, "GetFreeBytes", Args(language), [&]() -> HRESULT {
            if (!bytes) {
                return E_POINTER;
            }
            // Gives the room AddSound would find at this moment. Later rendering or another
            // thread's write may change it, so AddSound's written count is what decides.
            LanguageState& state = Language(language);
            *bytes = static_cast<uint32_t>(
                state.capacity > state.fifo.size() ? state.capacity - state.fifo.size() : 0);
            return S_OK;
        });
    }
    HRESULT SetMute(int32_t language, int32_t mute) override {
        return m_core->Call(m_name, "SetMute", Args(language, mute), [&]() -> HRESULT {
            Language(language).mute = mute != 0;
            return S_OK;
        });
    }
    HRESULT SetVolume(int32_t language, double volume) override {
        return m_core->Call(m_name, "SetVolume", Args(language, volume), [&]() -> HRESULT {
            Language(language).volume.Set(volume);
            return S_OK;
        });
    }
    HRESULT RampVolume(int32_t language, double volume, int64_t frame, double seconds) override {
        return m_core->Call(m_name, "RampVolume", Args(language, volume, frame, seconds), [&]() -> HRESULT {
            // The fade is placed in region frames. RampVolume to 0 at frame 100 over 2 seconds at
            // 25 frames per second runs from 100 to 150.
            Language(language).volume.Move(SoundFader::Timeline::Region, frame, frame + FramesOf(seconds),
                                           volume);
            return S_OK;
        });
    }

    // IKRTitleRegionAudioLanguages
    HRESULT AddLanguage(int32_t language) override {
        return m_core->Call(m_name, "AddLanguage", Args(language), [&]() -> HRESULT {
            // The sound methods here don't look at this mark; they reach their language through
            // the same helper whether or not it was added.
            Language(language).registered = true;
            return S_OK;
        });
    }

    // IKRTitleRegionName
    HRESULT GetName(BSTR* name) override {
        return m_core->Call(m_name, "GetName", "", [&]() -> HRESULT {
            if (!name) {
                return E_POINTER;
            }
            *name = NewBstr(m_region->name);
            return S_OK;
        });
    }
    HRESULT SetName(const char16_t* name) override {
        return m_core->Call(m_name, "SetName", Args(Utf8(name)), [&]() -> HRESULT {
            // The new name is what the target's calls by name compare with from now on.
            // ReleaseRegion goes by creationName, which is not touched, and log entries keep the
            // name from construction.
            m_region->name = Wide(name);
            return S_OK;
        });
    }

    // IKRTitleRegionCustomData2
    HRESULT GetCustomDataTypesCount(int32_t* count) override {
        return m_core->Call(m_name, "GetCustomDataTypesCount", "", [&]() -> HRESULT {
            if (!count) {
                return E_POINTER;
            }
            *count = static_cast<int32_t>(Types().size());
            return S_OK;
        });
    }
    HRESULT GetCustomDataTypeName(int32_t index, BSTR* name) override {
        return m_core->Call(m_name, "GetCustomDataTypeName", Args(index), [&]() -> HRESULT {
            if (!name) {
                return E_POINTER;
            }
            // Types are numbered from 0 in the order of the target's configuration; PutCustomData
            // and PutCustomText take the same numbers.
            if (index < 0 || index >= static_cast<int32_t>(Types().size())) {
                return E_INVALIDARG;
            }
            *name = NewBstr(Types()[index]);
            return S_OK;
        });
    }
    HRESULT PutCustomData(int32_t type, int32_t reserved, int64_t frame, const void* data,
                          uint32_t size) override {
        return m_core->Call(m_name, "PutCustomData", Args(type, reserved, frame, size), [&]() -> HRESULT {
            if (type < 0 || type >= static_cast<int32_t>(Types().size())) {
                return E_INVALIDARG;
            }
            if (!data && size > 0) {
                return E_POINTER;
            }
            CustomDataView item;
            item.type = type;
            item.typeName = Types()[type];
            const auto* first = static_cast<const uint8_t*>(data);
            // The bytes are copied, so the caller may reuse its memory straight away.
            item.data.assign(first, first + size);
            // The map allows equal keys, so several items, even of one type, can be put on the
            // same frame without replacing each other.
            m_region->customData.emplace(frame, std::move(item));
            return S_OK;
        });
    }
    HRESULT PutCustomText(int32_t type, int32_t reserved, int64_t frame, const char16_t* text) override {
        return m_core->Call(m_name, "PutCustomText", Args(type, reserved, frame, Utf8(text)),
                            [&]() -> HRESULT {
                                if (type < 0 || type >= static_cast<int32_t>(Types().size())) {
                                    return E_INVALIDARG;
                                }
                                CustomDataView item;
                                item.type = type;
                                item.typeName = Types()[type];
                                // Null text is stored as an empty text item, where PutCustomData
                                // refuses null data that claims a size.
                                item.text = Wide(text);
                                item.isText = true;
                                m_region->customData.emplace(frame, std::move(item));
                                return S_OK;
                            });
    }

private:
    static std::string Describe(const KRTitleRegionParams* p) {
        // Runs while the log arguments are built, before SetParams has refused a null pointer.
        if (!p) {
            return "null";
        }
        return "{" +
               Args(p->x, p->y, p->width, p->height, p->layer, p->level, p->active, p->playedFrames,
                    p->fromFrame, p->toFrame) +
               "}";
    }
    // Shared by the ways to queue a picture, so they agree on the limit: with a capacity of 4, the
    // fourth is accepted and the fifth refused until one leaves.
    bool IsFull() const { return static_cast<int32_t>(m_region->queue.size()) >= m_region->fifoCapacity; }
    // Turns the lent buffer into a queued picture by moving it, without copying pixels. The checks
    // come before any change: when the queue is full the buffer stays with the region, and the
    // same commit can be tried again.
    HRESULT QueueBuffer(uint32_t size, int32_t format, int32_t frame, int32_t width, int32_t height) {
        RegionState& r = *m_region;
        if (r.shotBuffer.empty() || size > r.shotBuffer.size()) {
            return E_INVALIDARG;  // no buffer handed out, or one too small
        }
        if (IsFull()) {
            return S_FALSE;
        }
        auto shot = std::make_shared<ShotData>();
        shot->format = format;
        shot->frame = frame;
        shot->width = width;
        shot->height = height;
        // The commit calls carry no stride, so it is worked out from the size: 4,147,200 bytes
        // over 1080 lines give 3840, one UYVY line of 1920 pixels. A height of zero or less gives
        // stride 0 and avoids the division.
        shot->stride = height > 0 ? static_cast<int32_t>(size / static_cast<uint32_t>(height)) : 0;
        // The picture must have the committed size, which may be smaller than the size that was
        // handed out.
        r.shotBuffer.resize(size);
        shot->bytes = std::move(r.shotBuffer);
        // A moved-from vector has no promised content, so it is made empty explicitly. A second
        // commit is then refused until GetShotBuffer has lent a new buffer.
        r.shotBuffer = {};
        r.queue.push_back(std::move(shot));
        return S_OK;
    }
    int64_t FramesOf(double seconds) const {
        // Rounds to the nearest whole frame, so 2 seconds at 29.97 are 60 frames and not 59.
        return std::llround(seconds * m_core->Config().titleTargets[m_output].rate.Value());
    }
    size_t MaxSamplesPerFrame() const {
        const FrameRate& rate = m_core->Config().titleTargets[m_output].rate;
        // Division rounded up: at 30000/1001 a frame is 1601.6 samples, so 1602. Rounding down
        // would leave a buffer short on the longer frames.
        return static_cast<size_t>((static_cast<int64_t>(kBoardSampleRate) * rate.den + rate.num - 1) /
                                   rate.num);
    }
    LanguageState& Language(int32_t language) {
        const TitleTargetConfig& target = m_core->Config().titleTargets[m_output];
        // Everything that touches a language's sound comes through here, so its channel count and
        // samples per frame come from the target's configuration in one way.
        return m_region->Language(language, LanguageChannels(target, language), MaxSamplesPerFrame());
    }
    const std::vector<std::string>& Types() const {
        return m_core->Config().titleTargets[m_output].customDataTypes;
    }

    std::shared_ptr<BoardCore> m_core;
    int32_t m_output;
    std::shared_ptr<RegionState> m_region;
    std::string m_name;
};

// An output as its user sees it: timing and format, making and releasing regions, and control by
// name. Names cover two kinds of region, the live ones from the configuration and those created
// through this interface; where a method serves both, a live one wins if the names are equal.
class TitleTargetObject final
    : public com::Object<IKRTitleTarget, IKRTitleTargetTimesEx, IKRTitleFrameRate, IKRTitleSurfaceBackground,
                         IKRTitleRegionFactory, IKRTitleTargetRegions, IKRTitleTargetAudio,
                         IKRTitleNamedRegions, IKRTitleNamedRegions6, IKRTitleRegionList> {
public:
    TitleTargetObject(std::shared_ptr<BoardCore> core, int32_t output)
        : m_core(std::move(core)), m_output(output), m_config(m_core->Config().titleTargets[output]) {}

    HRESULT QueryInterface(const IID& riid, void** out) override {
        // Older boards are imitated by hiding this interface when the configuration says so. The
        // out pointer is cleared on refusal, as COM callers expect.
        if (riid == IKRTitleNamedRegions6::iid && !m_config.namedRegions6) {
            if (out) {
                *out = nullptr;
            }
            return E_NOINTERFACE;
        }
        return Object::QueryInterface(riid, out);
    }

    // IKRTitleTarget
    HRESULT GetTargetParams(KRTitleTargetParams* params) override {
        return m_core->Call(m_config.name, "GetTargetParams", "", [&]() -> HRESULT {
            if (!params) {
                return E_POINTER;
            }
            params->width = m_config.width;
            params->height = m_config.height;
            params->frameRate = m_config.rate.Value();
            // The field shown first has 0 and the other 0.5, half a frame later. The first value
            // belongs to the top field: top first gives 0 and 0.5, bottom first gives 0.5 and 0,
            // and progressive gives 0 for both.
            params->firstFieldValue = m_config.fieldOrder == FieldOrder::BottomFirst ? 0.5 : 0.0;
            params->secondFieldValue = m_config.fieldOrder == FieldOrder::TopFirst ? 0.5 : 0.0;
            return S_OK;
        });
    }

    // IKRTitleTargetTimesEx
    HRESULT GetTimes(int64_t* frame, int64_t* boardTime, int64_t* hostTime, int64_t* captureTime) override {
        // All the times derive from the one frame number, not from separate looks at a clock, so
        // they describe the same instant. Host and capture time are the board time plus a fixed
        // offset each.
        return m_core->Call(m_config.name, "GetTimes", "", [&]() -> HRESULT {
            if (!frame || !boardTime || !hostTime || !captureTime) {
                return E_POINTER;
            }
            *frame = m_core->ShowFrameLocked(m_output);
            *boardTime = m_core->TimeOf(m_config.rate, *frame);
            *hostTime = *boardTime + m_config.hostTimeOffset;
            *captureTime = *boardTime + m_core->Config().captureTimeOffset;
            return S_OK;
        });
    }
    HRESULT GetCurrentFrames(int64_t* renderFrame, int64_t* showFrame) override {
        // Both numbers are read under one lock, so they belong together; two separate calls could
        // have a frame rendered between them.
        return m_core->Call(m_config.name, "GetCurrentFrames", "", [&]() -> HRESULT {
            if (!renderFrame || !showFrame) {
                return E_POINTER;
            }
            *renderFrame = m_core->RenderFrameLocked(m_output);
            *showFrame = m_core->ShowFrameLocked(m_output);
            return S_OK;
        });
    }

    // IKRTitleFrameRate
    HRESULT GetFrameRate(double* rate) override {
        return m_core->Call(m_config.name, "GetFrameRate", "", [&]() -> HRESULT {
            if (!rate) {
                return E_POINTER;
            }
            *rate = m_config.rate.Value();
            return S_OK;
        });
    }

    // IKRTitleSurfaceBackground
    HRESULT GetHardFrameParams(int32_t* width, int32_t* height, int32_t* aspectX, int32_t* aspectY,
                               int32_t* frameStructure) override {
        return m_core->Call(m_config.name, "GetHardFrameParams", "", [&]() -> HRESULT {
            if (!width || !height || !aspectX || !aspectY || !frameStructure) {
                return E_POINTER;
            }
            *width = m_config.width;
            *height = m_config.height;
            *aspectX = m_config.aspectX;
            *aspectY = m_config.aspectY;
            *frameStructure = m_config.frameStructure;
            return S_OK;
        });
    }
    HRESULT CreateTitleBackgroundRegion(const char16_t* name, int32_t layer, int32_t reserved,
                                        int32_t fifoFrames, IUnknown** region) override {
        return m_core->Call(m_config.name, "CreateTitleBackgroundRegion",
                            Args(Utf8(name), layer, reserved, fifoFrames), [&]() -> HRESULT {
                                if (!region) {
                                    return E_POINTER;
                                }
                                *region = nullptr;
                                if (fifoFrames < 1) {
                                    return E_INVALIDARG;
                                }
                                // The checks stand before AddRegion, so a refused call leaves no
                                // half-made region behind on the output.
                                if (m_core->IsLayerTaken(m_output, layer, nullptr)) {
                                    return E_FAIL;
                                }
                                auto state = m_core->AddRegion(m_output, Wide(name));
                                state->hasLayer = true;
                                state->layer = layer;
                                // A background covers the whole output and has its layer from the
                                // start, so it needs no SetParams to be placed.
                                state->width = m_config.width;
                                state->height = m_config.height;
                                state->fifoCapacity = fifoFrames;
                                return Hand(state, region);
                            });
    }

    // IKRTitleRegionFactory
    HRESULT CreateTitleRectRegion(const char16_t* name, int32_t maxWidth, int32_t maxHeight,
                                  IUnknown** region) override {
        return m_core->Call(m_config.name, "CreateTitleRectRegion", Args(Utf8(name), maxWidth, maxHeight),
                            [&]() -> HRESULT {
                                if (!region) {
                                    return E_POINTER;
                                }
                                *region = nullptr;
                                // No layer or size is set here; the caller gives them through
                                // SetParams.
                                auto state = m_core->AddRegion(m_output, Wide(name));
                                state->fifoCapacity = kRectRegionShots;
                                return Hand(state, region);
                            });
    }
    HRESULT CreateTitleRegion(int64_t bytes, IUnknown** region) override {
        return m_core->Call(m_config.name, "CreateTitleRegion", Args(bytes), [&]() -> HRESULT {
            if (!region) {
                return E_POINTER;
            }
            *region = nullptr;
            // One full picture at 4 bytes a pixel, the unit the caller's memory is measured in:
            // 1920 × 1080 × 4 = 8,294,400 bytes. Widening before the product keeps large sizes
            // from overflowing 32 bits.
            const int64_t picture = static_cast<int64_t>(m_config.width) * m_config.height * 4;
            if (bytes < picture) {
                return E_INVALIDARG;
            }
            // The region is made without a name, so ListRegions leaves it out and the calls by
            // name don't find it unless SetName gives it one.
            auto state = m_core->AddRegion(m_output, u"");
            // Whole pictures only: 40,000,000 bytes hold 4 at 1920 × 1080. The check above
            // guarantees at least one, and the cap keeps the result within 32 bits.
            state->fifoCapacity = static_cast<int32_t>(std::min<int64_t>(bytes / picture, 1000));
            state->width = m_config.width;
            state->height = m_config.height;
            return Hand(state, region);
        });
    }

    // IKRTitleTargetRegions
    HRESULT ReleaseRegion(const char16_t* name, int32_t flags) override {
        return m_core->Call(m_config.name, "ReleaseRegion", Args(Utf8(name), flags), [&]() -> HRESULT {
            // S_OK is returned whatever the name. Interfaces still held on the region keep its
            // state alive through their shared pointer.
            m_core->RemoveRegion(m_output, Wide(name));
            return S_OK;
        });
    }

    // IKRTitleTargetAudio
    HRESULT GetLanguageCount(int32_t* count) override {
        return m_core->Call(m_config.name, "GetLanguageCount", "", [&]() -> HRESULT {
            if (!count) {
                return E_POINTER;
            }
            *count = m_config.audioLanguages;
            return S_OK;
        });
    }
    HRESULT GetLanguageDesc(int32_t language, KRTitleAudioLanguageDesc* desc) override {
        return m_core->Call(m_config.name, "GetLanguageDesc", Args(language), [&]() -> HRESULT {
            if (!desc) {
                return E_POINTER;
            }
            // Language 0 can be described even when the target is configured with no languages.
            if (language < 0 || language >= std::max(1, m_config.audioLanguages)) {
                return E_INVALIDARG;
            }
            desc->frameRate = m_config.rate.Value();
            desc->sampleRate = 48'000;
            // Languages without a configured channel count are stereo.
            desc->channels = language < static_cast<int32_t>(m_config.languageChannels.size())
                                 ? m_config.languageChannels[language]
                                 : 2;
            return S_OK;
        });
    }

    // IKRTitleNamedRegions
    HRESULT SetRegionAlfa(const char16_t* name, int32_t alpha) override {
        return m_core->Call(m_config.name, "SetRegionAlfa", Args(Utf8(name), alpha), [&]() -> HRESULT {
            // Both branches clamp to 0..255 and drop a running ramp, so the value set here stands.
            // For a created region it is the same level that SetParams sets.
            if (auto* named = Named(name)) {
                named->alpha = std::clamp(alpha, 0, 255);
                named->alphaRamp.reset();
                return S_OK;
            }
            if (auto region = Created(name)) {
                region->level = std::clamp(alpha, 0, 255);
                region->levelRamp.reset();
                return S_OK;
            }
            return E_INVALIDARG;
        });
    }
    HRESULT SetRegionVolume(const char16_t* name, double volume) override {
        return m_core->Call(m_config.name, "SetRegionVolume", Args(Utf8(name), volume), [&]() -> HRESULT {
            // A fixed volume goes to the live region's own fader, or to the one a created region
            // shares with its mix level, so a later SetLevel on that region replaces it.
            if (auto* named = Named(name)) {
                named->volume.Set(volume);
                return S_OK;
            }
            if (auto region = Created(name)) {
                region->sound.Set(volume);
                return S_OK;
            }
            return E_INVALIDARG;
        });
    }
    HRESULT AnimateRegionAlfa(const char16_t* name, int32_t alpha, int64_t first, int64_t last) override {
        return m_core->Call(
            m_config.name, "AnimateRegionAlfa", Args(Utf8(name), alpha, first, last), [&]() -> HRESULT {
                // Only live regions fade this way; a created one is refused with E_INVALIDARG and
                // fades through its own SetParams with AnimateLevel.
                auto* named = Named(name);
                if (!named) {
                    return E_INVALIDARG;
                }
                named->alphaRamp = Ramp{first, last, static_cast<double>(std::clamp(alpha, 0, 255))};
                return S_OK;
            });
    }
    HRESULT AnimateRegionVolume(const char16_t* name, double volume, int64_t first, int64_t last) override {
        return m_core->Call(m_config.name, "AnimateRegionVolume", Args(Utf8(name), volume, first, last),
                            [&]() -> HRESULT { return MoveVolume(name, first, last, volume); });
    }
    HRESULT SetRegionFlag(const char16_t* name, int32_t flag) override {
        return m_core->Call(m_config.name, "SetRegionFlag", Args(Utf8(name), flag), [&]() -> HRESULT {
            // This is the flag GetRegionInfo returns. GetRegionFlags answers from the
            // configuration for a live region and is not changed by it.
            if (auto* named = Named(name)) {
                named->flag = flag;
                return S_OK;
            }
            if (auto region = Created(name)) {
                region->flag = static_cast<uint32_t>(flag);
                return S_OK;
            }
            return E_INVALIDARG;
        });
    }
    HRESULT GetRegionInfo(const char16_t* name, KRTitleRegionInfo* info) override {
        return m_core->Call(m_config.name, "GetRegionInfo", Args(Utf8(name)), [&]() -> HRESULT {
            if (!info) {
                return E_POINTER;
            }
            *info = {};
            if (auto* named = Named(name)) {
                info->alpha = named->alpha;
                info->flag = named->flag;
                info->volume = named->volume.Value();
                info->layer = named->config.layer;
                // A live region has no size of its own here, so the output's is given. A created
                // region reports the size it was set to, which may be zero.
                info->width = m_config.width;
                info->height = m_config.height;
                return S_OK;
            }
            if (auto region = Created(name)) {
                info->alpha = static_cast<int32_t>(std::lround(region->level));
                info->flag = static_cast<int32_t>(region->flag);
                info->volume = region->sound.Value();
                info->layer = region->layer;
                info->width = region->width;
                info->height = region->height;
                return S_OK;
            }
            return E_INVALIDARG;
        });
    }

    // IKRTitleNamedRegions6
    HRESULT AnimateRegionVolume(const char16_t* name, double volume, int64_t frame, double seconds) override {
        // Logged with a 6 at the end so that the log and fault rules can tell this overload from
        // the one that takes a first and last frame.
        return m_core->Call(m_config.name, "AnimateRegionVolume6", Args(Utf8(name), volume, frame, seconds),
                            [&]() -> HRESULT {
                                // The duration becomes an end frame: 2 seconds at 25 frames per
                                // second from frame 100 is a move from 100 to 150.
                                const int64_t frames = std::llround(seconds * m_config.rate.Value());
                                return MoveVolume(name, frame, frame + frames, volume);
                            });
    }

    // IKRTitleRegionList
    HRESULT ListRegions(int32_t capacity, BSTR* names, int32_t* count) override {
        return m_core->Call(m_config.name, "ListRegions", Args(capacity), [&]() -> HRESULT {
            if (!names || !count || capacity < 0) {
                return E_POINTER;
            }
            // Names are gathered first, live regions before created ones, so the order stays
            // steady as regions come and go behind the live ones.
            std::vector<std::string> all;
            for (const auto& named : m_core->Output(m_output).named) {
                all.push_back(named.config.name);
            }
            for (const auto& region : m_core->Output(m_output).regions) {
                if (!region->name.empty()) {
                    all.push_back(Utf8(region->name));
                }
            }
            *count = std::min(capacity, static_cast<int32_t>(all.size()));
            // count is how many names were written, not how many exist: with 5 regions and a
            // capacity of 3 it is 3. A caller that gets its full capacity back can't tell whether
            // there are more. The caller owns each string.
            for (int32_t i = 0; i < *count; ++i) {
                names[i] = NewBstr(all[i]);
            }
            return S_OK;
        });
    }
    HRESULT GetRegionFlags(const char16_t* name, uint32_t* flags, int32_t* value) override {
        return m_core->Call(m_config.name, "GetRegionFlags", Args(Utf8(name)), [&]() -> HRESULT {
            if (!flags || !value) {
                return E_POINTER;
            }
            if (auto* named = Named(name)) {
                *flags = named->config.flags;
                *value = named->config.layer;
                return S_OK;
            }
            // Created regions have no configured flags, so 0 is returned with their present layer;
            // what SetRegionFlag stored is not shown here.
            if (auto region = Created(name)) {
                *flags = 0;
                *value = region->layer;
                return S_OK;
            }
            return E_INVALIDARG;
        });
    }
    HRESULT GetOptionCount(const char16_t* name, int32_t* count) override {
        return m_core->Call(m_config.name, "GetOptionCount", Args(Utf8(name)), [&]() -> HRESULT {
            if (!count) {
                return E_POINTER;
            }
            // Options come from the configuration of live regions, so a created region's name is
            // refused here and in the other option calls.
            auto* named = Named(name);
            if (!named) {
                return E_INVALIDARG;
            }
            *count = static_cast<int32_t>(named->config.options.size());
            return S_OK;
        });
    }
    HRESULT GetOption(const char16_t* name, int32_t index, BSTR* text, int32_t* value,
                      int32_t* reserved) override {
        return m_core->Call(m_config.name, "GetOption", Args(Utf8(name), index), [&]() -> HRESULT {
            if (!text || !value) {
                return E_POINTER;
            }
            auto* named = Named(name);
            if (!named || index < 0 || index >= static_cast<int32_t>(named->config.options.size())) {
                return E_INVALIDARG;
            }
            *text = NewBstr(named->config.options[index].text);
            *value = named->config.options[index].value;
            // This pointer may be null, unlike the two before it.
            if (reserved) {
                *reserved = 0;
            }
            return S_OK;
        });
    }
    HRESULT SelectOption(const char16_t* name, int32_t value, int32_t reserved) override {
        return m_core->Call(m_config.name, "SelectOption", Args(Utf8(name), value, reserved),
                            [&]() -> HRESULT {
                                auto* named = Named(name);
                                if (!named) {
                                    return E_INVALIDARG;
                                }
                                // What is kept is the option's value as GetOption returns it, not
                                // its index.
                                named->selectedOption = value;
                                return S_OK;
                            });
    }

private:
    static constexpr int32_t kRectRegionShots = 16;

    // Wraps the state in a new object and asks it for IUnknown, which gives the caller a reference
    // of its own; the local pointer's reference ends with this function.
    HRESULT Hand(const std::shared_ptr<RegionState>& state, IUnknown** region) {
        auto object = com::MakeObject<RegionObject>(m_core, m_output, state);
        return object->QueryInterface(IUnknown::iid, reinterpret_cast<void**>(region));
    }
    NamedRegionState* Named(const char16_t* name) {
        // A string view can't be built from a null pointer, so null is turned away first and
        // counts as not found.
        return name ? m_core->FindNamed(m_output, std::u16string_view(name)) : nullptr;
    }
    // A live region's volume, or a created region's sound (it moves on the board's frames too).
    HRESULT MoveVolume(const char16_t* name, int64_t first, int64_t last, double volume) {
        if (auto* named = Named(name)) {
            // Both kinds of region move on board frames here. A region's own AnimateLevel uses
            // region frames on the same fader, so the timeline has to be passed with each move.
            named->volume.Move(SoundFader::Timeline::Board, first, last, volume);
            return S_OK;
        }
        if (auto region = Created(name)) {
            region->sound.Move(SoundFader::Timeline::Board, first, last, volume);
            return S_OK;
        }
        return E_INVALIDARG;
    }
    std::shared_ptr<RegionState> Created(const char16_t* name) {
        // Unnamed regions can exist, so an empty name must not match the first of them.
        if (!name || !*name) {
            return nullptr;
        }
        for (const auto& region : m_core->Output(m_output).regions) {
            // The present name is compared, so a renamed region is found by its new name. If
            // several share it, the first in the output's list is taken.
            if (region->name == name) {
                return region;
            }
        }
        return nullptr;
    }

    // Must stay declared before the configuration reference: members are initialised in this
    // order, and the constructor reads the configuration through it. It also keeps the core, and
    // so the referenced configuration, alive.
    std::shared_ptr<BoardCore> m_core;
    int32_t m_output;
    const TitleTargetConfig& m_config;
};

// An input as its user sees it: timing, buffered frames, and reading of pictures and sound.
// Picture reads pick a shared picture under the lock and copy it outside, so a slow copy doesn't
// hold up the board.
class CaptureObject final : public com::Object<IHBCapture, IHBCaptureVideoModeInfoEx> {
public:
    CaptureObject(std::shared_ptr<BoardCore> core, int32_t input)
        : m_core(std::move(core)), m_input(input), m_config(m_core->Config().videoSources[input]) {}

    HRESULT HBGetVideoTime(int64_t* frame, int64_t* time) override {
        // Frame and time are a pair, the time being worked out from the frame. On a stalled input
        // both stand still.
        return m_core->Call(m_config.name, "HBGetVideoTime", "", [&]() -> HRESULT {
            if (!frame || !time) {
                return E_POINTER;
            }
            *frame = m_core->NewestInputFrame(m_input);
            *time = m_core->CaptureTime(m_input, *frame);
            return S_OK;
        });
    }
    HRESULT HBGetVideoParams(int32_t* width, int32_t* height, double* frameRate, double* firstFieldValue,
                             double* secondFieldValue) override {
        return m_core->Call(m_config.name, "HBGetVideoParams", "", [&]() -> HRESULT {
            if (!width || !height || !frameRate || !firstFieldValue || !secondFieldValue) {
                return E_POINTER;
            }
            *width = m_config.width;
            *height = m_config.height;
            *frameRate = m_config.rate.Value();
            *firstFieldValue = m_config.fieldOrder == FieldOrder::BottomFirst ? 0.5 : 0.0;
            *secondFieldValue = m_config.fieldOrder == FieldOrder::TopFirst ? 0.5 : 0.0;
            return S_OK;
        });
    }
    HRESULT GetFrameInfo(int64_t frame, HBFrameInfo* info) override {
        return m_core->Call(m_config.name, "GetFrameInfo", Args(frame), [&]() -> HRESULT {
            if (!info) {
                return E_POINTER;
            }
            int64_t held = 0;
            const HRESULT hr = Resolve(frame, held);
            if (hr != S_OK) {
                return hr;
            }
            // May be later than the frame asked for, when that one has gone; the time belongs to
            // the frame returned.
            info->frame = held;
            info->time = m_core->CaptureTime(m_input, held);
            info->timeUnits = kUnitsPerSecond;
            return S_OK;
        });
    }
    HRESULT CheckFrame(int64_t frame) override {
        return m_core->Call(m_config.name, "CheckFrame", Args(frame), [&]() -> HRESULT {
            // Asks about exactly this frame, with no later one in its place. With newest 100 and a
            // history of 25, frame 90 gives S_OK unless it was dropped, 101 gives S_FALSE as not
            // yet captured, and 75 gives E_FAIL as gone for good.
            if (m_core->IsInputFrameHeld(m_input, frame)) {
                return S_OK;
            }
            return frame > m_core->NewestInputFrame(m_input) ? S_FALSE : E_FAIL;
        });
    }
    HRESULT GetBufferState(int32_t* bufferedFrames, int64_t* newestFrame) override {
        return m_core->Call(m_config.name, "GetBufferState", "", [&]() -> HRESULT {
            if (!bufferedFrames || !newestFrame) {
                return E_POINTER;
            }
            *bufferedFrames = m_core->HeldFrameCount(m_input);
            *newestFrame = m_core->NewestInputFrame(m_input);
            return S_OK;
        });
    }
    HRESULT HBReadVideoFrameDataExI(void* buffer, uint32_t size, int32_t stride, int32_t x, int32_t y,
                                    int32_t width, int32_t height, int64_t frame, int64_t* readFrame,
                                    int32_t mode) override {
        // Declared outside both lambdas so that the first can pass it to the second. Holding it
        // keeps the pixels alive after the lock is released.
        SharedPicture picture;
        return m_core->CallThenOutsideLock(
            m_config.name, "HBReadVideoFrameDataExI", Args(size, stride, x, y, width, height, frame, mode),
            [&]() -> HRESULT {
                if (!buffer) {
                    return E_POINTER;
                }
                // The area must lie inside the frame and the buffer must hold stride × height
                // bytes. As width is not negative here, the stride test also rules out a negative
                // stride before it is cast to unsigned, and the 64-bit product can't wrap.
                if (mode != HBReadMode_UYVY || x < 0 || y < 0 || width < 0 || height < 0 ||
                    x + width > m_config.width || y + height > m_config.height || stride < width * 2 ||
                    static_cast<uint64_t>(stride) * height > size) {
                    return E_INVALIDARG;
                }
                int64_t held = 0;
                const HRESULT hr = Resolve(frame, held);
                // Any result but S_OK also skips the copying lambda, so a frame not yet there
                // leaves the caller's buffer as it was.
                if (hr != S_OK) {
                    return hr;
                }
                picture = m_core->InputPicture(m_input, held);
                // A picture from media may not have the input's configured size, and the copy
                // below trusts that size.
                if (!WholePicture(picture)) {
                    return E_FAIL;
                }
                if (readFrame) {
                    *readFrame = held;
                }
                // Counted here and not after the copy because the counter belongs to the board's
                // state and needs the lock.
                ++m_core->Input(m_input).framesRead;
                return S_OK;
            },
            [&]() -> HRESULT {
                // Source lines are packed at 2 bytes a pixel, while the target uses the caller's
                // stride. For an area at x 10, y 2 of a 1920-wide input, the first line starts at
                // byte (2 × 1920 + 10) × 2 = 7700.
                for (int32_t line = 0; line < height; ++line) {
                    std::memcpy(static_cast<uint8_t*>(buffer) + static_cast<size_t>(line) * stride,
                                picture->data() + (static_cast<size_t>(y + line) * m_config.width + x) * 2,
                                static_cast<size_t>(width) * 2);
                }
                return S_OK;
            });
    }
    HRESULT ReadVideoFrame(int64_t* frame, void* buffer, int32_t stride, int32_t mode) override {
        SharedPicture picture;
        // frame is both the wish and the answer. It is also read for the log before the null
        // check, hence the -1 there.
        return m_core->CallThenOutsideLock(
            m_config.name, "ReadVideoFrame", Args(frame ? *frame : -1, stride, mode),
            [&]() -> HRESULT {
                if (!frame || !buffer) {
                    return E_POINTER;
                }
                // Doubles as the check of the mode: one that isn't known gets 0 and is refused.
                const int32_t bytesPerPixel = mode == HBReadMode_UYVY           ? 2
                                              : mode == HBReadMode_BGRABottomUp ? 4
                                                                                : 0;
                if (bytesPerPixel == 0 || stride < m_config.width * bytesPerPixel) {
                    return E_INVALIDARG;
                }
                int64_t held = 0;
                const HRESULT hr = Resolve(*frame, held);
                if (hr != S_OK) {
                    return hr;
                }
                picture = m_core->InputPicture(m_input, held);
                if (!WholePicture(picture)) {
                    return E_FAIL;
                }
                *frame = held;
                ++m_core->Input(m_input).framesRead;
                return S_OK;
            },
            [&]() -> HRESULT {
                if (mode == HBReadMode_UYVY) {
                    for (int32_t line = 0; line < m_config.height; ++line) {
                        std::memcpy(static_cast<uint8_t*>(buffer) + static_cast<size_t>(line) * stride,
                                    picture->data() + static_cast<size_t>(line) * m_config.width * 2,
                                    static_cast<size_t>(m_config.width) * 2);
                    }
                } else {
                    // The conversion works on floating-point numbers for every pixel, which is the
                    // main reason for doing it outside the lock.
                    UyvyToBgraBottomUp(picture->data(), m_config.width, m_config.height,
                                       static_cast<uint8_t*>(buffer), stride);
                }
                return S_OK;
            });
    }
    HRESULT HBReadVideoFieldData(int64_t frame, void* buffer, int32_t stride) override {
        SharedPicture picture;
        return m_core->CallThenOutsideLock(
            m_config.name, "HBReadVideoFieldData", Args(frame, stride),
            [&]() -> HRESULT {
                if (!buffer) {
                    return E_POINTER;
                }
                if (stride < m_config.width * 2) {
                    return E_INVALIDARG;
                }
                // There is no way to return another frame's number here, so no later frame is put
                // in place of a missing one: a future frame gives S_FALSE and a lost one E_FAIL.
                if (!m_core->IsInputFrameHeld(m_input, frame)) {
                    return frame > m_core->NewestInputFrame(m_input) ? S_FALSE : E_FAIL;
                }
                picture = m_core->InputPicture(m_input, frame);
                if (!WholePicture(picture)) {
                    return E_FAIL;
                }
                ++m_core->Input(m_input).framesRead;
                return S_OK;
            },
            [&]() -> HRESULT {
                // Takes the even lines, 0, 2, 4 and so on, and packs them one after another: 540
                // lines from a picture of 1080. The buffer needs only half the picture's height.
                for (int32_t line = 0; line < m_config.height / 2; ++line) {
                    std::memcpy(static_cast<uint8_t*>(buffer) + static_cast<size_t>(line) * stride,
                                picture->data() + static_cast<size_t>(2 * line) * m_config.width * 2,
                                static_cast<size_t>(m_config.width) * 2);
                }
                return S_OK;
            });
    }
    HRESULT HBReadSoundData(void* buffer, uint32_t size, int64_t* frame, uint32_t* bytes, int32_t format,
                            uint32_t channelMask) override {
        return m_core->Call(
            m_config.name, "HBReadSoundData", Args(size, frame ? *frame : -1, format, channelMask),
            [&]() -> HRESULT {
                if (!buffer || !frame || !bytes) {
                    return E_POINTER;
                }
                // Unlike the picture reads, the whole of this runs under the lock, mixing and
                // copying included, since a frame of sound is small.
                int64_t held = 0;
                const HRESULT hr = Resolve(*frame, held);
                if (hr != S_OK) {
                    return hr;
                }
                // Every channel the mask asks for, in order: those the input lacks are silent, so a
                // caller's layout holds whatever the input carries.
                std::vector<int32_t> channels;
                for (int32_t channel = 0; channel < 32; ++channel) {
                    if (channelMask & (1u << channel)) {
                        channels.push_back(channel);
                    }
                }
                const int64_t samples = SamplesOf(held);
                // Size for the requested channels, present or not: at 48 kHz and 25 frames per
                // second a mask of 5, channels 0 and 2, needs 1920 × 2 × 4 = 15,360 bytes. A
                // buffer too small is refused before anything is written.
                const uint64_t needed = static_cast<uint64_t>(samples) * channels.size() * sizeof(float);
                if (needed > size) {
                    return E_INVALIDARG;
                }
                auto* out = static_cast<float*>(buffer);
                // Comes back interleaved on all the input's channels, not just those asked for.
                // Without it the samples carry stamps, from which a reader can tell frame and
                // channel.
                const auto sound = m_core->InputSound(m_input, held);
                const size_t inputChannels = static_cast<size_t>(std::max(m_config.channels, 1));
                for (int64_t sample = 0; sample < samples; ++sample) {
                    for (int32_t channel : channels) {
                        if (channel >= m_config.channels) {
                            *out++ = 0.0f;
                        } else if (sound) {
                            // Steps over all input channels to reach the wanted one: in stereo,
                            // sample 10 of channel 1 is at 21. Sound shorter than the frame is
                            // filled up with silence.
                            const size_t at = static_cast<size_t>(sample) * inputChannels + channel;
                            *out++ = at < sound->size() ? (*sound)[at] : 0.0f;
                        } else {
                            *out++ = StampedSample(held, channel);
                        }
                    }
                }
                *frame = held;
                *bytes = static_cast<uint32_t>(needed);
                return S_OK;
            });
    }
    HRESULT GetAudioInfo(int32_t* channels, int32_t* sampleRate) override {
        return m_core->Call(m_config.name, "GetAudioInfo", "", [&]() -> HRESULT {
            if (!channels || !sampleRate) {
                return E_POINTER;
            }
            *channels = m_config.channels;
            *sampleRate = m_config.sampleRate;
            return S_OK;
        });
    }
    HRESULT GetVideoModeInfoEx(HBVideoModeInfoEx* info) override {
        return m_core->Call(m_config.name, "GetVideoModeInfoEx", "", [&]() -> HRESULT {
            if (!info) {
                return E_POINTER;
            }
            *info = {};
            info->valid = 1;
            // The input has a single format, so each entry of the array gets the same values.
            for (auto& mode : info->mode) {
                mode.width = m_config.width;
                mode.height = m_config.height;
                mode.progressive = m_config.fieldOrder == FieldOrder::Progressive ? 1 : 0;
                mode.frameRate = m_config.rate.Value();
                mode.aspectX = m_config.aspectX;
                mode.aspectY = m_config.aspectY;
            }
            return S_OK;
        });
    }

private:
    // A picture the size of the input's frames: what the reads copy from.
    bool WholePicture(const SharedPicture& picture) const {
        // Also covers a null picture, so callers needn't test for one first.
        return picture && picture->size() >= static_cast<size_t>(m_config.width) * m_config.height * 2;
    }
    // The frame asked for, or the oldest later one held when it is gone.
    HRESULT Resolve(int64_t frame, int64_t& held) {
        // Tested first so that a frame still to come is reported as such and is not counted as
        // gone.
        if (frame > m_core->NewestInputFrame(m_input)) {
            return S_FALSE;
        }
        const std::optional<int64_t> found = m_core->HeldFrameFrom(m_input, frame);
        // Nothing at or after the frame is held, for instance when the frames up to the newest
        // were dropped. S_FALSE tells the caller to try again, as a later frame may yet come.
        if (!found) {
            return S_FALSE;
        }
        // Counts requests answered with a later frame, not frames lost: jumping from 50 to 76 adds
        // 1, and asking for 50 again adds another. It needs the lock, so this may be called only
        // from inside a board call.
        if (*found != frame) {
            ++m_core->Input(m_input).framesGone;
        }
        held = *found;
        return S_OK;
    }
    int64_t SamplesOf(int64_t frame) const {
        // The number differs from frame to frame at rates such as 29.97, where 1601 and 1602 take
        // turns, so it has to be asked for the very frame being read.
        return SamplesOfFrame(m_config.sampleRate, m_config.rate, frame);
    }

    std::shared_ptr<BoardCore> m_core;
    int32_t m_input;
    const VideoSourceConfig& m_config;
};

// A board as a unit, with its settings read straight from the configuration; it has no changing
// state of its own.
class BoardUnitObject final : public com::Object<IHBBoardDynSettingsSrv> {
public:
    BoardUnitObject(std::shared_ptr<BoardCore> core, int32_t index)
        : m_core(std::move(core)), m_config(m_core->Config().boards[index]) {}

    HRESULT GetDynSetting(int32_t setting, uint32_t* value) override {
        return m_core->Call(m_config.name, "GetDynSetting", Args(setting), [&]() -> HRESULT {
            if (!value) {
                return E_POINTER;
            }
            // The only setting known here; others are refused and value is left untouched.
            if (setting != HBDynSetting_TeletextLines) {
                return E_INVALIDARG;
            }
            *value = m_config.teletextLines;
            return S_OK;
        });
    }

private:
    std::shared_ptr<BoardCore> m_core;
    const BoardUnitConfig& m_config;
};

// The way into the board: it counts, names and describes the configured objects and makes them.
// Objects are made anew for each request, which works because their state lives in the core they
// share.
class ExtensionManager final : public com::Object<IHBExtMgr> {
public:
    explicit ExtensionManager(std::shared_ptr<BoardCore> core) : m_core(std::move(core)) {}

    HRESULT NextObject(int32_t type, int32_t* counter, HBObjectDesc* desc) override {
        return m_core->Call("ExtMgr", "NextObject", Args(type, counter ? *counter : -1), [&]() -> HRESULT {
            if (!counter || !desc) {
                return E_POINTER;
            }
            // S_FALSE ends the listing. An unknown type has a count of 0, so its listing ends at
            // once and nothing is described.
            if (*counter < 0 || *counter >= Count(type)) {
                return S_FALSE;
            }
            *desc = Describe(type, *counter);
            // The counter goes in as a 0-based index and comes out as the 1-based number. Starting
            // from 0, the first call describes index 0 and leaves both counter and number at 1;
            // the next call goes on from there.
            ++*counter;
            desc->number = *counter;
            return S_OK;
        });
    }
    HRESULT GetObjectFullName(int32_t type, int32_t number, BSTR* name) override {
        return m_core->Call("ExtMgr", "GetObjectFullName", Args(type, number), [&]() -> HRESULT {
            if (!name) {
                return E_POINTER;
            }
            *name = nullptr;
            // Takes the 1-based number that NextObject gives out, so 1 is the first object and 0
            // is refused, while get_HBObjectByIndex counts from 0.
            if (number < 1 || number > Count(type)) {
                return E_INVALIDARG;
            }
            *name = NewBstr(NameOf(type, number - 1));
            return S_OK;
        });
    }
    HRESULT get_HBObjectByIndex(int32_t index, int32_t type, IUnknown** object) override {
        return m_core->Call("ExtMgr", "get_HBObjectByIndex", Args(index, type), [&]() -> HRESULT {
            if (!object) {
                return E_POINTER;
            }
            *object = nullptr;
            // Negative indexes, those past the end and unknown types all stop here, before the
            // configuration is indexed by the object's constructor.
            if (index < 0 || index >= Count(type)) {
                return E_INVALIDARG;
            }
            void** out = reinterpret_cast<void**>(object);
            switch (type) {
                case HBObjType_TitleTarget:
                    // The temporary pointer lets go of the new object at the end of the statement;
                    // the reference taken by QueryInterface is the one the caller keeps.
                    return com::MakeObject<TitleTargetObject>(m_core, index)
                        ->QueryInterface(IUnknown::iid, out);
                case HBObjType_VideoSrc:
                    return com::MakeObject<CaptureObject>(m_core, index)->QueryInterface(IUnknown::iid, out);
                case HBObjType_Board:
                    return com::MakeObject<BoardUnitObject>(m_core, index)
                        ->QueryInterface(IUnknown::iid, out);
                default:
                    return E_INVALIDARG;
            }
        });
    }
    HRESULT get_HBRemoteObjectByIndex(int32_t index, int32_t type, IUnknown** object) override {
        return m_core->Call("ExtMgr", "get_HBRemoteObjectByIndex", Args(index, type), [&]() -> HRESULT {
            if (!object) {
                return E_POINTER;
            }
            *object = nullptr;
            // The virtual board runs in the caller's process: a title target's remote view is
            // the target itself. Other objects have none.
            if (type != HBObjType_TitleTarget) {
                // The type is judged before the index, so a capture or board gives E_NOTIMPL even
                // with an index that is out of range.
                return E_NOTIMPL;
            }
            if (index < 0 || index >= Count(type)) {
                return E_INVALIDARG;
            }
            return com::MakeObject<TitleTargetObject>(m_core, index)
                ->QueryInterface(IUnknown::iid, reinterpret_cast<void**>(object));
        });
    }

private:
    // Every index check in this class rests on this count; answering 0 for unknown types lets
    // those checks refuse them without a separate test.
    int32_t Count(int32_t type) const {
        const BoardConfig& config = m_core->Config();
        switch (type) {
            case HBObjType_TitleTarget:
                return static_cast<int32_t>(config.titleTargets.size());
            case HBObjType_VideoSrc:
                return static_cast<int32_t>(config.videoSources.size());
            case HBObjType_Board:
                return static_cast<int32_t>(config.boards.size());
            default:
                return 0;
        }
    }
    std::string NameOf(int32_t type, int32_t index) const {
        const BoardConfig& config = m_core->Config();
        switch (type) {
            case HBObjType_TitleTarget:
                return config.titleTargets[index].name;
            case HBObjType_VideoSrc:
                return config.videoSources[index].name;
            default:
                // Any type that isn't a target or an input is read as a board, so callers must
                // have checked type and index against Count first.
                return config.boards[index].name;
        }
    }
    HBObjectDesc Describe(int32_t type, int32_t index) const {
        const BoardConfig& config = m_core->Config();
        HBObjectDesc desc{};
        desc.type = type;
        // Minus one means no location. Targets and inputs replace it from their configuration,
        // while a board keeps it. The object's number stays 0 here and is filled in by NextObject.
        desc.locationFirst = -1;
        desc.locationSecond = -1;
        if (type == HBObjType_TitleTarget) {
            desc.boardNumber = config.titleTargets[index].board;
            desc.locationFirst = config.titleTargets[index].locationFirst;
            desc.locationSecond = config.titleTargets[index].locationSecond;
        } else if (type == HBObjType_VideoSrc) {
            desc.boardNumber = config.videoSources[index].board;
            desc.locationFirst = config.videoSources[index].locationFirst;
            desc.locationSecond = config.videoSources[index].locationSecond;
        } else if (type == HBObjType_Board) {
            desc.boardNumber = config.boards[index].number;
        }
        return desc;
    }

    std::shared_ptr<BoardCore> m_core;
};

}  // namespace

com::ComPtr<IHBExtMgr> MakeExtensionManager(std::shared_ptr<BoardCore> core) {
    // Callers get only the interface, since the classes are local to this file. The objects
    // reached through it share this core and keep it alive.
    return com::ComPtr<IHBExtMgr>(com::MakeObject<ExtensionManager>(std::move(core)).Get());
}

}  // namespace hbsdk
