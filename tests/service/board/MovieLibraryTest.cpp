#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// A folder layout of the test's own: ROOT/bin/movie_library_probe, with the library
// placed where each case says.
class MovieLibraryLayout : public ::testing::Test {
protected:
    void SetUp() override {
        m_root =
            fs::temp_directory_path() / ("movie-library-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root / "bin");
        // A copy, not a link: the program's folder is where its file really is.
        fs::copy_file(MOVIE_LIBRARY_PROBE, m_root / "bin" / "movie_library_probe");
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path Place(const char* library, const fs::path& folder) {
        fs::create_directories(folder);
        fs::copy_file(library, folder / "libReelkit.so", fs::copy_options::overwrite_existing);
        return fs::weakly_canonical(folder / "libReelkit.so");
    }

    // Runs the probe in a child process with a clean library search path.
    std::string Probe(const std::string& arguments, const std::string& environment = "") {
        const std::string command = "env -u LD_LIBRARY_PATH " + environment + " '" +
                                    (m_root / "bin" / "movie_library_probe").string() + "' " + arguments;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) {
            ADD_FAILURE() << "cannot run " << command;
            return {};
        }
        std::string output;
        std::array<char, 512> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe)) {
            output += buffer.data();
        }
        const int status = ::pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
        return output;
    }

    fs::path m_root;
};

TEST_F(MovieLibraryLayout, FindsTheLibraryBesideTheProgramFirst) {
    const fs::path beside = Place(REAL_REELKIT, m_root / "bin");
    Place(REAL_REELKIT, m_root / "bin" / "lib");
    Place(REAL_REELKIT, m_root / "lib");
    EXPECT_EQ(Probe("load"), beside.string() + "\n");
}

TEST_F(MovieLibraryLayout, FindsTheLibraryInLibSecond) {
    const fs::path inLib = Place(REAL_REELKIT, m_root / "bin" / "lib");
    Place(REAL_REELKIT, m_root / "lib");
    EXPECT_EQ(Probe("load"), inLib.string() + "\n");
}

TEST_F(MovieLibraryLayout, FindsTheLibraryInTheParentsLibThird) {
    const fs::path parentLib = Place(REAL_REELKIT, m_root / "lib");
    EXPECT_EQ(Probe("load"), parentLib.string() + "\n");
}

TEST_F(MovieLibraryLayout, WithoutTheLibraryNothingIsLoaded) {
    EXPECT_EQ(Probe("load"), "none\n");
}

TEST_F(MovieLibraryLayout, AMissingLibraryIsReportedWithTheLoadersReason) {
    // The loader says why on the debugger output, which the probe shows only when asked.
    const std::string output = Probe("create 2>&1", "CORVANEW_DEBUG_OUTPUT=1");
    EXPECT_NE(
        output.find(
            "CreateMovieObject ERROR - no CreateMCReader: libReelkit.so: cannot open shared object file"),
        std::string::npos)
        << output;
}

TEST_F(MovieLibraryLayout, CreatesReadersAndWritersQueriedForTheirInterface) {
    Place(COUNTED_REELKIT, m_root / "bin" / "lib");
    EXPECT_EQ(Probe("create"), "reader=1 writer=1\n");
}

TEST_F(MovieLibraryLayout, AMissingLibraryIsLookedForOnlyOnce) {
    // The library arrives after the first creation: the process keeps what it found.
    EXPECT_EQ(Probe(std::string("late '") + COUNTED_REELKIT + "'"),
              "reader=0 writer=0\nreader=0 writer=0\n" +
                  fs::weakly_canonical(m_root / "bin" / "libReelkit.so").string() + "\n");
    // A new process finds it.
    EXPECT_EQ(Probe("create"), "reader=1 writer=1\n");
}

TEST_F(MovieLibraryLayout, AnObjectRefusingTheInterfaceIsFreed) {
    Place(COUNTED_REELKIT, m_root / "bin");
    EXPECT_EQ(Probe("leak", "COUNTED_REELKIT_REFUSE=1"), "writer=0\nlive=0\n");
}

}  // namespace
