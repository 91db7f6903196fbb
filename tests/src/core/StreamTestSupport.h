#pragma once
// A temporary folder per test, and whole-file helpers, for the stream tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TestFolder.h"

namespace Reelkit::testing {

class TempFolderTest : public ::testing::Test {
protected:
    std::filesystem::path PathOf(const std::string& name) const { return m_folder / name; }

    static std::string ReadAll(const std::filesystem::path& path) { return ReadText(path); }
    static void WriteAll(const std::filesystem::path& path, const std::string& content) {
        WriteText(path, content);
    }

    TestFolder m_testFolder;
    const std::filesystem::path& m_folder = m_testFolder.Path();
};

inline uint8_t* Bytes(std::string& text) {
    return reinterpret_cast<uint8_t*>(text.data());
}

}  // namespace Reelkit::testing
