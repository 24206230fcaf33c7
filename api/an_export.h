#pragma once

// Symbols of the exported interface (namespace an::v1) carry AN_API; the
// library is built with hidden visibility, so nothing else leaves it.
#if defined(_WIN32)
#  if defined(AN_BUILDING_LIBRARY)
#    define AN_API __declspec(dllexport)
#  else
#    define AN_API __declspec(dllimport)
#  endif
#else
#  define AN_API __attribute__((visibility("default")))
#endif
