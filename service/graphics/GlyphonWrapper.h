#pragma once
// One DSK head on the graphics-engine link: head 0 or 1 of a layer, so that one head can load
// while the other plays. It turns the channel's calls into commands queued on its engine record
// and keeps the state that the record's answers and time-outs move.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "graphics/IDskPlayer.h"

class GlyphonGraphics;

class GlyphonWrapper final : public IDskPlayer {
public:
    GlyphonWrapper(int32_t headId, std::weak_ptr<GlyphonGraphics> engine);
    GlyphonWrapper(const GlyphonWrapper&) = delete;
    GlyphonWrapper& operator=(const GlyphonWrapper&) = delete;

    void SetTimeOffset(int64_t offset) override;
    void Unregister() override;
    int32_t GetId() override { return m_nId; }
    int32_t GetState() override;
    std::string GetLastError() override;
    bool IsCueing() override;
    bool IsAlive() override;
    void Reset() override;
    int32_t Cue(const std::filesystem::path& graphicsPath,
                const std::vector<std::pair<std::string, std::string>>& dskData) override;
    bool IsShown() override { return false; }
    int64_t GetPlayTime() override;
    void ExitLayer() override;
    void SetShowTransition(int32_t kind, int64_t duration) override;
    void SetHideTransition(int32_t kind, int64_t duration) override;
    int32_t Show(int64_t boardTime) override;
    int32_t Next(int64_t boardTime, const std::string& triggerId) override;
    int32_t Hide(int64_t boardTime) override;
    bool Test4ZETA(int32_t number) override;

private:
    friend class GlyphonGraphics;

    const int32_t m_nId;
    // The record outlives its heads in the service; a head left over after its record is gone
    // acts as one whose engine is not connected.
    const std::weak_ptr<GlyphonGraphics> m_pEngine;
    std::mutex m_mtx;
    std::atomic<int32_t> m_nState{eDskEngine_Empty};
    std::atomic<int64_t> m_nStartTime{0};
    std::atomic<int64_t> m_nStopTime{0};
    std::string m_strLastError;
    int32_t m_nShowTransition = 0;
    int64_t m_nShowTransitionDuration = 0;
    int32_t m_nHideTransition = 0;
    int64_t m_nHideTransitionDuration = 0;
};
