// Pipeline members: processor stages, analytic members, and the analytics
// stage with its chain.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/qbenchmark.h"
#include "support/log_capture.h"
#include "pipeline_test_util.h"
#include "support/sync.h"

namespace {

using namespace an::core;
using an::test::FrameSink;
using an::test::makeFrame;
using an::test::TraceAnalytic;
using an::test::TraceProcessor;
using an::test::traceOf;

// Builds a shared FrameQueue with the given name and capacity; the name matters because a member's
// own name, and so its log lines and timing labels, are derived from its input queue's name.
std::shared_ptr<FrameQueue> queue(const std::string& name, size_t capacity = 4) {
    return std::make_shared<FrameQueue>(capacity, name);
}

// Collects the ids of the stage's analytic chain in the order getAnalyticMembers returns them, so
// a test can compare the whole chain with one vector equality.
std::vector<std::string> chainIds(const AnalyticsCollectionPipelineMember& stage) {
    std::vector<std::string> ids;
    for (const auto& member : stage.getAnalyticMembers()) ids.push_back(member->getAnalyticId());
    return ids;
}

TEST(ProcessorPipelineMember, ProcessesAndHandsOnAndANullProcessorPassesFramesThrough) {
    auto in = queue("Tracker queue [S]");
    auto out = queue("out");
    ProcessorPipelineMember member(in, out, std::make_shared<TraceProcessor>("P"));
    // A member's name is "Consumer of " followed by its input queue's name; the error-log checks
    // below match on names built this way.
    EXPECT_EQ(member.getName(), "Consumer of Tracker queue [S]");
    EXPECT_FALSE(member.isRunning());  // construction does not start it
    member.start();
    member.push(makeFrame(1, 40));
    FrameSink sink(out);
    // FrameSink waits up to 20000 ms and returns null on timeout, so the ASSERT stops the test
    // before a null frame is dereferenced.
    auto frame = sink.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(traceOf(*frame), "P");
    member.stop();

    auto out2 = queue("out2");
    // With a null processor the member forwards frames untouched: frame 2 arrives with its number
    // intact and an empty trace, because nothing appended to it.
    ProcessorPipelineMember plain(queue("in2"), out2, nullptr);
    plain.start();
    plain.push(makeFrame(2, 80));
    auto passed = FrameSink(out2).next();
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->frameNum_, 2u);
    EXPECT_EQ(traceOf(*passed), "");
}

TEST(ProcessorPipelineMember, AFailingProcessorIsLoggedAndTheFrameStillGoesOn) {
    an::test::LogCapture log;
    auto out = queue("out");
    // The hook throws only for frame 1, before appendTrace runs, so frame 1 leaves with no trace
    // while frame 2 gets "P"; the member has to catch and log the exception and still push frame 1
    // on.
    ProcessorPipelineMember member(queue("Detector 0 queue [S]"), out,
                                   std::make_shared<TraceProcessor>("P", [](an::core::FrameCore& f) {
                                       if (f.frameNum_ == 1) throw std::runtime_error("no detector today");
                                   }));
    member.start();
    member.push(makeFrame(1, 40));
    member.push(makeFrame(2, 80));
    FrameSink sink(out);
    auto first = sink.next();
    auto second = sink.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->frameNum_, 1u);
    EXPECT_EQ(traceOf(*first), "");
    EXPECT_EQ(traceOf(*second), "P");
    member.stop();
    // Exactly one error line must name both the member, derived from the input queue name, and the
    // exception's message.
    EXPECT_EQ(log.find(spdlog::level::err, {"Consumer of Detector 0 queue [S]", "no detector today"}).size(), 1u);
}

TEST(PipelineMember, SetOutputQueueRestartsOnlyARunningMemberAndKeepsItsInput) {
    an::test::LogCapture log;
    auto in = queue("in");
    auto first = queue("first");
    auto second = queue("second");
    ProcessorPipelineMember member(in, first, nullptr);

    // On a member that was never started, setOutputQueue only swaps the queue: it stays stopped
    // and the "NOT isRunning_" trace line is logged once.
    member.setOutputQueue(second);
    EXPECT_EQ(member.getOutputQueue(), second);
    EXPECT_FALSE(member.isRunning());
    EXPECT_EQ(log.find(spdlog::level::trace, {"PipelineMember::NOT isRunning_"}).size(), 1u);

    // Frame 1 waits in the input queue before start, so the running member may be in the middle of
    // it when setOutputQueue stops and restarts it.
    in->pushBlocking(makeFrame(1, 0));
    member.start();
    // Switching the output of a running member must log one stop and one start, leave it running
    // and keep the same input queue object.
    member.setOutputQueue(first);
    EXPECT_TRUE(member.isRunning());
    EXPECT_EQ(member.getInputQueue(), in);
    EXPECT_EQ(log.find(spdlog::level::trace, {"PipelineMember::isRunning_ stop"}).size(), 1u);
    EXPECT_EQ(log.find(spdlog::level::trace, {"PipelineMember::isRunning_ start"}).size(), 1u);

    // A frame pushed after the restart goes to the new output. Frame 1 went
    // to the old output, or to the new one, or (stopped in the middle of it)
    // nowhere; never to both.
    member.push(makeFrame(2, 0));
    // Drains the first queue until frame 2 shows up; anything popped before it can only be frame
    // 1, and a 20000 ms timeout on any pop fails the test.
    std::vector<uint64_t> atFirst;
    for (;;) {
        auto frame = first->popWithTimeout(20000);
        ASSERT_TRUE(frame.has_value());
        atFirst.push_back((*frame)->frameNum_);
        if (atFirst.back() == 2) break;
    }
    // A zero timeout only checks whether frame 1 is already sitting in the second queue.
    const bool atSecond = second->popWithTimeout(0).has_value();
    // atFirst.size() - 1 counts copies of frame 1 in the first queue; e.g. atFirst {1, 2} with
    // nothing in second gives 1, and {1, 2} plus one in second would give 2 and fail.
    EXPECT_LE(atFirst.size() - 1 + (atSecond ? 1 : 0), 1u);
    member.stop();
}

// The analytics stage over a chain of the given ids.
struct Stage {
    // Members initialise in declaration order, so in and out already exist when stage is built
    // from them.
    std::shared_ptr<FrameQueue> in = queue("AnalyticsPipeline queue [S]");
    std::shared_ptr<FrameQueue> out = queue("FpsCounter queue [S]");
    AnalyticsCollectionPipelineMember stage{in, out};

    explicit Stage(const std::vector<std::string>& ids) {
        // Each analytic gets the type name "Kind" + id, e.g. "B" gives "KindB", which reappears in
        // queue and member names below.
        for (const auto& id : ids) stage.addAnalytic(std::make_shared<TraceAnalytic>(id), "Kind" + id);
        stage.start();
    }
    // Pushes one frame and returns it from the end of the chain.
    FramePtr pass(uint64_t frameNum) {
        // The timestamp is 40 ms per frame number, e.g. frame 3 at 120 ms.
        stage.push(makeFrame(frameNum, 40 * frameNum));
        // Reads from the stage's output queue, which the last analytic feeds; null after the
        // FrameSink timeout.
        return FrameSink(out).next();
    }
};

TEST(AnalyticsCollectionPipelineMember, FramesPassTheChainInTheOrderOfAdding) {
    // With an empty chain the stage hands frames straight to its output: no trace and no analytic
    // recorded.
    Stage s({});
    auto direct = s.pass(0);
    ASSERT_TRUE(direct);
    EXPECT_EQ(traceOf(*direct), "");
    EXPECT_TRUE(direct->analyticsPassed_.empty());

    // Adding to an already started stage appends to the end of the chain in call order.
    for (const std::string id : {"A", "B", "C"}) s.stage.addAnalytic(std::make_shared<TraceAnalytic>(id), "Kind" + id);
    EXPECT_EQ(chainIds(s.stage), (std::vector<std::string>{"A", "B", "C"}));

    const auto members = s.stage.getAnalyticMembers();
    EXPECT_EQ(members[1]->getTypeName(), "KindB");
    // Each analytic member owns an input queue named "<type name> pipeline member [<id>]"; the
    // idle queue of B reports 2 free slots.
    EXPECT_EQ(members[1]->getInputQueue()->getName(), "KindB pipeline member [B]");
    EXPECT_EQ(members[1]->getName(), "Consumer of KindB pipeline member [B]");
    EXPECT_EQ(members[1]->getInputQueue()->freeSpace(), 2u);
    EXPECT_TRUE(members[1]->isRunning());  // started when added
    // Neighbours share one queue: A's output is B's input, and the last member's output is the
    // stage's own output queue.
    EXPECT_EQ(members[0]->getOutputQueue(), members[1]->getInputQueue());
    EXPECT_EQ(members[2]->getOutputQueue(), s.out);

    for (uint64_t n = 1; n <= 5; ++n) {
        auto frame = s.pass(n);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->frameNum_, n);
        // Every frame passes A, B and C in that order, so the trace reads "A,B,C" and all three
        // ids land in analyticsPassed_.
        EXPECT_EQ(traceOf(*frame), "A,B,C");
        EXPECT_EQ(frame->analyticsPassed_, (std::set<std::string>{"A", "B", "C"}));
    }
}

TEST(AnalyticsCollectionPipelineMember, RemovalClosesTheChainOverTheGap) {
    struct Case {
        std::vector<std::string> chain;
        std::string remove;
        std::vector<std::string> left;
        std::string trace;
    };
    // Each case lists the chain, the id to remove, the ids expected to remain and the trace a
    // frame gets afterwards; removing an absent id leaves the chain as it was.
    const std::vector<Case> cases = {
        {{"A", "B", "C"}, "B", {"A", "C"}, "A,C"},
        {{"A", "B", "C"}, "A", {"B", "C"}, "B,C"},
        {{"A", "B", "C"}, "C", {"A", "B"}, "A,B"},
        {{"A", "B", "C"}, "X", {"A", "B", "C"}, "A,B,C"},
        {{"A", "b", "C"}, "B", {"A", "b", "C"}, "A,b,C"},     // ids compare case-sensitively
        {{"A", "D", "B", "D"}, "D", {"A", "B", "D"}, "A,B,D"},  // only the first of equal ids
        {{"A"}, "A", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remove);
        Stage s(c.chain);
        const auto before = s.stage.getAnalyticMembers();
        s.stage.removeAnalyticById(c.remove);
        EXPECT_EQ(chainIds(s.stage), c.left);

        const auto after = s.stage.getAnalyticMembers();
        // After removal each remaining member's output must be the next member's input, so the gap
        // is bridged and no frame is routed into a dropped queue.
        for (size_t k = 0; k + 1 < after.size(); ++k) {
            EXPECT_EQ(after[k]->getOutputQueue(), after[k + 1]->getInputQueue()) << k;
        }
        if (!after.empty()) {
            EXPECT_EQ(after.back()->getOutputQueue(), s.out);
        }

        // Even with the chain emptied (case "A") the frame still reaches the output, with an empty
        // trace.
        auto frame = s.pass(1);
        ASSERT_TRUE(frame);
        EXPECT_EQ(traceOf(*frame), c.trace);
    }
}

TEST(AnalyticsCollectionPipelineMember, AFailingAnalyticIsNotRecordedAndTheFrameGoesOn) {
    an::test::LogCapture log;
    auto in = queue("in");
    auto out = queue("out");
    AnalyticsCollectionPipelineMember stage(in, out);
    // A's hook throws only for frame 1, before A appends to the trace.
    stage.addAnalytic(std::make_shared<TraceAnalytic>("A",
                                                      [](an::core::FrameCore& f) {
                                                          if (f.frameNum_ == 1) throw std::logic_error("bad zone");
                                                      }),
                      "Kind");
    stage.addAnalytic(std::make_shared<TraceAnalytic>("B"), "Kind");
    stage.start();
    stage.push(makeFrame(1, 0));
    stage.push(makeFrame(2, 0));
    FrameSink sink(out);
    auto failed = sink.next();
    auto fine = sink.next();
    ASSERT_TRUE(failed && fine);
    // Frame 1 records only B, so the failed analytic is left out while the frame still goes on to
    // B; frame 2 records both.
    EXPECT_EQ(failed->analyticsPassed_, (std::set<std::string>{"B"}));
    EXPECT_EQ(fine->analyticsPassed_, (std::set<std::string>{"A", "B"}));
    // The logged member name comes from type name "Kind" and id "A".
    EXPECT_EQ(log.find(spdlog::level::err, {"Consumer of Kind pipeline member [A]", "bad zone"}).size(), 1u);
    // A null analytic is rejected with invalid_argument.
    EXPECT_THROW(stage.addAnalytic(nullptr, "Kind"), std::invalid_argument);
}

TEST(AnalyticsCollectionPipelineMember, StopReturnsWhileTheFirstAnalyticIsStuck) {
    // busy signals that A has entered frame 0; release lets A's hook return.
    an::test::Latch busy(1);
    an::test::Latch release(1);
    // An input capacity of 1 makes pushBlocking of frame 4 return only after the stage thread has
    // taken frame 3 out of it.
    auto in = queue("in", 1);
    auto out = queue("out", 16);
    AnalyticsCollectionPipelineMember stage(in, out);
    stage.addAnalytic(std::make_shared<TraceAnalytic>("A",
                                                      [&](an::core::FrameCore& f) {
                                                          // Only frame 0 blocks A, leaving A inside process so
                                                          // it pulls nothing more from its own queue.
                                                          if (f.frameNum_ == 0) {
                                                              busy.countDown();
                                                              release.wait();
                                                          }
                                                      }),
                      "Kind");
    stage.start();
    stage.push(makeFrame(0, 0));
    busy.wait();
    // Frames 1 and 2 fill A's queue; once frame 4 is in the stage's input
    // queue, the stage has taken frame 3 and keeps offering it to A.
    for (uint64_t n = 1; n <= 4; ++n) in->pushBlocking(makeFrame(n, 0));

    an::test::Latch stopped(1);
    // stop runs on another thread so its duration can be bounded while the stage thread is still
    // trying to hand frame 3 to A's full queue.
    std::thread stopper([&] {
        stage.stop();
        stopped.countDown();
    });
    // release only comes after this wait, so stop must return while A is still stuck.
    EXPECT_TRUE(stopped.waitFor(std::chrono::seconds(20)));
    // Unblocks A so its thread can finish and the stopper thread can be joined.
    release.countDown();
    stopper.join();
    // stop halts the stage's own thread only; the analytic members are stopped separately through
    // stopAnalytics.
    stage.stopAnalytics();
    EXPECT_FALSE(stage.getAnalyticMembers()[0]->isRunning());
}

TEST(AnalyticsCollectionPipelineMember, StageThreadsTimeTheirStepsUnderTheirNames) {
    Stage s({"T"});
    ASSERT_TRUE(s.pass(1));
    // Both the stage thread and the analytic member are stopped before reading the report, so
    // their timings are in it.
    s.stage.stop();
    s.stage.stopAnalytics();
    const std::string report = QBenchmark::benchmarkReport(0, QBenchmark::ReportText);
    const std::string member = "Consumer of KindT pipeline member [T]";
    // The report must hold the analytic member's consumer section with its pop and consumed-value
    // steps, and process timings for both the analytic member and the stage, each under that
    // member's name.
    EXPECT_NE(report.find("Process Consumer [" + member + "] "), std::string::npos) << report;
    EXPECT_NE(report.find("Queue-Pop"), std::string::npos);
    EXPECT_NE(report.find("ProcessConsumedValue"), std::string::npos);
    EXPECT_NE(report.find("process (" + member + ")"), std::string::npos);
    EXPECT_NE(report.find("process (Consumer of AnalyticsPipeline queue [S])"), std::string::npos);
}

}  // namespace
