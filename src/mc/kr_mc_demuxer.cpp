// The demultiplexer over the codec SDK's MXF demuxer: creation, external file I/O, the index-file modes,
// opening, parsing, positions, key frames and reopening.
#include "mc/kr_mc_demuxer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "ErrorReport.h"
#include "kr/Rescale.h"
#include "kr/TextConversion.h"
#include "krFile/KRCachedFile.h"
#include "krFile/KRFile.h"
#include "mc/EndOfDataWaits.h"
#include "mc/RecordingWriterWatch.h"
#include "mc/decoder_audio.h"
#include "mc/decoder_video.h"

namespace Reelkit {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Plays MXF files, finished or still being recorded, through an SDK demuxer that reads through the
// Io callbacks. OpenFile probes the file, closes it and reopens it with settings for a finished,
// growing or indexed file. A caller then creates a parser, adds streams, sets a position and calls
// Push, which waits for new data while the file grows. The size in io.sdk.file_size is shared by
// opening, seeking and UpdateStreamRange, and limits how far the SDK may read. Parsers belong to
// the open SDK demuxer, so they must be detached before Close.
constexpr const char* kSource = "src/mc/kr_mc_demuxer";
constexpr uint32_t kLogDetail = 0x20;
constexpr uint32_t kLogDemuxer = 0x40;
constexpr uint32_t kLogFileIo = 0x10000;
constexpr int32_t kSettingsVersion = 1000;
constexpr uint16_t kPreviewRange = 100;
constexpr uint32_t kPageSize = 0x10000;
constexpr uint32_t kLargePageSize = 0x100000;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The settings are a plain byte block, so values are copied in by offset and alignment does not
// matter. T fixes how many bytes are written, which is why callers spell it out: an int32_t put at
// the 16-bit preview range would also overwrite the two bytes after it.
template <typename T>
void Put(mxf_dmux_settings& settings, size_t offset, T value) {
    std::memcpy(settings.bytes + offset, &value, sizeof value);
}
template <typename T>
T Get(const mxf_dmux_settings& settings, size_t offset) {
    T value{};
    std::memcpy(&value, settings.bytes + offset, sizeof value);
    return value;
}

// The UTF-8 name of a view, up to its length or a NUL inside it.
std::string NameOfView(kr::SimpleView<char> view) {
    std::string name = kr::ToString(view);
    const size_t nul = name.find('\0');
    // A view can be longer than its text; anything from the first NUL on would otherwise become
    // part of the path.
    if (nul != std::string::npos) {
        name.resize(nul);
    }
    return kr::ToUtf8(kr::MakeView(name));
}

// An open or reopen that fails part-way leaves no half-made SDK demuxer behind.
struct CloseOnError {
    kr::IError& err;
    kr_mc_demuxer& demuxer;
    ~CloseOnError() {
        // Decides by the error and not by the return value, so a failing path must set err before
        // it leaves the scope.
        if (!err.IsOk()) {
            demuxer.Close();
        }
    }
};

// The context is the address of the demuxer's io member, as the constructor registers it.
ExternalIo* IoOf(void* context) {
    return static_cast<ExternalIo*>(context);
}

bool IoLogEnabled(const ExternalIo* io) {
    return io->owner && (io->owner->GetLogger().mask & kLogFileIo) != 0;
}

// Opens a file for the SDK and lists it; false when it cannot be opened.
int32_t OpenForSdk(ExternalIo* io, const std::wstring& path, bool wide, void** handle) {
    try {
        kr::Error local;
        std::shared_ptr<krsdk::IFile> file;
        // Unbuffered access goes through the cached file even when the cache was not asked for.
        if (io->use_cache || (io->file_flags & krsdk::kFlagNoBuffering) != 0) {
            // The wide callback or use_cache gives 64 KiB pages with a count of 4; the narrow
            // callback with only the no-buffering flag gives 1 MiB with a count of 1.
            const bool small_pages = wide || io->use_cache;
            // Write sharing has to be granted, as a file that is still being recorded is held open
            // by its writer.
            file = krsdk::KRCachedFile::Make(path, krsdk::kAccessRead, krsdk::kShareRead | krsdk::kShareWrite,
                                             io->file_flags, small_pages ? kPageSize : kLargePageSize,
                                             small_pages ? 4 : 1, local);
        } else {
            file = krsdk::KRFile::Make(path, krsdk::kAccessRead, krsdk::kShareRead | krsdk::kShareWrite,
                                       io->file_flags, local);
        }
        if (!local.IsOk() || !file) {
            LogIf(IoLogEnabled(io), "Error: can't open file: {}\n", kr::ToString(local.GetFullText()));
            return -1;
        }
        // This list owns the file, while the SDK gets just the raw pointer as its handle. The
        // entry must stay until IoClose, or the SDK would read through a dangling pointer.
        io->files.push_back(file);
        *handle = file.get();
        return 0;
    } catch (...) {
        // The SDK calls through C: nothing may unwind into it.
        LogIf(IoLogEnabled(io), "Error: can't open file: {}\n", kr::PathToUtf8(path));
        return -1;
    }
}

}  // namespace

// ---- Object ----

kr_mc_demuxer::kr_mc_demuxer(mc_base* owner_record) : kr_demuxer(owner_record) {
    io.sdk.open = IoOpen;
    io.sdk.open_wide = IoOpenWide;
    io.sdk.seek = IoSeek;
    io.sdk.read = IoRead;
    io.sdk.close = IoClose;
    io.sdk.file_size = 0;
    // The SDK gets a pointer into this object, so the object must stay at its address while the
    // SDK can call back.
    io.sdk.context = &io;
    io.owner = this;
}

kr_mc_demuxer::~kr_mc_demuxer() {
    kr::Error ignored;
    // Done here and not left to the base destructor, because StopIndexing calls DeleteParser,
    // whose version in this class can no longer be reached once this destructor has ended.
    StopIndexing(ignored);
    ReleaseVideoStream();
    ReleaseAllAudioStreams();
    // Comes after the streams are released, since their parsers live in the SDK demuxer, and
    // before the files are closed, since closing the demuxer may still call IoClose.
    Close();
    // Whatever the SDK did not close itself is closed here.
    for (const auto& file : io.files) {
        file->Close();
    }
    io.files.clear();
}

void kr_mc_demuxer::Wait(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

const char* kr_mc_demuxer::IndexModeName(uint8_t mode) {
    switch (mode) {
        case INDEX_MODE_DEFAULT:
            return "INDEX_MODE_DEFAULT";
        case INDEX_MODE_WRITE_IDX:
            return "INDEX_MODE_WRITE_IDX";
        case INDEX_MODE_EXT_IDX_ONLY:
            return "INDEX_MODE_EXT_IDX_ONLY";
        default:
            return "INDEX_MODE Unknown";
    }
}

std::string kr_mc_demuxer::FileFlagsToString(bool external_io, int32_t flags) {
    if (!external_io) {
        return {};
    }
    // The leading space separates the list from the log text and also gives pop_back something to
    // remove when no flag is set: flags 0 give an empty string, flags 3 give "
    // default_flags|random_access".
    std::string text = " ";
    if (flags & 1) {
        text += "default_flags|";
    }
    if (flags & 2) {
        text += "random_access|";
    }
    if (flags & 4) {
        text += "sequential_scan|";
    }
    if (flags & 16) {
        text += "break_buffer|";
    }
    if (flags & 8) {
        text += "no_buffered|";
    }
    text.pop_back();
    return text;
}

// ---- External file I/O ----

int32_t kr_mc_demuxer::IoOpen(void* context, const char* name, void** handle) {
    ExternalIo* state = IoOf(context);
    if (!name || !handle) {
        return -1;
    }
    return OpenForSdk(state, kr::Utf8ToWide(kr::SimpleView<char>(name, std::strlen(name))), false, handle);
}

int32_t kr_mc_demuxer::IoOpenWide(void* context, const wchar_t* name, void** handle) {
    ExternalIo* state = IoOf(context);
    if (!name || !handle) {
        return -1;
    }
    return OpenForSdk(state, std::wstring(name), true, handle);
}

int32_t kr_mc_demuxer::IoRead(void* context, void* handle, uint8_t* buffer, int32_t count) {
    ExternalIo* state = IoOf(context);
    if (!handle) {
        LogIf(IoLogEnabled(state), "Error: invalid file handle");
        return -1;
    }
    kr::Error local;
    // A negative count is read as 0 bytes.
    const int64_t got = static_cast<krsdk::IFile*>(handle)->Read(buffer, std::max(count, 0), local);
    // An error is only logged; the return value depends on the count alone, and a negative one is
    // reported to the SDK as -1.
    if (!local.IsOk()) {
        LogIf(IoLogEnabled(state), "Error: can't read file: {}\n", kr::ToString(local.GetFullText()));
    }
    if (got < 0) {
        return -1;
    }
    state->position += got;
    return static_cast<int32_t>(got);
}

int32_t kr_mc_demuxer::IoSeek(void* context, void* handle, int64_t offset) {
    ExternalIo* state = IoOf(context);
    if (!handle) {
        LogIf(IoLogEnabled(state), "Error: invalid file handle");
        return -1;
    }
    // The limit is the size last published to the SDK, not the length on disk. While a growing
    // file is shown in part, a seek beyond that part is refused until UpdateStreamRange raises the
    // size. An offset equal to the size is allowed.
    if (offset < 0 || offset > state->sdk.file_size) {
        LogIf(IoLogEnabled(state), "Error: invalid position");
        return -1;
    }
    kr::Error local;
    if (!static_cast<krsdk::IFile*>(handle)->Seek(offset, krsdk::kOriginBegin, local)) {
        LogIf(IoLogEnabled(state), "Error: can't seek file: {}\n", kr::ToString(local.GetFullText()));
        return -1;
    }
    state->position = offset;
    return 0;
}

void kr_mc_demuxer::IoClose(void* context, void** slot) {
    if (!slot || !*slot) {
        return;
    }
    ExternalIo* state = IoOf(context);
    // The handle is looked up by address and used only if it is in the list, so an unknown one is
    // not dereferenced. Erasing the entry gives up the list's ownership, and clearing the slot
    // turns a second close into a no-op.
    const auto found = std::find_if(state->files.begin(), state->files.end(),
                                    [&](const auto& file) { return file.get() == *slot; });
    if (found != state->files.end()) {
        (*found)->Close();
        state->files.erase(found);
    }
    *slot = nullptr;
}

// ---- Creating and opening ----

mxfdmux_tt* kr_mc_demuxer::CreateDemuxer(const fs::path& path, mxf_dmux_settings& settings, bool whole_file,
                                         kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_mc_demuxer::CreateDemuxer";
    std::error_code size_error;
    const uintmax_t size = fs::file_size(path, size_error);
    if (size_error) {
        // The file system's own report, as its exception would give it.
        const fs::filesystem_error failure("cannot get file size", path, size_error);
        err.SetError(size_error.value(), nullptr, failure.what(), kSource, kFunction, __LINE__);
        return nullptr;
    }
    const bool external = Get<int32_t>(settings, kDemuxUseExternalIo) == 1;
    const auto bytes = static_cast<int64_t>(std::min<uintmax_t>(size, INT64_MAX));
    // Without external I/O the size is not used and stays 0. With it the SDK sees the whole file,
    // or for a growing one at most kGrowingPreviewBytes at first, which UpdateStreamRange extends
    // later.
    io.sdk.file_size = !external ? 0 : whole_file ? bytes : std::min(bytes, kGrowingPreviewBytes);
    logger.log(kLogDemuxer, "{} with {}, {}using external IO{}: file_size:{} preview_range:{}\n", kFunction,
               IndexModeName(Get<uint8_t>(settings, kDemuxIndexMode)), external ? "" : "not ",
               FileFlagsToString(Get<int32_t>(settings, kDemuxUseExternalIo) != 0, io.file_flags),
               io.sdk.file_size, Get<uint16_t>(settings, kDemuxPreviewRange));

    const Clock::time_point start = Clock::now();
    mxfdmux_tt* created = mxfDemuxNew(owner ? owner->callbacks() : nullptr, 0, &settings);
    if (!created) {
        logger.log(kLogDemuxer, "Error: can't create demuxer.\n");
        KR_SET_ERROR(err, kr::E_FAIL, "can't create demuxer.", kFunction);
        return nullptr;
    }
    const std::wstring wide = path.wstring();
    const int32_t result = mxfDemuxOpen(created, 0, wide.c_str());
    if (result != 0) {
        // The demuxer was created but not opened, so it is freed directly; sdk_demuxer has not
        // been set and Close would not find it.
        mxfDemuxFree(created);
        const std::string utf8 = kr::PathToUtf8(wide);
        logger.log(kLogDemuxer, "Error: demuxer can't open input file: '{}' res:{}\n", utf8, result);
        KR_SET_ERROR(err, kr::E_FAIL, fmt::format("demuxer can't open input file: {}", utf8).c_str(),
                     kFunction);
        return nullptr;
    }
    logger.log(kLogDemuxer, "{} time:{}\n", kFunction, SecondsSince(start));
    // Kept only after a successful open. UpdateStreamRange, FileSizeNow and ReopenDemuxer read the
    // path from here, and Close empties it, so every new open has to fill it again.
    const std::string name = path.string();
    if (file_name != name) {
        file_name = name;
    }
    return created;
}

// Opens twice: first to learn whether the file is growing, then with the settings that fit the
// answer, because the SDK takes its index mode and preview range at creation. The settings stay in
// open_settings for ReopenDemuxer and UpdateStreamRange.
bool kr_mc_demuxer::OpenFile(kr::SimpleView<char> view, const MovieOpenParams& params, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_mc_demuxer::OpenFile";
    logger.mask = log_mask;
    const fs::path path(NameOfView(view));
    fs::path index_path = path;
    index_path += ".idx";
    const Clock::time_point start = Clock::now();

    // The demuxerCount parameter is used here as file access flags. Zero probes without external
    // I/O and makes later opens sequential; any other value turns external I/O on at once and is
    // handed to the file classes.
    const int32_t access_flags = params.demuxerCount;
    open_settings = mxf_dmux_settings{};
    Put<int32_t>(open_settings, kDemuxSettingsVersion, kSettingsVersion);
    Put<uint8_t>(open_settings, 92, 1);
    Put<uint8_t>(open_settings, 93, 1);
    Put<ExternalIo*>(open_settings, kDemuxExternalIo, &io);
    Put<uint8_t>(open_settings, 102, 1);
    Put<uint16_t>(open_settings, kDemuxPreviewRange, kPreviewRange);
    Put<uint8_t>(open_settings, 110, 1);
    Put<uint8_t>(open_settings, kDemuxIndexMode, INDEX_MODE_DEFAULT);
    Put<int32_t>(open_settings, kDemuxUseExternalIo, access_flags != 0 ? 1 : 0);
    io.use_cache = false;
    io.file_flags = access_flags != 0 ? access_flags : krsdk::kFlagSequential;

    // Stands outside the try block, so it runs after the handlers have filled err and closes the
    // demuxer for those failures too.
    CloseOnError guard{err, *this};

    // Nothing tests sdk_demuxer after a create call, so a failed open has to leave through the
    // handlers below.
    const auto create = [&](bool whole_file) {
        kr::ThrowError open_error;
        sdk_demuxer = CreateDemuxer(path, open_settings, whole_file, open_error);
    };
    try {
        create(true);
        mxf_dmux_file_info probe{};
        if (mxfDemuxGetFileInfo(sdk_demuxer, &probe) != 0) {
            KR_SET_ERROR(err, kr::E_FAIL, "MC demuxer: Unable to get file info", kFunction);
            throw kr::Exception(err);
        }
        bool growing = probe.growing != 0;
        // Left over from a file opened earlier, these would make Push treat the new recording as
        // already finished or watch the wrong path.
        writer_watch.reset();
        recording_finished = false;
        if (growing) {
            // A recording whose writer stopped without a footer is played as the finished file it is.
            writer_watch.emplace(path, kWriterQuietLimit, WriterWatchSenses());
            if (writer_watch->WriterStoppedAfterALook(
                    [this](std::chrono::milliseconds step) { Wait(static_cast<int>(step.count())); },
                    std::chrono::milliseconds(kGrowRetryMs))) {
                logger.log(kLogDemuxer, "{}: the recording '{}' is finished: {}; it has no footer.\n",
                           kFunction, kr::PathToUtf8(path.wstring()), writer_watch->Reason());
                growing = false;
                writer_watch.reset();
            }
        }
        // A growing file that already reports a duration does not count as growing at open.
        growing_at_open = growing && probe.duration <= 0;
        // Indexing a growing file starts its index anew: the probe is closed, an old index file is
        // removed, and the reopened demuxer writes the new one.
        if (growing && (params.forIndexing || indexing)) {
            logger.log(kLogDemuxer, "File is growing.\n");
            Close();
            // Each of the reopen branches turns external I/O on, whatever the probe used, because
            // the published file size only takes effect through the callbacks.
            Put<int32_t>(open_settings, kDemuxUseExternalIo, 1);
            if (fs::exists(index_path)) {
                logger.log(kLogDemuxer, "Index file exists. Delete idx file.\n");
                std::error_code ignored;
                fs::remove(index_path, ignored);
            }
            Put<uint8_t>(open_settings, kDemuxIndexMode, INDEX_MODE_WRITE_IDX);
            // Starts with the limited size; the indexing reads then extend it step by step.
            create(false);
        } else if (growing) {
            logger.log(kLogDemuxer, "File is growing.\n");
            const bool index_exists = fs::exists(index_path);
            Close();
            Put<int32_t>(open_settings, kDemuxUseExternalIo, 1);
            if (index_exists) {
                logger.log(kLogDemuxer, "Index file exists. Reopen file with index.\n");
                Put<uint8_t>(open_settings, kDemuxIndexMode, INDEX_MODE_EXT_IDX_ONLY);
                // An ordinary error object, so an index file that cannot be used falls back to the
                // default mode instead of failing the whole open.
                kr::Error reuse_error;
                sdk_demuxer = CreateDemuxer(path, open_settings, false, reuse_error);
                if (!reuse_error.IsOk()) {
                    logger.log(kLogDemuxer, "Error reopen file with index.\n");
                    Put<uint8_t>(open_settings, kDemuxIndexMode, INDEX_MODE_DEFAULT);
                    create(false);
                }
            } else {
                Put<uint8_t>(open_settings, kDemuxIndexMode, INDEX_MODE_DEFAULT);
                create(false);
            }
        } else {
            Close();
            logger.log(kLogDemuxer, "File is NOT growing. Reopen file with preview range 0\n");
            Put<int32_t>(open_settings, kDemuxUseExternalIo, 1);
            // A finished file does not change any more, so it is opened at its full size and with
            // the preview range set to 0.
            Put<uint16_t>(open_settings, kDemuxPreviewRange, 0);
            create(true);
        }
        // Runs on the demuxer from the second open; streams found on the probe would belong to a
        // demuxer that is already closed.
        if (!detect_streams(params.channelsPerGroup, err)) {
            return false;
        }
        logger.log(kLogDetail, "mc detect_streams() time:{}\n", SecondsSince(start));
        return err.IsOk();
    } catch (const kr::Exception& exception) {
        logger.log(kLogDemuxer, "{}\n", exception.what());
        err.Set(exception.Code(), exception.Message().c_str(), exception.Location().c_str());
    } catch (const fs::filesystem_error& exception) {
        logger.log(kLogDemuxer, "{}\n", exception.what());
        err.SetError(exception.code().value(), nullptr, exception.what(), kSource, kFunction, __LINE__);
    } catch (...) {
        KR_SET_ERROR(err, kr::E_FAIL, "MC demuxer: Unknown exception", kFunction);
    }
    return false;
}

// Can be called again without effect, since the pointer is cleared. It also empties file_name, so
// a caller that wants to reopen must copy the path first, and parsers must be detached beforehand
// because they end with the demuxer.
void kr_mc_demuxer::Close() {
    if (sdk_demuxer) {
        mxfDemuxClose(sdk_demuxer);
        mxfDemuxFree(sdk_demuxer);
        sdk_demuxer = nullptr;
    }
    file_name.clear();
}

// ---- Parsers and reading ----

int32_t kr_mc_demuxer::CreateParser(kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_mc_demuxer::CreateParser";
    err.Clear();
    if (!sdk_demuxer) {
        KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "demuxer is nullptr", kFunction);
        return -1;
    }
    const int32_t parser = mxfDemuxNewParser(sdk_demuxer, parser_settings.data());
    // Valid parser numbers start at 1; the other methods take anything below that as no parser,
    // and -1 fits that rule.
    if (parser > 0) {
        return parser;
    }
    logger.log(kLogDemuxer, "Error: demuxer can't create parser.\n");
    KR_SET_ERROR(err, kr::E_FAIL, "Error: demuxer can't create parser.", kFunction);
    return -1;
}

void kr_mc_demuxer::DeleteParser(int32_t parser) {
    if (parser < 1 || !sdk_demuxer) {
        return;
    }
    mxfDemuxFreeParser(sdk_demuxer, parser);
    SetEndOfStream(parser, true);
}

bool kr_mc_demuxer::AddStream(int32_t parser, const StreamAttachRecord& record, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_mc_demuxer::AddStream";
    err.Clear();
    if (!sdk_demuxer || parser < 1) {
        return KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "demuxer is nullptr or parser_num <= 0",
                            kFunction);
    }
    if (mxfDemuxAddStream(sdk_demuxer, parser, &record) != 0) {
        logger.log(kLogDemuxer, "Error: demuxer can't add stream to parser.\n");
        return KR_SET_ERROR(err, kr::E_FAIL, "Error: demuxer can't add stream to parser.", kFunction);
    }
    // A parser that had reached its end has something to read again once a stream joins it, so the
    // end mark is lifted.
    SetEndOfStream(parser, false);
    return true;
}

void kr_mc_demuxer::RemoveStream(int32_t parser, const StreamAttachRecord& record) {
    if (parser < 1 || !sdk_demuxer) {
        return;
    }
    mxfDemuxRemoveStream(sdk_demuxer, parser, &record);
    SetEndOfStream(parser, false);
}

int32_t kr_mc_demuxer::UpdateStreamRange(int32_t parser, int32_t) {
    if (parser < 1 || !sdk_demuxer) {
        return 0;
    }
    // Only with external I/O is the size ours to publish; otherwise the stored value is passed on
    // unchanged.
    if (Get<int32_t>(open_settings, kDemuxUseExternalIo) == 1) {
        // A file that cannot be measured just now keeps the size it had.
        std::error_code size_error;
        const uintmax_t size = fs::file_size(fs::path(file_name), size_error);
        if (!size_error) {
            const auto bytes = static_cast<int64_t>(std::min<uintmax_t>(size, INT64_MAX));
            // While indexing, the visible part grows by at most one preview step per call. With a
            // step S, a file of 10 S of which 2 S are published becomes 3 S. In playback the full
            // length is published at once.
            io.sdk.file_size = indexing ? std::min(bytes, io.sdk.file_size + kGrowingPreviewBytes) : bytes;
        } else {
            logger.log(kLogDemuxer, "Unable to read the size of '{}': {}\n", file_name, size_error.message());
        }
    }
    return mxfDemuxSetReadableSize(sdk_demuxer, parser, io.sdk.file_size);
}

// Returns the positive result of the SDK, 0 when there is no more data or no usable parser, and -1
// with err set on failure. On a growing file it may block for several waits before it returns.
int32_t kr_mc_demuxer::Push(int32_t parser, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_mc_demuxer::Push";
    if (parser < 1 || !sdk_demuxer) {
        return 0;
    }
    const bool log_enabled = (logger.mask & kLogDemuxer) != 0;
    // The waits are counted per call, so every Push on a growing file starts with a full set of
    // retries.
    EndOfDataWaits waits(kGrowRetries);
    for (;;) {
        const Clock::time_point start = Clock::now();
        const int32_t result = mxfDemuxPush(sdk_demuxer, parser);
        const double seconds = SecondsSince(start);
        if (seconds * 1000.0 > long_read_ms) {
            LogIf(log_enabled, "\n{} LONG read !!! {} sec.\n", kFunction, seconds);
        }
        if (result > 0) {
            return result;
        }
        if (result == kDemuxError) {
            LogIf(log_enabled, "\nError during pushing data to demuxer. Stop parsing.\n");
            KR_SET_ERROR(err, kr::E_FAIL, "Error during pushing data to demuxer. Stop parsing.", kFunction);
            return -1;
        }
        const bool any_ended =
            std::any_of(eos_map.begin(), eos_map.end(), [](const auto& m) { return m.second; });
        // Waiting makes sense only for a growing file. A finished file, an empty end-of-stream map
        // or one parser already marked as ended returns 0 at once.
        if (!IsGrowing() || eos_map.empty() || any_ended) {
            return 0;
        }
        // The writer watch is asked first and gives its own reason; the wait counter below catches
        // a recording that merely stopped bringing data. Both call FinishStoppedRecording and push
        // again, as the last bytes may only now be readable. The recording_finished flag keeps
        // either branch from repeating, which would make this loop endless.
        if (!recording_finished && writer_watch && writer_watch->WriterStopped()) {
            FinishStoppedRecording(writer_watch->Reason());
            continue;
        }
        if (!recording_finished && waits.StoodStill()) {
            FinishStoppedRecording(fmt::format("no new data for {} ms", kWriterQuietLimit.count()));
            continue;
        }
        if (waits.Count() == 0) {
            // The size before the first wait is the baseline against which later sizes show
            // growth.
            waits.Begin(FileSizeNow());
        }
        if (waits.GivenUp()) {
            LogIf(log_enabled, "\n{} File is not growing anymore, exiting.. end of stream. is_growing:{}\n",
                  kFunction, IsGrowing());
            // Marks the parser as ended, so that the next Push returns 0 immediately instead of
            // going through the retries again.
            SetEndOfStream(parser, true);
            return 0;
        }
        const int wait_ms = indexing ? kGrowRetryIndexingMs : kGrowRetryMs;
        Wait(wait_ms);
        waits.Waited(FileSizeNow());
        if (writer_watch) {
            // The watch is told the same time that was slept, to keep its quiet period in step
            // with the waits.
            writer_watch->Waited(std::chrono::milliseconds(wait_ms));
        }
        // The SDK reads no further than the published size, so it has to be raised before the next
        // push or the new bytes stay out of reach.
        UpdateStreamRange(parser, 0);
        UpdateFileInfo(err);
        // A failed refresh while the file is being written must not end the read; the next round
        // tries again.
        err.Clear();
    }
}

int64_t kr_mc_demuxer::FileSizeNow() const {
    std::error_code size_error;
    const uintmax_t size = fs::file_size(fs::path(file_name), size_error);
    // Returns -1 for an unreadable size, which stays distinct from an empty file at 0.
    return size_error ? -1 : static_cast<int64_t>(std::min<uintmax_t>(size, INT64_MAX));
}

void kr_mc_demuxer::FinishStoppedRecording(const std::string& reason) {
    if (recording_finished || !sdk_demuxer) {
        return;
    }
    // Set before the work, so a second call returns at once even if one of the steps below fails.
    recording_finished = true;
    logger.log(kLogDemuxer, "Reelkit::kr_mc_demuxer: the recording '{}' is finished: {}; it has no footer.\n",
               file_name, reason);
    if (Get<int32_t>(open_settings, kDemuxUseExternalIo) == 1) {
        // Publishes the complete length, including a tail that an indexing step had not reached
        // yet; a size that cannot be read keeps the old value.
        const int64_t bytes = FileSizeNow();
        if (bytes >= 0) {
            io.sdk.file_size = bytes;
        }
    }
    if (mxfDemuxTakeAsFinished(sdk_demuxer) != 0) {
        logger.log(kLogDemuxer, "Error: the demuxer cannot take '{}' as finished.\n", file_name);
    }
    // Takes the refreshed duration and growing state from the SDK. A failure is only logged, so
    // the caller's read goes on.
    kr::Error scratch;
    UpdateFileInfo(scratch);
    if (!scratch.IsOk()) {
        logger.log(kLogDemuxer, "{}\n", kr::ToString(scratch.GetFullText()));
    }
}

bool kr_mc_demuxer::Seek(int32_t parser, int64_t position, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_mc_demuxer::Seek";
    err.Clear();
    if (!sdk_demuxer || parser < 1) {
        return KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "demuxer is nullptr or parser_num <= 0",
                            kFunction);
    }
    if (mxfDemuxSeek(sdk_demuxer, parser, position) == 0) {
        return true;
    }
    logger.log(kLogDemuxer, "Error: demuxer seek to 0.\n");
    return KR_SET_ERROR(err, kr::E_FAIL, fmt::format("Error: demuxer seek to file_pos:{}", position).c_str(),
                        kFunction);
}

// ---- Positions ----

int64_t kr_mc_demuxer::TimeOfFrames(int64_t frames) {
    const Rational rate = GetFrameRate();
    // Times are in units of 100 ns. At 25/1 one frame gives 400000; at 30000/1001 it gives
    // 333666.67, rounded to 333667.
    return kr::RescaleRnd(frames, rate.den * kr::kHnsPerSecond, rate.num, kr::kRoundNearest);
}

int64_t kr_mc_demuxer::FramesOfTime(int64_t time) {
    const Rational rate = GetFrameRate();
    // Rounding to nearest undoes the rounding in TimeOfFrames: 333667 at 30000/1001 is 1.000001
    // frames and comes back as 1, where a plain cut could lose a frame.
    return kr::RescaleRnd(time, rate.num, rate.den * kr::kHnsPerSecond, kr::kRoundNearest);
}

bool kr_mc_demuxer::SetSdkPositions(int32_t parser, int64_t request, int32_t kind, bool precharge,
                                    mxf_dmux_position& out) {
    // The record carries the request in and the reference found out. It is reset for each call so
    // that the answer to an earlier request is not sent back to the SDK.
    out = mxf_dmux_position{};
    out.request = request;
    out.kind = kind;
    out.precharge = precharge ? 1 : 0;
    return mxfDemuxSetPositions(sdk_demuxer, parser, &out) == 0;
}

// Kind 0 positions audio by audio_time and kind 1 positions video by video_time; the other time is
// ignored. The result is the time the SDK really starts from, which can be earlier than the one
// asked for, so the caller has to skip up to its target.
int64_t kr_mc_demuxer::SetPositions(int32_t parser, int64_t audio_time, int64_t video_time, int32_t kind,
                                    kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_mc_demuxer::SetPositions";
    err.Clear();
    if (!sdk_demuxer || parser < 1) {
        KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "demuxer is nullptr or parser_num <= 0", kFunction);
        return 0;
    }
    mxf_dmux_position position{};
    if (kind == 0) {
        const Rational rate = GetFrameRate();
        // Audio positions use 27 MHz ticks, 2.7 for each unit of 100 ns. A frame at 25/1 is 400000
        // units and so 1080000 ticks.
        const int64_t frame27 =
            kr::RescaleRnd(1, rate.den * kr::kHnsPerSecond, rate.num, kr::kRoundNearest) * 27 / 10;
        const int64_t start27 = audio_time * 27 / 10;
        // Step back a frame at a time while the SDK starts after the target; the pass that asks for the
        // start of the file is the last.
        for (int64_t pass = 0;; ++pass) {
            // For a target of 1500000 ticks at 25/1 the requests are 1500000, 420000 and then 0,
            // where the negative result is clamped.
            const int64_t request = std::max<int64_t>(start27 - pass * frame27, 0);
            if (!SetSdkPositions(parser, request, kPositionAudio, false, position)) {
                logger.log(kLogDemuxer, "Error audio mxfDemuxSetPositions\n");
                KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "Error audio mxfDemuxSetPositions.", kFunction);
                return 0;
            }
            // Accepts a start at or before the target, or whatever the request for 0 brought. The
            // test of frame27 stops the loop when a step would be no step at all and the same
            // request would repeat for ever.
            if (!(position.ref_time > 0 && position.ref_time > start27) || request == 0 || frame27 <= 0) {
                return position.ref_time * 10 / 27;
            }
        }
    }
    if (kind == 1) {
        if (!SetSdkPositions(parser, FramesOfTime(video_time), kPositionVideo, false, position)) {
            KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "invalid video position.", kFunction);
            return 0;
        }
        return TimeOfFrames(position.ref_frame);
    }
    KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "invalid positioning type.", kFunction);
    return 0;
}

// Returns how far to go back from frame pos to a frame that is its own reference, as an offset of
// 0 or less, given twice. If the SDK answers frame 10 with reference 6, and 6 with 6, the result
// is -4.
std::pair<int64_t, int64_t> kr_mc_demuxer::GetPrechargeInternal(int32_t parser, int64_t pos,
                                                                kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_mc_demuxer::GetPrechargeInternal";
    const auto refuse = [&] {
        LogIf((logger.mask & kLogDemuxer) != 0, "\nError {}\n", kFunction);
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "invalid video position.", kFunction);
        return std::pair<int64_t, int64_t>{0, 0};
    };
    mxf_dmux_position position{};
    // Asks with the precharge flag set; if the SDK names the requested frame as its own reference,
    // the first pass below ends with offset 0.
    if (!SetSdkPositions(parser, pos, kPositionVideo, true, position)) {
        return refuse();
    }
    int64_t attempt = pos;
    // Each pass must bring an earlier reference frame; an index that does not is refused, not followed
    // for ever.
    int64_t previous_reference = INT64_MAX;
    for (int pass = 0; pass < kMaxPrechargePasses; ++pass) {
        if (position.request == position.ref_frame) {
            return {attempt - pos, attempt - pos};
        }
        int64_t candidate = position.ref_frame;
        if (candidate <= 0) {
            // A reference at or before the first frame means decoding from the start of the file:
            // for pos 10 the offset is -10.
            return {-pos, -pos};
        }
        if (candidate >= previous_reference) {
            return refuse();
        }
        previous_reference = candidate;
        int64_t last_reference = position.ref_frame;
        // Tries the frames from the reference up to the attempt and takes the first that refers to
        // itself.
        for (; candidate <= attempt; ++candidate) {
            if (!SetSdkPositions(parser, candidate, kPositionVideo, true, position)) {
                return refuse();
            }
            if (position.request == position.ref_frame) {
                return {candidate - pos, candidate - pos};
            }
            last_reference = position.ref_frame;
        }
        // None of them did, so the search moves to just before the last reference. If 10 refers to
        // 6 but 6 refers to 4, the next attempt is frame 5; when that leads to 4 and 4 refers to
        // itself, the offset is 4 - 10 = -6.
        attempt = last_reference - 1;
        if (attempt < 0) {
            return {-pos, -pos};
        }
        if (!SetSdkPositions(parser, attempt, kPositionVideo, true, position)) {
            return refuse();
        }
    }
    // The pass limit was reached, which is refused in the same way as a position the SDK rejects.
    return refuse();
}

// Works in frames, and the caller converts the result to times. Direction 1 looks forward from the
// position first; other directions, and a forward search that reaches the end, use the key frame
// at or before it.
std::pair<int64_t, int64_t> kr_mc_demuxer::GetKeyFramePositionInternal(int32_t parser, int64_t time,
                                                                       int32_t direction, kr::IError& err) {
    const int64_t pos = FramesOfTime(time);
    if (direction == 1) {
        // Bounds the forward search, since every step costs at least one SDK call: a frame rate
        // value of 25 allows 2500 frames.
        const auto limit = static_cast<int64_t>(GetFrameRateValue() * 100.0);
        // The SDK refuses positions past what it can read: without a key frame after the position
        // there, the answer is the key frame the position decodes from.
        const int64_t end = FramesOfTime(max_position);
        // From frame 10 with key frames at 6 and 12, the attempts 10 and 11 lead back to 6 and are
        // passed over, and the attempt at 12 is accepted.
        for (int64_t attempt = pos; attempt < end; ++attempt) {
            const auto [a, b] = GetPrechargeInternal(parser, attempt, err);
            if (!err.IsOk()) {
                return {0, 0};
            }
            // The key frame itself, not the position asked for: the caller stands on what it answers.
            if (attempt + a >= pos || attempt >= pos + limit) {
                return {attempt, attempt + b};
            }
        }
    }
    // The offset is 0 or less, so the key frame returned here does not lie after the position.
    const auto [a, b] = GetPrechargeInternal(parser, pos, err);
    if (!err.IsOk()) {
        return {0, 0};
    }
    return {pos + a, pos + b};
}

KeyFramePosition kr_mc_demuxer::GetKeyFramePosition(int32_t parser, int32_t, int64_t time, int32_t direction,
                                                    kr::IError& err) {
    err.Clear();
    if (!sdk_demuxer || parser < 1) {
        KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "demuxer is nullptr or parser_num <= 0",
                     "Reelkit::kr_mc_demuxer::GetKeyFramePosition");
        return {};
    }
    // The range is raised first and the file information read after it, so that max_position, the
    // end of the forward search, matches what the SDK can now read.
    UpdateStreamRange(parser, 0);
    // A failed refresh is dropped, and the search goes on with the values known so far.
    kr::Error scratch;
    UpdateFileInfo(scratch);
    const auto [first, second] = GetKeyFramePositionInternal(parser, time, direction, err);
    if (!err.IsOk()) {
        return {};
    }
    return KeyFramePosition{TimeOfFrames(first), TimeOfFrames(second)};
}

// There is no global position to set for this demuxer, so the value is ignored and the call
// succeeds.
bool kr_mc_demuxer::SetGlobalPosition(int64_t, kr::IError& err) {
    err.Clear();
    return true;
}

// ---- File information and reopening ----

bool kr_mc_demuxer::ReadStartTimecode(Timecode& timecode) {
    TimecodeInfo record{};
    // The timecode is written only after the SDK has answered, so on failure the caller's default
    // stays intact.
    if (mxfDemuxGetStartTimecode(sdk_demuxer, &record) != 0) {
        return false;
    }
    timecode.dropFrame = record.dropFrame;
    timecode.hours = record.hours;
    timecode.minutes = record.minutes;
    timecode.seconds = record.seconds;
    timecode.frames = record.frames;
    timecode.reserved = record.fieldPhase;
    timecode.base = record.base;
    return true;
}

void kr_mc_demuxer::UpdateFileInfo(kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_mc_demuxer::UpdateFileInfo";
    if (!sdk_demuxer) {
        // Leaves err as it was, so a caller cannot tell from it that there was no demuxer to ask.
        return;
    }
    mxf_dmux_file_info info{};
    if (mxfDemuxGetFileInfo(sdk_demuxer, &info) != 0) {
        logger.log(kLogDemuxer, "Unable to update file info\n");
        KR_SET_ERROR(err, kr::E_FAIL, "MC demuxer: Unable to update file info", kFunction);
        return;
    }
    // Both records must have the same layout for the copy below; the assertion stops the build if
    // their sizes drift apart.
    static_assert(sizeof info == sizeof file_info);
    std::memcpy(&file_info, &info, sizeof file_info);
    // Only the first streams are kept, so a file with more compares its capped count.
    if (std::min(file_info.stream_count, kMaxDemuxerStreams) != stream_count) {
        logger.log(kLogDemuxer, "Unable to update file info. stream count problem\n");
        KR_SET_ERROR(err, kr::E_FAIL, "MC demuxer: Unable to update file info. stream count problem",
                     kFunction);
        return;
    }
    // The shortest stream decides how far a position may go: with 500 frames of video and 480 of
    // audio the limit is 480.
    int64_t positionable = INT64_MAX;
    for (int32_t i = 0; i < stream_count; ++i) {
        if (mxfDemuxGetStreamFormat(sdk_demuxer, &sdk_streams[static_cast<size_t>(i)], i) != 0) {
            logger.log(kLogDemuxer, "Unable to get stream format for stream {}\n", i);
            KR_SET_ERROR(err, kr::E_FAIL,
                         fmt::format("Unable to get stream format for stream {}\n", i).c_str(), kFunction);
            return;
        }
        // A packed record's field is read by value, never bound to a reference.
        const int64_t stream_positionable = sdk_streams[static_cast<size_t>(i)].positionable_duration;
        positionable = std::min(positionable, stream_positionable);
    }
    // Reached only after every stream has answered, so a failure above leaves duration,
    // max_position and the start timecode at their old values, although file_info has already been
    // replaced.
    duration = TimeOfFrames(file_info.duration);
    max_position = TimeOfFrames(positionable);
    Timecode timecode = GetDefaultTimecode();
    ReadStartTimecode(timecode);
    start_timecode = timecode;
    // Success also wipes an error the caller passed in, so one that must survive needs a separate
    // error object for this call.
    err.Clear();
}

bool kr_mc_demuxer::ReopenDemuxer(kr::IError& err) {
    err.Clear();
    // Reopening serves just a file that was growing at open, still is, and is read through an
    // external index file; in the other cases there is nothing to do and the call succeeds.
    if (!sdk_demuxer || file_name.empty() || !IsGrowing() || !IsGrowingAtOpen() ||
        Get<uint8_t>(open_settings, kDemuxIndexMode) != INDEX_MODE_EXT_IDX_ONLY) {
        return true;
    }
    if (logger.mask & kLogDetail) {
        logger.log(kLogDetail, "{}\n", "Reelkit::kr_mc_demuxer::ReopenDemuxer");
    }
    CloseOnError guard{err, *this};
    // The decoders' parsers belong to the demuxer about to be closed, so they are detached first
    // and attached to the new one afterwards.
    if (video_decoder) {
        video_decoder->DetachParser();
    }
    for (const auto& track : audio_tracks) {
        track->DetachParser();
    }
    // Copied now because Close empties file_name.
    const fs::path path(file_name);
    Close();
    // Uses the settings kept from OpenFile, but publishes the whole current length rather than the
    // preview part.
    sdk_demuxer = CreateDemuxer(path, open_settings, true, err);
    if (!err.IsOk()) {
        return false;
    }
    if (video_decoder && !video_decoder->AttachParser(err)) {
        return false;
    }
    for (const auto& track : audio_tracks) {
        if (!track->AttachParser(err)) {
            return false;
        }
    }
    // Comes after the attaching, because the new parsers have to be told the readable size.
    UpdateStreamRanges();
    // The new demuxer is already in use at this point, so a failed refresh does not count as a
    // failed reopen and does not trigger the guard.
    kr::Error scratch;
    UpdateFileInfo(scratch);
    return err.IsOk();
}

}  // namespace Reelkit
