# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix).
# The posix flavour, because the win32 one has no std::thread; everything is linked statically so the
# executables run under Wine or on Windows without the compiler's DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HOPWATCH_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HOPWATCH_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HOPWATCH_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HOPWATCH_MINGW_TRIPLE}-windres)

# Libraries and headers come only from the cross sysroot and the Windows libraries that
# scripts/bootstrap-windows built (HOPWATCH_WINDOWS_DEPS, default its cache), programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${HOPWATCH_MINGW_TRIPLE})
if(DEFINED ENV{HOPWATCH_WINDOWS_DEPS})
    set(HOPWATCH_WINDOWS_DEPS "$ENV{HOPWATCH_WINDOWS_DEPS}")
elseif(DEFINED ENV{HOPWATCH_WINDOWS_CACHE})
    set(HOPWATCH_WINDOWS_DEPS "$ENV{HOPWATCH_WINDOWS_CACHE}/prefix")
else()
    set(HOPWATCH_WINDOWS_DEPS "$ENV{HOME}/.cache/hopwatch-windows/prefix")
endif()
if(IS_DIRECTORY "${HOPWATCH_WINDOWS_DEPS}")
    list(APPEND CMAKE_FIND_ROOT_PATH "${HOPWATCH_WINDOWS_DEPS}")
endif()
set(OPENSSL_USE_STATIC_LIBS ON)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs are run through Wine when CMake itself runs them.
find_program(HOPWATCH_WINE wine)
if(HOPWATCH_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${HOPWATCH_WINE})
endif()
