#pragma once
// Shared set-up of the host tests: a fresh folder per test and a log service in memory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "TestFolder.h"
#include "logservice/LogService.h"

// Texts of the records the log service received, one per line.
inline std::string LoggedText(const logservice::MemorySink& sink) {
    std::string text;
    for (const auto& record : sink.Records()) {
        text += record.logger + "\t" + record.level + "\t" + record.text + "\n";
    }
    return text;
}
