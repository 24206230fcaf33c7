/*
 * Checks getOrCreateLogger: a new named logger takes the default logger's sinks and level, and
 * eight threads asking for one name at once all get the same logger object. Each test drops its
 * name from spdlog's registry when done.
 */
#include <gtest/gtest.h>

#include "support/sync.h"
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "common/logging.h"

namespace {

TEST(Logging, NamedLoggerCopiesDefaultSinksAndLevel) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test-default", sink));
    spdlog::default_logger()->set_level(spdlog::level::debug);

    auto logger = an::core::getOrCreateLogger("logging-test-copy");
    EXPECT_EQ(logger->level(), spdlog::level::debug);
    logger->debug("hello {}", 42);
    logger->flush();
    EXPECT_NE(out.str().find("hello 42"), std::string::npos);

    spdlog::drop("logging-test-copy");
    // Restoring the previous default keeps the ostream sink, which writes to this test's local
    // stream, out of later tests.
    spdlog::set_default_logger(previous);
}

TEST(Logging, ConcurrentCreationOfOneNameGivesOneLogger) {
    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<spdlog::logger>> got(kThreads);
    std::vector<std::thread> threads;
    an::test::Barrier sync(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // The barrier releases all threads together, so the eight creations of the same name
            // overlap.
            sync.arriveAndWait();
            got[i] = an::core::getOrCreateLogger("logging-test-race");
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& l : got) {
        ASSERT_TRUE(l);
        EXPECT_EQ(l.get(), got[0].get());
    }
    spdlog::drop("logging-test-race");
}

}  // namespace
