#pragma once
// One DSK head of a graphics-engine record, and the entry points through which a channel
// reaches the four engine records by engine index (0 to 3).
//
// Result codes of Cue, Show, Next and Hide are command error codes: 0 done, 2 the time is
// past by more than the allowed start delay, 10 not allowed in the head's state, 12 the
// engine is not connected.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ILogger;

// A DSK head's state as its engine link reports it.
enum eDskEngineState : int32_t {
    eDskEngine_Empty = 0,  // not connected, leaving, or nothing loaded
    eDskEngine_CueSent = 1,
    eDskEngine_Loaded = 2,
    eDskEngine_PlaySent = 3,
    eDskEngine_Playing = 4,  // the engine confirmed the play
    eDskEngine_StopSent = 5,
    eDskEngine_Stopped = 6,
    eDskEngine_ResetPending = 8,
};

class IDskPlayer {
public:
    virtual ~IDskPlayer() = default;
    virtual void SetTimeOffset(int64_t offset) = 0;
    // Removes the head from its engine's list.
    virtual void Unregister() = 0;
    virtual int32_t GetId() = 0;
    // An eDskEngineState.
    virtual int32_t GetState() = 0;
    virtual std::string GetLastError() = 0;
    virtual bool IsCueing() = 0;
    virtual bool IsAlive() = 0;
    virtual void Reset() = 0;
    virtual int32_t Cue(const std::filesystem::path& graphicsPath,
                        const std::vector<std::pair<std::string, std::string>>& dskData) = 0;
    virtual bool IsShown() = 0;
    virtual int64_t GetPlayTime() = 0;
    virtual void ExitLayer() = 0;
    virtual void SetShowTransition(int32_t kind, int64_t duration) = 0;
    virtual void SetHideTransition(int32_t kind, int64_t duration) = 0;
    virtual int32_t Show(int64_t boardTime) = 0;
    virtual int32_t Next(int64_t boardTime, const std::string& triggerId) = 0;
    virtual int32_t Hide(int64_t boardTime) = 0;
    virtual bool Test4ZETA(int32_t number) = 0;
};

// What a channel tells its engine record when it creates the first head.
struct sGlyphonInitValues {
    std::string pgm;
    std::string pgm2;
    std::string pst;
    std::filesystem::path dskFolder;
    std::filesystem::path logsFolder;
    uint16_t delay4play_in_sec = 0;
    int32_t dsk_play_offset_ms = 0;
    int32_t dsk_cue_answer_timeout_sec = 0;
    int32_t dsk_answer_timeout_sec = 0;
    int32_t dsk_cue_min_timeout_ms = 0;
    int32_t dsk_cue_max_timeout_ms = 0;
    int32_t fillKeyLayer = 0;        // 2 x FillKey_layer - 1 when an overlay exists, else 0
    int32_t fillKeyRegionLayer = 0;  // 1111 when an overlay exists, else 0
    int32_t previewLayer = 0;        // 2 x dsk_preview_layer - 1
};

// Empty for an engine index outside 0 to 3 or when the engine record cannot be initialised.
std::shared_ptr<IDskPlayer> CreateGlyphonWrapper(int engine, int layer, int head,
                                                 const sGlyphonInitValues& values,
                                                 std::shared_ptr<ILogger> logger);
// Each does nothing for an engine index outside 0 to 3.
void StartGlyphon(int engine, int32_t PGM_delay_ms);
void InitGlyphonResetLayers(int engine, const std::string& ignore_reset_layers, int32_t reset_cue,
                            int32_t reset_play);
void ExitGlyphon(int engine);
