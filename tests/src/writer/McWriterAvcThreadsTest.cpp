// libx264 codes differently with each count of threads: the writer fixes the count, so the same recording
// is the same bytes on a machine of two cores and on one of many (libx264 counts the cores it may run on).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "RecorderLikeWriter.h"
#include "TestFolder.h"

namespace {

using writertest::Recording;

// Writes `recording` in a child process allowed only the first `cores` processors this one may use (all of
// them for 0); whether it succeeded.
bool WriteOnCores(const Recording& recording, int cores) {
    const pid_t child = ::fork();
    if (child == -1)
        return false;
    if (child == 0) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (cores > 0 && ::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
            cpu_set_t first;
            CPU_ZERO(&first);
            for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
                if (CPU_ISSET(cpu, &allowed)) {
                    CPU_SET(cpu, &first);
                    ++taken;
                }
            if (::sched_setaffinity(0, sizeof first, &first) != 0)
                ::_exit(2);
        }
        writertest::LoadedWriter loaded;
        ::_exit(loaded.Writer() && writertest::WriteRecording(*loaded.Writer(), recording).empty() ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The coded pictures of a recording, as the file carries them.
std::string Essence(const std::string& path) {
    std::string bytes;
    writertest::RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v -c copy -f rawvideo -",
                           &bytes);
    return bytes;
}

struct ThreadsCase {
    const char* name;
    Recording recording;
};

Recording Avc(const char* profile, const char* preset, int width, int height, int fieldOrder, int frames) {
    Recording r;
    r.codec = "libx264";
    r.profileOption = std::string("profile=") + profile;
    r.presetOption = std::string("preset=") + preset;
    r.width = width;
    r.height = height;
    r.fieldOrder = fieldOrder;
    r.soundChannels = 0;
    r.frames = frames;
    return r;
}

const ThreadsCase kCases[] = {
    {"AvcIntra100", Avc("AVC_INTRA_CLASS_100", "INTRA_CLASS_100", 1920, 1080, 10, 4)},
    {"AvcLongGop", Avc("AVC_LONGG_CLASS_G50", "HIGH_422", 320, 180, 1, 30)},
};

void PrintTo(const ThreadsCase& test, std::ostream* out) {
    *out << test.name;
}

class McWriterAvcThreads : public ::testing::TestWithParam<ThreadsCase> {};

TEST_P(McWriterAvcThreads, TheSameRecordingIsTheSameBytesOnTwoCoresAndOnAll) {
    TestFolder folder;
    Recording on_two = GetParam().recording, on_all = GetParam().recording;
    on_two.path = folder / "two.mxf";
    on_all.path = folder / "all.mxf";
    ASSERT_TRUE(WriteOnCores(on_two, 2));
    ASSERT_TRUE(WriteOnCores(on_all, 0));
    const std::string two = Essence(on_two.path), all = Essence(on_all.path);
    ASSERT_FALSE(two.empty());
    EXPECT_TRUE(two == all) << "the essence differs: " << two.size() << " bytes on two cores, " << all.size()
                            << " on all";
}

INSTANTIATE_TEST_SUITE_P(Avc, McWriterAvcThreads, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
