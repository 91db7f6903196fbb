// CorvaneW: the playout service.

#include <memory>
#include <string>
#include <vector>

#include "hbsdk/VirtualBoard.h"
#include "host/ServiceModule.h"
#include "logservice/LogService.h"
#include "os/ExceptionHook.h"

int main(int argc, char** argv) {
    // The components the service reaches through CoCreateInstance and the log service
    // are installed with the program on this system.
    const com::ClassRegistration exceptionHook = os::RegisterHookException();
    sServicePlatform platform;
    // The video board of this system runs in software, configured by board.json in the
    // settings folder; it ticks on real time while the service runs.
    platform.makeBoard = [](const std::filesystem::path& settings) {
        return std::make_unique<hbsdk::InstalledBoard>(settings);
    };
    CCorvaneWModule module(std::move(platform));
    logservice::InstallService(std::make_shared<logservice::FileLogSink>(module.Folders().logs));
    const int exitCode = module.WinMain(std::vector<std::string>(argv + 1, argv + argc));
    logservice::UninstallService();
    return exitCode;
}
