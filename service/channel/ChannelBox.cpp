/*
 * Builds one playout channel from its configuration and takes it down again. Init creates the
 * parts through the factory functions in m_components, in an order where later steps use what
 * earlier ones stored, and starts the listener and the work thread last. Players, preview, delay
 * lines, keyed layers and recorders are skipped when the board name they need is empty; a required
 * part that cannot be made ends Init with false. Stop joins the work thread first and then
 * releases the parts.
 */
#include "channel/ChannelBox.h"

#include <system_error>

#include "common/Logging.h"
#include "common/TimeUnits.h"

namespace {

constexpr int kBaseRegionLayer = -32000;
constexpr int kSCTERegionLayer = -31999;
constexpr int kDelayRegionLayer = -1000;
constexpr int kFillKey1RegionLayer = 1106;
constexpr int kFillKey2RegionLayer = 1116;
// Lies between 1106 and 1116, the region layers of the two fill-and-key overlays; InitDsk hands it
// on only when one of them exists.
constexpr int kFillKeyEngineRegionLayer = 1111;
// Each layer takes two slots of m_pIDsk, so 50 layers reach index 99; a higher limit needs an
// array with room for it.
constexpr int kMaxDskLayers = 50;

}  // namespace

CChannelBox::CChannelBox(int32_t index, const sChannelBoxConfig& config, sChannelComponents components)
    : m_nIndex(index),
      m_config(config),
      m_components(std::move(components)),
      m_pathMedia{std::filesystem::path(config.media), std::filesystem::path(config.media2)},
      m_pathDsk(config.dsk_folder),
      m_pathRec(config.rec_folder) {}

CChannelBox::~CChannelBox() {
    // A channel whose thread still runs would be torn down under its own work loop.
    if (m_thread.joinable()) {
        Stop();
    }
}

// Returns at the first failure and leaves the parts made so far in their members, where Stop can
// release them. The order matters: ReadVideoFormat must precede InitNtpFraction, which computes
// with m_dFps, and the delay lines, senders and DSK players must exist before InitTimeOffsets
// works on them.
bool CChannelBox::Init(ILogOwner& logOwner, const std::filesystem::path& logsFolder) {
    // The channel-named logger goes to the components; the channel's own lines to its child.
    std::shared_ptr<ILogger> logger = logOwner.CreateLogger(m_config.name);
    m_pLogger = logger ? logger->CreateLogger("ChannelBox") : nullptr;

    if (!InitPlayers(logger)) {
        return false;
    }
    DetectLiveInputs(m_pLogger, m_pIPreview, m_pIPlayer[0], m_pIPlayer[1]);
    int64_t programmeDelay = 0;
    InitDelayLines(logger, programmeDelay);
    if (!InitDsk(logger, logsFolder)) {
        return false;
    }
    ReadVideoFormat();
    if (!InitRecorders(logger)) {
        return false;
    }
    m_pITTPlayer = m_components.createTeletextPlayer(m_config.PGM, m_config.PGM2, kBaseRegionLayer, logger);
    if (!m_pITTPlayer) {
        return false;
    }
    if (m_pIPlayer[0]) {
        m_pIPlayer[0]->ShowBlack();
    }
    if (!InitSCTESenders(logger)) {
        return false;
    }
    InitNtpFraction();
    int64_t offset = 0;
    int64_t offset2 = 0;
    InitTimeOffsets(programmeDelay, offset, offset2);
    if (!InitTeletextInserter(offset, offset2)) {
        return false;
    }
    // The callback captures this as a plain pointer, so the listener must be stopped before the
    // channel is destroyed; Stop does so right after the join.
    m_pIListener = m_components.createListener(
        m_config.interface, m_config.port,
        [this](std::shared_ptr<ITcpReader> reader) { OnNewClient(reader); }, logger);
    if (!m_pIListener) {
        return false;
    }
    m_nLiveInputCnt = m_pIPlayer[0] ? m_pIPlayer[0]->GetLiveInputCount() : 0;
    m_bStop = false;
    for (int p = 0; p < kPlayerCount; ++p) {
        m_nPlayerState[p] = m_pIPlayer[p] ? eChBox_Idle : eChBox_None;
    }
    // A thread the system refuses fails this channel only, not the service.
    if (!m_components.startWorkThread) {
        return true;
    }
    try {
        m_thread = std::thread(&CChannelBox::WorkLoop, this);
    } catch (const std::system_error& error) {
        LogPrint(m_pLogger, eLogLevel_Error, "CChannelBox::Init #22 ERROR on start of work thread = %d, %s\n",
                 error.code().value(), error.what());
        return false;
    }
    return true;
}

bool CChannelBox::InitPlayers(const std::shared_ptr<ILogger>& logger) {
    const sChannelBoxConfig& c = m_config;
    if (!c.Main.empty()) {
        for (int k = 1; k <= 2; ++k) {
            DebugPrint("Init Player#%d on output '%s'\n", k, c.Main.c_str());
            const std::string name = "Player" + std::to_string(k);
            // Both main players share one output and get one head each, while the secondary player
            // gets two. The id is the array index, so Player1 has id 0.
            m_pIPlayer[k - 1] = m_components.createPlayer(
                k - 1, name, c.Main, std::wstring(name.begin(), name.end()), 1, kBaseRegionLayer,
                c.delay4play_in_sec, c.show_markout_frame, c.play_fifo_ms, c.play_prepare_ms, logger);
            if (!m_pIPlayer[k - 1]) {
                return false;
            }
        }
    }
    if (!c.SEC.empty()) {
        DebugPrint("Init SecondaryPlayer on output '%s'\n", c.SEC.c_str());
        m_pIPlayer[2] = m_components.createPlayer(2, "PlayerS", c.SEC, L"PlayerS", 2, kBaseRegionLayer,
                                                  c.delay4play_in_sec, c.show_markout_frame, c.play_fifo_ms,
                                                  c.play_prepare_ms, logger);
        if (!m_pIPlayer[2]) {
            return false;
        }
    }
    if (!c.PST.empty()) {
        DebugPrint("Init PreviewPlayer on output '%s'\n", c.PST.c_str());
        m_pIPreview = m_components.createPreview(c.PST, L"PST", kBaseRegionLayer, logger);
        if (!m_pIPreview) {
            return false;
        }
        for (int p = 0; p < 2; ++p) {
            if (m_pIPlayer[p]) {
                m_pIPlayer[p]->SetPreview(m_pIPreview);
            }
        }
    }
    return true;
}

void CChannelBox::InitDelayLines(const std::shared_ptr<ILogger>& logger, int64_t& programmeDelay) {
    const sChannelBoxConfig& c = m_config;
    // Set before the early return, so that -1 means no such line; InitSCTESenders and
    // InitTimeOffsets test m_nPgm2DelayIdx for this.
    m_nPgmDelayIdx = -1;
    m_nPgm2DelayIdx = -1;
    if (c.Main.empty() || c.PGM_delay_ms <= 0) {
        return;
    }
    // Milliseconds become 100 ns units: 2000 ms gives 20,000,000.
    programmeDelay = static_cast<int64_t>(c.PGM_delay_ms) * kHnsPerMs;
    const auto delay = static_cast<uint16_t>(c.PGM_delay_ms);
    auto add = [&](int id, const std::string& output, int flag, int32_t* index) {
        std::shared_ptr<IFillKey> line =
            m_components.createDelay(id, c.Main, delay, output, kDelayRegionLayer, flag, logger);
        if (line) {
            m_vDelayLines.push_back(line);
            // The index is the place in the vector, not the id, as a line that fails is left out:
            // with all three made PGM2 has index 2, without CLN index 1.
            if (index) {
                *index = static_cast<int32_t>(m_vDelayLines.size()) - 1;
            }
        }
    };
    add(0, c.PGM, 0, &m_nPgmDelayIdx);
    if (!c.CLN.empty()) {
        add(1, c.CLN, 0, nullptr);
    }
    if (!c.PGM2.empty()) {
        add(2, c.PGM2, 1, &m_nPgm2DelayIdx);
    }
    for (const std::shared_ptr<IFillKey>& line : m_vDelayLines) {
        line->Show(0, 1.0);
    }
}

bool CChannelBox::InitDsk(const std::shared_ptr<ILogger>& logger, const std::filesystem::path& logsFolder) {
    const sChannelBoxConfig& c = m_config;
    const int layerCount = c.dsk_layer_cnt >= kMaxDskLayers ? kMaxDskLayers : c.dsk_layer_cnt;
    // Sized before the return for an empty PGM, so both vectors have one entry per layer even when
    // no overlay is made; a null entry means that the layer has no fill-and-key overlay.
    m_vDskOverlay.assign(layerCount, nullptr);
    m_vDskTask.assign(layerCount, std::string());
    if (c.PGM.empty()) {
        return true;
    }
    // Counts from 1, while the vectors count from 0. It moves on only after an overlay was made:
    // with FillKey_layer 3 the overlays take entries 2 and 3, but if the first is not configured
    // the second takes entry 2.
    int layer = c.FillKey_layer;
    bool used = false;
    struct sOverlay {
        int number;
        int id;
        const std::string& fill;
        const std::string& key;
        int32_t delayMs;
        int regionLayer;
        const std::string& task;
    };
    const sOverlay overlays[] = {
        {1, 3, c.Fill1, c.Key1, c.FillKey1_delay_ms, kFillKey1RegionLayer, c.FillKey1_task},
        {2, 4, c.Fill2, c.Key2, c.FillKey2_delay_ms, kFillKey2RegionLayer, c.FillKey2_task},
    };
    for (const sOverlay& o : overlays) {
        if (o.fill.empty() || o.key.empty() || o.delayMs <= 0 || layer <= 0) {
            continue;
        }
        if (layer > layerCount) {
            LogPrint(m_pLogger, eLogLevel_Error, "ERROR in config for Fill+Key #%d : layer=%d > %d=cnt !!!\n",
                     o.number, layer, layerCount);
            continue;
        }
        std::shared_ptr<IFillKey> overlay =
            m_components.createFillKey(o.id, o.fill, o.key, static_cast<uint16_t>(o.delayMs), c.PGM,
                                       o.regionLayer, c.delay4play_in_sec, logger);
        if (overlay) {
            m_vDskOverlay[layer - 1] = overlay;
            m_vDskTask[layer - 1] = o.task;
            overlay->Hide(0);
            used = true;
            ++layer;
        }
    }
    sGlyphonInitValues values;
    values.pgm = c.PGM;
    values.pgm2 = c.PGM2;
    values.pst = c.PST;
    values.dskFolder = m_pathDsk;
    values.logsFolder = logsFolder;
    values.delay4play_in_sec = c.delay4play_in_sec;
    values.dsk_play_offset_ms = c.dsk_play_offset_ms;
    values.dsk_cue_answer_timeout_sec = c.dsk_cue_answer_timeout_sec;
    values.dsk_answer_timeout_sec = c.dsk_answer_timeout_sec;
    values.dsk_cue_min_timeout_ms = c.dsk_cue_min_timeout_ms;
    values.dsk_cue_max_timeout_ms = c.dsk_cue_max_timeout_ms;
    // Layer n becomes 2n - 1, in step with the two players made for each layer: 3 gives 5. Without
    // an overlay this value and the region layer are 0.
    values.fillKeyLayer = used ? 2 * c.FillKey_layer - 1 : 0;
    values.fillKeyRegionLayer = used ? kFillKeyEngineRegionLayer : 0;
    values.previewLayer = 2 * c.dsk_preview_layer - 1;
    for (int i = 0; i < layerCount; ++i) {
        // Layer i owns the slots 2i and 2i + 1, so layer index 3 fills 6 and 7. The count is
        // raised before the check and thus includes a layer whose pair is incomplete.
        m_pIDsk[2 * i] = m_components.createGlyphonWrapper(m_nIndex, i, 0, values, logger);
        m_pIDsk[2 * i + 1] = m_components.createGlyphonWrapper(m_nIndex, i, 1, values, logger);
        m_nDskLayerCnt = i + 1;
        if (!m_pIDsk[2 * i] || !m_pIDsk[2 * i + 1]) {
            return false;
        }
    }
    m_components.startGlyphon(m_nIndex, c.PGM_delay_ms);
    m_components.initGlyphonResetLayers(m_nIndex, c.ignore_reset_layers, c.reset_cue, c.reset_play);
    return true;
}

void CChannelBox::ReadVideoFormat() {
    for (const std::shared_ptr<IHBPlayer>& player : m_pIPlayer) {
        if (player) {
            player->Close();
        }
    }
    for (const std::shared_ptr<IHBPlayer>& player : m_pIPlayer) {
        if (!player) {
            continue;
        }
        int width = 0;
        int height = 0;
        double fps = 0.0;
        player->GetVideoFormat(width, height, fps);
        // Every frame computation divides by the rate: a rate the board cannot tell is not taken.
        if (fps > 0.0) {
            // The last player with a usable rate wins: rates of 25, 25 and 50 leave 50 in m_dFps.
            m_dFps = fps;
        } else {
            LogPrint(m_pLogger, eLogLevel_Warning,
                     "CChannelBox::Init #12 WARNING - frame rate %f ignored, %f kept\n", fps, m_dFps);
        }
    }
}

bool CChannelBox::InitRecorders(const std::shared_ptr<ILogger>& logger) {
    const sChannelBoxConfig& c = m_config;
    if (c.Main.empty()) {
        return true;
    }
    // Recorders are numbered from 1 but stored from 0, and they capture the same Main input. One
    // that fails ends Init, so no slot stays empty after a successful Init with Main set.
    for (int k = 1; k <= kRecorderCount; ++k) {
        DebugPrint("Init recorder[%d] from input '%s'\n", k - 1, c.Main.c_str());
        m_pIRecorder[k - 1] = m_components.createRecorder(c.Main, k, c.rec_profile_index, c.rec_stereo_cnt,
                                                          c.rec_start_timecode, c.rec_time_offset_ms,
                                                          c.use_wrec, c.rec_fifo_ms, logger);
        if (!m_pIRecorder[k - 1]) {
            return false;
        }
    }
    return true;
}

bool CChannelBox::InitSCTESenders(const std::shared_ptr<ILogger>& logger) {
    const sChannelBoxConfig& c = m_config;
    const std::filesystem::path normProfiles(c.norm_profile_folder);
    // Made whatever outputs are configured, since InitTimeOffsets relies on this sender being
    // there.
    m_pISCTE[0] =
        m_components.createSCTESender(c.PGM, normProfiles, kSCTERegionLayer, c.alive_timeout_in_sec, logger);
    if (!m_pISCTE[0]) {
        return false;
    }
    // The second sender depends on the PGM2 delay line, not on the PGM2 name: without a delay
    // there is none even if PGM2 is set.
    if (m_nPgm2DelayIdx >= 0) {
        m_pISCTE[1] = m_components.createSCTESender(c.PGM2, normProfiles, kSCTERegionLayer,
                                                    c.alive_timeout_in_sec, logger);
        if (!m_pISCTE[1]) {
            return false;
        }
    }
    return true;
}

void CChannelBox::InitNtpFraction() {
    m_nNtpFraction = NtpFraction(m_config.NTP_offset_ms, m_dFps);
}

void CChannelBox::InitTimeOffsets(int64_t programmeDelay, int64_t& offset, int64_t& offset2) {
    const std::shared_ptr<IProgramTimedSender>& sender = m_pISCTE[0];
    if (programmeDelay != 0) {
        offset = programmeDelay;
        sender->SetTimeOffset(offset);
    } else {
        // The measurement plays a test picture on Player1; without one the sender's own offset stands.
        if (m_pIPlayer[0]) {
            sender->CheckOffset(m_pIPlayer[0]);
            m_pIPlayer[0]->ShowBlack();
        }
        offset = sender->GetTimeOffset();
    }
    offset2 = 0;
    if (m_nPgm2DelayIdx >= 0) {
        // PGM2 runs two frames behind the PGM offset: an offset of 20,000,000 with a frame of
        // 400,000 gives 20,800,000. A line at this index implies a configured delay, so offset is
        // the programme delay here.
        offset2 = offset + 2 * static_cast<int64_t>(m_vDelayLines[m_nPgm2DelayIdx]->GetFrameDuration());
        if (m_pISCTE[1]) {
            m_pISCTE[1]->SetTimeOffset(offset2);
        }
    }
    // The preview, the DSK players and the overlays get the PGM offset; offset2 goes to the second
    // sender and, through Init, to the teletext player.
    if (m_pIPreview) {
        m_pIPreview->SetTimeOffset(offset);
    }
    for (const std::shared_ptr<IDskPlayer>& head : m_pIDsk) {
        if (head) {
            head->SetTimeOffset(offset);
        }
    }
    for (const std::shared_ptr<IFillKey>& overlay : m_vDskOverlay) {
        if (overlay) {
            overlay->SetTimeOffset(offset);
        }
    }
}

bool CChannelBox::InitTeletextInserter(int64_t offset, int64_t offset2) {
    // A copy, because the frame rate and line count are overwritten with those of the teletext
    // player's output while m_config keeps its own values. The teletext player must therefore
    // exist before this runs.
    sTeletextConfig teletext = m_config.teletext;
    m_pITTPlayer->GetOutputFormat(teletext.frameRate, teletext.linesPerFrame);
    sTeletextMuxerRef muxer = m_components.createTeletextMuxer(teletext);
    if (!muxer.generator || !muxer.inserter) {
        return false;
    }
    m_pITTGenerator = muxer.generator;
    m_pITTInserter = muxer.inserter;
    m_pITTGenerator->SetHeaderMode(1);
    m_pITTPlayer->Start(m_pITTGenerator, offset, offset2);
    return true;
}

// Works on a partly built channel too, since the parts are tested for null or sit in lists that
// may be empty. Each part's own closing call comes before its pointer is dropped, because dropping
// it releases only this channel's share of the object.
void CChannelBox::Stop() {
    // Joining from the work thread itself raises the system's deadlock error.
    m_bStop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // From here on no other thread touches the channel.
    if (m_pIListener) {
        m_pIListener->Stop();
        m_pIListener.reset();
    }
    for (const std::shared_ptr<CClient4Player>& client : m_lstClients) {
        if (client->m_pReader) {
            client->m_pReader->Close();
            client->m_pReader.reset();
        }
    }
    m_lstClients.clear();
    for (std::shared_ptr<IHBPlayer>& player : m_pIPlayer) {
        if (player) {
            player->Uninit();
            player.reset();
        }
    }
    if (m_pIPreview) {
        m_pIPreview->Close();
        m_pIPreview.reset();
    }
    for (const std::shared_ptr<IFillKey>& line : m_vDelayLines) {
        line->Stop();
    }
    m_vDelayLines.clear();
    for (std::shared_ptr<IProgramTimedSender>& sender : m_pISCTE) {
        if (sender) {
            sender->Close();
            sender.reset();
        }
    }
    if (m_pITTPlayer) {
        m_pITTPlayer->Stop();
        m_pITTPlayer.reset();
    }
    m_pITTGenerator.reset();
    for (std::shared_ptr<IDskPlayer>& head : m_pIDsk) {
        if (head) {
            head->Unregister();
            head.reset();
        }
    }
    // Called after the DSK players are unregistered, and also when InitDsk never got as far as
    // startGlyphon for this index.
    m_components.exitGlyphon(m_nIndex);
    for (const std::shared_ptr<IFillKey>& overlay : m_vDskOverlay) {
        if (overlay) {
            overlay->Stop();
        }
    }
    m_vDskOverlay.clear();
    m_vDskTask.clear();
    for (std::shared_ptr<IRecorder>& recorder : m_pIRecorder) {
        if (recorder) {
            recorder->Close();
            recorder.reset();
        }
    }
    m_nPlayerState.fill(eChBox_None);
    m_pLogger.reset();
}
