// The pictures of the board's outputs: each rendered frame is composed from its layers once,
// for its connector, its loopbacks and the tests that look at it.

#include <algorithm>
#include <cmath>

#include "BoardCore.h"

namespace hbsdk {

// The level is clamped to 0 to 255 before an active mix scales it: 200 at a mix of 0.25 gives 50,
// and 255 at 0.5 gives 127.5, which lround takes to 128.
int32_t PictureLevel(const RegionState& region) {
    double level = std::clamp(region.level, 0.0, 255.0);
    if (region.mixActive != 0) {
        level *= std::clamp(region.mix, 0.0, 1.0);
    }
    return static_cast<int32_t>(std::lround(level));
}

void BoardCore::Compose(const OutputState& output, const std::vector<PictureLayer>& layers,
                        uint8_t* picture) const {
    const PictureCompositor compositor(output.config.width, output.config.height);
    // What lies under a layer that hides the whole picture is never seen: start there.
    size_t first = layers.size();
    bool covered = false;
    // Layers are drawn in index order, so the search runs from the last one down and stops with
    // `first` on the covering layer, which is still drawn. If none covers, `first` reaches 0 and
    // every layer is drawn.
    while (first > 0 && !covered) {
        const PictureLayer& layer = layers[--first];
        if (layer.shot) {
            covered = compositor.Covers(layer.shot->Pixels(), layer.x, layer.y, layer.level);
        } else if (layer.input >= 0) {
            const VideoSourceConfig& source = m_inputs[layer.input].config;
            covered = layer.level >= 255 && source.width >= compositor.Width() &&
                      source.height >= compositor.Height();
        }
    }
    if (!covered) {
        // Without this, the buffer's old bytes would show wherever no layer reaches.
        compositor.FillBlack(picture);
    }
    for (size_t i = first; i < layers.size(); ++i) {
        const PictureLayer& layer = layers[i];
        if (layer.shot) {
            compositor.Lay(picture, layer.shot->Pixels(), layer.x, layer.y, layer.level);
        } else if (layer.input >= 0) {
            const VideoSourceConfig& source = m_inputs[layer.input].config;
            const SharedPicture shown = InputPicture(layer.input, layer.inputFrame);
            compositor.Lay(picture, UyvyPixels(*shown, source.width, source.height), layer.x, layer.y,
                           layer.level);
        }
    }
}

// The caller holds m_mutex. An entry without a picture is passed over even if its frame number
// matches; null means none was found.
SharedPicture BoardCore::OutputPictureLocked(int32_t output, int64_t frame) const {
    for (const ComposedFrame& composed : m_outputs[output].composed) {
        if (composed.frame == frame && composed.picture) {
            return composed.picture;
        }
    }
    return nullptr;
}

std::vector<uint8_t> BoardCore::OutputPicture(int32_t output, int64_t frame) {
    SharedPicture picture;
    {
        std::lock_guard lock(m_mutex);
        // Frames already due are rendered first, so that the search below can find them.
        RenderDueLocked();
        picture = OutputPictureLocked(output, frame);
    }
    // The pixels are copied after the lock is released; the shared pointer keeps them alive
    // meanwhile. A frame not found gives an empty vector.
    return picture ? *picture : std::vector<uint8_t>{};
}

}  // namespace hbsdk
