// Feeds arbitrary bytes to the MXF reader as a file: open, walk the tracks, read every edit unit, seek.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "mxfl/Exceptions.h"
#include "mxfl/FileFactory.h"
#include "mxfl/Log.h"
#include "mxfl/Reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mxfl::SetLogLevel(mxfl::ERROR_LOG);
    mxfl::LogSilencer silence;
    mxfl::MemoryMXFFileFactory factory;
    factory.Put("input.mxf", std::make_shared<mxfl::MemoryBytes>(std::vector<uint8_t>(data, data + size)));
    mxfl::MXFFileReader reader;
    reader.SetFileFactory(&factory);
    if (reader.Open("input.mxf") != mxfl::MXFFileReader::MXF_RESULT_SUCCESS)
        return 0;
    for (size_t i = 0; i < reader.GetNumTrackReaders(); ++i) {
        reader.GetTrackReader(i)->GetPrecharge(3);
        reader.GetTrackReader(i)->GetTrackInfo();
    }
    reader.GetTimecode(0);
    for (int units = 0; units < 64 && reader.Read(1) == 1; ++units) {
        for (size_t i = 0; i < reader.GetNumTrackReaders(); ++i) {
            while (auto frame = reader.GetTrackReader(i)->GetFrameBuffer()->PopFrame()) {
            }
        }
    }
    try {
        reader.Seek(1);
        reader.Read(1);
    } catch (const mxfl::BMXException&) {
    }
    return 0;
}
