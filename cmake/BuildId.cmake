# A build id of eight lower-case hex digits, fixed at configure time: the
# first eight digits of the commit when the source is a git checkout,
# otherwise derived from the configure time.
find_package(Git QUIET)
set(AN_BUILD_ID "")
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=8 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE AN_BUILD_ID OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _an_git_rc ERROR_QUIET)
  if(NOT _an_git_rc EQUAL 0)
    set(AN_BUILD_ID "")
  endif()
endif()
if(NOT AN_BUILD_ID MATCHES "^[0-9a-f]+$")
  string(TIMESTAMP _an_now "%Y%m%d%H%M%S" UTC)
  string(MD5 _an_hash "${_an_now}")
  string(SUBSTRING "${_an_hash}" 0 8 AN_BUILD_ID)
endif()
string(SUBSTRING "${AN_BUILD_ID}00000000" 0 8 AN_BUILD_ID)
string(TOLOWER "${AN_BUILD_ID}" AN_BUILD_ID)
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_id.h.in ${PROJECT_BINARY_DIR}/generated/an_build_id.h @ONLY)
