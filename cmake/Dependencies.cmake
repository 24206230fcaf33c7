# All dependencies come from Debian's packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc dnn video calib3d features2d imgcodecs videoio)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS filesystem)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)

find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_library(an_libyuv INTERFACE)
target_include_directories(an_libyuv INTERFACE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(an_libyuv INTERFACE ${LIBYUV_LIBRARY})

# What a host needs to compile against api/analytic_api.h. The installed
# package asks for the same (cmake/RoadAnalyticsConfig.cmake.in,
# cmake/roadanalytics.pc.in).
set(AN_HOST_LIBS opencv_core Threads::Threads)
add_library(an_deps_public INTERFACE)
target_include_directories(an_deps_public INTERFACE ${OpenCV_INCLUDE_DIRS})
target_link_libraries(an_deps_public INTERFACE ${AN_HOST_LIBS})

# What the library itself uses.
add_library(an_deps INTERFACE)
target_include_directories(an_deps INTERFACE ${OpenCV_INCLUDE_DIRS})
target_link_libraries(an_deps INTERFACE
  ${OpenCV_LIBS} spdlog::spdlog fmt::fmt Boost::filesystem Boost::headers
  PkgConfig::CRYPTOPP an_libyuv Threads::Threads)
target_compile_definitions(an_deps INTERFACE SPDLOG_FMT_EXTERNAL)
