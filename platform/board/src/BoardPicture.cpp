// The pictures of the board's outputs: what each frame is made of is kept as its layers, and
// composed when a connector, a loopback or a test looks at it.

#include <algorithm>
#include <cmath>

#include "BoardCore.h"

namespace hbsdk {

namespace {
// A loopback shown in a live region of its own output shows itself a lag earlier, and so on.
constexpr int32_t kMaxLoopbackDepth = 4;
}  // namespace

int32_t PictureLevel(const RegionState& region) {
    double level = std::clamp(region.level, 0.0, 255.0);
    if (region.mixActive != 0) {
        level *= std::clamp(region.mix, 0.0, 1.0);
    }
    return static_cast<int32_t>(std::lround(level));
}

void BoardCore::Compose(const OutputState& output, const ComposedFrame& composed, uint8_t* picture,
                        int32_t depth) const {
    const PictureCompositor compositor(output.config.width, output.config.height);
    // What lies under a layer that hides the whole picture is never seen: start there.
    size_t first = composed.layers.size();
    bool covered = false;
    while (first > 0 && !covered) {
        const PictureLayer& layer = composed.layers[--first];
        if (layer.shot) {
            covered = compositor.Covers(*layer.shot, layer.x, layer.y, layer.level);
        } else if (layer.input >= 0) {
            const VideoSourceConfig& source = m_inputs[layer.input].config;
            covered = layer.level >= 255 && source.width >= compositor.Width() &&
                      source.height >= compositor.Height() && depth < kMaxLoopbackDepth;
        }
    }
    if (!covered) {
        compositor.FillBlack(picture);
    }
    for (size_t i = first; i < composed.layers.size(); ++i) {
        const PictureLayer& layer = composed.layers[i];
        if (layer.shot) {
            compositor.Lay(picture, *layer.shot, layer.x, layer.y, layer.level);
        } else if (layer.input >= 0 && depth < kMaxLoopbackDepth) {
            const VideoSourceConfig& source = m_inputs[layer.input].config;
            const ShotData shot{HBShotFormat_UYVY, 0,
                                source.width,      source.height,
                                source.width * 2,  InputPicture(layer.input, layer.inputFrame, depth)};
            compositor.Lay(picture, shot, layer.x, layer.y, layer.level);
        }
    }
}

std::vector<uint8_t> BoardCore::OutputPictureLocked(int32_t output, int64_t frame, int32_t depth) const {
    const OutputState& state = m_outputs[output];
    for (const ComposedFrame& composed : state.composed) {
        if (composed.frame == frame) {
            std::vector<uint8_t> picture(static_cast<size_t>(state.config.width) * state.config.height * 2);
            Compose(state, composed, picture.data(), depth);
            return picture;
        }
    }
    return {};
}

std::vector<uint8_t> BoardCore::OutputPicture(int32_t output, int64_t frame) {
    std::lock_guard lock(m_mutex);
    RenderDueLocked();
    return OutputPictureLocked(output, frame);
}

}  // namespace hbsdk
