#include "channel/ChannelConfig.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "board/RecorderProfiles.h"
#include "common/JsonGetters.h"
#include "common/Logging.h"

namespace {

using nlohmann::json;

void Clamp(const json& entry, const char* key, uint16_t& field, uint16_t low, uint16_t high) {
    if (UpdateJsonUInt16(entry, key, field, true)) {
        field = std::clamp(field, low, high);
    }
}

// The number a port value stands for before it is cut to 16 bits.
int64_t UncutNumber(const json& value) {
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        return number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : static_cast<int64_t>(number);
    }
    if (value.is_number_integer()) {
        return value.get<int64_t>();
    }
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        if (!(number > -1e18 && number < 1e18)) {
            return -1;
        }
        return static_cast<int64_t>(number);
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_string()) {
        return TextToInt64(value.get<std::string>());
    }
    return -1;
}

std::string ToPosix(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// One entry of the array; the reason it is dropped, empty when it is kept.
std::string ReadEntry(const json& entry, const std::string& settingsFolder, sChannelBoxConfig& config) {
    config.norm_profile_folder = settingsFolder;
    config.teletext.subtitle_folder = settingsFolder;
    config.teletext.teletext_folder = settingsFolder;

    if (!UpdateJsonString(entry, "name", config.name, true)) {
        return "no \"name\"";
    }
    if (!UpdateJsonIPv4(entry, "interface", config.interface, true)) {
        return entry.contains("interface")
                   ? "\"interface\" " + entry.at("interface").dump() + " is not a dotted IPv4 address"
                   : "no \"interface\"";
    }
    if (!UpdateJsonUInt16(entry, "port", config.port, true)) {
        return "no \"port\"";
    }
    // A port that does not fit would be cut into one the operator never configured.
    const int64_t port = UncutNumber(entry.at("port"));
    if (port < 1 || port > 65535) {
        return "\"port\" " + entry.at("port").dump() + " out of range";
    }
    if (!UpdateJsonString(entry, "media", config.media, true)) {
        return "no \"media\" folder";
    }
    UpdateJsonString(entry, "media2", config.media2, true);
    bool hasOutput = UpdateJsonString(entry, "Main", config.Main, true);
    UpdateJsonInt(entry, "PGM_delay_ms", config.PGM_delay_ms, true);
    UpdateJsonInt(entry, "NTP_offset_ms", config.NTP_offset_ms, true);
    hasOutput = UpdateJsonString(entry, "PGM", config.PGM, true) || hasOutput;
    UpdateJsonString(entry, "PGM2", config.PGM2, true);
    hasOutput = UpdateJsonString(entry, "CLN", config.CLN, true) || hasOutput;
    hasOutput = UpdateJsonString(entry, "SEC", config.SEC, true) || hasOutput;
    UpdateJsonString(entry, "PST", config.PST, true);
    UpdateJsonUInt16(entry, "client_timeout_in_sec", config.client_timeout_in_sec, true);
    UpdateJsonUInt16(entry, "alive_timeout_in_sec", config.alive_timeout_in_sec, true);
    UpdateJsonBool(entry, "show_markout_frame", config.show_markout_frame, true);
    UpdateJsonUInt16(entry, "delay4play_in_sec", config.delay4play_in_sec, true);
    UpdateJsonBool(entry, "enable_restored_start", config.enable_restored_start, true);
    Clamp(entry, "delay4cancel_play_ms", config.delay4cancel_play_ms, 100, 1000);
    Clamp(entry, "play_fifo_ms", config.play_fifo_ms, 500, 20000);
    Clamp(entry, "play_prepare_ms", config.play_prepare_ms, 100, 1000);
    UpdateJsonUInt16(entry, "time_precision_ms", config.time_precision_ms, true);
    UpdateJsonUInt16(entry, "dsk_layer_cnt", config.dsk_layer_cnt, true);
    UpdateJsonString(entry, "dsk_folder", config.dsk_folder, true);
    int32_t dskTimeOffset = 0;
    if (UpdateJsonInt(entry, "dsk_time_offset_ms", dskTimeOffset, true)) {
        config.dsk_play_offset_ms = dskTimeOffset;
        config.dsk_next_offset_ms = dskTimeOffset;
        config.dsk_stop_offset_ms = dskTimeOffset;
    }
    UpdateJsonInt(entry, "dsk_play_offset_ms", config.dsk_play_offset_ms, true);
    UpdateJsonInt(entry, "dsk_next_offset_ms", config.dsk_next_offset_ms, true);
    UpdateJsonInt(entry, "dsk_stop_offset_ms", config.dsk_stop_offset_ms, true);
    if (UpdateJsonInt(entry, "dsk_answer_timeout_sec", config.dsk_answer_timeout_sec, true)) {
        config.dsk_cue_answer_timeout_sec = config.dsk_answer_timeout_sec;
    }
    UpdateJsonInt(entry, "dsk_cue_answer_timeout_sec", config.dsk_cue_answer_timeout_sec, true);
    UpdateJsonInt(entry, "dsk_cue_min_timeout_ms", config.dsk_cue_min_timeout_ms, true);
    UpdateJsonInt(entry, "dsk_cue_max_timeout_ms", config.dsk_cue_max_timeout_ms, true);
    UpdateJsonString(entry, "FillKey1_task", config.FillKey1_task, true);
    UpdateJsonString(entry, "Fill1", config.Fill1, true);
    UpdateJsonString(entry, "Key1", config.Key1, true);
    UpdateJsonInt(entry, "FillKey1_delay_ms", config.FillKey1_delay_ms, true);
    UpdateJsonString(entry, "FillKey2_task", config.FillKey2_task, true);
    UpdateJsonString(entry, "Fill2", config.Fill2, true);
    UpdateJsonString(entry, "Key2", config.Key2, true);
    UpdateJsonInt(entry, "FillKey2_delay_ms", config.FillKey2_delay_ms, true);
    UpdateJsonInt(entry, "FillKey_layer", config.FillKey_layer, true);
    UpdateJsonInt(entry, "dsk_preview_layer", config.dsk_preview_layer, true);
    UpdateJsonString(entry, "ignore_reset_layers", config.ignore_reset_layers, true);
    UpdateJsonInt(entry, "reset_cue", config.reset_cue, true);
    UpdateJsonInt(entry, "reset_play", config.reset_play, true);
    UpdateJsonString(entry, "norm_profile_folder", config.norm_profile_folder, true);

    sTeletextConfig& teletext = config.teletext;
    UpdateJsonString(entry, "subtitle_folder", teletext.subtitle_folder, true);
    UpdateJsonUInt16(entry, "subtitle_page_number", teletext.subtitle_page_number, true);
    UpdateJsonString(entry, "teletext_folder", teletext.teletext_folder, true);
    UpdateJsonUInt16(entry, "teletext_default_page", teletext.teletext_default_page, true);
    int32_t number = 0;
    if (UpdateJsonInt(entry, "teletext_network_id", number, true)) {
        teletext.teletext_network_id = static_cast<uint8_t>(number);
    }
    if (UpdateJsonInt(entry, "teletext_utc_offset", number, true)) {
        // Given in hours, kept in half-hours.
        teletext.teletext_utc_offset = static_cast<int8_t>(static_cast<uint8_t>(number) * 2);
    }
    UpdateJsonString(entry, "teletext_caption", teletext.teletext_caption, true);
    UpdateJsonString(entry, "teletext_header_format", teletext.teletext_header_format, true);
    uint16_t alignment = 0;
    if (UpdateJsonUInt16(entry, "teletext_header_alignment", alignment, true)) {
        teletext.teletext_header_alignment = alignment;
    }

    UpdateJsonString(entry, "no_subtitle_id", config.no_subtitle_id, true);
    UpdateJsonInt(entry, "no_subtitle_delay", config.no_subtitle_delay, true);
    UpdateJsonBool(entry, "ignore_STL_JC", config.ignore_STL_JC, true);
    UpdateJsonString(entry, "rec_folder", config.rec_folder, true);
    UpdateJsonUInt16(entry, "delay4rec_in_sec", config.delay4rec_in_sec, true);
    UpdateJsonBool(entry, "overwrite_movie", config.overwrite_movie, true);
    std::string profileName;
    if (UpdateJsonString(entry, "rec_profile_name", profileName, true)) {
        config.rec_profile_index = static_cast<uint16_t>(GetRecProfileIndex(profileName));
    } else {
        UpdateJsonUInt16(entry, "rec_profile_index", config.rec_profile_index, true);
    }
    UpdateJsonUInt16(entry, "rec_stereo_cnt", config.rec_stereo_cnt, true);
    UpdateJsonString(entry, "rec_start_timecode", config.rec_start_timecode, true);
    UpdateJsonInt(entry, "rec_time_offset_ms", config.rec_time_offset_ms, true);
    UpdateJsonInt(entry, "rec_stop_timeout_sec", config.rec_stop_timeout_sec, true);
    config.rec_stop_timeout_sec = std::max(config.rec_stop_timeout_sec, 3);
    UpdateJsonBool(entry, "use_wrec", config.use_wrec, true);
    Clamp(entry, "rec_fifo_ms", config.rec_fifo_ms, 1000, 20000);

    if (!hasOutput) {
        return "no output: none of \"Main\", \"PGM\", \"CLN\", \"SEC\"";
    }
    if (config.Main.empty()) {
        config.Main = config.CLN;
        config.CLN.clear();
    }
    for (std::string* path : {&config.media, &config.media2, &config.dsk_folder, &config.norm_profile_folder,
                              &config.rec_folder, &teletext.subtitle_folder, &teletext.teletext_folder}) {
        *path = ToPosix(*path);
    }
    return {};
}

// Every entry that does not become a channel is named, so that an operator who finds a channel
// missing, or a start refused for an empty configuration, learns which entry and why.
void LogDroppedEntry(const std::shared_ptr<ILogger>& logger, const std::string& path, size_t index,
                     const json& entry, const std::string& reason) {
    const auto name = entry.is_object() ? entry.find("name") : entry.end();
    const std::string shown = name != entry.end() && name->is_string() ? name->get<std::string>() : "";
    LogPrint(logger, eLogLevel_Warning, "LoadConfig[%s] entry %d '%s' dropped: %s\n", path.c_str(),
             static_cast<int>(index), shown.c_str(), reason.c_str());
}

}  // namespace

bool LoadChannelConfig(const std::string& path, const std::string& settingsFolder,
                       const std::shared_ptr<ILogger>& logger, std::vector<sChannelBoxConfig>& result) {
    try {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            const int error = errno != 0 ? errno : EIO;
            throw std::system_error(error, std::generic_category(), "can't open '" + path + "'");
        }
        std::stringstream content;
        content << file.rdbuf();
        if (file.bad()) {
            throw std::system_error(EIO, std::generic_category(), "can't read '" + path + "'");
        }
        const json document = json::parse(content.str());
        if (!document.is_object()) {
            return true;
        }
        const auto channels = document.find("ChannelBox");
        if (channels == document.end() || !channels->is_array()) {
            return true;
        }
        size_t index = 0;
        for (const json& entry : *channels) {
            const size_t entryIndex = index++;
            if (!entry.is_object()) {
                LogDroppedEntry(logger, path, entryIndex, entry, "not an object");
                continue;
            }
            sChannelBoxConfig config;
            if (const std::string reason = ReadEntry(entry, settingsFolder, config); !reason.empty()) {
                LogDroppedEntry(logger, path, entryIndex, entry, reason);
                continue;
            }
            result.push_back(std::move(config));
        }
        return true;
    } catch (const nlohmann::json::exception& error) {
        LogPrint(logger, eLogLevel_Error, "LoadConfig[%s] PARSE ERROR=%d, %s\n", path.c_str(), error.id,
                 error.what());
    } catch (const std::system_error& error) {
        LogPrint(logger, eLogLevel_Error, "LoadConfig[%s] FILE ERROR=%d, %s\n", path.c_str(),
                 error.code().value(), error.what());
    }
    return false;
}
