#pragma once
// The service's binding of the media library: loaded at run time on first use, kept for
// the life of the process, and asked for new movie readers and writers.

#include <string>

#include "DynamicModule.h"
#include "reelkit/Interfaces.h"

// Loads the library `lib<baseName>.so` from `directory` (empty: the folder of the
// program), then from its "./lib" and "../lib", then by the standard search.
kr::DynamicModule LoadMovieLibrary(const std::wstring& directory, const std::string& baseName);

// A new reader or writer holding one reference, or null when the library, its factory
// or the object is missing. The library is looked for once per process.
IKRMovieReader* CreateMovieReader(const std::wstring& directory);
IKRMovieWriter* CreateMovieWriter(const std::wstring& directory);
