/*
 * Ties one channel to its graphics engine: it finds the title target on the board, accepts the
 * engine's loopback connection and passes commands from the heads to a worker thread through
 * per-head queues. Init has to succeed before Start, which does nothing without title times, and
 * heads have to be created before Start, which sizes the tables from the head list. A new
 * connection replaces the previous one, clears the heads' states and wakes the loop. Callers and
 * loop meet in the connection, the tables and the wake flag, each under its own mutex. Exit takes
 * the link down and drops the title times, so a later Start needs Init again.
 */
#include "graphics/GlyphonGraphics.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "com/Bstr.h"
#include "com/ClassRegistry.h"
#include "common/Logging.h"
#include "common/TextCase.h"
#include "common/TextConversion.h"
#include "graphics/GlyphonWrapper.h"

using com::ComPtr;

namespace {

constexpr size_t kNarrowTargetName = 256;
// Upper limit for both cue gaps.
constexpr int32_t kMaxGapMs = 30000;
// Limits the whole wait in WaitForTurns, not the wait for a single turn.
constexpr auto kTurnWaitBound = std::chrono::seconds(20);
// 127.0.0.1 with the first octet in the high byte.
constexpr uint32_t kLoopback = 0x7F000001;

// Keeps the low 32 bits of the address where pointers are wider, so the result serves as a log
// label and not as a unique key.
unsigned PointerText(const void* pointer) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(pointer));
}

}  // namespace

// The tick is read through m_settings because the parameter has already been moved from. This
// relies on m_settings being declared before m_nLastReceiveTick.
GlyphonGraphics::GlyphonGraphics(int engineIndex, sGlyphonLinkSettings settings)
    : m_nEngineIndex(engineIndex), m_settings(std::move(settings)), m_nLastReceiveTick(m_settings.tick()) {}

// Exit copes with being run a second time: it tests the listener, reader and thread before using
// them.
GlyphonGraphics::~GlyphonGraphics() {
    Exit();
}

// Walks the title targets until a full name equals values.pgm, ignoring case. The interfaces are
// gathered in locals and stored at the very end, so a failure on the way does not publish a
// half-found target.
bool GlyphonGraphics::Init(const sGlyphonInitValues& values, const std::shared_ptr<ILogger>& channelLogger) {
    m_pLogger = channelLogger ? channelLogger->CreateLogger("Dsk") : nullptr;
    m_strLogFolder = NormalizeFolder(values.logsFolder.string());
    m_strDirectory = NormalizeFolder(values.dskFolder.string());
    m_nCueAnswerTimeoutSec = values.dsk_cue_answer_timeout_sec;
    m_nAnswerTimeoutSec = values.dsk_answer_timeout_sec;
    // The minimum is limited first because it becomes the lower bound of the maximum. With 500 and
    // 200 configured, both gaps end up as 500; a minimum of 40000 makes both 30000.
    m_nCueMinGapMs = std::clamp(values.dsk_cue_min_timeout_ms, 0, kMaxGapMs);
    m_nCueMaxGapMs = std::clamp(values.dsk_cue_max_timeout_ms, m_nCueMinGapMs, kMaxGapMs);
    // Milliseconds to 100-ns units: 40 ms becomes 400000. Widening before the multiplication
    // avoids 32-bit overflow, which would start above 214748 ms.
    m_nPlayOffset = static_cast<int64_t>(values.dsk_play_offset_ms) * 10000;
    m_strBoard1 = values.pgm;

    ComPtr<hbsdk::IHBExtMgr> manager;
    com::HRESULT hr = com::CoCreateInstance(hbsdk::CLSID_HBExtMgr, nullptr, com::CLSCTX_ALL,
                                            hbsdk::IHBExtMgr::iid, manager.ReleaseAndGetVoidAddress());
    if (com::Failed(hr) || !manager) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "GlyphonGraphics::Init #1 CoCreateInstance(CLSID_HBExtMgr) ERROR = 0x%X\n",
                 static_cast<unsigned>(hr));
        return false;
    }
    ComPtr<hbsdk::IKRTitleTargetTimesEx> times;
    ComPtr<com::IUnknown> remote;
    int32_t counter = 0;
    hbsdk::HBObjectDesc desc{};
    // The counter has already moved past the object returned, so the by-index calls below take
    // counter - 1: the first target is found with counter 1 and has index 0.
    while (manager->NextObject(hbsdk::HBObjType_TitleTarget, &counter, &desc) == com::S_OK) {
        com::Bstr name;
        hr = manager->GetObjectFullName(hbsdk::HBObjType_TitleTarget, counter, name.ReleaseAndGetAddressOf());
        // A target whose name is missing ends Init, even if a later target would have matched.
        if (com::Failed(hr) || name.Length() == 0) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "GlyphonGraphics::Init #2 GetObjectFullName() ERROR = 0x%X\n",
                     static_cast<unsigned>(hr));
            return false;
        }
        if (!EqualsNoCase(NarrowLowBytes(name.View(), kNarrowTargetName), m_strBoard1)) {
            continue;
        }
        ComPtr<com::IUnknown> target;
        hr = manager->get_HBObjectByIndex(counter - 1, hbsdk::HBObjType_TitleTarget,
                                          target.ReleaseAndGetAddressOf());
        if (com::Failed(hr) || !target) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "GlyphonGraphics::Init #3 get_HBObjectByIndex(HBObjType_TitleTarget) ERROR = 0x%X\n",
                     static_cast<unsigned>(hr));
            return false;
        }
        hr = target->QueryInterface(hbsdk::IKRTitleTargetTimesEx::iid, times.ReleaseAndGetVoidAddress());
        if (com::Failed(hr) || !times) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "GlyphonGraphics::Init #4 QueryInterface(&pITitleTime) ERROR = 0x%X\n",
                     static_cast<unsigned>(hr));
            return false;
        }
        hr = manager->get_HBRemoteObjectByIndex(counter - 1, hbsdk::HBObjType_TitleTarget,
                                                remote.ReleaseAndGetAddressOf());
        if (com::Failed(hr) || !remote) {
            LogPrint(
                m_pLogger, eLogLevel_Error,
                "GlyphonGraphics::Init #5 get_HBRemoteObjectByIndex(HBObjType_TitleTarget) ERROR = 0x%X\n",
                static_cast<unsigned>(hr));
            return false;
        }
        break;
    }
    // Failures inside the loop return at once, so a null pointer here means that no target carried
    // the wanted name.
    if (!times) {
        LogPrint(m_pLogger, eLogLevel_Error, "GlyphonGraphics::Init #10 ERROR - No title engine '%s'!!!\n",
                 m_strBoard1.c_str());
        return false;
    }
    ComPtr<hbsdk::IKRTitleTarget> target = times.As<hbsdk::IKRTitleTarget>();
    if (!target) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "GlyphonGraphics::Init #11 QueryInterface(IKRTitleTarget) ERROR!!!\n");
        return false;
    }
    hbsdk::KRTitleTargetParams params{};
    hr = target->GetTargetParams(&params);
    // A frame rate of zero or less is refused as well, since it becomes the counter rate.
    if (com::Failed(hr) || params.frameRate <= 0) {
        LogPrint(m_pLogger, eLogLevel_Error, "GlyphonGraphics::Init #12 GetTargetParams() ERROR = 0x%X\n",
                 static_cast<unsigned>(hr));
        return false;
    }
    m_dCounterRate = params.frameRate;
    // Seconds to 100-ns units: 5 s becomes 50000000.
    m_nMaxStartDelay = static_cast<int64_t>(values.delay4play_in_sec) * 10000000;
    m_strBoard2 = values.pgm2;
    m_nSplitOn = values.fillKeyLayer;
    m_nSplitZ = values.fillKeyRegionLayer;
    m_strPreviewBoard = values.pst;
    m_nPreviewLayer = values.previewLayer;

    // A listener from an earlier Init is kept, so a repeated call does not try to bind the port
    // again.
    if (!m_pListener) {
        // With base port 5565, engine 2 listens on 5567. A base of 0 stays 0 for all engines,
        // because adding the index would turn "let the system choose" into a fixed port.
        const uint16_t port =
            m_settings.basePort == 0 ? 0 : static_cast<uint16_t>(m_settings.basePort + m_nEngineIndex);
        // The listener belongs to this object, so a shared pointer in its callback would form a
        // cycle and keep both alive.
        std::weak_ptr<GlyphonGraphics> self = weak_from_this();
        m_pListener = CTcpListener::Create(
            kLoopback, port,
            [self](std::shared_ptr<ITcpReader> reader) {
                if (std::shared_ptr<GlyphonGraphics> engine = self.lock()) {
                    engine->OnConnect(std::move(reader));
                }
            },
            m_pLogger);
        if (!m_pListener) {
            return false;
        }
    }
    // Publishing comes last: from here on HasTitleTimes answers true and Start will run the loop.
    std::lock_guard lock(m_mtxTimes);
    m_pRemoteTitleTarget = std::move(remote);
    m_pTitleTimes = std::move(times);
    return true;
}

bool GlyphonGraphics::HasTitleTimes() const {
    std::lock_guard lock(m_mtxTimes);
    return static_cast<bool>(m_pTitleTimes);
}

// Has to run after Start, which replaces the tables and their flags. While the tables are empty
// the layer count is 0 and no number in the list is accepted.
void GlyphonGraphics::InitResetLayersInfo(const std::string& list, int32_t resetCue, int32_t resetPlay) {
    // Bad pieces are collected here and logged after the table lock is released, since nothing
    // else may be taken under that lock.
    std::vector<std::string> skipped;
    {
        std::lock_guard lock(m_mtxTables);
        for (sHeadTable& table : m_vTables) {
            table.ignored = false;
            table.exitMark = false;
        }
        m_nResetCue = resetCue;
        m_nResetPlay = resetPlay;
        // Two table entries belong to one layer, so 8 heads give 4 layers.
        const int32_t layers = static_cast<int32_t>(m_vTables.size() / 2);
        size_t position = 0;
        // Position may equal the size, which yields an empty last piece; the next step moves it
        // past the end and stops the loop.
        while (position <= list.size()) {
            size_t end = list.find_first_of(",; /", position);
            if (end == std::string::npos) {
                end = list.size();
            }
            const std::string piece = list.substr(position, end - position);
            position = end + 1;
            char* rest = nullptr;
            const long number = std::strtol(piece.c_str(), &rest, 10);
            // The number must fill the whole piece: "3x" stops at the x and is reported. An empty
            // piece needs its own test, as its end pointer also sits on the terminator.
            if (piece.empty() || *rest != '\0') {
                // Two separators in a row leave an empty piece; only a piece that says
                // something is worth a warning.
                if (!piece.empty()) {
                    skipped.push_back(piece);
                }
                continue;
            }
            // Numbers outside the range are dropped without a warning, including huge ones, which
            // strtol limits to the largest long.
            if (number >= 1 && number <= layers) {
                // Layers count from 1 in the list and entries from 0, so layer 3 marks entries 4
                // and 5.
                m_vTables[2 * number - 2].ignored = true;
                m_vTables[2 * number - 1].ignored = true;
            }
        }
    }
    for (const std::string& piece : skipped) {
        LogPrintUtf8(m_pLogger, eLogLevel_Warning,
                     "InitResetLayersInfo - '%s' in ignore_reset_layers is no layer number\n", piece.c_str());
    }
    DebugPrintUtf8("InitResetLayersInfo IgnoreResetLayers=%s, ResetIfCue=%d, ResetIfPlay=%d\n", list.c_str(),
                   resetCue, resetPlay);
}

void GlyphonGraphics::Start(int32_t programmeDelayMs) {
    // The thread stays joinable until Exit has joined it, so a restart needs Exit first.
    if (m_thread.joinable()) {
        LogPrint(m_pLogger, eLogLevel_Warning, "GlyphonGraphics::Start - the engine link runs already\n");
        return;
    }
    if (!HasTitleTimes()) {
        // A channel without DSK heads has nothing for an engine to render.
        DebugPrint("GlyphonGraphics::Start(%d) - no DSK heads, the engine link stays off\n", m_nEngineIndex);
        return;
    }
    size_t heads = 0;
    {
        std::lock_guard lock(m_mtxHeads);
        heads = m_lstHeads.size();
    }
    {
        // Fresh tables: nothing queued for a channel that ran before may reach the engine now.
        std::lock_guard lock(m_mtxTables);
        // Tables are indexed by head id. A head whose id is not below this count has no table, and
        // QueueCommand refuses its commands.
        m_vTables.assign(heads, sHeadTable{});
    }
    // Clears the stop request an earlier Exit left behind. Both flags are set before the thread
    // exists, so a WaitForTurns right after Start does not take the loop for stopped.
    m_bStop = false;
    m_bLoopRunning = true;
    m_thread =
        std::thread([this, heads, programmeDelayMs] { Loop(static_cast<int32_t>(heads), programmeDelayMs); });
}

// The order matters: the listener stops first so that no new engine gets in, "Exit" is sent while
// the connection is still open, and the connection closes after the loop has ended. It must not be
// called on the loop thread, because it joins that thread.
void GlyphonGraphics::Exit() {
    if (m_pListener) {
        m_pListener->Stop();
        m_pListener.reset();
    }
    SendText("Exit", true);
    {
        std::lock_guard lock(m_mtxWake);
        // Set under the wake mutex so that the notification cannot fall between a waiter's check
        // of the flag and its sleep.
        m_bStop = true;
        m_cvWake.notify_all();
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // This pointer belongs to the loop thread and may be touched here because that thread has been
    // joined.
    m_pLoopReader.reset();
    {
        std::lock_guard lock(m_mtxWake);
        // Releases callers blocked in WaitForTurns; they get false unless their target was already
        // reached.
        m_bLoopRunning = false;
        m_cvTurn.notify_all();
    }
    {
        std::lock_guard lock(m_mtxConnection);
        if (m_pReader) {
            m_pReader->Close();
        }
        m_pReader.reset();
        m_nConnectionState = 0;
    }
    {
        std::lock_guard lock(m_mtxTimes);
        m_pRemoteTitleTarget = nullptr;
        m_pTitleTimes = nullptr;
    }
    // Dropped last because the steps above, such as SendText, still log.
    m_pLogger.reset();
}

std::shared_ptr<IDskPlayer> GlyphonGraphics::CreateWrapper(int layer, int head) {
    // The id counts two heads per layer from zero: layer 1, head 1 gives id 3, which is layer id 4
    // on the link.
    auto wrapper = std::make_shared<GlyphonWrapper>(head + 2 * layer, weak_from_this());
    std::lock_guard lock(m_mtxHeads);
    m_lstHeads.push_back(wrapper);
    return wrapper;
}

// The newest connection wins: the previous reader is closed under the lock before the new one
// takes its place.
void GlyphonGraphics::OnConnect(std::shared_ptr<ITcpReader> reader) {
    reader->SetTimeout(kConnectionIdleSeconds);
    {
        std::lock_guard lock(m_mtxConnection);
        if (m_pReader) {
            m_pReader->Close();
        }
        m_pReader = reader;
        m_nConnectionState = 1;
        {
            // The times lock is nested inside the connection lock here, so code holding the times
            // lock must not ask for the connection lock.
            std::lock_guard timesLock(m_mtxTimes);
            int64_t frame = 0, board = 0, host = 0, capture = 0;
            if (m_pTitleTimes && com::Succeeded(m_pTitleTimes->GetTimes(&frame, &board, &host, &capture))) {
                // Keeps the distance between the two clocks: host 900 and capture 700 give 200, to
                // be added to a capture time to get host time. If GetTimes fails, the former base
                // stays.
                m_nTimeBase = host - capture;
                DebugPrint("InitHnsTimeBase now\n");
            }
        }
        LogPrint(m_pLogger, eLogLevel_Log, "New Glyphon connection (ptr=0x%X).\n", PointerText(reader.get()));
    }
    // Called after the connection lock is released, because it takes the head list and head locks,
    // which come earlier in the lock order.
    ClearLayers();
    std::lock_guard lock(m_mtxWake);
    m_bWake = true;
    m_cvWake.notify_all();
}

// Holds the connection lock through the send, so texts from different threads cannot mix. False
// means no connection or an incomplete send.
bool GlyphonGraphics::SendText(const std::string& text, bool log) {
    std::lock_guard lock(m_mtxConnection);
    if (!m_pReader) {
        return false;
    }
    if (log) {
        LogPrintUtf8(m_pLogger, eLogLevel_Trace, "Send to Glyphon '%s'.\n", text.c_str());
    }
    // Counts up to the first zero byte, so anything behind an embedded zero is not sent.
    const int length = static_cast<int>(std::strlen(text.c_str()));
    // A partial send counts as failure: the engine would be left with a cut-off text, so the
    // connection is given up.
    if (m_pReader->Send(text.data(), length) == length) {
        return true;
    }
    LogPrint(m_pLogger, eLogLevel_Error,
             "ERROR on send to Glyphon connection (ptr=0x%X) => close connection !!!\n",
             PointerText(m_pReader.get()));
    m_pReader->Close();
    m_pReader.reset();
    return false;
}

// True means queued and the loop woken, not sent. Without a connection, or for a layer id without
// a table, nothing is stored.
bool GlyphonGraphics::QueueCommand(std::string text, int32_t id, int32_t type, int32_t layerId, bool first) {
    {
        std::lock_guard lock(m_mtxConnection);
        if (!m_pReader) {
            return false;
        }
    }
    sGlyphonCommand command{layerId, id, type, m_settings.tick(), std::move(text)};
    {
        std::lock_guard lock(m_mtxTables);
        const size_t head = static_cast<size_t>(layerId - 1);
        // Layer id 4 uses entry 3. Id 0 would wrap to a huge index, and both tests reject it.
        if (layerId < 1 || head >= m_vTables.size()) {
            return false;
        }
        std::deque<sGlyphonCommand>& queue = m_vTables[head].queue;
        // Goes ahead of everything waiting, so two such commands in a row leave the queue in
        // reverse order.
        if (first) {
            queue.push_front(std::move(command));
        } else {
            queue.push_back(std::move(command));
        }
    }
    // The wake comes after the push, so a loop woken by it finds the command in the table.
    std::lock_guard lock(m_mtxWake);
    m_bWake = true;
    m_cvWake.notify_all();
    return true;
}

// Resets head states, errors and pending resets, but leaves queued and awaited commands alone.
// Working on a copy of the list keeps the heads alive without holding the list lock.
void GlyphonGraphics::ClearLayers() {
    std::vector<std::shared_ptr<GlyphonWrapper>> heads;
    {
        std::lock_guard lock(m_mtxHeads);
        heads.assign(m_lstHeads.begin(), m_lstHeads.end());
    }
    for (const std::shared_ptr<GlyphonWrapper>& head : heads) {
        std::lock_guard headLock(head->m_mtx);
        head->m_strLastError.clear();
        head->m_nState = eDskEngine_Empty;
        std::lock_guard lock(m_mtxTables);
        // A head created after Start has no table yet.
        if (static_cast<size_t>(head->m_nId) < m_vTables.size()) {
            m_vTables[head->m_nId].error = false;
            m_vTables[head->m_nId].exitMark = false;
        }
    }
    std::lock_guard lock(m_mtxTables);
    // Covers all tables, including those whose head is not in the list copied above.
    for (sHeadTable& table : m_vTables) {
        table.pendingReset = 0;
    }
}

void GlyphonGraphics::DropConnection() {
    std::lock_guard lock(m_mtxConnection);
    // If OnConnect has swapped the reader meanwhile, the two differ and nothing is done; the old
    // one was already closed there.
    if (m_pReader && m_pReader == m_pLoopReader) {
        LogPrint(m_pLogger, eLogLevel_Log, "Close Glyphon connection (ptr=0x%X)\n",
                 PointerText(m_pReader.get()));
        m_pReader->Close();
        m_pReader.reset();
        m_nConnectionState = 0;
    }
}

uint16_t GlyphonGraphics::GetPort() const {
    return m_pListener ? m_pListener->GetPort() : 0;
}

bool GlyphonGraphics::WaitForTurns(uint64_t turns) {
    std::unique_lock lock(m_mtxWake);
    if (!m_bLoopRunning) {
        return false;
    }
    const uint64_t target = m_nTurns + turns;
    // Taking the larger value keeps a short request from cutting off a longer one: at turn 10,
    // requests for 5 and 2 more leave it at 15.
    m_nHurryUntil = std::max(m_nHurryUntil, target);
    m_cvWake.notify_all();
    // The wait also ends when the loop stops, so the turn count is tested again before reporting
    // success.
    return m_cvTurn.wait_for(lock, kTurnWaitBound, [&] { return m_nTurns >= target || !m_bLoopRunning; }) &&
           m_nTurns >= target;
}

// Cuts the bytes into messages and dispatches them to this object's handlers. An exception skips
// the remaining messages of this call; those already dispatched keep their effect.
void GlyphonGraphics::ParseReceived(const char* bytes, size_t length, const std::vector<int32_t>& lastIds) {
    // Lends the caller's vector to the handlers for the length of this call. The handlers below do
    // not rethrow standard exceptions, so the pointer is cleared after those too.
    m_pLastIds = &lastIds;
    try {
        for (const sGlyphonMessage& message : m_cutter.Cut(bytes, length)) {
            DispatchGlyphonMessage(message, *this, m_pLogger);
        }
    } catch (const nlohmann::json::exception& e) {
        // The length goes with the text because the buffer need not end in a zero byte.
        LogPrintUtf8(m_pLogger, eLogLevel_Error, "Unexpected error on parse JSON '%.*s' ERROR=%d, %s\n",
                     static_cast<int>(length), bytes, e.id, e.what());
    } catch (const std::exception& e) {
        LogPrintUtf8(m_pLogger, eLogLevel_Error,
                     "Unexpected error on parse Glyphon answer '%.*s' ERROR=%d, %s\n",
                     static_cast<int>(length), bytes, 0, e.what());
    }
    m_pLastIds = nullptr;
}
