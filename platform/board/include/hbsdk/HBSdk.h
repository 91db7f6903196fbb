#pragma once
// The video board and titling SDK as the service calls it: the extension manager and
// the objects it hands out (title targets, their regions, video sources, boards), and
// the picture helpers. Interfaces are COM-shaped (three unknown slots first, no data);
// identifiers and records are this board's own. Names in are NUL-terminated UTF-16;
// names out are BSTRs the caller frees. Results: 0 done, positive "not now, try again",
// negative failure.

#include <cstddef>
#include <cstdint>

#include "com/Bstr.h"
#include "com/Guid.h"
#include "com/Result.h"
#include "com/Unknown.h"

namespace hbsdk {

using com::BSTR;
using com::CLSID;
using com::GUID;
using com::HRESULT;
using com::IID;
using com::IUnknown;

inline constexpr CLSID CLSID_HBExtMgr = com::MakeGuid("C9A487A9-9F9B-4F04-A8EE-637BBF64CC26");
inline constexpr CLSID CLSID_HBImageScaler = com::MakeGuid("C18BD61F-876A-476C-8F95-F7914EAA1B1A");
inline constexpr CLSID CLSID_HBVideoDeinterlacer = com::MakeGuid("4E611A52-C40C-4BF4-8AD4-110840F1F07E");

// Object types of the extension manager.
inline constexpr int32_t HBObjType_Board = 1;
inline constexpr int32_t HBObjType_VideoMixSrc = 2;
inline constexpr int32_t HBObjType_TitleTarget = 4;
inline constexpr int32_t HBObjType_VideoSrc = 9;

// Shot formats.
inline constexpr int32_t HBShotFormat_UYVY = 2;
inline constexpr int32_t HBShotFormat_BGR24 = 3;
inline constexpr int32_t HBShotFormat_BGRA = 7;

// Picture formats of IStretchImage.
inline constexpr int32_t HBStretchFormat_UYVY = 0;
inline constexpr int32_t HBStretchFormat_BGR24 = 5;
inline constexpr int32_t HBStretchFormat_BGRA = 8;

// Picture layouts of IHBCapture::ReadVideoFrame.
inline constexpr int32_t HBReadMode_BGRABottomUp = 0;
inline constexpr int32_t HBReadMode_UYVY = 2;

// SetParams flags: which fields of the region record apply.
inline constexpr uint32_t HBRegionParam_Position = 1;
inline constexpr uint32_t HBRegionParam_Size = 2;
inline constexpr uint32_t HBRegionParam_Level = 4;
inline constexpr uint32_t HBRegionParam_Layer = 8;
inline constexpr uint32_t HBRegionParam_Active = 16;
inline constexpr uint32_t HBRegionParam_AnimateLevel = 32;

// Region run states of GetRunState.
inline constexpr int32_t HBRunState_Idle = 0;
inline constexpr int32_t HBRunState_Running = 1;
inline constexpr int32_t HBRunState_Frozen = 2;

// The dynamic board setting that holds the mask of teletext VBI lines.
inline constexpr int32_t HBDynSetting_TeletextLines = 302;

#pragma pack(push, 4)
// One object as the extension manager describes it while walking.
struct HBObjectDesc {
    int32_t type;
    int32_t number;          // the walk counter after the step (get_HBObjectByIndex takes number - 1)
    int32_t boardNumber;     // the board the object belongs to
    int32_t locationFirst;   // with locationSecond pairs a title target with its board's video source;
    int32_t locationSecond;  // negative: none
    int32_t reserved[3];
};
static_assert(sizeof(HBObjectDesc) == 32);

struct KRTitleTargetParams {
    int32_t width;
    int32_t height;
    double frameRate;
    double firstFieldValue;   // above 0.001: interlaced, bottom field first
    double secondFieldValue;  // above 0.001: interlaced, top field first
};
static_assert(sizeof(KRTitleTargetParams) == 32);

// The 48-byte region record of GetStatus and SetParams.
struct KRTitleRegionParams {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    int32_t layer;
    int32_t level;  // 0..255
    int32_t active;
    int32_t playedFrames;  // region frame of the next shot to be shown
    int32_t fromFrame;     // level animation: region frames
    int32_t toFrame;
    int32_t runState;
    int32_t currentFrame;  // board frame being rendered
};
static_assert(sizeof(KRTitleRegionParams) == 48);
static_assert(offsetof(KRTitleRegionParams, playedFrames) == 28);
static_assert(offsetof(KRTitleRegionParams, currentFrame) == 44);

// The description of a shot handed to AddShot and CommitShot.
struct KRTitleShot {
    int32_t reserved;
    int32_t format;
    int32_t frame;  // region frame on which the shot is shown
    int32_t width;
    int32_t height;
    int32_t level;
    int32_t flags;
};
static_assert(sizeof(KRTitleShot) == 28);

// The description of a shot handed over with SubmitShot.
struct KRTitleShotInfo {
    int32_t format;
    int32_t frame;
    int32_t width;
    int32_t height;
};

// The 56-byte record of GetRegionInfo; the layer value is at byte 52.
struct KRTitleRegionInfo {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    int32_t alpha;
    int32_t flag;
    double volume;
    int32_t reserved[5];
    int32_t layer;
};
static_assert(sizeof(KRTitleRegionInfo) == 56);
static_assert(offsetof(KRTitleRegionInfo, layer) == 52);

struct KRTitleAudioLanguageDesc {
    double frameRate;
    int32_t sampleRate;
    int32_t channels;
};

struct HBFrameInfo {
    int64_t frame;
    int64_t time;       // in timeUnits per second
    int64_t timeUnits;  // 0 or 10,000,000: 100-ns units
};

struct HBVideoModeDesc {
    int32_t width;
    int32_t height;
    int32_t progressive;
    int32_t reserved;
    double frameRate;
    int32_t aspectX;
    int32_t aspectY;
};

struct HBVideoModeInfoEx {
    int32_t valid;  // non-zero: mode[0] holds the input's mode
    int32_t reserved;
    HBVideoModeDesc mode[2];
};
#pragma pack(pop)

#define HB_INTERFACE(name, text) \
    struct name : IUnknown {     \
        static constexpr IID iid = com::MakeGuid(text);

#define HB_INTERFACE_END(name) \
protected:                     \
    ~name() = default;         \
    }

HB_INTERFACE(IHBExtMgr, "7C3E502D-ACE8-4380-BA48-35A1F945EAFB")
// Walks the objects of one type: each success advances *counter; non-zero at the end.
virtual HRESULT NextObject(int32_t type, int32_t* counter, HBObjectDesc* desc) = 0;
// The name of object `number` (the counter after NextObject).
virtual HRESULT GetObjectFullName(int32_t type, int32_t number, BSTR* name) = 0;
virtual HRESULT get_HBObjectByIndex(int32_t index, int32_t type, IUnknown** object) = 0;
virtual HRESULT get_HBRemoteObjectByIndex(int32_t index, int32_t type, IUnknown** object) = 0;
HB_INTERFACE_END(IHBExtMgr);

HB_INTERFACE(IKRTitleTarget, "F8CADBA5-9669-4606-932F-C8154650B266")
virtual HRESULT GetTargetParams(KRTitleTargetParams* params) = 0;
HB_INTERFACE_END(IKRTitleTarget);

HB_INTERFACE(IKRTitleTargetTimesEx, "E1466EA6-3B07-4277-B41E-D69D5AD29B4A")
// A reference frame with its time on the board clock, on the host clock and on the
// capture clock (the clock of IHBCapture::GetFrameInfo).
virtual HRESULT GetTimes(int64_t* frame, int64_t* boardTime, int64_t* hostTime, int64_t* captureTime) = 0;
// The frame being rendered and the frame on air now.
virtual HRESULT GetCurrentFrames(int64_t* renderFrame, int64_t* showFrame) = 0;
HB_INTERFACE_END(IKRTitleTargetTimesEx);

HB_INTERFACE(IKRTitleFrameRate, "FDCF8DF5-603C-43B1-BABC-520FA91EDFF1")
virtual HRESULT GetFrameRate(double* rate) = 0;
HB_INTERFACE_END(IKRTitleFrameRate);

HB_INTERFACE(IKRTitleSurfaceBackground, "AD331320-8F16-4518-9582-2497754DBCF3")
virtual HRESULT GetHardFrameParams(int32_t* width, int32_t* height, int32_t* aspectX, int32_t* aspectY,
                                   int32_t* frameStructure) = 0;
// Fails when `layer` is taken on the target.
virtual HRESULT CreateTitleBackgroundRegion(const char16_t* name, int32_t layer, int32_t reserved,
                                            int32_t fifoFrames, IUnknown** region) = 0;
HB_INTERFACE_END(IKRTitleSurfaceBackground);

HB_INTERFACE(IKRTitleRegionFactory, "6404D307-0650-48D9-B8AF-C2251176346B")
// A rectangle region without a layer until SetParams gives it one.
virtual HRESULT CreateTitleRectRegion(const char16_t* name, int32_t maxWidth, int32_t maxHeight,
                                      IUnknown** region) = 0;
// A region whose shot memory holds `bytes` (its FIFO depth is bytes over one picture).
virtual HRESULT CreateTitleRegion(int64_t bytes, IUnknown** region) = 0;
HB_INTERFACE_END(IKRTitleRegionFactory);

HB_INTERFACE(IKRTitleTargetRegions, "568D06D9-1A7A-40FF-90ED-0EE05713E7E8")
virtual HRESULT ReleaseRegion(const char16_t* name, int32_t flags) = 0;
HB_INTERFACE_END(IKRTitleTargetRegions);

HB_INTERFACE(IKRTitleTargetAudio, "D65425CA-6959-4987-B7C1-83E32D09037F")
virtual HRESULT GetLanguageCount(int32_t* count) = 0;
virtual HRESULT GetLanguageDesc(int32_t language, KRTitleAudioLanguageDesc* desc) = 0;
HB_INTERFACE_END(IKRTitleTargetAudio);

HB_INTERFACE(IKRTitleNamedRegions, "7604F0CE-D28C-4138-8D84-23BDB7352333")
virtual HRESULT SetRegionAlfa(const char16_t* name, int32_t alpha) = 0;
virtual HRESULT SetRegionVolume(const char16_t* name, double volume) = 0;
// Ramps from the value at board frame `first` to `alpha` at board frame `last`.
virtual HRESULT AnimateRegionAlfa(const char16_t* name, int32_t alpha, int64_t first, int64_t last) = 0;
virtual HRESULT AnimateRegionVolume(const char16_t* name, double volume, int64_t first, int64_t last) = 0;
virtual HRESULT SetRegionFlag(const char16_t* name, int32_t flag) = 0;
virtual HRESULT GetRegionInfo(const char16_t* name, KRTitleRegionInfo* info) = 0;
HB_INTERFACE_END(IKRTitleNamedRegions);

HB_INTERFACE(IKRTitleNamedRegions6, "027D9782-1E04-40FA-9C0D-BAD34CD2D660")
// Ramps the volume from board frame `frame` over `seconds`.
virtual HRESULT AnimateRegionVolume(const char16_t* name, double volume, int64_t frame, double seconds) = 0;
HB_INTERFACE_END(IKRTitleNamedRegions6);

HB_INTERFACE(IKRTitleRegionList, "B081CBDC-06C4-4E86-9E15-75F3CF696678")
virtual HRESULT ListRegions(int32_t capacity, BSTR* names, int32_t* count) = 0;
virtual HRESULT GetRegionFlags(const char16_t* name, uint32_t* flags, int32_t* value) = 0;
virtual HRESULT GetOptionCount(const char16_t* name, int32_t* count) = 0;
virtual HRESULT GetOption(const char16_t* name, int32_t index, BSTR* text, int32_t* value,
                          int32_t* reserved) = 0;
virtual HRESULT SelectOption(const char16_t* name, int32_t value, int32_t reserved) = 0;
HB_INTERFACE_END(IKRTitleRegionList);

HB_INTERFACE(IKRTitleRegionEx2, "67821119-6759-47B4-9DB2-D28EC52EB1C8")
// `flags` are HBRegionParam_* bits; `value` (may be null) is given back as the flags applied.
virtual HRESULT SetParams(uint32_t flags, int32_t* value, const KRTitleRegionParams* params) = 0;
virtual HRESULT GetStatus(KRTitleRegionParams* params) = 0;
// (1,1,F) show from board frame F, (0,0,F) stop at F, (1,0,F) freeze at F; F = 0: now.
// (0,0,0) stops at once and returns the region to its start.
virtual HRESULT Animate(int32_t show, int32_t start, int64_t frame) = 0;
virtual HRESULT GetRunState(int32_t* state) = 0;
// stride 0: the `bytes` given are one line, repeated over the shot's height.
virtual HRESULT AddShot(int32_t format, const void* data, uint32_t bytes, int32_t stride,
                        const KRTitleShot* shot) = 0;
// A buffer for the next shot; positive when the FIFO has no room now.
virtual HRESULT GetShotBuffer(uint32_t size, void** buffer) = 0;
virtual HRESULT CommitShot(int32_t reserved, uint32_t size, const KRTitleShot* shot) = 0;
virtual HRESULT SubmitShot(int32_t reserved, uint32_t size, const KRTitleShotInfo* shot) = 0;
virtual HRESULT HasRoom(int32_t shots, int32_t* room) = 0;
virtual HRESULT Flush() = 0;
virtual HRESULT SetRegionOption(int32_t option, int32_t value) = 0;
HB_INTERFACE_END(IKRTitleRegionEx2);

HB_INTERFACE(IKRTitleRegionMix, "FA2A87F7-FE50-4215-A332-C032BA566055")
virtual HRESULT SetLevel(double level) = 0;
virtual HRESULT SetActive(int32_t active) = 0;
virtual HRESULT SetMode(int32_t mode) = 0;
// Ramps to `level` from region frame `frame` over `seconds`.
virtual HRESULT AnimateLevel(int64_t frame, double level, double seconds) = 0;
HB_INTERFACE_END(IKRTitleRegionMix);

HB_INTERFACE(IKRTitleRegionAudio, "7E35D78E-619B-48D2-A485-36A952A4410D")
// Sound is stereo 32-bit float interleaved at 48 kHz, one FIFO per language.
virtual HRESULT GetLanguageCount(int32_t* count) = 0;
virtual HRESULT SetBufferFrames(int32_t language, int32_t frames) = 0;
// Empties the language and starts its sound at region frame `frame`.
virtual HRESULT ResetLanguage(int32_t language, int64_t frame) = 0;
// Takes what fits; positive when nothing fits now.
virtual HRESULT AddSound(int32_t language, uint32_t bytes, const void* data, uint32_t* written) = 0;
virtual HRESULT AddSilence(int32_t language, uint32_t bytes) = 0;
virtual HRESULT GetFreeBytes(int32_t language, uint32_t* bytes) = 0;
virtual HRESULT SetMute(int32_t language, int32_t mute) = 0;
virtual HRESULT SetVolume(int32_t language, double volume) = 0;
// Ramps to `volume` from region frame `frame` over `seconds`.
virtual HRESULT RampVolume(int32_t language, double volume, int64_t frame, double seconds) = 0;
HB_INTERFACE_END(IKRTitleRegionAudio);

HB_INTERFACE(IKRTitleRegionAudioLanguages, "5B03A4BA-B2F8-41CB-B4EB-251D88D72D90")
virtual HRESULT AddLanguage(int32_t language) = 0;
HB_INTERFACE_END(IKRTitleRegionAudioLanguages);

HB_INTERFACE(IKRTitleRegionName, "EB2D6C97-F5D8-483C-915F-DF26D0474024")
virtual HRESULT GetName(BSTR* name) = 0;
virtual HRESULT SetName(const char16_t* name) = 0;
HB_INTERFACE_END(IKRTitleRegionName);

HB_INTERFACE(IKRTitleRegionCustomData2, "F1FEFBC6-C883-4A8C-A0EB-B75C621D80F7")
virtual HRESULT GetCustomDataTypesCount(int32_t* count) = 0;
virtual HRESULT GetCustomDataTypeName(int32_t index, BSTR* name) = 0;
// Data carried by the output frame that shows region frame `frame`.
virtual HRESULT PutCustomData(int32_t type, int32_t reserved, int64_t frame, const void* data,
                              uint32_t size) = 0;
virtual HRESULT PutCustomText(int32_t type, int32_t reserved, int64_t frame, const char16_t* text) = 0;
HB_INTERFACE_END(IKRTitleRegionCustomData2);

HB_INTERFACE(IHBCapture, "B5C2A59B-1CD0-485B-B9FD-F6A5A24B7D49")
// The newest captured frame and its time.
virtual HRESULT HBGetVideoTime(int64_t* frame, int64_t* time) = 0;
virtual HRESULT HBGetVideoParams(int32_t* width, int32_t* height, double* frameRate, double* firstFieldValue,
                                 double* secondFieldValue) = 0;
// 0 with the frame's record; positive when it is not captured yet; a frame no longer
// held gives the oldest later frame's record.
virtual HRESULT GetFrameInfo(int64_t frame, HBFrameInfo* info) = 0;
// 0 while the frame is held; positive when not captured yet; negative when gone.
virtual HRESULT CheckFrame(int64_t frame) = 0;
virtual HRESULT GetBufferState(int32_t* bufferedFrames, int64_t* newestFrame) = 0;
// UYVY (mode 2), top line first.
virtual HRESULT HBReadVideoFrameDataExI(void* buffer, uint32_t size, int32_t stride, int32_t x, int32_t y,
                                        int32_t width, int32_t height, int64_t frame, int64_t* readFrame,
                                        int32_t mode) = 0;
// Reads *frame (or the oldest later frame held, given back in *frame) in a
// HBReadMode_* layout.
virtual HRESULT ReadVideoFrame(int64_t* frame, void* buffer, int32_t stride, int32_t mode) = 0;
// One field (every second line from the top) of the frame, UYVY.
virtual HRESULT HBReadVideoFieldData(int64_t frame, void* buffer, int32_t stride) = 0;
// 32-bit float samples of the channels in `channelMask`, interleaved, for *frame.
virtual HRESULT HBReadSoundData(void* buffer, uint32_t size, int64_t* frame, uint32_t* bytes, int32_t format,
                                uint32_t channelMask) = 0;
virtual HRESULT GetAudioInfo(int32_t* channels, int32_t* sampleRate) = 0;
HB_INTERFACE_END(IHBCapture);

HB_INTERFACE(IHBCaptureVideoModeInfoEx, "2CF74318-2342-450A-B7F4-111C7BD7A411")
virtual HRESULT GetVideoModeInfoEx(HBVideoModeInfoEx* info) = 0;
HB_INTERFACE_END(IHBCaptureVideoModeInfoEx);

HB_INTERFACE(IHBBoardDynSettingsSrv, "CB713EF2-CB9C-4EF7-9916-0B89D61E1D99")
virtual HRESULT GetDynSetting(int32_t setting, uint32_t* value) = 0;
HB_INTERFACE_END(IHBBoardDynSettingsSrv);

HB_INTERFACE(IStretchImage, "A2F67C16-96AC-47D7-B688-A7520C9D9F17")
virtual HRESULT Stretch(void* destination, const void* source, int32_t destinationWidth,
                        int32_t destinationHeight, int32_t sourceWidth, int32_t sourceHeight,
                        int32_t destinationStride, int32_t sourceStride, int32_t format) = 0;
HB_INTERFACE_END(IStretchImage);

HB_INTERFACE(IVideoDeinterlacer, "ED2D84C9-B77F-4417-94EF-86661BA2A9EF")
virtual HRESULT Initialize(int32_t mode) = 0;
// Takes a UYVY picture; `code` 5: top field first, 6: bottom field first.
virtual HRESULT PushPicture(const void* picture, int32_t width, int32_t height, int32_t stride,
                            int32_t code) = 0;
// Field 0 or 1 of the picture pushed before the last one, line-doubled to a full UYVY picture.
virtual HRESULT GetFieldPicture(int32_t field, void* picture, int32_t stride) = 0;
HB_INTERFACE_END(IVideoDeinterlacer);

#undef HB_INTERFACE
#undef HB_INTERFACE_END

}  // namespace hbsdk

namespace KRTMPlaybackLib {

// Implemented by a receiver of the first picture a playback shows.
struct IKRTMFirstFrameCallback : com::IUnknown {
    static constexpr com::IID iid = com::MakeGuid("4BE0F2A1-6182-4CA3-B128-7A400E18DB22");
    virtual com::HRESULT SetImage(const void* data, uint32_t bytes, int32_t stride, int32_t width,
                                  int32_t height, int32_t pixelFormat) = 0;

protected:
    ~IKRTMFirstFrameCallback() = default;
};

struct IKRTMFirstFrameSource : com::IUnknown {
    static constexpr com::IID iid = com::MakeGuid("EFDFA98F-4AF0-4B77-9FAD-5DFC8DEAC2D9");
    virtual com::HRESULT SetFirstFrameCallback(IKRTMFirstFrameCallback* callback) = 0;

protected:
    ~IKRTMFirstFrameSource() = default;
};

}  // namespace KRTMPlaybackLib
