// The stdio stream the MXF writer's index file goes through: buffered appending, with
// numbered continuation files on request, and DVD-Video navigation patched at the end.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "Logging.h"
#include "kr/TextConversion.h"
#include "streams/Bufstreams.h"
#include "streams/DvdNavigation.h"

namespace {

using Reelkit::dvd::Navigation;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

struct AppendStream {
    std::unique_ptr<FILE, FileCloser> file;
    std::vector<uint8_t> buffer;
    uint32_t waiting = 0;
    uint32_t capacity = 0;
    uint32_t chunk = 0;
    int64_t position = 0;  // in the current file
    int32_t splitCounter = 0;
    std::wstring currentName;
    std::wstring baseName;
    std::wstring extension;
    bool skipPatching = false;
    // Present while collecting navigation.
    std::unique_ptr<Navigation> navigation;
};

AppendStream& StreamOf(bufstream* bs) {
    return *static_cast<AppendStream*>(bs->priv);
}

FILE* Open(const std::wstring& name, const char* mode) {
    return std::fopen(kr::PathToUtf8(name).c_str(), mode);
}

// Writes the waiting bytes; the buffer counts as empty afterwards only on success.
bool WriteWaiting(AppendStream& stream) {
    if (stream.waiting == 0) {
        return true;
    }
    if (std::fwrite(stream.buffer.data(), 1, stream.waiting, stream.file.get()) != stream.waiting) {
        return false;
    }
    stream.waiting = 0;
    return true;
}

// Writes the waiting bytes and closes the file; the buffer counts as empty afterwards.
// False when any byte may not have reached the file: stdio keeps bytes of its own, which
// only the close writes out. The failing step and the system's reason go to the log.
bool CloseFile(AppendStream& stream, const char* step) {
    const bool written = WriteWaiting(stream);
    const int writeError = errno;
    stream.waiting = 0;
    const bool closed = std::fclose(stream.file.release()) == 0;
    if (written && closed) {
        return true;
    }
    const int error = written ? errno : writeError;
    Reelkit::LogFailure("AppendFileBufstream {}: writing the end of '{}' failed: {}\n", step,
                        kr::PathToUtf8(stream.currentName), std::generic_category().message(error));
    return false;
}

uint32_t Usable(bufstream* bs) {
    const AppendStream& stream = StreamOf(bs);
    return stream.capacity - stream.waiting;
}

// While a failed split left no file open, the stream takes nothing.
uint8_t* Request(bufstream* bs, uint32_t count) {
    AppendStream& stream = StreamOf(bs);
    if (!stream.file || count > stream.capacity) {
        return nullptr;
    }
    if (stream.waiting + static_cast<uint64_t>(count) <= stream.capacity) {
        return stream.buffer.data() + stream.waiting;
    }
    return WriteWaiting(stream) ? stream.buffer.data() : nullptr;
}

uint32_t Confirm(bufstream* bs, uint32_t count) {
    AppendStream& stream = StreamOf(bs);
    if (!stream.file) {
        return 0;
    }
    count = std::min(count, stream.capacity - stream.waiting);
    stream.waiting += count;
    stream.position += count;
    return count;
}

uint32_t CopyBytes(bufstream* bs, uint8_t* bytes, uint32_t count) {
    AppendStream& stream = StreamOf(bs);
    if (!stream.file) {
        return 0;
    }
    const bool flushed = WriteWaiting(stream);
    stream.waiting = 0;
    if (!flushed) {
        return 0;
    }
    const size_t written = std::fwrite(bytes, 1, count, stream.file.get());
    stream.position += static_cast<int64_t>(written);
    return written == count ? count : 0;
}

uint32_t ChunkSize(bufstream* bs) {
    return StreamOf(bs).chunk;
}

// "a.idx" continues in "a001.idx", "a002.idx", ..., "a1000.idx"; a name without an
// extension gets the number at its end.
std::wstring ContinuationName(const AppendStream& stream) {
    std::wstring number = std::to_wstring(static_cast<int64_t>(stream.splitCounter) + 1);
    if (number.size() < 3) {
        number.insert(0, 3 - number.size(), L'0');
    }
    return stream.baseName + number + stream.extension;
}

uint32_t Split(bufstream* bs) {
    AppendStream& stream = StreamOf(bs);
    // A file whose end did not reach the disk fails the split; no file stays open, so the
    // stream takes nothing until a later split starts the next file.
    if (stream.file && !CloseFile(stream, "split")) {
        return kBufstreamFailure;
    }
    stream.waiting = 0;
    if (stream.splitCounter == 0 && stream.baseName.empty()) {
        stream.baseName = stream.currentName;
        // Only a dot in the file's own name starts an extension, never one in a folder.
        const size_t dot = stream.baseName.rfind(L'.');
        const size_t slash = stream.baseName.find_last_of(L"/\\");
        if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)) {
            stream.extension = stream.baseName.substr(dot);
            stream.baseName.resize(dot);
        }
    }
    if (stream.splitCounter < 0 || stream.splitCounter == INT32_MAX) {
        return kBufstreamFailure;
    }
    const std::wstring name = ContinuationName(stream);
    stream.file.reset(Open(name, "wb"));
    if (!stream.file) {
        return kBufstreamFailure;
    }
    ++stream.splitCounter;
    stream.position = 0;
    stream.currentName = name;
    if (stream.navigation) {
        Reelkit::dvd::NavigationFile record;
        record.firstVobu = static_cast<int32_t>(stream.navigation->vobus.size());
        record.name = name;
        stream.navigation->files.push_back(std::move(record));
    }
    return 0;
}

void StartCollecting(AppendStream& stream) {
    if (stream.navigation) {
        return;
    }
    auto navigation = std::make_unique<Navigation>();
    Reelkit::dvd::NavigationFile first;
    first.name = stream.currentName;
    navigation->files.push_back(std::move(first));
    stream.navigation = std::move(navigation);
}

// Appends to one of the sync tables, which exist only while collecting.
void AppendSyncValue(std::vector<std::vector<int32_t>>& tables, const void* data, uint32_t size) {
    if (!data || size < 2 * sizeof(int32_t)) {
        return;
    }
    int32_t fields[2];
    std::memcpy(fields, data, sizeof fields);
    if (fields[0] >= 0 && static_cast<size_t>(fields[0]) < tables.size() &&
        tables[static_cast<size_t>(fields[0])].size() < Reelkit::dvd::kMaxVobus) {
        tables[static_cast<size_t>(fields[0])].push_back(fields[1]);
    }
}

uint32_t AddSyncTable(std::vector<std::vector<int32_t>>& tables, size_t limit) {
    if (tables.size() >= limit) {
        return kBufstreamFailure;
    }
    tables.emplace_back();
    return static_cast<uint32_t>(tables.size() - 1);
}

uint32_t Auxinfo(bufstream* bs, uint32_t offs, uint32_t infoId, void* data, uint32_t size) {
    AppendStream& stream = StreamOf(bs);
    Navigation* navigation = stream.navigation.get();
    try {
        switch (infoId) {
            case kAuxGetPosition:
                if (data && size >= sizeof(int64_t)) {
                    std::memcpy(data, &stream.position, sizeof stream.position);
                }
                return 0;
            case kAuxFlush:
                if (stream.file) {
                    std::fflush(stream.file.get());
                }
                return 0;
            case kAuxSplit:
                return Split(bs);
            case kAuxGetFileName: {
                const size_t bytes = (stream.currentName.size() + 1) * sizeof(wchar_t);
                if (!data || bytes > size) {
                    return kBufstreamFailure;
                }
                std::memcpy(data, stream.currentName.c_str(), bytes);
                return 0;
            }
            case kAuxNavStart:
                StartCollecting(stream);
                return 0;
            case kAuxNavVobu:
                if (navigation && data && size >= 3 * sizeof(int32_t) &&
                    navigation->vobus.size() < Reelkit::dvd::kMaxVobus) {
                    Reelkit::dvd::Vobu vobu{};
                    std::memcpy(&vobu, data, sizeof vobu);
                    navigation->vobus.push_back(vobu);
                    navigation->files.back().vobuCount += 1;
                }
                return 0;
            case kAuxNavEndTime:
                if (navigation && data && size >= sizeof(int32_t)) {
                    std::memcpy(&navigation->files.back().endTime, data, sizeof(int32_t));
                }
                return 0;
            case kAuxNavSkipPatching:
                stream.skipPatching = true;
                return 0;
            case kAuxNavHighlight:
                if (navigation) {
                    navigation->highlight = true;
                }
                return 0;
            case kAuxNavCellStart:
                if (navigation && navigation->cellStarts.size() < Reelkit::dvd::kMaxCells) {
                    navigation->cellStarts.push_back(static_cast<int32_t>(navigation->vobus.size()));
                }
                return 0;
            case kAuxNavAddAudioSync:
                return navigation ? AddSyncTable(navigation->audioSync, Reelkit::dvd::kMaxAudioSyncTables)
                                  : 0;
            case kAuxNavAudioSyncValue:
                if (navigation) {
                    AppendSyncValue(navigation->audioSync, data, size);
                }
                return 0;
            case kAuxNavAddSubpictureSync:
                return navigation
                           ? AddSyncTable(navigation->subpictureSync, Reelkit::dvd::kMaxSubpictureSyncTables)
                           : 0;
            case kAuxNavSubpictureSyncValue:
                if (navigation) {
                    AppendSyncValue(navigation->subpictureSync, data, size);
                }
                return 0;
            case kAuxNavAudioSyncLimit:
                if (navigation) {
                    navigation->audioSyncLimit = static_cast<int32_t>(offs);
                }
                return 0;
            default:
                return 0;
        }
    } catch (const std::bad_alloc&) {
        // The SDK is C: running out of memory is a failed call, never an exception.
        return kBufstreamFailure;
    }
}

void Done(bufstream* bs, int32_t) {
    auto* stream = static_cast<AppendStream*>(bs->priv);
    if (!stream) {
        return;
    }
    if (stream->file) {
        CloseFile(*stream, "done");
    }
    if (stream->navigation && !stream->skipPatching) {
        for (const auto& file : stream->navigation->files) {
            Reelkit::dvd::PatchFile(*stream->navigation, file);
        }
    }
    delete stream;
    bs->priv = nullptr;
}

void Free(bufstream* bs) {
    if (bs->priv) {
        Done(bs, 0);
    }
    delete bs;
}

}  // namespace

bufstream* open_append_file_bufstream_w(const wchar_t* path, int32_t bufferSize) {
    if (!path || bufferSize <= 0) {
        return nullptr;
    }
    auto* bs = new (std::nothrow) bufstream{};
    auto* stream = new (std::nothrow) AppendStream{};
    if (!bs || !stream) {
        delete bs;
        delete stream;
        return nullptr;
    }
    try {
        stream->currentName = path;
        stream->file.reset(Open(stream->currentName, "ab"));
        if (stream->file) {
            stream->buffer.resize(static_cast<size_t>(bufferSize));
        }
    } catch (const std::bad_alloc&) {
        stream->file.reset();
    }
    if (!stream->file) {
        delete stream;
        delete bs;
        return nullptr;
    }
    stream->capacity = static_cast<uint32_t>(bufferSize);
    stream->chunk = stream->capacity;
    bs->priv = stream;
    bs->usable_bytes = Usable;
    bs->request = Request;
    bs->confirm = Confirm;
    bs->copybytes = CopyBytes;
    bs->chunksize = ChunkSize;
    bs->auxinfo = Auxinfo;
    bs->split = Split;
    bs->done = Done;
    bs->free = Free;
    bs->flags = 1;
    return bs;
}
