/*
 * Opens MXF files, either from disk or from named byte buffers in memory, and hands them back as
 * owned File objects. The disk factory turns HTTP addresses away and passes other names to the
 * mxf_disk_file calls, whose null result becomes an exception. The memory factory keeps its
 * buffers in a map behind a mutex, so a name created by OpenNew or Put can be opened again through
 * the same factory.
 */
#include "mxfl/FileFactory.h"

#include <cerrno>
#include <cstring>

#include "mxfl/Exceptions.h"

namespace mxfl {
namespace {
std::unique_ptr<File> Wrap(std::unique_ptr<MXFFile> file, const std::string& filename, const char* action) {
    if (!file) {
        throw BMXException(std::string("Failed to open MXF file '") + filename + "' for " + action + ": " +
                           std::strerror(errno));
    }
    return std::make_unique<File>(std::move(file));
}
}  // namespace

bool IsHTTPURL(const std::string& filename) {
    return filename.rfind("http://", 0) == 0 || filename.rfind("https://", 0) == 0;
}

std::unique_ptr<File> DefaultMXFFileFactory::OpenNew(const std::string& filename) {
    if (IsHTTPURL(filename))
        throw BMXException("HTTP file access is not supported for writing new files");
    return Wrap(mxf_disk_file_open_new(filename), filename, "writing");
}

std::unique_ptr<File> DefaultMXFFileFactory::OpenRead(const std::string& filename) {
    if (IsHTTPURL(filename))
        throw BMXException("HTTP file access is not supported in this build");
    return Wrap(mxf_disk_file_open_read(filename), filename, "reading");
}

std::unique_ptr<File> DefaultMXFFileFactory::OpenModify(const std::string& filename) {
    if (IsHTTPURL(filename))
        throw BMXException("HTTP file access is not supported for updating files");
    return Wrap(mxf_disk_file_open_modify(filename), filename, "modifying");
}

void MemoryMXFFileFactory::Put(const std::string& filename, std::shared_ptr<MemoryBytes> bytes) {
    std::lock_guard lock(mutex_);
    files_[filename] = std::move(bytes);
}

std::shared_ptr<MemoryBytes> MemoryMXFFileFactory::Get(const std::string& filename) const {
    // The lock covers the map, not the bytes. The returned shared_ptr keeps a buffer alive even if
    // Put replaces it later.
    std::lock_guard lock(mutex_);
    auto found = files_.find(filename);
    return found == files_.end() ? nullptr : found->second;
}

std::unique_ptr<File> MemoryMXFFileFactory::OpenNew(const std::string& filename) {
    auto bytes = std::make_shared<MemoryBytes>();
    Put(filename, bytes);
    return std::make_unique<File>(std::make_unique<MemoryMXFFile>(bytes));
}

std::unique_ptr<File> MemoryMXFFileFactory::OpenRead(const std::string& filename) {
    auto bytes = Get(filename);
    if (!bytes)
        throw BMXException("Failed to open MXF file '" + filename + "' for reading: no such file");
    return std::make_unique<File>(std::make_unique<MemoryMXFFile>(bytes));
}

std::unique_ptr<File> MemoryMXFFileFactory::OpenModify(const std::string& filename) {
    return OpenRead(filename);
}

void DefaultMXFPackageResolver::SetFileFactory(MXFFileFactory* factory, bool take_ownership) {
    // A factory owned until now is deleted here. Without ownership, the caller must keep the new
    // one alive while it is in use.
    owned_.reset(take_ownership ? factory : nullptr);
    factory_ = factory;
}

}  // namespace mxfl
