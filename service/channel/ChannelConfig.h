#pragma once
// The configuration of the channels: one record per entry of the "ChannelBox" array of
// config.json, and the reader that turns the file into records.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "teletext/TeletextConfig.h"

class ILogger;

struct sChannelBoxConfig {
    std::string name;
    uint32_t interface = 0;  // IPv4, first octet in the highest byte
    uint16_t port = 4002;
    uint16_t client_timeout_in_sec = 30;
    uint16_t alive_timeout_in_sec = 0;
    bool show_markout_frame = true;
    uint16_t delay4play_in_sec = 2;
    bool enable_restored_start = true;
    uint16_t delay4cancel_play_ms = 200;
    uint16_t play_fifo_ms = 2000;
    uint16_t play_prepare_ms = 200;
    std::string media;
    std::string media2;
    std::string Main;
    int32_t PGM_delay_ms = 0;
    int32_t NTP_offset_ms = 0;
    std::string CLN;
    std::string PST;
    std::string SEC;
    std::string PGM;
    std::string PGM2;
    uint16_t time_precision_ms = 20;
    uint16_t dsk_layer_cnt = 0;
    std::string dsk_folder;
    int32_t dsk_play_offset_ms = 0;
    int32_t dsk_next_offset_ms = 0;
    int32_t dsk_stop_offset_ms = 0;
    int32_t dsk_answer_timeout_sec = 0;
    int32_t dsk_cue_answer_timeout_sec = 0;
    int32_t dsk_cue_min_timeout_ms = 0;
    int32_t dsk_cue_max_timeout_ms = 0;
    std::string FillKey1_task;
    std::string Fill1;
    std::string Key1;
    int32_t FillKey1_delay_ms = 0;
    std::string FillKey2_task;
    std::string Fill2;
    std::string Key2;
    int32_t FillKey2_delay_ms = 0;
    int32_t FillKey_layer = 0;
    int32_t dsk_preview_layer = 0;
    std::string ignore_reset_layers;
    int32_t reset_cue = 1;
    int32_t reset_play = 1;
    std::string norm_profile_folder;
    sTeletextConfig teletext;
    std::string no_subtitle_id = "EMPTY";
    int32_t no_subtitle_delay = 60;
    bool ignore_STL_JC = true;
    std::string rec_folder;
    bool overwrite_movie = true;
    uint16_t delay4rec_in_sec = 2;
    uint16_t rec_profile_index = 0;
    uint16_t rec_stereo_cnt = 1;
    std::string rec_start_timecode;
    int32_t rec_time_offset_ms = 0;
    int32_t rec_stop_timeout_sec = 30;
    bool use_wrec = false;
    uint16_t rec_fifo_ms = 1000;
};

// Reads `path` and appends one record per usable entry. True when the file was read,
// also when it holds no usable entry; false after a file or parse error, which is
// logged on `logger`. Folders that default to the settings folder get `settingsFolder`.
bool LoadChannelConfig(const std::string& path, const std::string& settingsFolder,
                       const std::shared_ptr<ILogger>& logger, std::vector<sChannelBoxConfig>& result);
