#pragma once

#include <memory>

namespace an::core {

class FrameCore;

// One processing step run on every frame by a pipeline stage, which changes
// the frame in place.
class FrameProcessor {
public:
    virtual ~FrameProcessor() = default;
    virtual void process(std::shared_ptr<FrameCore>& frame) = 0;
};

}  // namespace an::core
