#include "host/ProgramNames.h"

#include <gtest/gtest.h>

namespace {

struct NamesCase {
    const char* path;
    const char* programName;
    int32_t instanceNumber;
};

void PrintTo(const NamesCase& c, std::ostream* os) {
    *os << c.path;
}

class ProgramNamesTest : public testing::TestWithParam<NamesCase> {};

TEST_P(ProgramNamesTest, ComeFromTheExecutable) {
    const sProgramNames names = MakeProgramNames(GetParam().path);
    EXPECT_EQ(names.programName, GetParam().programName);
    EXPECT_EQ(names.instanceNumber, GetParam().instanceNumber);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramNamesTest,
                         testing::Values(NamesCase{"/opt/corvane/CorvaneW2", "CorvaneW2", 2},
                                         NamesCase{"/opt/corvane/CorvaneW", "CorvaneW", kNoInstanceNumber},
                                         NamesCase{"/opt/v1.2/CorvaneW", "CorvaneW", kNoInstanceNumber},
                                         NamesCase{"C:\\Program Files\\CorvaneW3.exe", "CorvaneW3", 3},
                                         NamesCase{"/opt/x12y", "x12y", 12},
                                         NamesCase{"/opt/Corvane99999999999", "Corvane99999999999",
                                                   INT32_MAX},
                                         NamesCase{"CorvaneW0", "CorvaneW0", 0}));

TEST(ProgramNames, EventNamesAndAppIdFollowTheProgramName) {
    const sProgramNames names = MakeProgramNames("/opt/corvane/CorvaneW2");
    EXPECT_EQ(names.localEventName, "CorvaneW2_SafeEvent");
    EXPECT_EQ(names.globalEventName, "Global\\CorvaneW2_SafeEvent");
    EXPECT_EQ(names.appIdText, "{375e207b-1095-45e4-9937-f05dbb19101c}_CorvaneW2");
}

}  // namespace
