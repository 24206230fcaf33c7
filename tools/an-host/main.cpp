// an-host: runs the road-analytics library on a video file, as a camera host
// would, and writes the events and tracks it returns (see host_run.h and
// `an-host --help`).

#include <iostream>
#include <string>
#include <vector>

#include "tools/an-host/host_run.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return an::host::runHost(args, std::cout, std::cerr);
}
