if(AN_SANITIZE_ADDRESS AND AN_SANITIZE_THREAD)
  message(FATAL_ERROR "AN_SANITIZE_ADDRESS and AN_SANITIZE_THREAD cannot be combined")
endif()

if(AN_SANITIZE_ADDRESS)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g)
  add_link_options(-fsanitize=address,undefined)
endif()

if(AN_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=thread)

  # The suppressions of the dependencies' races (cmake/tsan.supp) go into every
  # program of the build, which hands them to the runtime as it starts
  # (cmake/sanitizer_tsan_suppressions.cpp.in): the entries of the file, as
  # one string, made again whenever the file changes. an_sanitizer_programs
  # links them into the programs.
  set(_an_tsan_supp ${PROJECT_SOURCE_DIR}/cmake/tsan.supp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_an_tsan_supp})
  file(STRINGS ${_an_tsan_supp} _an_tsan_lines)
  set(AN_TSAN_SUPPRESSIONS "")
  foreach(line IN LISTS _an_tsan_lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    string(REPLACE "\\" "\\\\" line "${line}")
    string(REPLACE "\"" "\\\"" line "${line}")
    string(APPEND AN_TSAN_SUPPRESSIONS "\n        \"${line}\\n\"")
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/sanitizer_tsan_suppressions.cpp.in
    ${PROJECT_BINARY_DIR}/generated/sanitizer_tsan_suppressions.cpp @ONLY)
  add_library(an_tsan_suppressions OBJECT ${PROJECT_BINARY_DIR}/generated/sanitizer_tsan_suppressions.cpp)
endif()

# an_sanitizer_programs()
#   After the last target of the project: in a ThreadSanitizer build, every
#   program the project's folders made (the tools, the test programs, the
#   benchmarks) is linked with the suppressions above.
function(an_sanitizer_programs)
  if(NOT AN_SANITIZE_THREAD)
    return()
  endif()
  an_project_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:an_tsan_suppressions>)
    endif()
  endforeach()
endfunction()
