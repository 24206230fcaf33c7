# All dependencies come from Debian's packages, and the OpenVINO runtime from
# its official wheel in the project's own environment; scripts/install-deps.sh
# installs them all.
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

# The TBB of every program of the project: with OpenVINO, the runtime's own
# (below); without it, whatever OpenCV links.
add_library(an_runtime_tbb INTERFACE)
target_link_libraries(an_deps INTERFACE an_runtime_tbb)

# The OpenVINO runtime, the backend every network asks for. Found in the
# environment install-deps.sh makes (AN_OPENVINO_ENV, by default
# /opt/road-analytics/openvino-<version of scripts/openvino-requirements.txt>),
# or wherever OpenVINO_DIR names. Off, every network runs on OpenCV's DNN
# module from its ONNX file.
option(AN_WITH_OPENVINO "Build the OpenVINO backend (the runtime's wheel, scripts/install-deps.sh)" ON)
if(AN_WITH_OPENVINO)
  file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/openvino-requirements.txt _an_ov_pin REGEX "^openvino==")
  string(REGEX MATCH "==([0-9.]+)" _an_ov_match "${_an_ov_pin}")
  set(AN_OPENVINO_VERSION ${CMAKE_MATCH_1})
  if(DEFINED ENV{AN_OPENVINO_ENV})
    set(_an_ov_env_default "$ENV{AN_OPENVINO_ENV}")
  else()
    set(_an_ov_env_default "/opt/road-analytics/openvino-${AN_OPENVINO_VERSION}")
  endif()
  set(AN_OPENVINO_ENV "${_an_ov_env_default}" CACHE PATH "Python environment holding the OpenVINO wheel")
  if(NOT OpenVINO_DIR AND EXISTS "${AN_OPENVINO_ENV}/bin/python")
    execute_process(
      COMMAND "${AN_OPENVINO_ENV}/bin/python" -c "import openvino.utils as u; print(u.get_cmake_path())"
      OUTPUT_VARIABLE _an_ov_cmake OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _an_ov_result ERROR_QUIET)
    if(_an_ov_result EQUAL 0 AND EXISTS "${_an_ov_cmake}")
      set(OpenVINO_DIR "${_an_ov_cmake}" CACHE PATH "OpenVINO's CMake package" FORCE)
    endif()
  endif()
  find_package(OpenVINO ${AN_OPENVINO_VERSION} COMPONENTS Runtime)
  if(NOT OpenVINO_FOUND)
    message(FATAL_ERROR "The OpenVINO runtime ${AN_OPENVINO_VERSION} was not found in ${AN_OPENVINO_ENV}: "
      "run scripts/install-deps.sh, or configure with -DAN_WITH_OPENVINO=OFF for a build on OpenCV's DNN module alone")
  endif()
  # The runtime's model converter, which makes the IR of the test and demo models.
  find_program(AN_OVC ovc HINTS "${AN_OPENVINO_ENV}/bin" NO_DEFAULT_PATH)
  find_program(AN_OVC ovc REQUIRED)
  target_link_libraries(an_deps INTERFACE openvino::runtime)
  target_compile_definitions(an_deps INTERFACE AN_WITH_OPENVINO)

  # The runtime's folder, which the library's run path names (built and
  # installed, cmake/Install.cmake).
  get_target_property(_an_ov_library openvino::runtime LOCATION)
  get_filename_component(AN_OPENVINO_LIBDIR "${_an_ov_library}" DIRECTORY)

  # One TBB per process, the runtime's own. The loader maps a program's
  # libraries breadth first and takes a later request for libtbb.so.12 by its
  # SONAME: were it first asked for by Debian's OpenCV, which links Debian's
  # older TBB, the runtime would run on that one (and open Debian's
  # libtbbbind) instead of the TBB it was built for. So the library and every
  # program that links the internal archive (an_deps) name the runtime's TBB
  # themselves, found through their run path, the runtime's folder: it is
  # mapped with their own dependencies, before those of OpenCV. It stays
  # although nothing of the project calls TBB (--no-as-needed).
  find_library(AN_OPENVINO_TBB NAMES libtbb.so.12 PATHS "${AN_OPENVINO_LIBDIR}" NO_DEFAULT_PATH)
  if(NOT AN_OPENVINO_TBB)
    message(FATAL_ERROR "The OpenVINO runtime's TBB (libtbb.so.12) was not found in ${AN_OPENVINO_LIBDIR}")
  endif()
  set(CMAKE_LINK_LIBRARY_USING_AN_NEEDED "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
  set(CMAKE_LINK_LIBRARY_USING_AN_NEEDED_SUPPORTED TRUE)
  target_link_libraries(an_runtime_tbb INTERFACE "$<LINK_LIBRARY:AN_NEEDED,${AN_OPENVINO_TBB}>")

  # A sanitizer build lets that TBB open its topology helper under the
  # sanitizers' runtimes with no setting of the user's (cmake/sanitizer_tbb.cpp):
  # the library and every program with the runtime's TBB link the setting.
  if(AN_SANITIZE_ADDRESS OR AN_SANITIZE_THREAD)
    add_library(an_sanitizer_tbb OBJECT ${PROJECT_SOURCE_DIR}/cmake/sanitizer_tbb.cpp)
    target_link_libraries(an_runtime_tbb INTERFACE $<TARGET_OBJECTS:an_sanitizer_tbb>)
  endif()
endif()
