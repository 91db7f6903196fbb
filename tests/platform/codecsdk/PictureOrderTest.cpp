// Where coded pictures are shown, read from their own order counts: streams made by ffmpeg (MPEG-2 and AVC,
// with B pictures, long groups and one key picture only) in a transport stream, whose time stamps tell each
// picture's true place. The order answers a place only when it is the picture's own, judges a stream cut
// after any picture, and holds a bounded number of entries however long a group is.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "PictureOrder.h"
#include "TestFolder.h"
#include "codecsdk/StoredPictureOrder.h"
#include "mxfl/EssenceMapping.h"
#include "mxfl/Reader.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace codecsdk {
namespace {

struct CodedFrame {
    std::vector<uint8_t> bytes;
    int64_t place = 0;  // where it is shown, by its time stamp
    bool key = false;
};

// The frames of a 64x64 stream of `frames` pictures that ffmpeg codes with `video`, in coded order.
std::vector<CodedFrame> MakeStream(const std::string& video, int frames) {
    TestFolder folder;
    const std::string path = folder / "stream.ts";
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x64:rate=25 -frames:v " +
        std::to_string(frames) + " " + video + " -f mpegts '" + path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<CodedFrame> coded;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return coded;
    }
    AVPacket* packet = av_packet_alloc();
    int64_t first = AV_NOPTS_VALUE;
    while (av_read_frame(format, packet) >= 0) {
        if (first == AV_NOPTS_VALUE) {
            first = packet->pts;  // the first coded picture is the first shown
        }
        const int64_t perFrame = 90'000 / 25;
        coded.push_back({std::vector<uint8_t>(packet->data, packet->data + packet->size),
                         (packet->pts - first) / perFrame, (packet->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    EXPECT_EQ(coded.size(), static_cast<size_t>(frames)) << video;
    return coded;
}

struct StreamCase {
    const char* name;
    const char* video;
    int frames;
    AVCodecID codec;
    mxfl::EssenceType essence;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

const StreamCase kStreams[] = {
    {"AvcBPicturesGroupsOf12", "-c:v libx264 -pix_fmt yuv420p -g 12 -bf 2 -x264-params scenecut=0", 48,
     AV_CODEC_ID_H264, mxfl::AVC_HIGH},
    {"AvcOpenGroupsOf12", "-c:v libx264 -pix_fmt yuv420p -g 12 -bf 2 -x264-params scenecut=0:open-gop=1", 48,
     AV_CODEC_ID_H264, mxfl::AVC_HIGH},
    {"AvcPyramidGroupsOf24", "-c:v libx264 -pix_fmt yuv420p -g 24 -bf 3 -x264-params scenecut=0:b-pyramid=2",
     72, AV_CODEC_ID_H264, mxfl::AVC_HIGH},
    {"AvcGroupsOf300", "-c:v libx264 -pix_fmt yuv420p -g 300 -bf 0 -x264-params scenecut=0", 600,
     AV_CODEC_ID_H264, mxfl::AVC_HIGH},
    {"AvcOneKeyPicture", "-c:v libx264 -pix_fmt yuv420p -g 1000 -bf 2 -x264-params scenecut=0", 600,
     AV_CODEC_ID_H264, mxfl::AVC_HIGH},
    // x264's defaults where the scenes change 8 and 18 frames after an IDR picture: plain I pictures, the
    // second's run longer than a decoder holds back.
    {"AvcPlainIntraAfterAKey",
     "-vf \"lutyuv=y=negval:u=negval:v=negval:enable='between(n,60,67)+between(n,78,200)'\" -c:v libx264 "
     "-pix_fmt yuv420p",
     100, AV_CODEC_ID_H264, mxfl::AVC_HIGH},
    // Plain I pictures at 100, 110, 290 and 297 in a group of 320 pictures.
    {"AvcPlainIntraInAGroupOf320",
     "-vf \"lutyuv=y=negval:u=negval:v=negval:enable='between(n,100,109)+between(n,290,296)'\" -c:v libx264 "
     "-pix_fmt yuv420p -x264-params keyint=600:min-keyint=300",
     320, AV_CODEC_ID_H264, mxfl::AVC_HIGH},
    {"Mpeg2GroupsOf300", "-c:v mpeg2video -pix_fmt yuv422p -g 300 -bf 2", 600, AV_CODEC_ID_MPEG2VIDEO,
     mxfl::MPEG2LG_422P_ML_576I},
    {"Mpeg2OneKeyPicture", "-c:v mpeg2video -pix_fmt yuv422p -g 1000 -bf 2", 600, AV_CODEC_ID_MPEG2VIDEO,
     mxfl::MPEG2LG_422P_ML_576I},
};

class PictureOrderStreams : public ::testing::TestWithParam<StreamCase> {
protected:
    // Each stream is made once for all the tests that read it.
    void SetUp() override {
        static std::map<std::string, std::vector<CodedFrame>> made;
        auto found = made.find(GetParam().name);
        if (found == made.end()) {
            found = made.emplace(GetParam().name, MakeStream(GetParam().video, GetParam().frames)).first;
        }
        stream = found->second;
    }

    std::unique_ptr<StoredPictureOrder> Order() const {
        mxfl::MXFPictureTrackInfo info;
        info.essence_type = GetParam().essence;
        return StoredPictureOrder::For(&info);
    }

    std::vector<CodedFrame> stream;
};

// As a decoder asks: after every frame fed, each frame of the window answers its own place or none, and
// every picture has its place by the time a decoder holding back the most pictures would show it.
TEST_P(PictureOrderStreams, APlaceAnsweredIsThePicturesOwn) {
    PictureOrder order(GetParam().codec);
    for (int64_t fed = 0; fed < static_cast<int64_t>(stream.size()); ++fed) {
        order.Note(fed, stream[fed].bytes.data(), stream[fed].bytes.size());
        for (int64_t asked = std::max<int64_t>(fed - PictureOrder::kMemory + 1, 0); asked <= fed; ++asked) {
            const int64_t place = order.DisplayPlace(asked);
            if (place != PictureOrder::kUnknownPlace) {
                ASSERT_EQ(place, stream[asked].place) << "frame " << asked << " after " << fed << " fed";
            }
        }
    }
    for (int64_t asked = std::max<int64_t>(stream.size() - PictureOrder::kMemory, 0);
         asked < static_cast<int64_t>(stream.size()); ++asked) {
        EXPECT_EQ(order.DisplayPlace(asked), stream[asked].place) << "frame " << asked;
    }
}

// Cut after every coded frame in turn: the last group's first missing place is the first place whose picture
// lies beyond the cut, and every place settled before it holds its own picture. An AVC stream shows its step
// per frame in a whole group, or in more pictures of a group than a decoder holds back: a group cut before
// either ends at its key picture, never at another picture's place.
TEST_P(PictureOrderStreams, AStreamCutAfterAnyFrameEndsAtItsLastWholePicture) {
    const int64_t frames = static_cast<int64_t>(stream.size());
    for (int64_t cut = 1; cut <= frames; cut += cut < frames - 30 ? frames / 7 : 1) {
        std::unique_ptr<StoredPictureOrder> order = Order();
        ASSERT_NE(order, nullptr);
        int64_t groups = 0, lastKey = 0;
        for (int64_t unit = 0; unit < cut; ++unit) {
            order->Note(unit, stream[unit].bytes.data(), stream[unit].bytes.size());
            if (stream[unit].key) {
                ++groups;
                lastKey = unit;
            }
        }
        order->End();
        std::vector<bool> held(static_cast<size_t>(frames));
        for (int64_t unit = 0; unit < cut; ++unit) {
            held[stream[unit].place] = true;
        }
        int64_t whole = 0;
        while (whole < frames && held[whole]) {
            ++whole;
        }
        const int64_t missing = order->FirstMissingOfLastGroup().value_or(cut);
        const bool stepShown = GetParam().codec == AV_CODEC_ID_MPEG2VIDEO || groups > 1 ||
                               cut - lastKey - 1 > PictureOrder::kMaxReorder;
        if (stepShown) {
            EXPECT_EQ(missing, whole) << "cut after " << cut << " frames";
        } else {
            EXPECT_EQ(missing, std::min<int64_t>(whole, lastKey + 1)) << "cut after " << cut << " frames";
        }
        for (int64_t place = std::max<int64_t>(missing - 40, 0); place < missing; ++place) {
            const std::optional<int64_t> stored = order->StoredAt(place);
            ASSERT_TRUE(stored) << "cut after " << cut << " frames: place " << place;
            EXPECT_EQ(stream[*stored].place, place) << "cut after " << cut << " frames";
        }
    }
}

// Read through with each settled place taken as it comes, as the reader of a finished file and the indexing
// pass take them, the order holds no more than a decoder's reordering needs, however long the group.
TEST_P(PictureOrderStreams, TheEntriesHeldStayBoundedOverALongStream) {
    std::unique_ptr<StoredPictureOrder> order = Order();
    ASSERT_NE(order, nullptr);
    size_t most = 0;
    int64_t taken = 0;
    for (int64_t unit = 0; unit < static_cast<int64_t>(stream.size()); ++unit) {
        order->Note(unit, stream[unit].bytes.data(), stream[unit].bytes.size());
        while (order->StoredAt(taken)) {
            order->Forget(++taken);
        }
        most = std::max(most, order->HeldEntries());
    }
    order->End();
    while (order->StoredAt(taken)) {
        order->Forget(++taken);
    }
    EXPECT_EQ(taken, static_cast<int64_t>(stream.size()));
    EXPECT_LE(most, static_cast<size_t>(2 * PictureOrder::kMaxReorder + 2));

    // An indexing pass that takes nothing (its file's own index answers, or it waits at its first unit)
    // keeps the places from its next unit to a window beyond the unit it measures next.
    constexpr int64_t kWindow = 100;
    std::unique_ptr<StoredPictureOrder> pass = Order();
    for (int64_t unit = 0; unit < static_cast<int64_t>(stream.size()); ++unit) {
        pass->Note(unit, stream[unit].bytes.data(), stream[unit].bytes.size());
        pass->Keep(0, 1 + kWindow);
    }
    EXPECT_LE(pass->HeldEntries(), static_cast<size_t>(kWindow + 2 * PictureOrder::kMaxReorder + 2));
}

// A stored picture ends where its content package ends, with no padding after it: each picture read from
// the last bytes before a page that cannot be read is read without a fault, and placed as before.
TEST_P(PictureOrderStreams, APictureEndingAtAnUnreadablePageIsReadWithinItsBytes) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_t largest = 0;
    for (const CodedFrame& frame : stream) {
        largest = std::max(largest, frame.bytes.size());
    }
    const size_t readable = (largest + page - 1) / page * page;
    void* mapped =
        ::mmap(nullptr, readable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* bytes = static_cast<uint8_t*>(mapped);
    ASSERT_EQ(::mprotect(bytes + readable, page, PROT_NONE), 0);
    PictureOrder order(GetParam().codec);
    for (int64_t fed = 0; fed < static_cast<int64_t>(stream.size()); ++fed) {
        const std::vector<uint8_t>& picture = stream[fed].bytes;
        uint8_t* at = bytes + readable - picture.size();
        std::copy(picture.begin(), picture.end(), at);
        order.Note(fed, at, picture.size());
    }
    for (int64_t asked = std::max<int64_t>(stream.size() - PictureOrder::kMemory, 0);
         asked < static_cast<int64_t>(stream.size()); ++asked) {
        EXPECT_EQ(order.DisplayPlace(asked), stream[asked].place) << "frame " << asked;
    }
    ::munmap(mapped, readable + page);
}

INSTANTIATE_TEST_SUITE_P(Streams, PictureOrderStreams, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

}  // namespace
}  // namespace codecsdk
