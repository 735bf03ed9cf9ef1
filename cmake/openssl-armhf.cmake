# OpenSSL for the board build from Debian's multiarch libssl-dev:armhf, which lies outside the cross
# toolchain's sysroot: its headers are staged in the build tree (the common ones and the armhf
# configuration side by side), so that no host header comes into the include path, and its two
# libraries beside them for the emulator. The multiarch packages bring Debian's armhf C library to
# /lib/arm-linux-gnueabihf, which the sysroot's loader would otherwise take before its own and which
# does not go with it: the sysroot's libraries come first.
set(multiarch_include /usr/include/arm-linux-gnueabihf/openssl)
set(multiarch_lib /usr/lib/arm-linux-gnueabihf)
if(NOT EXISTS ${multiarch_include}/configuration.h OR NOT EXISTS ${multiarch_lib}/libssl.so)
    message(FATAL_ERROR "libssl-dev:armhf is missing: scripts/install-deps test installs it")
endif()
set(staged ${CMAKE_BINARY_DIR}/openssl-armhf/include/openssl)
file(MAKE_DIRECTORY ${staged})
file(GLOB common_headers /usr/include/openssl/*.h)
file(GLOB armhf_headers ${multiarch_include}/*.h)
foreach(header IN LISTS common_headers armhf_headers)
    get_filename_component(name ${header} NAME)
    # The armhf configuration takes the place of the common file of the same name.
    if(header IN_LIST armhf_headers OR NOT EXISTS ${multiarch_include}/${name})
        file(CREATE_LINK ${header} ${staged}/${name} SYMBOLIC)
    endif()
endforeach()
set(OPENSSL_INCLUDE_DIR ${CMAKE_BINARY_DIR}/openssl-armhf/include CACHE PATH "" FORCE)
set(OPENSSL_SSL_LIBRARY ${multiarch_lib}/libssl.so CACHE FILEPATH "" FORCE)
set(OPENSSL_CRYPTO_LIBRARY ${multiarch_lib}/libcrypto.so CACHE FILEPATH "" FORCE)

set(staged_lib ${CMAKE_BINARY_DIR}/openssl-armhf/lib)
file(MAKE_DIRECTORY ${staged_lib})
foreach(library libssl.so.3 libcrypto.so.3)
    file(CREATE_LINK ${multiarch_lib}/${library} ${staged_lib}/${library} SYMBOLIC)
endforeach()
list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib:${staged_lib})
