// Compiled into the sanitizer builds with OpenVINO only (cmake/Dependencies.cmake):
// into the library and into every program that links the internal archive.
//
// The OpenVINO runtime's TBB opens its topology helper (libtbbbind) with
// RTLD_DEEPBIND, which the sanitizers' runtimes refuse by ending the process,
// unless TBB_ENABLE_SANITIZERS is set. TBB reads it when it first opens the
// helper, as the runtime starts, long after the constructors of the loaded
// libraries ran: so a sanitizer build sets it at load time, when it is not
// set already, and its programs start without a setting of the user's.

#include <cstdlib>

namespace {

__attribute__((constructor)) void letTbbOpenItsHelperUnderTheSanitizers() {
    ::setenv("TBB_ENABLE_SANITIZERS", "1", 0);
}

}  // namespace
