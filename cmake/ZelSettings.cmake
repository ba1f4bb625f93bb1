# Project-wide compiler settings, linked by every target.
add_library(zel_settings INTERFACE)
target_compile_options(zel_settings INTERFACE
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual)
if(ZEL_WERROR)
    target_compile_options(zel_settings INTERFACE -Werror)
endif()
target_compile_definitions(zel_settings INTERFACE
    QT_NO_CAST_TO_ASCII
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_DISABLE_DEPRECATED_BEFORE=0x050F00
    QT_MESSAGELOGCONTEXT)
if(ZEL_SANITIZE)
    target_compile_options(zel_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(zel_settings INTERFACE -fsanitize=address,undefined)
endif()

# Fuzzing build (scripts/fuzz): every target carries libFuzzer's coverage instrumentation and the
# sanitizers, so that the parsers inside the library are explored, not only the fuzz entry.
if(ZEL_FUZZ)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        target_compile_options(zel_settings INTERFACE
            -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
        target_link_options(zel_settings INTERFACE -fsanitize=address,undefined)
    else()
        message(STATUS "ZEL_FUZZ needs clang (CXX=clang++); building without fuzz instrumentation")
    endif()
endif()
