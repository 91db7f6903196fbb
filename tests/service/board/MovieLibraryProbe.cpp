// Runs the service's library loader in a process of its own and prints what it found:
//   load            the file LoadMovieLibrary loaded, or "none"
//   create          whether a reader and a writer were made
//   late LIBRARY    a creation before and after LIBRARY is copied beside the program
//   leak            objects of the counted stand-in still alive after a refused creation

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "board/MovieLibrary.h"

namespace {

std::string ModuleFile(kr::DynamicModule& module) {
    void* address = module ? module.Symbol("CreateMCReader") : nullptr;
    Dl_info info{};
    if (!address || dladdr(address, &info) == 0 || !info.dli_fname) {
        return "none";
    }
    return std::filesystem::weakly_canonical(info.dli_fname).string();
}

std::filesystem::path ProgramFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

int Create() {
    IKRMovieReader* reader = CreateMovieReader(L"");
    IKRMovieWriter* writer = CreateMovieWriter(L"");
    std::printf("reader=%d writer=%d\n", reader ? 1 : 0, writer ? 1 : 0);
    if (reader) {
        reader->Release();
    }
    if (writer) {
        writer->Release();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "load") {
        kr::DynamicModule module = LoadMovieLibrary(L"", "Reelkit");
        std::printf("%s\n", ModuleFile(module).c_str());
        return 0;
    }
    if (mode == "create") {
        return Create();
    }
    if (mode == "late" && argc > 2) {
        Create();
        std::filesystem::copy_file(argv[2], ProgramFolder() / "libReelkit.so");
        Create();
        kr::DynamicModule module = LoadMovieLibrary(L"", "Reelkit");
        std::printf("%s\n", ModuleFile(module).c_str());
        return 0;
    }
    if (mode == "leak") {
        IKRMovieWriter* writer = CreateMovieWriter(L"");
        std::printf("writer=%d\n", writer ? 1 : 0);
        kr::DynamicModule module = LoadMovieLibrary(L"", "Reelkit");
        auto live = module.SymbolAs<int (*)()>("CountedReelkitLiveObjects");
        std::printf("live=%d\n", live ? live() : -1);
        return 0;
    }
    std::fprintf(stderr, "usage: %s load|create|late LIBRARY|leak\n", argv[0]);
    return 2;
}
