# OpenSSL::SSL and OpenSSL::Crypto in every tree. Natively (and in the
# sanitizer and fuzz trees) Debian's libssl-dev; in the Windows tree static
# libraries cross-built from Debian's source of the same version by
# scripts/openssl-mingw.sh, once per build tree (build/windows/openssl).
# HOROLIN_OPENSSL_LICENSE names the licence to ship beside a Windows build.
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(_ossl ${CMAKE_BINARY_DIR}/openssl)
  set(_script ${PROJECT_SOURCE_DIR}/scripts/openssl-mingw.sh)
  execute_process(COMMAND ${_script} ${_ossl} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "OpenSSL for Windows could not be built (see ${_ossl}/build.log)")
  endif()
  # A new script or a lost stamp runs the script again on the next build.
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${_script} ${_ossl}/stamp)
  add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
  set_target_properties(OpenSSL::Crypto PROPERTIES
    IMPORTED_LOCATION ${_ossl}/lib/libcrypto.a
    INTERFACE_INCLUDE_DIRECTORIES ${_ossl}/include
    INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;crypt32")
  add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
  set_target_properties(OpenSSL::SSL PROPERTIES
    IMPORTED_LOCATION ${_ossl}/lib/libssl.a
    INTERFACE_INCLUDE_DIRECTORIES ${_ossl}/include
    INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
  set(HOROLIN_OPENSSL_LICENSE ${_ossl}/LICENSE.txt)
else()
  # Natively linked in, as in the Windows exe: the loader then binds none of
  # libcrypto's thousands of symbols at each start (about a millisecond of
  # CPU for every start of the daemon and its tools). The sanitizer and fuzz
  # trees keep the shared libraries.
  if(NOT HOROLIN_SANITIZE AND NOT HOROLIN_FUZZ)
    set(OPENSSL_USE_STATIC_LIBS TRUE)
    # A tree configured before keeps the shared libraries in its cache.
    foreach(_lib OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY)
      if(${_lib} MATCHES "\\.so$")
        unset(${_lib} CACHE)
      endif()
    endforeach()
  endif()
  find_package(OpenSSL 3.0 REQUIRED)
  set(HOROLIN_OPENSSL_LICENSE "")
endif()
