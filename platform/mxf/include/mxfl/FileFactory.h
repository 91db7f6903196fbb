// The file factory readers open their files through, set from outside with explicit ownership.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mxfl/File.h"
#include "mxfl/MXFFile.h"

namespace mxfl {

class MXFFileFactory {
public:
    virtual ~MXFFileFactory() = default;
    // Each answers an open file or throws BMXException.
    virtual std::unique_ptr<File> OpenNew(const std::string& filename) = 0;
    virtual std::unique_ptr<File> OpenRead(const std::string& filename) = 0;
    virtual std::unique_ptr<File> OpenModify(const std::string& filename) = 0;
};

// "http://" or "https://" (case as written).
bool IsHTTPURL(const std::string& filename);

// Disk files by UTF-8 path; HTTP names are refused.
class DefaultMXFFileFactory : public MXFFileFactory {
public:
    std::unique_ptr<File> OpenNew(const std::string& filename) override;
    std::unique_ptr<File> OpenRead(const std::string& filename) override;
    std::unique_ptr<File> OpenModify(const std::string& filename) override;
};

// Files held in memory under a name: for tests and the fuzz harness.
class MemoryMXFFileFactory : public MXFFileFactory {
public:
    void Put(const std::string& filename, std::shared_ptr<MemoryBytes> bytes);
    std::shared_ptr<MemoryBytes> Get(const std::string& filename) const;
    std::unique_ptr<File> OpenNew(const std::string& filename) override;
    std::unique_ptr<File> OpenRead(const std::string& filename) override;
    std::unique_ptr<File> OpenModify(const std::string& filename) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<MemoryBytes>> files_;
};

// Holds the factory through which packages of other files would be opened.
class DefaultMXFPackageResolver {
public:
    void SetFileFactory(MXFFileFactory* factory, bool take_ownership);
    MXFFileFactory* GetFileFactory() const { return factory_; }

private:
    MXFFileFactory* factory_ = nullptr;
    std::unique_ptr<MXFFileFactory> owned_;
};

}  // namespace mxfl
