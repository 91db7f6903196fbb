#pragma once
// The names the process derives from its executable: the program name (which is also
// the service name), the instance number, the single-instance event names and the
// AppID text. Set once at start-up, read everywhere afterwards.

#include <cstdint>
#include <string>

inline constexpr int32_t kNoInstanceNumber = -999;

struct sProgramNames {
    std::string programName = "CorvaneW";
    int32_t instanceNumber = kNoInstanceNumber;
    std::string localEventName;
    std::string globalEventName;
    std::string appIdText;
};

// The names for an executable at `modulePath`.
sProgramNames MakeProgramNames(const std::string& modulePath);

// Computes the process's names from `modulePath` the first time; later calls keep them.
void InitProgramNames(const std::string& modulePath);
const sProgramNames& GetProgramNames();

// The path of the running executable.
std::string GetModulePath();
