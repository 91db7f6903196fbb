// An MXF file that is still being written, and the factory that opens files that way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mxfl/File.h"
#include "mxfl/FileFactory.h"

namespace Reelkit {

// Once the partitions of a file are known, the partitions written later are found by stepping forward over
// the KLVs written after the last known one: following a file costs what was added to it, not its size.
// The RIP and the backward searches from the end serve the first discovery, and whatever the forward walk
// cannot read (bytes that are not KLVs).
class GrowingMXFFile : public mxfl::File {
public:
    using File::File;

    bool readPartitions(bool has_constant_edit_unit_size, uint64_t search_size) override;
    // How many partitions at the head of the list the last readPartitions left as they were.
    size_t keptPartitions() const { return kept_; }
    // Puts back the list as it was before the last readPartitions.
    void restorePartitions();

    // What discovery cost so far.
    struct Counters {
        int64_t forwardWalks = 0;
        int64_t backwardSearches = 0;
        int64_t klvsStepped = 0;
    };
    const Counters& counters() const { return counters_; }

private:
    // Appends the partitions that are whole in the file after the last known one; false when the bytes
    // after it cannot be read as KLVs.
    bool walkForward();

    size_t kept_ = 0;
    size_t previousCount_ = 0;
    // Copies of the list before a backward search rebuilt it (the forward walk only appends).
    std::vector<std::unique_ptr<mxfl::Partition>> previous_;
    // The next KLV to examine and the partition it follows (-1: start again at the last partition).
    int64_t cursor_ = -1;
    uint64_t cursorPartition_ = 0;
    Counters counters_;
};

// Opens files for reading as GrowingMXFFile over the back end that `open` gives (disk files by default).
class GrowingMXFFileFactory : public mxfl::DefaultMXFFileFactory {
public:
    using Opener = std::function<std::unique_ptr<mxfl::MXFFile>(const std::string& filename)>;
    GrowingMXFFileFactory();
    explicit GrowingMXFFileFactory(Opener open) : open_(std::move(open)) {}

    std::unique_ptr<mxfl::File> OpenRead(const std::string& filename) override;

private:
    Opener open_;
};

}  // namespace Reelkit
