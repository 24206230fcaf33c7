// an-host: runs the road-analytics library on a video file, as a camera host
// would, and writes the events and tracks it returns (see host_run.h and
// `an-host --help`).

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "tools/an-host/host_run.h"

int main(int argc, char** argv) {
    // The library logs through spdlog's default logger, and the loggers it
    // names take the default logger's sinks and level when it makes them:
    // with a default logger that writes to standard error, made before the
    // library is, every library line goes there, beside the progress, and
    // standard output carries the summary.
    auto logger = std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    logger->set_level(spdlog::default_logger()->level());
    spdlog::set_default_logger(std::move(logger));

    const std::vector<std::string> args(argv + 1, argv + argc);
    return an::host::runHost(args, std::cout, std::cerr);
}
