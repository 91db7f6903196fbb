#pragma once
// The loaded subtitle record that the inserter hands out and the teletext player takes over.
// Its contents are the inserter's own; every other owner only passes it on, and a record that
// is dropped on the way goes back through the inserter's function.

#include <memory>

struct sSubtitleFile;

void DestroySubtitleFile(sSubtitleFile* record) noexcept;

namespace std {
template <>
struct default_delete<sSubtitleFile> {
    void operator()(sSubtitleFile* record) const noexcept { DestroySubtitleFile(record); }
};
}  // namespace std
