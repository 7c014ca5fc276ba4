# libcurl, as scripts/setup builds it (scripts/build-libcurl): a static library with only what
# the agent uses, in place of Debian's libcurl4 and the 26 libraries it would load beside it.
# CURL::libcurl names it as find_package(CURL) would.
set(QUORVI_DEPS_DIR "$ENV{QUORVI_DEPS_DIR}")
if(NOT QUORVI_DEPS_DIR)
  set(QUORVI_DEPS_DIR /opt/quorvi-deps)
endif()
set(QUORVI_CURL_ROOT "${QUORVI_DEPS_DIR}/curl" CACHE PATH "The libcurl built by scripts/build-libcurl")
if(NOT EXISTS "${QUORVI_CURL_ROOT}/lib/libcurl.a" OR NOT EXISTS "${QUORVI_CURL_ROOT}/include/curl/curl.h")
  message(FATAL_ERROR "no libcurl in ${QUORVI_CURL_ROOT}: run scripts/setup, which builds it")
endif()
find_package(ZLIB REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${QUORVI_CURL_ROOT}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${QUORVI_CURL_ROOT}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "PkgConfig::NGHTTP2;OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
