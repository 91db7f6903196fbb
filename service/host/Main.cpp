// CorvaneW: the playout service.

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hbsdk/VirtualBoard.h"
#include "host/ServiceModule.h"
#include "logservice/LogService.h"
#include "os/ExceptionHook.h"
#include "teletextgen/SubTitleGenerator.h"

int main(int argc, char** argv) {
    // The components the service reaches through CoCreateInstance and the log service
    // are installed with the program on this system.
    const com::ClassRegistration exceptionHook = os::RegisterHookException();
    const com::ClassRegistration subtitleGenerator = teletextgen::RegisterSubTitleGenerator();
    sServicePlatform platform;
    // The video board of this system runs in software, configured by board.json in the
    // settings folder; it ticks on real time while the service runs.
    platform.makeBoard = [](const std::filesystem::path& settings) {
        return std::make_unique<hbsdk::InstalledBoard>(settings);
    };
    CCorvaneWModule module(std::move(platform));
    // The lowest level the log files keep, by name ("Trace", "Log", "Warning", "Error").
    logservice::FileLogSink::Options logOptions;
    if (const char* level = std::getenv("CORVANEW_LOG_LEVEL"); level && *level) {
        logOptions.minimumLevel = level;
    }
    // What an operator needs also goes to stderr (a terminal, or the journal under systemd),
    // written by the log's own thread so that no channel waits on it.
    logOptions.echoFd = STDERR_FILENO;
    logOptions.echoMinimumLevel = logservice::EchoLevelFor(STDERR_FILENO);
    auto logSink = std::make_shared<logservice::FileLogSink>(module.Folders().logs, logOptions);
    logservice::InstallService(logSink);
    const int exitCode = module.WinMain(std::vector<std::string>(argv + 1, argv + argc));
    logservice::UninstallService();
    // Every line written before the stop request reaches its file before the process ends.
    logSink->Close();
    return exitCode;
}
