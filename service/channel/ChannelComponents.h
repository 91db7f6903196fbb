#pragma once
// How a channel makes its components and reads the time. The defaults are the real creation
// functions and the system tick; tests put fakes behind the same signatures.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "board/IFillKey.h"
#include "board/IHBPlayer.h"
#include "board/IHBPreview.h"
#include "board/IRecorder.h"
#include "graphics/IDskPlayer.h"
#include "protocol/SystemClock.h"
#include "protocol/TcpListener.h"
#include "scte/IProgramTimedSender.h"
#include "teletext/ITeletextPlayer.h"
#include "teletext/TeletextMuxer.h"

class ILogger;
struct sTeletextConfig;

// The teletext inserter seen through its two interfaces; both share the one object.
struct sTeletextMuxerRef {
    std::shared_ptr<ITTGenerator> generator;
    std::shared_ptr<ITTInserter> inserter;
};

struct sChannelComponents {
    std::function<std::shared_ptr<IHBPlayer>(int, const std::string&, const std::string&, const std::wstring&,
                                             int, int, uint16_t, bool, uint16_t, uint16_t,
                                             std::shared_ptr<ILogger>)>
        createPlayer = &CHBPlayer::Create;
    std::function<std::shared_ptr<IHBPreview>(const std::string&, const std::wstring&, int,
                                              std::shared_ptr<ILogger>)>
        createPreview = &CHBPreview::Create;
    std::function<std::shared_ptr<IFillKey>(int, const std::string&, uint16_t, const std::string&, int, int,
                                            std::shared_ptr<ILogger>)>
        createDelay = &CHBFillKey::CreateDelay;
    std::function<std::shared_ptr<IFillKey>(int, const std::string&, const std::string&, uint16_t,
                                            const std::string&, int, uint16_t, std::shared_ptr<ILogger>)>
        createFillKey = &CHBFillKey::CreateFillKey;
    std::function<std::shared_ptr<IRecorder>(const std::string&, int, uint16_t, uint16_t, const std::string&,
                                             int32_t, bool, uint16_t, std::shared_ptr<ILogger>)>
        createRecorder = &CHBRecorder::Create;
    std::function<std::shared_ptr<IDskPlayer>(int, int, int, const sGlyphonInitValues&,
                                              std::shared_ptr<ILogger>)>
        createGlyphonWrapper = &CreateGlyphonWrapper;
    std::function<void(int, int32_t)> startGlyphon = &StartGlyphon;
    std::function<void(int, const std::string&, int32_t, int32_t)> initGlyphonResetLayers =
        &InitGlyphonResetLayers;
    std::function<void(int)> exitGlyphon = &ExitGlyphon;
    std::function<std::shared_ptr<ITeletextPlayer>(const std::string&, const std::string&, int,
                                                   std::shared_ptr<ILogger>)>
        createTeletextPlayer = &CTTPlayer::Create;
    std::function<sTeletextMuxerRef(const sTeletextConfig&)> createTeletextMuxer =
        [](const sTeletextConfig& config) {
            std::shared_ptr<CTeletextMuxer> muxer = CTeletextMuxer::Create(config);
            return sTeletextMuxerRef{muxer, muxer};
        };
    std::function<std::shared_ptr<IProgramTimedSender>(const std::string&, const std::filesystem::path&, int,
                                                       uint16_t, std::shared_ptr<ILogger>)>
        createSCTESender = &CHBSCTESender::Create;
    std::function<std::shared_ptr<ITcpListener>(uint32_t, uint16_t, AcceptCallback, std::shared_ptr<ILogger>)>
        createListener = &CTcpListener::Create;
    // Milliseconds for the pass statistics and the clients' idle times.
    TickSource tick = SystemTickCount;
    // The UTC wall clock the command reader turns requested times with.
    FileTimeSource systemTime = SystemFileTime;
    // Nanoseconds of a steady clock: client requests, recording progress and watchdogs.
    std::function<int64_t()> steadyTimeNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    // Off for tests that run the passes themselves on a stepped clock.
    bool startWorkThread = true;
};
