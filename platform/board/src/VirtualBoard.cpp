#include "hbsdk/VirtualBoard.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "BoardCore.h"
#include "BoardObjects.h"

namespace hbsdk {

namespace {

int32_t Required(int32_t index, const std::string& name) {
    if (index < 0) {
        throw std::invalid_argument("virtual board: no object named '" + name + "'");
    }
    return index;
}

}  // namespace

const RegionView* OutputFrameView::Region(const std::string& name) const {
    for (const auto& region : regions) {
        if (region.name == name) {
            return &region;
        }
    }
    return nullptr;
}

const NamedRegionView* OutputFrameView::Named(const std::string& name) const {
    for (const auto& named : namedRegions) {
        if (named.name == name) {
            return &named;
        }
    }
    return nullptr;
}

VirtualBoard::VirtualBoard(BoardConfig config, std::shared_ptr<IBoardClock> clock,
                           const BoardTestOptions& options)
    : m_core(std::make_shared<BoardCore>(std::move(config), std::move(clock))) {
    if (options.holdOtherThreads.count() > 0) {
        BeforeCalls("", [held = options.holdOtherThreads] { std::this_thread::sleep_for(held); });
    }
}

VirtualBoard::~VirtualBoard() {
    m_core->StopTicking();
}

std::vector<com::ClassRegistration> VirtualBoard::Register() {
    std::vector<com::ClassRegistration> registrations;
    std::weak_ptr<BoardCore> core = m_core;
    auto maker = [core](auto make) {
        return [core, make](const IID& iid, void** out) -> HRESULT {
            auto alive = core.lock();
            if (!alive) {
                return com::E_FAIL;
            }
            return make(alive)->QueryInterface(iid, out);
        };
    };
    registrations.emplace_back(CLSID_HBExtMgr, maker([](auto c) { return MakeExtensionManager(c); }));
    registrations.emplace_back(CLSID_HBImageScaler, maker([](auto c) { return MakeImageScaler(c); }));
    registrations.emplace_back(CLSID_HBVideoDeinterlacer, maker([](auto c) { return MakeDeinterlacer(c); }));
    return registrations;
}

void VirtualBoard::StartTicking() {
    m_core->StartTicking();
}
void VirtualBoard::StepFrames(int64_t frames) {
    m_core->StepFrames(frames);
}
void VirtualBoard::Update() {
    m_core->Update();
}
const BoardConfig& VirtualBoard::Config() const {
    return m_core->Config();
}
std::shared_ptr<IBoardClock> VirtualBoard::Clock() const {
    return m_core->Clock();
}

int64_t VirtualBoard::RenderFrame(const std::string& target) const {
    return m_core->RenderFrame(Required(m_core->FindOutput(target), target));
}
int64_t VirtualBoard::ShowFrame(const std::string& target) const {
    return m_core->ShowFrame(Required(m_core->FindOutput(target), target));
}
int64_t VirtualBoard::FrameTime(const std::string& target, int64_t frame) const {
    const int32_t index = Required(m_core->FindOutput(target), target);
    return m_core->TimeOf(m_core->Config().titleTargets[index].rate, frame);
}

std::vector<OutputFrameView> VirtualBoard::Monitor(const std::string& target) const {
    return m_core->Monitor(Required(m_core->FindOutput(target), target));
}
std::optional<OutputFrameView> VirtualBoard::MonitorFrame(const std::string& target, int64_t frame) const {
    return m_core->MonitorFrame(Required(m_core->FindOutput(target), target), frame);
}
std::vector<uint8_t> VirtualBoard::Picture(const std::string& target, int64_t frame) const {
    return m_core->OutputPicture(Required(m_core->FindOutput(target), target), frame);
}

MixedSound VirtualBoard::OutputSound(const std::string& target, int64_t firstFrame, int64_t frames) const {
    return m_core->OutputSound(Required(m_core->FindOutput(target), target), firstFrame, frames);
}
int64_t VirtualBoard::SkippedFrames(const std::string& target) const {
    return m_core->SkippedFrames(Required(m_core->FindOutput(target), target));
}

std::vector<CallRecord> VirtualBoard::Calls() const {
    return m_core->Calls();
}
std::vector<CallRecord> VirtualBoard::Calls(const std::string& method) const {
    std::vector<CallRecord> matching;
    for (auto& call : m_core->Calls()) {
        if (call.method == method) {
            matching.push_back(std::move(call));
        }
    }
    return matching;
}
void VirtualBoard::ClearCalls() {
    m_core->ClearCalls();
}

void VirtualBoard::AddFault(const FaultRule& rule) {
    m_core->AddFault(rule);
}
void VirtualBoard::ClearFaults() {
    m_core->ClearFaults();
}
void VirtualBoard::BeforeCalls(const std::string& method, std::function<void()> action) {
    m_core->Hooks().Set(method, std::move(action));
}
void VirtualBoard::DropInputFrames(const std::string& source, int64_t first, int64_t count) {
    m_core->DropInputFrames(Required(m_core->FindInput(source), source), first, count);
}
void VirtualBoard::StallInput(const std::string& source, bool stalled) {
    m_core->StallInput(Required(m_core->FindInput(source), source), stalled);
}
void VirtualBoard::SetLoopbackLag(const std::string& source, int32_t frames) {
    m_core->SetLoopbackLag(Required(m_core->FindInput(source), source), frames);
}
int64_t VirtualBoard::FramesRead(const std::string& source) const {
    return m_core->FramesRead(Required(m_core->FindInput(source), source));
}
int64_t VirtualBoard::FramesGone(const std::string& source) const {
    return m_core->FramesGone(Required(m_core->FindInput(source), source));
}
std::optional<int32_t> VirtualBoard::SelectedOption(const std::string& target,
                                                    const std::string& region) const {
    return m_core->SelectedOption(Required(m_core->FindOutput(target), target), region);
}

VirtualBoard::ConnectorCounts VirtualBoard::DrainConnector(const std::string& target) {
    // Connectors are made with the board and never replaced, so no lock is needed to reach one.
    OutputConnector* connector = m_core->Output(Required(m_core->FindOutput(target), target)).connector.get();
    if (!connector) {
        return {};
    }
    connector->Drain();
    return {connector->FramesWritten(), connector->FramesDropped()};
}

size_t VirtualBoard::WaitForInputMedia(const std::string& source, size_t frames) {
    InputConnector* connector = m_core->Input(Required(m_core->FindInput(source), source)).connector.get();
    return connector ? connector->WaitForFrames(frames) : 0;
}

InstalledBoard::InstalledBoard(const std::filesystem::path& settingsFolder)
    : m_board(std::make_unique<VirtualBoard>(BoardConfig::Load(settingsFolder),
                                             std::make_shared<RealTimeClock>())) {
    m_registrations = m_board->Register();
    m_board->StartTicking();
}

}  // namespace hbsdk
