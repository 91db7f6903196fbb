// The waits of a demuxer's push at the end of a growing file's data.
#pragma once

#include <cstdint>

namespace Reelkit {

// Counts a push's waits for a growing file that has nothing more to read, by the file's size after each
// one. The writer counts as stopped once the file has stood still for a whole wait (`whole` waits in a
// row), counted from its last change: a recorder's last bytes may land in the first waits and still leave
// its last content package unread, since where that package ends is known only once the file is taken as
// finished. A file that still changes once a whole wait has passed, with nothing more to read, is given up
// for this push, and so is any push that has waited two whole waits.
class EndOfDataWaits {
public:
    explicit EndOfDataWaits(int whole) : whole_(whole) {}

    // The file's size before the first wait.
    void Begin(int64_t size) {
        size_ = size;
        waited_ = 0;
        still_ = 0;
    }
    // The file's size after a wait.
    void Waited(int64_t size) {
        ++waited_;
        still_ = size == size_ ? still_ + 1 : 0;
        size_ = size;
    }

    int Count() const { return waited_; }
    // The file has not changed for a whole wait.
    bool StoodStill() const { return still_ >= whole_; }
    // The file changed once a whole wait had passed, or two whole waits have passed.
    bool GivenUp() const { return waited_ - still_ >= whole_ || waited_ >= 2 * whole_; }

private:
    int whole_;
    int64_t size_ = -1;
    int waited_ = 0;
    int still_ = 0;
};

}  // namespace Reelkit
