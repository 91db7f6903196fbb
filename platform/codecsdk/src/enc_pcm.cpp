// mc_enc_pcm: AES3 sound as the MXF muxer stores it (plain little-endian PCM, 16 or 24 bits), so the
// encoder only checks its settings and passes blocks on with their sample records.
#include <algorithm>
#include <cstring>
#include <new>

#include "codecsdk/mcenc.h"

using codecsdk::GetField;
using codecsdk::SetField;

// Wraps PCM sound for a muxer without changing a byte of it. New copies the settings, Init stores
// the output stream and announces the format as an EncoderRecord, and each PutBytesEx call then
// copies one block and describes it with a sample record. Init must come before PutBytesEx, which
// refuses an instance whose output is still null. Nothing is buffered between calls, so Done has
// nothing to flush.
struct pcmaenc_tt {
    pcm_a_settings settings;
    int32_t sampleRate;
    bufstream* output;
};

namespace {
int32_t BytesPerSample(const pcm_a_settings& settings) {
    // Code 2 means 24 bits; any other value counts as 16, so the settings check must let only 0
    // and 2 through.
    return GetField<int32_t>(&settings, kPcmQuantization) == 2 ? 3 : 2;
}
}  // namespace

extern "C" {

void pcmOutAudioDefaults(pcm_a_settings* settings, int32_t pcmType) {
    if (!settings)
        return;
    std::memset(settings, 0, sizeof *settings);
    SetField<int32_t>(settings, kPcmType, pcmType);
    SetField<int32_t>(settings, kPcmQuantization, 2);
    SetField<int16_t>(settings, kPcmChannels, 2);
}

int32_t pcmOutAudioChkSettings(const mc_callbacks*, const pcm_a_settings* settings, int32_t,
                               int32_t sampleRate, int32_t, int32_t) {
    if (!settings)
        return kPcmChannelsError;
    // The rate comes as an argument because the instance keeps it outside the settings. This range
    // is wider than what the MXF muxer takes, which is 48000 only.
    if (sampleRate < 8000 || sampleRate > 192000)
        return kPcmSampleRateError;
    const int16_t channels = GetField<int16_t>(settings, kPcmChannels);
    if (channels < 1 || channels > 16)
        return kPcmChannelsError;
    const int32_t quantization = GetField<int32_t>(settings, kPcmQuantization);
    if (quantization != 0 && quantization != 2)
        return kPcmQuantizationError;
    return 0;
}

pcmaenc_tt* pcmOutAudioNew(const mc_callbacks*, const pcm_a_settings* settings, int32_t, int32_t,
                           int32_t sampleRate) {
    if (!settings || sampleRate <= 0)
        return nullptr;
    return new (std::nothrow) pcmaenc_tt{*settings, sampleRate, nullptr};
}

int32_t pcmOutAudioInit(pcmaenc_tt* instance, bufstream* output) {
    if (!instance || !output)
        return kPcmChannelsError;
    instance->output = output;
    EncoderRecord record{};
    const int32_t type = GetField<int32_t>(&instance->settings, kPcmType);
    record.mediaType = type == 12 ? kMediaAes3_382 : type == 11 ? kMediaAes3_331 : kMediaPcm;
    record.sampleRate = instance->sampleRate;
    record.channels = GetField<int16_t>(&instance->settings, kPcmChannels);
    record.bitsPerSample = BytesPerSample(instance->settings) * 8;
    // The MXF muxer starts its file only once every input has sent such a record.
    return output->auxinfo(output, 0, kAuxEncoderRecord, &record, sizeof record) == 0 ? 0 : kPcmChannelsError;
}

int32_t pcmOutAudioPutBytesEx(pcmaenc_tt* instance, const uint8_t* data, int32_t size, int32_t, int32_t) {
    if (!instance || !instance->output || (size > 0 && !data) || size < 0)
        return kPcmChannelsError;
    const int32_t block =
        BytesPerSample(instance->settings) * GetField<int16_t>(&instance->settings, kPcmChannels);
    // Only whole sample frames pass: 24-bit stereo gives a block of 6, so 11520 bytes (1920
    // samples) pass and 11521 are refused.
    if (block <= 0 || size % block != 0)
        return kPcmQuantizationError;
    bufstream* output = instance->output;
    const uint32_t chunk = output->chunksize ? std::max<uint32_t>(output->chunksize(output), 1) : 1u << 20;
    for (int32_t done = 0; done < size;) {
        // With a chunk size of 4096, 11520 bytes go as 4096, 4096 and 3328.
        const uint32_t piece = static_cast<uint32_t>(std::min<int64_t>(size - done, chunk));
        if (output->copybytes(output, const_cast<uint8_t*>(data + done), piece) != piece)
            return kPcmChannelsError;
        done += static_cast<int32_t>(piece);
    }
    uint8_t info[kSampleInfoSize] = {};
    const uint32_t count = static_cast<uint32_t>(size);
    // The record follows the bytes because the muxer reads this many from its input as soon as it
    // gets it.
    std::memcpy(info + kSampleInfoByteCountOffset, &count, sizeof count);
    return output->auxinfo(output, 0, kAuxSampleInfo, info, sizeof info) == 0 ? 0 : kPcmChannelsError;
}

int32_t pcmOutAudioDone(pcmaenc_tt*, int32_t) {
    return 0;
}

void pcmOutAudioFree(pcmaenc_tt* instance) {
    delete instance;
}

}  // extern "C"
