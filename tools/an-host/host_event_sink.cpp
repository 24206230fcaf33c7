/*
 * Handles each event the drain takes from the queue, on the drain's thread: the annotator sees it
 * first, its image is staged under a temporary name, its JSON line is written, and it is counted
 * by type and state. Failures are caught, and only the first one is kept in error_.
 */
#include "tools/an-host/host_event_sink.h"

#include <exception>
#include <utility>

#include <opencv2/core.hpp>

#include "tools/an-host/host_annotate.h"
#include "tools/an-host/host_output.h"

namespace an::host {

EventSink::EventSink(std::shared_ptr<an::v1::EventOutputQueue> queue, StagedFile& file,
                     std::filesystem::path folder)
    : file_(file), folder_(std::move(folder)), drain_(std::move(queue), [this](const auto& event) { handle(event); }) {}

void EventSink::handle(const std::shared_ptr<an::v1::AnalyticEvent>& event) {
    if (!event) return;
    if (annotator_ != nullptr) {
        try {
            annotator_->onEvent(*event);
        } catch (const std::exception& e) {
            // The event is still written even when annotating it failed.
            if (error_.empty()) error_ = std::string("annotating an event failed: ") + e.what();
        }
    }
    try {
        std::string imageName;
        const cv::Mat image = eventImage(*event);
        if (!image.empty()) {
            const std::string name = eventImageName(*event, total_.load());
            const std::string final = (folder_ / name).string();
            std::string reason;
            const std::string temporary = stagePngFile(image, final, &reason);
            // An empty name means staging failed; the line is then written without an image name.
            if (!temporary.empty()) {
                images_.push_back({temporary, final});
                imageName = name;
            } else if (error_.empty()) {
                error_ = "cannot write the event image " + final + (reason.empty() ? "" : ": " + reason);
            }
        }
        file_.writeLine(jsonText(eventToJson(*event, imageName)));
        const std::string state = event->state == an::v1::kEventStateEnd ? "end" : "begin";
        ++counts_[an::v1::analyticEventTypeToStr(event->type)][state];
    } catch (const std::exception& e) {
        if (error_.empty()) error_ = std::string("writing an event failed: ") + e.what();
    }
    // Counted even when writing failed, and this count also numbers the next event's image.
    total_.fetch_add(1);
}

}  // namespace an::host
