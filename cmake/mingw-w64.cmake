# Cross-builds for 64-bit Windows with Debian's mingw-w64 (posix thread
# model, for std::thread) and runs the results, including try_run and ctest,
# under Wine.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake [-DVANTREL_WINDOWS_PREFIX=DIR]
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-ranlib CACHE FILEPATH "")

# Where scripts/windows_deps.sh installs Expat, RE2, curl and GoogleTest, and
# links the header-only nlohmann-json and Boost (only its boost/ folder):
# its default, or the same VANTREL_WINDOWS_PREFIX from the environment.
if(DEFINED ENV{VANTREL_WINDOWS_PREFIX})
  set(_vantrel_prefix "$ENV{VANTREL_WINDOWS_PREFIX}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_vantrel_prefix "$ENV{XDG_CACHE_HOME}/vantrel/windows-deps/prefix")
else()
  set(_vantrel_prefix "$ENV{HOME}/.cache/vantrel/windows-deps/prefix")
endif()
set(VANTREL_WINDOWS_PREFIX "${_vantrel_prefix}" CACHE PATH
    "Prefix holding the Windows builds of the dependencies")
# try_compile projects see only what is forwarded to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTREL_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} "${VANTREL_WINDOWS_PREFIX}")
# Programs come from the build machine; headers, libraries and packages only
# from the Windows roots, so no Linux library is picked up by mistake.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (the core finds RE2 with it) reads only the prefix's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${VANTREL_WINDOWS_PREFIX}/lib/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# Static throughout: the test programs then run under Wine with no DLLs
# (libstdc++, libgcc, winpthread) to put beside them.
set(BUILD_SHARED_LIBS OFF CACHE BOOL "")
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# wine64 is not on PATH in Debian; it is the loader of 64-bit programs.
find_program(VANTREL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VANTREL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VANTREL_WINE}")
endif()
