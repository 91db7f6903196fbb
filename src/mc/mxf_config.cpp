/*
 * Builds the settings for the MXF multiplexer from a default profile and an options dictionary.
 * The constructor picks the profile, by name if the options give a known one, calls mxfMuxDefaults
 * with it, writes its own values over some fields of m_settings and has mxfMuxChkSettings check
 * the result. The order matters: the profile must be settled before the defaults, and the check
 * must see the final values. Failure is reported through err, while the object itself is built
 * either way.
 */
#include "mc/mxf_config.h"

#include <cctype>
#include <cstring>

#include "AvLib.h"
#include "ErrorReport.h"

namespace Reelkit {
namespace {

// Pairs a profile name with the number handed to mxfMuxDefaults. Several names may share a number:
// XDCAM_HD and XDCAM_1080_CBR_25 are both 0x10100, and HLS_CELL_L1 and HLS_L1 are both 0x14001, so
// a number cannot always be turned back into one name.
struct ProfileRow {
    const char* name;
    int32_t number;
};

// The multiplexer's profiles by name, in the order they are searched.
constexpr ProfileRow kMxfProfileTable[] = {{"VCD", 0x1000},
                                           {"SVCD", 0x1001},
                                           {"DVD", 0x1010},
                                           {"DVD_MPEG1", 0x1002},
                                           {"DVD_DVR", 0x1003},
                                           {"DVD_DVR_MPEG1", 0x1004},
                                           {"DVD_PVR", 0x1005},
                                           {"DVD_PVR_MPEG1", 0x1006},
                                           {"DTV", 0x1019},
                                           {"DVB", 0x1020},
                                           {"MMV", 0x1007},
                                           {"DVHS", 0x1008},
                                           {"ATSC", 0x1009},
                                           {"ATSCHI", 0x100A},
                                           {"CABLELABS", 0x100B},
                                           {"ATSC_C", 0x100C},
                                           {"ATSC3", 0x100D},
                                           {"DVB_UHD", 0x100E},
                                           {"SBTVD_TV_2_5", 0x100F},
                                           {"HDV_HD1", 0x1011},
                                           {"HDV_HD2", 0x1012},
                                           {"D10_30", 0x1041},
                                           {"D10_40", 0x1042},
                                           {"D10_50", 0x1043},
                                           {"DPP_SD", 0x1013},
                                           {"DPP_HD", 0x1046},
                                           {"HD_DVD", 0x2000},
                                           {"AVC_INTRA_CLASS_50", 0x2802},
                                           {"AVC_INTRA_CLASS_100", 0x2803},
                                           {"AVC_INTRA_CLASS_200", 0x2810},
                                           {"AVC_INTRA_CLASS_HD422", 0x2801},
                                           {"AVC_INTRA_CLASS_2K422", 0x2807},
                                           {"AVC_INTRA_CLASS_4K422", 0x2808},
                                           {"AVC_LONGG_CLASS_G50", 0x2900},
                                           {"AVC_LONGG_CLASS_G25", 0x2901},
                                           {"AVC_LONGG_CLASS_G12", 0x2902},
                                           {"AVC_LONGG_CLASS_G6", 0x2903},
                                           {"AVC_INTRA_CLASS_50_RP2027", 0x2804},
                                           {"AVC_INTRA_CLASS_100_RP2027", 0x2805},
                                           {"AVC_INTRA_CLASS_200_RP2027", 0x2806},
                                           {"AVCHD", 0x2800},
                                           {"AVCHD_20", 0x280A},
                                           {"XAVC_4K", 0x2809},
                                           {"XAVC_HD_M4", 0x280B},
                                           {"XAVC_HD_XD", 0x280C},
                                           {"XAVC_4K_422", 0x280D},
                                           {"XAVC_HD_INTRA_CLASS_50_CBG", 0x280E},
                                           {"XAVC_HD_INTRA_CLASS_100_CBG", 0x280F},
                                           {"XAVC_HD_INTRA_VBR", 0x2811},
                                           {"XAVC_2K_INTRA_CLASS_100_CBG", 0x2812},
                                           {"XAVC_4K_INTRA_CLASS_300_CBG", 0x2813},
                                           {"XAVC_4K_INTRA_CLASS_480_CBG", 0x2814},
                                           {"XAVC_QFHD_INTRA_CLASS_300_CBG", 0x2815},
                                           {"XAVC_QFHD_INTRA_CLASS_480_CBG", 0x2816},
                                           {"XAVC_2K_INTRA_CLASS_100_VBR", 0x2817},
                                           {"XAVC_4K_INTRA_CLASS_300_VBR", 0x2818},
                                           {"XAVC_4K_INTRA_CLASS_480_VBR", 0x2819},
                                           {"XAVC_QFHD_INTRA_CLASS_300_VBR", 0x281A},
                                           {"XAVC_QFHD_INTRA_CLASS_480_VBR", 0x281B},
                                           {"BD", 0x3000},
                                           {"BD_HDMV", 0x3001},
                                           {"PSP", 0x4000},
                                           {"PSP_480x270", 0x4001},
                                           {"PSP_640x480", 0x4002},
                                           {"IPOD", 0x5000},
                                           {"IPOD_640x480", 0x5001},
                                           {"IPAD", 0x5010},
                                           {"3GPP", 0x6000},
                                           {"3GPP2", 0x6100},
                                           {"ISMA", 0x6200},
                                           {"PIFF", 0x6300},
                                           {"IIS_SMOOTHSTREAMING", 0x6301},
                                           {"JP2K_LOSSLESS", 0x7000},
                                           {"JP2K_LOSSY", 0x7001},
                                           {"JP2K_DCI_2K", 0x7100},
                                           {"JP2K_DCI_4K", 0x7101},
                                           {"MJ2", 0x7102},
                                           {"XDCAM_IMX_30", 0x10001},
                                           {"XDCAM_IMX_40", 0x10002},
                                           {"XDCAM_IMX_50", 0x10003},
                                           {"XDCAM_DV", 0x10004},
                                           {"XDCAM_HD", 0x10100},
                                           {"XDCAM_1080_CBR_25", 0x10100},
                                           {"XDCAM_1080_VBR_17_5", 0x10005},
                                           {"XDCAM_1080_VBR_35", 0x10006},
                                           {"XDCAM_540_CBR_12_5", 0x10007},
                                           {"XDCAM_540_VBR_8_75", 0x10008},
                                           {"XDCAM_540_VBR_17_5", 0x10009},
                                           {"XDCAM_EX_1920", 0x1000A},
                                           {"XDCAM_EX_1440", 0x1000B},
                                           {"XDCAM_EX_1280", 0x1000C},
                                           {"XDCAM_HD_420_1440", 0x1000D},
                                           {"XDCAM_HD_420_1280", 0x1000E},
                                           {"XDCAM_HD_422_1920", 0x10115},
                                           {"XDCAM_HD_422_1280", 0x10116},
                                           {"XDCAM_HD_420_1280_CBR_25", 0x1000F},
                                           {"XDCAM_HD_422_1920_540", 0x10010},
                                           {"XDCAM_SXS_HD", 0x10011},
                                           {"XDCAM_SXS_IMX", 0x10012},
                                           {"XDCAM_SXS_DV", 0x10013},
                                           {"XAVC_SXS", 0x10014},
                                           {"XAVC_MEL", 0x10391},
                                           {"PANASONIC_P2", 0x11000},
                                           {"PANASONIC_P2_DVCPRO", 0x11001},
                                           {"FLASH_LOWRES", 0x11010},
                                           {"FLASH_HIGHRES", 0x11011},
                                           {"SILVERLIGHT", 0x12000},
                                           {"DASH264", 0x13000},
                                           {"DASH_L1", 0x13001},
                                           {"DASH_L2", 0x13002},
                                           {"DASH_L3", 0x13003},
                                           {"DASH_L4", 0x13004},
                                           {"DASH_L5", 0x13005},
                                           {"DASH_L6", 0x13006},
                                           {"DASH_L7", 0x13007},
                                           {"DASH_L8", 0x13008},
                                           {"DASH_L9", 0x13009},
                                           {"DASH_L10", 0x1300A},
                                           {"DASH_L11", 0x1300B},
                                           {"DASH_L12", 0x1300C},
                                           {"HLS", 0x14000},
                                           {"HLS_CELL_L1", 0x14001},
                                           {"HLS_CELL_L2", 0x14002},
                                           {"HLS_CELL_L3", 0x14003},
                                           {"HLS_WIFI_L1", 0x14010},
                                           {"HLS_WIFI_L2", 0x14011},
                                           {"HLS_WIFI_L3", 0x14012},
                                           {"HLS_WIFI_L4", 0x14013},
                                           {"HLS_WIFI_L5", 0x14014},
                                           {"HLS_L1", 0x14001},
                                           {"HLS_L2", 0x14002},
                                           {"HLS_L3", 0x14003},
                                           {"HLS_L4", 0x14010},
                                           {"HLS_L5", 0x14004},
                                           {"HLS_L6", 0x14011},
                                           {"HLS_L7", 0x14012},
                                           {"HLS_L8", 0x14013},
                                           {"HLS_L9", 0x14014},
                                           {"HLS_L10", 0x14005},
                                           {"HLS_L11", 0x14006},
                                           {"HLS_L12", 0x14007},
                                           {"VC3_SQ_720p_TR", 0x15000},
                                           {"VC3_SQ_720p", 0x15001},
                                           {"VC3_HQ_720p", 0x15002},
                                           {"VC3_HQX_720p", 0x15003},
                                           {"VC3_LB_1080p", 0x15004},
                                           {"VC3_SQ_1080p_TR", 0x15005},
                                           {"VC3_SQ_1080p", 0x15006},
                                           {"VC3_HQ_1080p", 0x15007},
                                           {"VC3_HQX_1080p", 0x15008},
                                           {"VC3_444_1080p", 0x15009},
                                           {"VC3_SQ_1080i_TR", 0x1500A},
                                           {"VC3_SQ_1080i", 0x1500B},
                                           {"VC3_HQ_1080i_TR", 0x1500C},
                                           {"VC3_HQ_1080i", 0x1500D},
                                           {"VC3_HQX_1080i", 0x1500E},
                                           {"VC3_HQ_DCI_2K", 0x1500F},
                                           {"VC3_HQX_DCI_2K", 0x15010},
                                           {"VC3_444_DCI_2K", 0x15011},
                                           {"VC3_HQ_DCI_4K", 0x15012},
                                           {"VC3_HQX_DCI_4K", 0x15013},
                                           {"VC3_444_DCI_4K", 0x15014},
                                           {"VC3_LB", 0x15015},
                                           {"VC3_SQ", 0x15016},
                                           {"VC3_HQ", 0x15017},
                                           {"VC3_HQX", 0x15018},
                                           {"VC3_444", 0x15019},
                                           {"CABLELABS_SD", 0x16000},
                                           {"CABLELABS_HD1", 0x16001},
                                           {"CABLELABS_HD2", 0x16002},
                                           {"CABLELABS_HD3", 0x16003},
                                           {"ARIB_STD_B32_8K", 0x17000}};
// Stops the build when a row is lost or added, so a change to the table has to change this count
// as well.
static_assert(std::size(kMxfProfileTable) == 172);

// Compares whole names without regard to case: "xavc_4k" equals "XAVC_4K", but "HLS" does not
// equal "HLS_L1". Case folding follows the C locale in force, and the names in the table are plain
// ASCII.
bool EqualNoCase(const char* a, const std::string& b) {
    const size_t length = std::strlen(a);
    // Equal lengths are required first, which rules out a match on a shared beginning (3 against 6
    // characters for HLS and HLS_L1) and keeps b[i] within range in the loop.
    if (length != b.size())
        return false;
    // The casts to unsigned char are needed because std::toupper is undefined for negative values
    // other than EOF, and a plain char may be negative for bytes above 0x7F.
    for (size_t i = 0; i < length; ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Returns the text of an option, or null when there is no dictionary or no entry. The text belongs
// to the dictionary, so it may be used only while the entry lives and must not be freed.
const char* Option(const std::shared_ptr<AVDictionary>& options, const char* key) {
    if (!options)
        return nullptr;
    // With AV_DICT_IGNORE_SUFFIX the key is matched against the beginning of an entry's key, so
    // "profile" also finds an entry called "profile:v". The null third argument starts the search
    // at the first entry, and only the first match is used.
    const AVDictionaryEntry* entry =
        AvLib::Instance().av_dict_get(options.get(), key, nullptr, AV_DICT_IGNORE_SUFFIX);
    return entry ? entry->value : nullptr;
}

}  // namespace

// Returns 0 for an unknown name. No row holds 0, so the caller can take a positive result as a
// hit. For example "dvb" gives 0x1020.
int32_t MxfProfileNumber(const std::string& name) {
    // A plain scan from the top; if a name were entered twice, the earlier row would win.
    for (const ProfileRow& row : kMxfProfileTable)
        if (EqualNoCase(row.name, name))
            return row.number;
    return 0;
}

// The second dictionary is unnamed and has no effect here. callbacks is only passed to the check
// at the end and not kept by this constructor.
mxf_config::mxf_config(int32_t defaultProfile, const std::shared_ptr<AVDictionary>& options,
                       const std::shared_ptr<AVDictionary>&, mc_callbacks* callbacks, kr::IError& err) {
    // Cleared first, so that after construction err tells about this call alone.
    err.Clear();
    // Stands unless a known name replaces it below.
    m_profile = defaultProfile;
    // The null test must come first, since building a std::string from a null pointer is
    // undefined. An unknown name gives 0 and leaves the default profile in place without an error;
    // "DVB" would replace it with 0x1020.
    if (const char* name = Option(options, "profile"); name && MxfProfileNumber(name) > 0)
        m_profile = MxfProfileNumber(name);
    // Without this option m_writeIndex keeps the value it had before. The choice is stored in the
    // object and not written into m_settings here.
    if (const char* value = Option(options, "write_index")) {
        // Copied into a std::string so that == compares characters; on two char pointers it would
        // compare addresses.
        const std::string text = value;
        // Exactly "0", "false" and "no" switch it off; other text, such as "1" or "yes", switches
        // it on.
        m_writeIndex = !(text == "0" || text == "false" || text == "no");
    }
    // Must run after the profile is final and before the writes below, which are meant to stand
    // over whatever it fills in.
    mxfMuxDefaults(&m_settings, m_profile);
    // These writes do not depend on the profile, so the same three values apply whichever one was
    // chosen. The template argument fixes the type of the value written at int32_t.
    codecsdk::SetField<int32_t>(&m_settings, kMxfVersion, 8);
    codecsdk::SetField<int32_t>(&m_settings, kMxfIndexMode, 2);
    codecsdk::SetField<int32_t>(&m_settings, kMxfMetadataRepeat, 300);
    // Read back rather than set from nothing, so the bits not named in the next step keep the
    // values they have after mxfMuxDefaults.
    uint32_t flags = codecsdk::GetField<uint32_t>(&m_settings, kMxfFlags);
    // Clears bit 0x80 and sets 0x100 and 0x10000. Starting from 0x81, the mask leaves 0x01, and
    // the two additions give 0x10101.
    flags = (flags & ~0x80u) | 0x100u | 0x10000u;
    codecsdk::SetField<uint32_t>(&m_settings, kMxfFlags, flags);
    // Writes a single element at offset 0x78, so its neighbours stay as they are; the same holds
    // for 0x7D below.
    m_settings.bytes[0x78] = 0;
    codecsdk::SetField<int32_t>(&m_settings, kMxfMaxPartition, 250);
    m_settings.bytes[0x7D] = 0;
    // Comes last so that it judges all the values written above. A result other than 0 sets err,
    // and m_profile, m_writeIndex and m_settings are not reset, so the caller must look at err
    // before using them.
    if (mxfMuxChkSettings(callbacks, &m_settings, 2, 0) != 0)
        KR_SET_ERRNO(err, 22, "mxfMuxChkSettings failed", "Reelkit::mxf_config::mxf_config");
}

}  // namespace Reelkit
