// The tracker's messages on standard output. A host runs one tracker per
// stream, all at once; each message must reach the stream in a single write,
// or the messages of several trackers mix within their lines.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "optflowtracker/tracker/src/frame_adapter.h"
#include "optflowtracker/tracker/src/optflow.h"
#include "support/sync.h"
#include "tracker_test_util.h"

namespace {

using namespace tracker_test;

// A stream buffer without a buffer of its own: every write that reaches it
// is kept as it came, as a synchronised std::cout hands each one to stdio.
class WriteRecorder : public std::streambuf {
public:
    std::vector<std::string> writes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) record(std::string(1, traits_type::to_char_type(c)));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        record(std::string(s, static_cast<std::size_t>(n)));
        return n;
    }

private:
    void record(std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        writes_.push_back(std::move(text));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> writes_;
};

// std::cout writes into the recorder while this lives.
class RecordedStandardOutput {
public:
    RecordedStandardOutput() : saved_(std::cout.rdbuf(&recorder_)) {}
    ~RecordedStandardOutput() { std::cout.rdbuf(saved_); }
    RecordedStandardOutput(const RecordedStandardOutput&) = delete;
    RecordedStandardOutput& operator=(const RecordedStandardOutput&) = delete;

    std::vector<std::string> writes() const { return recorder_.writes(); }

private:
    WriteRecorder recorder_;
    std::streambuf* saved_;
};

std::string groundMessage(const cv::Mat& ground) {
    std::ostringstream text;
    text << "Tracker uses ground: [" << ground.cols << " x " << ground.rows << "]; Data:\n" << ground << "\n";
    return text.str();
}

TEST(TrackerOutput, EveryMessageIsOneWriteWhileTrackersWorkAtOnce) {
    const cv::Mat frame = makeTexture(cv::Size(64, 48), 1);
    struct Case {
        const char* name;
        std::function<void()> act;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a tracker with ground", [] { const Tracker tracker(makeParams(0.5f)); },
         groundMessage(makeParams(0.5f).ground)},
        {"a tracker without ground", [] { const Tracker tracker(makeParams(1.0f, false)); },
         "Tracker uses ground: [0 x 0]; Data:\n[]\n"},
        {"a device view given to the frame adapter",
         [] {
             FrameAdapter adapter(0.5f);
             adapter.resize(ImageView::emptyDevice());
         },
         "FrameAdapter: no implementation! Compile with CUDA!\n"},
        {"a device view given to the optical flow",
         [&frame] {
             Opticalflow flow;
             FlowBatch batch;
             batch.addPoints({{20, 20}, {30, 30}}, 1);
             flow.calc(ImageView::emptyDevice(), ImageView(frame), batch, 1, Opticalflow::kFastMode);
         },
         "Error: Optical flow requried CUDA on compile time\n"},
    };
    constexpr int kThreads = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> writes;
        {
            RecordedStandardOutput output;
            an::test::Latch start(kThreads);
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&] {
                    start.arriveAndWait();
                    c.act();
                });
            }
            for (std::thread& t : threads) t.join();
            writes = output.writes();
        }
        EXPECT_EQ(writes, std::vector<std::string>(kThreads, c.message)) << "one write per message";
    }
}

}  // namespace
