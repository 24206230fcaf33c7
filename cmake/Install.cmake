# `cmake --install` puts a host's share of the project under the prefix:
#   lib/libroadanalytics.so*                     the shared library (an::v1 only)
#   include/roadanalytics/api/*.h                the exported headers, included by
#                                                a host as <roadanalytics/api/...>
#                                                (its include folder: include)
#   bin/an-host, bin/an-model-tool               the host programs
#   lib/cmake/RoadAnalytics/                     find_package(RoadAnalytics):
#                                                target RoadAnalytics::roadanalytics
#   lib/pkgconfig/roadanalytics.pc               pkg-config roadanalytics
# (lib is the GNUInstallDirs library folder.) Nothing else is installed: not
# the internal archive, not the object libraries, not models or keys. Every
# installed file finds the others by relative paths, so the tree works from
# any prefix, also one given at install time (cmake --install --prefix).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
foreach(_an_dir IN ITEMS CMAKE_INSTALL_BINDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
  if(IS_ABSOLUTE "${${_an_dir}}")
    message(FATAL_ERROR "${_an_dir} must be relative to the install prefix (the installed tree is relocatable)")
  endif()
endforeach()

# The headers sit in include/roadanalytics/api/ and reach each other by paths
# from themselves; a host names them from the include folder, with the
# library's name first: #include <roadanalytics/api/analytic_api.h>.
set(AN_INSTALL_HEADERDIR ${CMAKE_INSTALL_INCLUDEDIR}/roadanalytics)
set(AN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/RoadAnalytics)
set(AN_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Run paths: every installed program is linked with the run path it has
# installed, in the build tree already (BUILD_WITH_INSTALL_RPATH). CMake would
# otherwise rewrite the run path in place at install and, to make room for
# it, pad the one of the build tree with ':', an empty element that the
# loader reads as the current folder; Ninja cannot link again at install
# instead. No run path, built or installed, holds an empty or relative
# element other than $ORIGIN (tests/linkage).
#
# The shared library, exported as RoadAnalytics::roadanalytics. The OpenVINO
# runtime and its TBB stay where its wheel put them (the project's
# environment, scripts/install-deps.sh): the library finds them by that
# absolute run path, in the build tree and installed, wherever the installed
# tree itself is moved, and its hosts need no environment variable.
target_include_directories(roadanalytics INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(roadanalytics PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${AN_OPENVINO_LIBDIR}")
install(TARGETS roadanalytics EXPORT RoadAnalyticsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The exported headers: everything under api/ except the library's own
# helpers in api/detail/. An exported header includes only exported headers
# (cmake/check_layers.py).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/api/ DESTINATION ${AN_INSTALL_HEADERDIR}/api
  FILES_MATCHING PATTERN "*.h"
  PATTERN "detail" EXCLUDE)

# The host programs. The installed an-host finds the library beside it,
# bin/../lib: it is the build's an-host-installed (tools/an-host), the same
# program linked with that run path, which runs only once installed; the
# build tree's an-host finds the library in the build tree. an-model-tool
# links the model-file layer and no shared library of the project; its run
# path names the runtime's folder, for the runtime's TBB (above).
if(TARGET an-host-installed AND TARGET an-model-tool)
  file(RELATIVE_PATH _an_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(an-host-installed PROPERTIES BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN/${_an_bin_to_lib}")
  set_target_properties(an-model-tool PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${AN_OPENVINO_LIBDIR}")
  install(TARGETS an-host-installed an-model-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The CMake package. Its major version is the SONAME's number (CMakeLists.txt),
# and SameMajorVersion takes requests for that major version only.
install(EXPORT RoadAnalyticsTargets NAMESPACE RoadAnalytics:: DESTINATION ${AN_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/RoadAnalyticsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/RoadAnalyticsConfig.cmake
  INSTALL_DESTINATION ${AN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/RoadAnalyticsConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/RoadAnalyticsConfig.cmake
              ${PROJECT_BINARY_DIR}/package/RoadAnalyticsConfigVersion.cmake
  DESTINATION ${AN_INSTALL_CMAKEDIR})

# The pkg-config file; its prefix is found from where the file lies.
file(RELATIVE_PATH _an_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" AN_PC_PREFIX "\${pcfiledir}/${_an_pc_to_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/roadanalytics.pc.in ${PROJECT_BINARY_DIR}/package/roadanalytics.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/roadanalytics.pc DESTINATION ${AN_INSTALL_PKGCONFIGDIR})
