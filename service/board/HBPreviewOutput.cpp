#include "board/HBPreviewOutput.h"

#include <cmath>

#include "board/HBTimeline.h"
#include "board/TitleTargets.h"
#include "com/Bstr.h"
#include "com/ClassRegistry.h"
#include "common/Logging.h"

using com::ComPtr;
using com::HRESULT;
using namespace hbsdk;

namespace {

constexpr int kNoPlayer = 3;
constexpr int kRegionAttempts = 5;
constexpr int32_t kRegionFifoFrames = 3;
constexpr int64_t kHnsPerSecond = 10'000'000;

int32_t BytesPerPixel(int32_t shotFormat) {
    switch (shotFormat) {
        case HBShotFormat_BGR24:
            return 3;
        case 0:
            return 4;
        default:
            return 2;
    }
}

}  // namespace

std::shared_ptr<IHBPreview> CHBPreview::Create(const std::string& outputName, const std::wstring& regionBase,
                                               int firstRegionLayer, std::shared_ptr<ILogger> logger) {
    return HBPreviewOutput::Create(outputName, regionBase, firstRegionLayer, std::move(logger));
}

std::shared_ptr<HBPreviewOutput> HBPreviewOutput::Create(const std::string& outputName,
                                                         const std::wstring& regionBase, int firstRegionLayer,
                                                         std::shared_ptr<ILogger> logger) {
    std::shared_ptr<HBPreviewOutput> preview(new HBPreviewOutput());
    if (!preview->Init(outputName, regionBase, firstRegionLayer, logger)) {
        preview->Close();
        return nullptr;
    }
    return preview;
}

HBPreviewOutput::~HBPreviewOutput() {
    Close();
}

bool HBPreviewOutput::Init(const std::string& outputName, const std::wstring& regionBase,
                           int firstRegionLayer, const std::shared_ptr<ILogger>& owner) {
    std::lock_guard lock(m_mutex);
    m_logger = owner ? owner->CreateLogger("PST") : nullptr;
    ComPtr<IKRTitleNamedRegions> namedRegions;
    if (!FindTitleTarget(m_logger, "CHBPreview::Init", outputName.c_str(),
                         namedRegions.ReleaseAndGetAddressOf())) {
        return false;
    }
    const auto target = namedRegions.As<IKRTitleTarget>();
    if (!target) {
        LogPrint(m_logger, eLogLevel_Error, "CHBPreview::Init #11 QueryInterface(&IKRTitleTarget) ERROR\n");
        return false;
    }
    KRTitleTargetParams params{};
    if (com::Succeeded(target->GetTargetParams(&params)) && params.frameRate > 0.5) {
        m_frameRate = params.frameRate;
    }
    const auto background = namedRegions.As<IKRTitleSurfaceBackground>();
    if (!background) {
        LogPrint(m_logger, eLogLevel_Error,
                 "CHBPreview::Init #12 QueryInterface(&IKRTitleSurfaceBackground) ERROR\n");
        return false;
    }
    int32_t aspectX = 16;
    int32_t aspectY = 9;
    int32_t structure = 0;
    if (const HRESULT hr =
            background->GetHardFrameParams(&m_width, &m_height, &aspectX, &aspectY, &structure);
        com::Failed(hr)) {
        LogPrint(m_logger, eLogLevel_Error, "CHBPreview::Init #13 GetHardFrameParams() ERROR = 0x%X\n",
                 static_cast<unsigned>(hr));
        return false;
    }
    m_aspect = aspectY != 0 ? static_cast<double>(aspectX) / aspectY : 16.0 / 9.0;
    m_titleTimes = namedRegions.As<IKRTitleTargetTimesEx>();
    if (!m_titleTimes) {
        LogPrint(m_logger, eLogLevel_Error,
                 "CHBPreview::Init #14 QueryInterface(&IKRTitleTargetTimesEx) ERROR\n");
        return false;
    }
    const std::u16string name = WideToBoardText(regionBase);
    ComPtr<com::IUnknown> region;
    for (int i = 0; i < kRegionAttempts && !region; ++i) {
        if (com::Failed(background->CreateTitleBackgroundRegion(
                name.c_str(), firstRegionLayer + i, 0, kRegionFifoFrames, region.ReleaseAndGetAddressOf()))) {
            region = nullptr;
        }
    }
    if (!region) {
        LogPrint(m_logger, eLogLevel_Error, "CHBPreview::Init #15 ERROR on CreateTitleBackgroundRegion\n");
        return false;
    }
    m_region = region.As<IKRTitleRegionEx2>();
    if (!m_region) {
        LogPrint(m_logger, eLogLevel_Error,
                 "CHBPreview::Init #16 ERROR on QueryInterface(IKRTitleRegionEx2)\n");
        return false;
    }
    std::vector<int32_t> values;
    DiscoverLiveInputs(regionBase, namedRegions.Get(), m_liveInputs, values);
    m_namedRegions = namedRegions;

    // One black line, repeated over the picture: as wide as the output, however wide that is.
    m_blackLine.resize(static_cast<size_t>(std::max(m_width, 2) / 2) * 4);
    for (size_t i = 0; i + 3 < m_blackLine.size(); i += 4) {
        m_blackLine[i] = 0x80;
        m_blackLine[i + 1] = 0x10;
        m_blackLine[i + 2] = 0x80;
        m_blackLine[i + 3] = 0x10;
    }
    HRESULT hr = QueueBlack(0);
    if (com::Succeeded(hr)) {
        hr = m_region->Animate(1, 1, 0);
    }
    if (com::Succeeded(hr)) {
        hr = SetLevel(HBRegionParam_Level, 255, 0, 0);
    }
    if (com::Failed(hr)) {
        LogPrint(m_logger, eLogLevel_Error, "CHBPreview::Init #17 ERROR on the black picture = 0x%X\n",
                 static_cast<unsigned>(hr));
        return false;
    }
    return true;
}

HRESULT HBPreviewOutput::QueueBlack(int32_t frame) {
    const KRTitleShot shot{0, HBShotFormat_UYVY, frame, m_width, m_height, 255, 0};
    return m_region->AddShot(HBShotFormat_UYVY, m_blackLine.data(), static_cast<uint32_t>(m_blackLine.size()),
                             0, &shot);
}

HRESULT HBPreviewOutput::SetLevel(uint32_t flags, int32_t level, int32_t from, int32_t to) {
    KRTitleRegionParams record{};
    m_region->GetStatus(&record);
    record.level = level;
    record.fromFrame = from;
    record.toFrame = to;
    return m_region->SetParams(flags, nullptr, &record);
}

void HBPreviewOutput::Close() {
    std::lock_guard lock(m_mutex);
    m_region = nullptr;
    m_namedRegions = nullptr;
    m_titleTimes = nullptr;
    m_scaler = nullptr;
    m_liveInputs.clear();
}

void HBPreviewOutput::SetTimeOffset(int64_t offset) {
    std::lock_guard lock(m_mutex);
    m_timeOffset = offset;
}

std::vector<std::wstring> HBPreviewOutput::GetLiveInputs() {
    std::lock_guard lock(m_mutex);
    return m_liveInputs;
}

void HBPreviewOutput::SetLiveInputs(const std::vector<std::wstring>& inputs) {
    std::lock_guard lock(m_mutex);
    m_liveInputs = inputs;
}

int HBPreviewOutput::AttachedPlayer() {
    std::lock_guard lock(m_mutex);
    return m_attachedPlayer;
}

HRESULT HBPreviewOutput::QueryInterface(const com::IID& iid, void** out) {
    if (!out) {
        return com::E_POINTER;
    }
    if (iid == com::IID_IUnknown || iid == KRTMPlaybackLib::IKRTMFirstFrameCallback::iid) {
        *out = static_cast<KRTMPlaybackLib::IKRTMFirstFrameCallback*>(this);
        return com::S_OK;
    }
    *out = nullptr;
    return com::E_NOINTERFACE;
}

void HBPreviewOutput::BeforePrepareMovie(int playerId, IUnknown* playback) {
    std::lock_guard lock(m_mutex);
    if (!m_region || !m_namedRegions) {
        return;
    }
    m_attachedPlayer = playerId;
    const auto source = ComPtr<com::IUnknown>(playback).As<KRTMPlaybackLib::IKRTMFirstFrameSource>();
    if (!source) {
        LogPrint(m_logger, eLogLevel_Error, "CHBPreview::BeforePrepareMovie INTERNAL ERROR !!!\n");
        return;
    }
    if (const HRESULT hr = source->SetFirstFrameCallback(this); com::Failed(hr)) {
        LogPrint(m_logger, eLogLevel_Error,
                 "CHBPreview::BeforePrepareMovie ERROR on SetFirstFrameCallback, hres=0x%X !!!\n",
                 static_cast<unsigned>(hr));
    }
}

void HBPreviewOutput::AttachTimeline(int playerId, std::shared_ptr<HBTimeline> timeline) {
    std::lock_guard lock(m_mutex);
    if (!m_region || !m_namedRegions || !timeline) {
        return;
    }
    m_attachedPlayer = playerId;
    timeline->SetFrameCallback(this);
}

void HBPreviewOutput::LogRefusedSound(const char* caller, const std::u16string& region, HRESULT hr) {
    if (com::Failed(hr)) {
        LogPrintUtf8(m_logger, eLogLevel_Error, "CHBPreview::%s - volume of '%s' refused, ERROR = 0x%X\n",
                     caller, com::Utf16ToUtf8(region).c_str(), static_cast<unsigned>(hr));
    }
}

void HBPreviewOutput::HideShownInput(bool animated, int64_t frame) {
    if (m_shownLiveInput.empty()) {
        return;
    }
    const std::u16string name = WideToBoardText(m_shownLiveInput);
    if (animated) {
        m_namedRegions->AnimateRegionAlfa(name.c_str(), 0, frame, frame);
        LogRefusedSound("HideShownInput", name,
                        m_namedRegions->AnimateRegionVolume(name.c_str(), 0, frame, frame));
    } else {
        m_namedRegions->SetRegionAlfa(name.c_str(), 0);
        LogRefusedSound("HideShownInput", name, m_namedRegions->SetRegionVolume(name.c_str(), 0.0));
    }
    m_shownLiveInput.clear();
}

HRESULT HBPreviewOutput::SetImage(const void* data, uint32_t bytes, int32_t stride, int32_t width,
                                  int32_t height, int32_t pixelFormat) {
    std::lock_guard lock(m_mutex);
    if (!m_region || !m_namedRegions) {
        return com::S_OK;
    }
    KRTitleRegionParams status{};
    HRESULT hr = m_region->GetStatus(&status);
    if (com::Failed(hr)) {
        LogPrint(m_logger, eLogLevel_Error, "CHBPreview::SetImage #1 - Unexpected error hres=0x%X\n",
                 static_cast<unsigned>(hr));
        return 0;
    }
    int32_t format = HBShotFormat_UYVY;
    switch (pixelFormat) {
        case 0:
            format = HBShotFormat_UYVY;
            break;
        case 7:
            format = HBShotFormat_BGR24;
            break;
        case 1:
        case 2:
            format = 0;
            break;
        default:
            LogPrint(m_logger, eLogLevel_Error,
                     "CHBPreview::SetImage #2 - Wrang pixel format %d for CHBPreview::SetImage() callback\n",
                     pixelFormat);
            break;
    }
    const KRTitleShot shot{0, format, status.playedFrames, width, height, 255, 0};
    hr = com::E_FAIL;
    bool sent = false;
    if (width != m_width) {
        if (!m_scaler) {
            com::CoCreateInstance(CLSID_HBImageScaler, nullptr, com::CLSCTX_ALL, IStretchImage::iid,
                                  m_scaler.ReleaseAndGetVoidAddress());
        }
        // The scaled picture keeps the pixel size of its format.
        const int32_t lineBytes = m_width * BytesPerPixel(format);
        const uint32_t size = static_cast<uint32_t>(lineBytes) * static_cast<uint32_t>(height);
        void* buffer = nullptr;
        if (m_scaler && m_region->GetShotBuffer(size, &buffer) == com::S_OK && buffer) {
            const int32_t scalerFormat = format == HBShotFormat_BGR24 ? HBStretchFormat_BGR24
                                         : format == 0                ? HBStretchFormat_BGRA
                                                                      : HBStretchFormat_UYVY;
            m_scaler->Stretch(buffer, data, m_width, height, width, height, lineBytes, stride, scalerFormat);
            KRTitleShot scaled = shot;
            scaled.width = m_width;
            hr = m_region->CommitShot(0, size, &scaled);
            sent = true;
        }
    }
    if (!sent) {
        hr = m_region->AddShot(format, data, bytes, stride, &shot);
    }
    if (com::Failed(hr)) {
        LogPrint(m_logger, eLogLevel_Error,
                 "CHBPreview::SetImage #3 - m_pIRegion->AddShot(%dx%d, stride=%d, format=%d) ERROR = 0x%X\n",
                 width, height, stride, pixelFormat, static_cast<unsigned>(hr));
    }
    status.level = 255;
    hr = m_region->SetParams(HBRegionParam_Level, nullptr, &status);
    HideShownInput(false, 0);
    return hr;
}

void HBPreviewOutput::ShowLiveInput(int playerId, int inputIndex) {
    std::lock_guard lock(m_mutex);
    if (!m_region || !m_namedRegions) {
        return;
    }
    if (!m_shownLiveInput.empty()) {
        // It stays the shown input until another replaces it.
        const std::u16string shown = WideToBoardText(m_shownLiveInput);
        m_namedRegions->SetRegionAlfa(shown.c_str(), 0);
        LogRefusedSound("ShowLiveInput", shown, m_namedRegions->SetRegionVolume(shown.c_str(), 0.0));
    }
    if (inputIndex < 0 || inputIndex >= static_cast<int>(m_liveInputs.size())) {
        return;
    }
    m_attachedPlayer = playerId;
    m_shownLiveInput = m_liveInputs[inputIndex];
    const std::u16string name = WideToBoardText(m_shownLiveInput);
    m_namedRegions->SetRegionAlfa(name.c_str(), 255);
    LogRefusedSound("ShowLiveInput", name, m_namedRegions->SetRegionVolume(name.c_str(), 1.0));
    m_namedRegions->SetRegionFlag(name.c_str(), 0);
    SetLevel(HBRegionParam_Level, 0, 0, 0);
}

void HBPreviewOutput::AfterStart(int playerId, int64_t time) {
    std::lock_guard lock(m_mutex);
    if (!m_region || !m_namedRegions || playerId != m_attachedPlayer) {
        return;
    }
    int64_t referenceFrame = 0;
    int64_t referenceTime = 0;
    int64_t hostTime = 0;
    int64_t captureTime = 0;
    HRESULT hr = m_titleTimes->GetTimes(&referenceFrame, &referenceTime, &hostTime, &captureTime);
    if (com::Failed(hr)) {
        LogPrint(m_logger, eLogLevel_Error, "CHBPreview::AfterStart #1 - unexpecte error hres=0x%X\n",
                 static_cast<unsigned>(hr));
        return;
    }
    KRTitleRegionParams status{};
    hr = m_region->GetStatus(&status);
    if (com::Failed(hr)) {
        LogPrint(m_logger, eLogLevel_Error, "CHBPreview::AfterStart #2 - unexpecte error hres=0x%X\n",
                 static_cast<unsigned>(hr));
        return;
    }
    int64_t current = status.currentFrame;
    int64_t local = status.playedFrames;
    if (time != 0) {
        const int64_t switchFrame =
            referenceFrame + static_cast<int64_t>(static_cast<double>(m_timeOffset + time - referenceTime) *
                                                      m_frameRate / kHnsPerSecond +
                                                  0.499);
        if (switchFrame > current) {
            local += switchFrame - current;
            current = switchFrame;
        }
    }
    hr = QueueBlack(static_cast<int32_t>(local));
    if (com::Failed(hr)) {
        LogPrint(m_logger, eLogLevel_Error, "CHBPreview::AfterStart #3 - unexpecte error hres=0x%X\n",
                 static_cast<unsigned>(hr));
        return;
    }
    SetLevel(HBRegionParam_AnimateLevel, 255, static_cast<int32_t>(local), static_cast<int32_t>(local));
    HideShownInput(true, current);
    m_attachedPlayer = kNoPlayer;
}

void HBPreviewOutput::AfterStartDefault(int playerId) {
    AfterStart(playerId, 0);
}
