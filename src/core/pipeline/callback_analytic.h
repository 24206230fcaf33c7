#pragma once

// The stage step that hands every frame's vehicle tracks to the host's
// callback, after all analytics of the stream have processed the frame.

#include <functional>
#include <memory>

#include "api/frame_result.h"
#include "src/core/frame/frame_processor.h"

namespace an::core {

class CallbackAnalytic : public FrameProcessor {
public:
    explicit CallbackAnalytic(std::function<void(an::v1::FrameResult)> callback);
    ~CallbackAnalytic() override;

    // Builds the frame's result, puts the ids of the analytics that processed
    // the frame (sorted as strings) into its frame's extraStrings and calls
    // the callback on the calling thread. Exceptions of the callback, and the
    // error of a frame whose main-memory image cannot be had, pass to the
    // caller; such a frame is also named in the warning "Stream <id>: dropped
    // frame <n>: <error>". A null frame or an empty callback does nothing.
    void process(std::shared_ptr<FrameCore>& frame) override;

    // One TrackResult per vehicle track, in the frame's order, from the
    // track's last history entry; the frame in main memory, sharing its
    // pixel buffers.
    an::v1::FrameResult makeFrameResult(const std::shared_ptr<FrameCore>& frame) const;

private:
    std::function<void(an::v1::FrameResult)> callback_;
};

}  // namespace an::core
