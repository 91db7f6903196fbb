/*
 * Runs a software video board: for each output it works out from a clock which frames are due and
 * renders them one by one. Calls such as Monitor and OutputSound, and the ticker thread, take
 * m_mutex and go through RenderDueLocked, so state is brought up to the present before it is read.
 * A rendered frame moves the regions' run states, shot queues, ramps and sound FIFOs on, mixes
 * sound, composes the picture layers, and ends up in the connector and in bounded histories. Frame
 * numbers and times are converted by exact integer arithmetic relative to m_epoch, which lets
 * outputs and inputs run at different rates.
 */
#include "BoardCore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace hbsdk {

namespace {
constexpr size_t kCallLogLimit = 50'000;
constexpr int32_t kRegionSampleRate = kBoardSampleRate;

// C++ division truncates toward zero, which would put times just before the epoch in frame 0. With
// -7 and 2 the quotient is -3 with a remainder, the signs differ, and the result becomes -4. b
// must not be zero, and the result must fit 64 bits.
int64_t FloorDiv(Int128 a, Int128 b) {
    Int128 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return static_cast<int64_t>(q);
}
// The first `bytes` of a sound FIFO as float samples.
std::vector<float> FloatsOf(const std::deque<uint8_t>& fifo, size_t bytes) {
    // Only whole samples are returned: 10 bytes give 2 floats, and the last 2 bytes are left out.
    if (bytes < sizeof(float)) {
        return {};
    }
    // A deque is not contiguous, so the bytes are gathered in a vector before memcpy can turn them
    // into floats.
    std::vector<uint8_t> raw(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(bytes));
    std::vector<float> samples(bytes / sizeof(float));
    if (!samples.empty()) {
        std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    }
    return samples;
}
}  // namespace

// The count is a difference of two start positions, so consecutive frames join without gap or
// overlap even when it varies. At 48000 Hz and 30000/1001 frames per second a frame has 1601 or
// 1602 samples, and five of them have 8008.
int64_t SamplesOfFrame(int32_t sampleRate, const FrameRate& rate, int64_t frame) {
    return FirstSampleOf(sampleRate, rate, frame + 1) - FirstSampleOf(sampleRate, rate, frame);
}

// Linear change to target, asked once per frame. With from 10, to 20, target 0 and a current value
// of 100, frame 10 gives 100, frame 15 gives 50, and frame 20 gives 0 with done set, upon which
// the caller drops the ramp.
double Ramp::ValueAt(int64_t frame, double current, bool& done) {
    done = false;
    if (frame < from) {
        return current;
    }
    // The start value is caught when the ramp begins, not when it is armed, and then kept. Callers
    // feed the last result back as current, so reading it anew each frame would bend the line.
    if (!start) {
        start = current;
    }
    // This test also guards the division below: past it, from <= frame < to, so the divisor is
    // positive. A ramp with to at or before from jumps straight to its target.
    if (frame >= to) {
        done = true;
        return target;
    }
    return *start + (target - *start) * static_cast<double>(frame - from) / static_cast<double>(to - from);
}

// Channels and capacity are fixed by the first call for a language; later calls with other values
// get the existing state unchanged.
LanguageState& RegionState::Language(int32_t language, int32_t channels, size_t samplesPerFrame) {
    auto [it, added] = languages.try_emplace(language);
    if (added) {
        // Capacity is in bytes: 1920 samples, 2 channels, 4 bytes per float and a fifoCapacity of
        // 5 frames make 76,800. channels must be at least 1, because MixRegionSound divides by it.
        it->second.channels = channels;
        it->second.capacity = samplesPerFrame * static_cast<size_t>(channels) * sizeof(float) *
                              static_cast<size_t>(std::max(fifoCapacity, 1));
    }
    return it->second;
}

BoardCore::BoardCore(BoardConfig config, std::shared_ptr<IBoardClock> clock)
    : m_config(std::move(config)), m_clock(std::move(clock)) {
    // Frame numbers count from the board's start, so that they fit the 32-bit fields
    // of the region record.
    m_epoch = m_clock->Now();
    for (const auto& target : m_config.titleTargets) {
        OutputState output;
        output.config = target;
        // The clock stands at frame 0 here, so the first frame rendered is number renderLead, and
        // it falls due when the clock reaches frame 1.
        output.nextRender = FrameAt(target.rate, m_epoch) + m_config.renderLead;
        output.composedKeep = static_cast<size_t>(std::max(0, m_config.pictureFrames));
        for (const auto& live : target.liveRegions) {
            NamedRegionState named;
            named.config = live;
            named.input = FindInput(live.input);
            output.named.push_back(std::move(named));
        }
        m_outputs.push_back(std::move(output));
    }
    int32_t number = 0;
    for (const auto& source : m_config.videoSources) {
        InputState input;
        input.config = source;
        input.number = ++number;
        // One InputState per source, in the configured order: FindInput returns positions in
        // m_config.videoSources that are used as indexes into m_inputs.
        m_inputs.push_back(std::move(input));
    }
    for (auto& output : m_outputs) {
        for (auto& named : output.named) {
            named.input = FindInput(named.config.input);
        }
    }
    for (auto& output : m_outputs) {
        if (!output.config.connector.url.empty()) {
            output.connector = std::make_unique<OutputConnector>(output.config);
        }
    }
    for (auto& input : m_inputs) {
        if (!input.config.connector.url.empty()) {
            input.connector =
                std::make_unique<InputConnector>(input.config, m_config.historyFrames, m_clock->IsStepped());
        }
    }
    for (auto& input : m_inputs) {
        input.loopbackOutput = FindOutput(input.config.loopbackOf);
        if (input.loopbackOutput >= 0) {
            auto& output = m_outputs[input.loopbackOutput];
            // An output read by several loopback inputs keeps enough frames for the most demanding
            // one. A lag of 3 with a history of 10 asks for 15 composed frames.
            const size_t keep =
                static_cast<size_t>(std::max(0, input.config.loopbackLag) + m_config.historyFrames + 2);
            output.composedKeep = std::max(output.composedKeep, keep);
        }
    }
    for (auto& output : m_outputs) {
        // A loopback reaches back its lag and an input's history; tests listen to what the monitor keeps.
        output.sound = std::make_unique<OutputSoundMix>(
            output.config,
            std::max(static_cast<size_t>(std::max(m_config.monitorFrames, 1)), output.composedKeep));
    }
}

BoardCore::~BoardCore() {
    // The ticker uses the mutexes and outputs of this object, so it has to be joined before any
    // member is destroyed.
    StopTicking();
}

// A frame owns the time from its first instant up to the next frame's. At 25 frames per second,
// 399,999 units of 100 ns after the epoch are still frame 0 and 400,000 are frame 1. The product
// is formed in 128 bits, since with a numerator of 30000 it would outgrow 64 bits in about a year.
int64_t BoardCore::FrameAt(const FrameRate& rate, int64_t time) const {
    return FloorDiv(static_cast<Int128>(time - m_epoch) * rate.num,
                    static_cast<Int128>(rate.den) * kUnitsPerSecond);
}

int64_t BoardCore::TimeOf(const FrameRate& rate, int64_t frame) const {
    // The first instant that belongs to the frame.
    const Int128 scaled = static_cast<Int128>(frame) * rate.den * kUnitsPerSecond;
    // Negating before and after FloorDiv rounds up. Frame 1 at 30000/1001 starts at 333,666.67
    // units, so 333,667 is returned; 333,666 would be mapped back to frame 0 by FrameAt.
    return m_epoch - FloorDiv(-scaled, rate.num);
}

int32_t BoardCore::FindOutput(const std::string& name) const {
    for (size_t i = 0; i < m_outputs.size(); ++i) {
        if (m_outputs[i].config.name == name) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Searches the configuration rather than m_inputs, so it already works while the constructor is
// still filling m_inputs. The first of equal names wins, and -1 means not found.
int32_t BoardCore::FindInput(const std::string& name) const {
    for (size_t i = 0; i < m_config.videoSources.size(); ++i) {
        if (m_config.videoSources[i].name == name) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// The first frame not yet rendered, and so the earliest that new content can reach. The caller
// holds m_mutex and passes a valid output index.
int64_t BoardCore::RenderFrameLocked(int32_t output) const {
    return m_outputs[output].nextRender;
}
// Right after RenderDueLocked this is the frame the clock is in: with a lead of 3 and the clock in
// frame 100, nextRender is 103 and the result 100.
int64_t BoardCore::ShowFrameLocked(int32_t output) const {
    return m_outputs[output].nextRender - m_config.renderLead;
}

size_t BoardCore::SoundSamplesOfFrame(int32_t output, int64_t frame) const {
    return static_cast<size_t>(SamplesOfFrame(kRegionSampleRate, m_outputs[output].config.rate, frame));
}

// Passing a region as except lets it keep or set again its own layer. Regions without hasLayer do
// not occupy one, whatever their layer field holds.
bool BoardCore::IsLayerTaken(int32_t output, int32_t layer, const RegionState* except) const {
    for (const auto& region : m_outputs[output].regions) {
        if (region.get() != except && region->hasLayer && region->layer == layer) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<RegionState> BoardCore::AddRegion(int32_t output, std::u16string name) {
    auto region = std::make_shared<RegionState>();
    // Ids count up per output and are not given out again after a removal.
    region->id = ++m_outputs[output].lastRegionId;
    // The creation name is kept apart from the name, since RemoveRegion looks regions up by it
    // even if the name has changed since.
    region->creationName = name;
    region->name = std::move(name);
    m_outputs[output].regions.push_back(region);
    return region;
}

// Removes every region created under this name. Anyone still holding the shared pointer keeps the
// state alive, but the output no longer renders it.
void BoardCore::RemoveRegion(int32_t output, const std::u16string& name) {
    auto& regions = m_outputs[output].regions;
    std::erase_if(regions, [&name](const auto& region) { return region->creationName == name; });
}

NamedRegionState* BoardCore::FindNamed(int32_t output, std::u16string_view name) {
    const std::string wanted = Utf8(name);
    for (auto& named : m_outputs[output].named) {
        if (named.config.name == wanted) {
            return &named;
        }
    }
    return nullptr;
}

void BoardCore::Update() {
    std::lock_guard lock(m_mutex);
    RenderDueLocked();
}

// Sets a stepped clock to the first instant of the target frame, counted at the first output's
// rate. From the middle of frame 10, one step leads to the start of frame 11. With another clock,
// or a count of zero or less, it only renders what is due.
void BoardCore::StepFrames(int64_t frames) {
    auto* stepped = dynamic_cast<SteppedClock*>(m_clock.get());
    if (stepped && !m_outputs.empty() && frames > 0) {
        const FrameRate& rate = m_outputs.front().config.rate;
        const int64_t now = stepped->Now();
        stepped->Set(TimeOf(rate, FrameAt(rate, now) + frames));
    }
    Update();
}

void BoardCore::RenderDueLocked() {
    const int64_t now = m_clock->Now();
    for (size_t i = 0; i < m_outputs.size(); ++i) {
        OutputState& output = m_outputs[i];
        const int64_t due = FrameAt(output.config.rate, now) + m_config.renderLead;
        // After a stall (a stopped process, a starved machine) the missed frames are history:
        // rendering them all under the lock would hold up every SDK call for as long.
        if (!m_clock->IsStepped() && due - output.nextRender > kMaxCatchUpFrames) {
            // Only the newest kMaxCatchUpFrames frames are rendered. If that limit were 100, with
            // due at 1000 and nextRender at 400, 500 frames would be skipped and rendering would
            // go on at 900.
            const int64_t skipped = due - kMaxCatchUpFrames - output.nextRender;
            // Reported before nextRender moves, because the message takes the skipped range from
            // its old value.
            ReportClockJump(output, skipped);
            output.nextRender += skipped;
        }
        while (output.nextRender < due) {
            RenderFrame(output, static_cast<int32_t>(i), output.nextRender);
            ++output.nextRender;
        }
    }
}

void BoardCore::ReportClockJump(OutputState& output, int64_t skipped) {
    ++output.skippedJumps;
    output.skippedFrames += skipped;
    std::fprintf(
        stderr, "VirtualBoard: output '%s' fell %lld frames behind its clock; frames %lld to %lld skipped\n",
        output.config.name.c_str(), static_cast<long long>(skipped + kMaxCatchUpFrames),
        static_cast<long long>(output.nextRender), static_cast<long long>(output.nextRender + skipped - 1));
}

// Renders one frame and moves the state on by one frame, so it must run once per frame, in
// ascending order. Sound goes into the mix between Begin and End, and the view and the composed
// picture are moved into the histories only after the connector has had them.
void BoardCore::RenderFrame(OutputState& output, int32_t index, int64_t frame) {
    OutputFrameView view;
    view.frame = frame;
    ComposedFrame composed;
    composed.frame = frame;
    // Picture layers with their layer values: regions and live regions share one order.
    std::vector<std::pair<int32_t, PictureLayer>> layers;
    output.sound->Begin(frame, FirstSampleOf(kRegionSampleRate, output.config.rate, frame),
                        SoundSamplesOfFrame(index, frame));

    std::vector<RegionState*> byLayer;
    for (auto& region : output.regions) {
        byLayer.push_back(region.get());
    }
    // A stable sort leaves regions with equal layers in the order they were added, so their
    // stacking does not flicker between frames.
    std::stable_sort(byLayer.begin(), byLayer.end(),
                     [](const RegionState* a, const RegionState* b) { return a->layer < b->layer; });
    for (RegionState* region : byLayer) {
        // Has to come before the level and the current shot are read, as it applies due events,
        // takes shots and moves the ramps. An idle region keeps its last shot, hence the run state
        // check below.
        RegionView shown = RenderRegion(output, *region, frame);
        const int32_t level = PictureLevel(*region);
        if (shown.runState != HBRunState_Idle && region->current && level > 0) {
            PictureLayer layer;
            layer.shot = region->current;
            layer.x = region->x;
            layer.y = region->y;
            layer.level = level;
            layers.emplace_back(region->layer, std::move(layer));
        }
        view.regions.push_back(std::move(shown));
    }

    for (auto& named : output.named) {
        bool done = false;
        // Rounding to whole alpha values does not add up over a fade, because the ramp computes
        // from its own start value. Halfway from 0 to 255 is 127.5, stored as 128.
        if (named.alphaRamp) {
            named.alpha =
                static_cast<int32_t>(std::lround(named.alphaRamp->ValueAt(frame, named.alpha, done)));
            if (done) {
                named.alphaRamp.reset();
            }
        }
        NamedRegionView namedView;
        namedView.name = named.config.name;
        namedView.input = named.config.input;
        namedView.alpha = named.alpha;
        namedView.flag = named.flag;
        // The input frame is the one in progress at the output frame's first instant. For an
        // output at 50 and an input at 25 frames per second, output frames 100 and 101 both take
        // input frame 50.
        if (named.input >= 0) {
            namedView.inputFrame =
                FrameAt(m_inputs[named.input].config.rate, TimeOf(output.config.rate, frame));
            // A region with alpha 0 adds no picture layer, but its sound is still mixed below.
            if (named.alpha > 0) {
                PictureLayer layer;
                layer.input = named.input;
                layer.inputFrame = namedView.inputFrame;
                layer.level = std::min(named.alpha, 255);
                layers.emplace_back(named.config.layer, std::move(layer));
            }
        }
        MixLiveSound(output, named, frame, namedView.inputFrame, namedView);
        view.namedRegions.push_back(std::move(namedView));
    }

    if (output.connector || output.composedKeep > 0) {
        // On equal layer values the regions stay below the live regions, since they were added to
        // the list first.
        std::stable_sort(layers.begin(), layers.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<PictureLayer> byOrder;
        for (auto& [layerValue, layer] : layers) {
            byOrder.push_back(std::move(layer));
        }
        composed.picture = FreePicture(output);
        Compose(output, byOrder, composed.picture->data());
    }
    if (output.connector) {
        SendToConnector(output, composed, view);
    }
    output.sound->End();
    output.monitor.push_back(std::move(view));
    // At least one view is kept, even with monitorFrames at zero or below.
    while (output.monitor.size() > static_cast<size_t>(std::max(1, m_config.monitorFrames))) {
        output.monitor.pop_front();
    }
    if (output.composedKeep > 0) {
        output.composed.push_back(std::move(composed));
        while (output.composed.size() > output.composedKeep) {
            output.composed.pop_front();
        }
    }
}

// Two bytes per pixel, so 1920 by 1080 takes 4,147,200 bytes. The cast comes first so that the
// product is formed in size_t.
std::shared_ptr<std::vector<uint8_t>> BoardCore::FreePicture(OutputState& output) {
    return output.pictures->Take(static_cast<size_t>(output.config.width) * output.config.height * 2);
}

// Hands out a buffer whose deleter brings it back here when the last holder lets go. The pool
// itself must be owned by a shared_ptr, or weak_from_this stays empty and buffers are deleted
// instead of reused.
std::shared_ptr<std::vector<uint8_t>> PicturePool::Take(size_t bytes) {
    std::unique_ptr<std::vector<uint8_t>> picture;
    {
        std::lock_guard lock(m_mutex);
        if (!m_free.empty()) {
            picture = std::move(m_free.back());
            m_free.pop_back();
        }
    }
    // A free buffer of another size is dropped and replaced. A reused one still holds its old
    // picture, while a new one is zeroed.
    if (!picture || picture->size() != bytes) {
        picture = std::make_unique<std::vector<uint8_t>>(bytes);
    }
    // A buffer let go after its pool is gone is freed.
    return {picture.release(), [pool = weak_from_this()](std::vector<uint8_t>* released) {
                if (const auto alive = pool.lock()) {
                    alive->GiveBack(released);
                } else {
                    delete released;
                }
            }};
}

size_t PicturePool::FreeCount() {
    std::lock_guard lock(m_mutex);
    return m_free.size();
}

void PicturePool::GiveBack(std::vector<uint8_t>* picture) {
    // Ownership is taken before anything can throw, so a failed push_back frees the buffer. The
    // exception must not leave this method, which runs inside a shared_ptr deleter.
    std::unique_ptr<std::vector<uint8_t>> owned(picture);
    std::lock_guard lock(m_mutex);
    try {
        m_free.push_back(std::move(owned));
    } catch (const std::bad_alloc&) {
        // No room to keep it: the buffer is freed, and the next picture allocated anew.
    }
}

RegionView BoardCore::RenderRegion(OutputState& output, RegionState& region, int64_t frame) {
    // Armed show, stop and freeze points due on this frame, in the order they were armed.
    std::vector<RegionState::Event> later;
    for (const auto& event : region.events) {
        if (event.frame > frame) {
            later.push_back(event);
            continue;
        }
        // Several events due on one frame are applied in turn and the last one decides. Events
        // whose frame has already passed take effect now.
        if (event.show == 1 && event.start == 1) {
            region.runState = HBRunState_Running;
        } else if (event.show == 1) {
            // A freeze of a region not shown yet shows its first shot, still.
            region.runState = HBRunState_Frozen;
        } else {
            region.runState = HBRunState_Idle;
        }
    }
    region.events = std::move(later);

    RegionView view;
    view.id = region.id;
    view.name = Utf8(region.name);
    view.layer = region.layer;
    view.runState = region.runState;

    if (region.runState == HBRunState_Running ||
        (region.runState == HBRunState_Frozen && region.shownFrame < 0)) {
        // The region's own frame count advances only while it runs. Frozen after showing its frame
        // 39, it goes on with 40 however long the freeze lasted, and its fades and sound wait with
        // it.
        const int64_t local = region.nextFrame;
        // Every shot due by now is taken; the latest of them is shown, so a late shot
        // shows at once and an empty FIFO repeats the last picture.
        while (!region.queue.empty() && region.queue.front()->frame <= local) {
            // With shots 5, 6 and 8 queued at local frame 7, shots 5 and 6 are taken, 6 is shown
            // and 8 stays. A shot behind a later one waits for it, so the queue relies on frame
            // order.
            region.current = region.queue.front();
            region.queue.pop_front();
        }
        region.shownFrame = local;
        if (region.runState == HBRunState_Running) {
            ++region.nextFrame;

            bool done = false;
            if (region.levelRamp) {
                region.level = region.levelRamp->ValueAt(local, region.level, done);
                if (done) {
                    region.levelRamp.reset();
                }
            }
            if (region.mixRamp) {
                region.mix = region.mixRamp->ValueAt(local, region.mix, done);
                if (done) {
                    region.mixRamp.reset();
                }
            }
            MixRegionSound(output, region, frame, local, view);
            // Each entry is handed out once, moved into the view and erased. Late entries go with
            // the next running frame.
            for (auto it = region.customData.begin(); it != region.customData.end() && it->first <= local;) {
                view.customData.push_back(std::move(it->second));
                it = region.customData.erase(it);
            }
        }
    }
    view.regionFrame = region.shownFrame;
    view.level = region.level;
    view.mixLevel = region.mix;
    view.queuedShots = static_cast<int32_t>(region.queue.size());
    if (region.current && region.runState != HBRunState_Idle) {
        ShotView shot;
        shot.format = region.current->format;
        shot.frame = region.current->frame;
        shot.width = region.current->width;
        shot.height = region.current->height;
        const auto& bytes = region.current->bytes;
        // Bytes too short for a stamp, or without its magic number, leave the stamp unset. The
        // copy avoids reading the struct from a possibly misaligned address.
        if (bytes.size() >= sizeof(VideoStamp)) {
            VideoStamp stamp;
            std::memcpy(&stamp, bytes.data(), sizeof stamp);
            if (stamp.magic == VideoStamp::kMagic) {
                shot.stamp = stamp;
            }
        }
        // Covers at most the first 256 bytes, so shots that differ only further on get the same
        // hash.
        shot.hash = HashBytes(bytes.data(), std::min<size_t>(bytes.size(), 256));
        view.shot = shot;
    }
    return view;
}

// The first rule that matches and is neither skipping nor used up decides, and rules after it do
// not count the call. With skip 2 and count 1, two calls pass, the third fails and later ones pass
// again; a negative count never runs out. The caller holds m_mutex, as AddFault does.
bool BoardCore::TakeFault(const std::string& object, const char* method, HRESULT& result) {
    for (auto& fault : m_faults) {
        if (fault.rule.method != method ||
            (!fault.rule.object.empty() && object.find(fault.rule.object) == std::string::npos)) {
            continue;
        }
        if (fault.seen++ < fault.rule.skip) {
            continue;
        }
        if (fault.rule.count >= 0 && fault.failed >= fault.rule.count) {
            continue;
        }
        ++fault.failed;
        result = fault.rule.result;
        return true;
    }
    return false;
}

void BoardCore::Log(const std::string& object, const char* method, const std::string& arguments,
                    HRESULT result) {
    if (m_calls.size() >= kCallLogLimit) {
        m_calls.pop_front();
    }
    // The sequence number runs on when old records are dropped or the log is cleared, so a first
    // record above 1 shows that earlier ones are gone.
    m_calls.push_back({++m_callSequence, object, method, arguments, result});
}

// A stepped clock gets no thread; its frames advance through StepFrames. A second call while the
// ticker runs does nothing, and after StopTicking it can be started again.
void BoardCore::StartTicking() {
    if (m_clock->IsStepped() || m_ticker.joinable()) {
        return;
    }
    m_stopTicking = false;
    m_ticker = std::thread([this] { TickLoop(); });
}

void BoardCore::StopTicking() {
    {
        // Set under the mutex so that the loop cannot miss it between testing the flag and going
        // to sleep. The join comes after the unlock, since the loop needs this mutex to finish.
        std::lock_guard lock(m_tickMutex);
        m_stopTicking = true;
    }
    m_tickWake.notify_all();
    if (m_ticker.joinable()) {
        m_ticker.join();
    }
}

void BoardCore::TickLoop() {
    // Renders a little after each frame boundary, so that what the callers queued for a
    // frame is taken on time even when no call comes in.
    std::unique_lock lock(m_tickMutex);
    while (!m_stopTicking) {
        // Rendering runs without m_tickMutex, so StopTicking can set its flag at once instead of
        // waiting for the frames.
        lock.unlock();
        Update();
        lock.lock();
        int64_t wait = 5'000;  // 100-ns units
        if (!m_outputs.empty()) {
            const FrameRate& rate = m_outputs.front().config.rate;
            const int64_t now = m_clock->Now();
            // Sleeps until 1 ms past the next boundary of the first output, limited to between 1
            // and 40 ms. At 25 frames per second and 30 ms into a frame, 100,000 units remain and
            // the wait is 110,000, or 11 ms. A faster output simply renders several frames per
            // pass.
            wait = std::clamp<int64_t>(TimeOf(rate, FrameAt(rate, now) + 1) - now + 10'000, 10'000, 400'000);
        }
        m_tickWake.wait_for(lock, std::chrono::microseconds(wait / 10), [this] { return m_stopTicking; });
    }
}

int64_t BoardCore::SkippedFrames(int32_t output) {
    std::lock_guard lock(m_mutex);
    RenderDueLocked();
    return m_outputs[output].skippedFrames;
}

std::vector<OutputFrameView> BoardCore::Monitor(int32_t output) {
    std::lock_guard lock(m_mutex);
    RenderDueLocked();
    return {m_outputs[output].monitor.begin(), m_outputs[output].monitor.end()};
}

// Empty for a frame not rendered yet as well as for one that has already left the monitor.
std::optional<OutputFrameView> BoardCore::MonitorFrame(int32_t output, int64_t frame) {
    std::lock_guard lock(m_mutex);
    RenderDueLocked();
    for (const auto& view : m_outputs[output].monitor) {
        if (view.frame == frame) {
            return view;
        }
    }
    return std::nullopt;
}

MixedSound BoardCore::OutputSound(int32_t output, int64_t firstFrame, int64_t frames) {
    std::lock_guard lock(m_mutex);
    RenderDueLocked();
    const OutputState& state = m_outputs[output];
    MixedSound mixed;
    mixed.channels = state.sound->Channels();
    mixed.firstFrame = firstFrame;
    const int64_t first = FirstSampleOf(kRegionSampleRate, state.config.rate, firstFrame);
    const int64_t end =
        FirstSampleOf(kRegionSampleRate, state.config.rate, firstFrame + std::max<int64_t>(frames, 0));
    for (int64_t frame = firstFrame; frame < firstFrame + frames; ++frame) {
        // Offsets count samples per channel from the start of the returned sound: three frames at
        // 48000 Hz and 25 frames per second start at 0, 1920 and 3840. A negative frame count
        // yields no starts and no samples.
        mixed.frameStarts.push_back(
            static_cast<size_t>(FirstSampleOf(kRegionSampleRate, state.config.rate, frame) - first));
    }
    mixed.samples = state.sound->Samples(first, static_cast<size_t>(end - first));
    return mixed;
}

std::vector<CallRecord> BoardCore::Calls() {
    std::lock_guard lock(m_mutex);
    // Copies the log without rendering due frames, so looking at it does not move the board on.
    return {m_calls.begin(), m_calls.end()};
}

void BoardCore::ClearCalls() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

void BoardCore::AddFault(const FaultRule& rule) {
    std::lock_guard lock(m_mutex);
    m_faults.push_back({rule});
}

void BoardCore::ClearFaults() {
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

std::optional<int32_t> BoardCore::SelectedOption(int32_t output, const std::string& region) {
    std::lock_guard lock(m_mutex);
    for (const auto& named : m_outputs[output].named) {
        if (named.config.name == region) {
            return named.selectedOption;
        }
    }
    return std::nullopt;
}

// Unlike the overload that draws a frame, this one returns a number: the next frame to be
// rendered, once all due frames are done.
int64_t BoardCore::RenderFrame(int32_t output) {
    std::lock_guard lock(m_mutex);
    RenderDueLocked();
    return RenderFrameLocked(output);
}

int64_t BoardCore::ShowFrame(int32_t output) {
    std::lock_guard lock(m_mutex);
    RenderDueLocked();
    return ShowFrameLocked(output);
}

}  // namespace hbsdk

namespace hbsdk {

void BoardCore::MixRegionSound(OutputState& output, RegionState& region, int64_t frame, int64_t local,
                               RegionView& view) {
    const size_t samples = static_cast<size_t>(SamplesOfFrame(kRegionSampleRate, output.config.rate, frame));
    std::vector<float> regionGains;
    std::vector<float> gains;
    region.sound.FrameGains(frame, local, samples, regionGains);
    for (auto& [language, state] : region.languages) {
        // A language that has not reached its start frame keeps its FIFO untouched until then.
        if (local < state.startFrame) {
            continue;
        }
        state.volume.FrameGains(frame, local, samples, gains);
        for (size_t i = 0; i < samples; ++i) {
            // Muting only zeroes the gain. The FIFO is drained all the same, so the sound is still
            // in step with the picture when the mute ends.
            gains[i] = state.mute ? 0.0f : gains[i] * regionGains[i];
        }
        const size_t perFrame = samples * static_cast<size_t>(state.channels) * sizeof(float);
        // An underrun takes what there is: of 15,360 bytes wanted (1920 samples, 2 channels, 4
        // bytes) a FIFO of 10,000 gives 10,000, and 5,360 are reported as missing. The bytes are
        // consumed even if the language has no route to the output.
        const size_t taken = std::min(perFrame, state.fifo.size());
        const std::vector<float> sound = FloatsOf(state.fifo, taken);
        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + static_cast<std::ptrdiff_t>(taken));
        if (const auto route = RouteOf(output.config, language)) {
            output.sound->Add(sound.data(), sound.size() / static_cast<size_t>(state.channels),
                              state.channels, route->firstChannel, gains);
        }
        SoundView heard;
        heard.language = language;
        heard.volume = gains.empty() ? 0.0 : gains.front();
        heard.firstSample = sound.empty() ? 0.0f : sound.front();
        heard.bytes = static_cast<uint32_t>(taken);
        heard.missing = static_cast<uint32_t>(perFrame - taken);
        view.sound.push_back(heard);
    }
}

void BoardCore::MixLiveSound(OutputState& output, NamedRegionState& named, int64_t frame, int64_t inputFrame,
                             NamedRegionView& view) {
    const size_t samples = static_cast<size_t>(SamplesOfFrame(kRegionSampleRate, output.config.rate, frame));
    std::vector<float> gains;
    // A live region has no frame count of its own, so the output frame serves for both. This comes
    // before the input check so that the view shows a volume even without an input.
    named.volume.FrameGains(frame, frame, samples, gains);
    view.volume = gains.empty() ? named.volume.Value() : gains.front();
    if (named.input < 0) {
        return;
    }
    // The output frame's own samples of the input's sound, whatever the input's frame and sample rates.
    const int64_t first = FirstSampleOf(kRegionSampleRate, output.config.rate, frame);
    if (const auto sound = InputSoundAt(named.input, inputFrame, first, samples)) {
        const int32_t channels = std::max(m_inputs[named.input].config.channels, 1);
        output.sound->Add(sound->data(), sound->size() / static_cast<size_t>(channels), channels, 0, gains);
    }
}

void BoardCore::SendToConnector(OutputState& output, const ComposedFrame& composed,
                                const OutputFrameView& view) {
    ConnectorFrame sent;
    sent.frame = composed.frame;
    // The output's ancillary data goes with its picture, as a board's output carries it.
    for (const RegionView& region : view.regions) {
        // Copied, not moved, because the view still goes to the monitor afterwards.
        sent.customData.insert(sent.customData.end(), region.customData.begin(), region.customData.end());
    }
    // Shared, not copied: the board takes the picture up again only once no reader holds it.
    sent.picture = composed.picture;
    // The connector carries the first pair of the output's channels.
    const std::vector<float>& mixed = output.sound->Current();
    const auto channels = static_cast<size_t>(output.sound->Channels());
    const size_t samples = mixed.size() / channels;
    sent.sound.resize(samples * 2);
    for (size_t i = 0; i < samples; ++i) {
        sent.sound[2 * i] = mixed[i * channels];
        // A mono mix has no second channel, so its only one is sent on both sides. With 6
        // channels, sample 2 is taken from positions 12 and 13.
        sent.sound[2 * i + 1] = mixed[i * channels + (channels > 1 ? 1 : 0)];
    }
    output.connector->Push(std::move(sent));
}

}  // namespace hbsdk
