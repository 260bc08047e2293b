# Every third-party dependency is found here, once, and offered as a target.
# The packages come from scripts/setup.sh.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json url log log_setup filesystem thread)
find_package(GTest REQUIRED)

# Boost.Log must agree with the shared libraries it was built as.
add_library(morvel_boost INTERFACE)
target_link_libraries(morvel_boost INTERFACE Boost::headers)
target_compile_definitions(morvel_boost INTERFACE BOOST_LOG_DYN_LINK BOOST_ALL_NO_LIB)
add_library(Morvel::Boost ALIAS morvel_boost)

# Lua is linked in statically: a host may carry a Lua of its own (Ardour 7
# exports a Lua 5.3 under the same C names), and the calls inside a shared Lua
# library would bind to the host's functions. The plug-in's shared objects hide
# what they link in, so their Lua is their own.
pkg_check_modules(MORVEL_LUA REQUIRED lua5.4-c++)
find_library(MORVEL_LUA_ARCHIVE NAMES liblua5.4-c++.a HINTS ${MORVEL_LUA_LIBRARY_DIRS} REQUIRED)
add_library(morvel_lua STATIC IMPORTED)
set_target_properties(morvel_lua PROPERTIES
  IMPORTED_LOCATION "${MORVEL_LUA_ARCHIVE}"
  INTERFACE_INCLUDE_DIRECTORIES "${MORVEL_LUA_INCLUDE_DIRS}"
  INTERFACE_LINK_LIBRARIES "m;${CMAKE_DL_LIBS}")
add_library(Morvel::Lua ALIAS morvel_lua)

pkg_check_modules(MORVEL_SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
add_library(Morvel::SampleRate ALIAS PkgConfig::MORVEL_SAMPLERATE)

pkg_check_modules(MORVEL_FLAC REQUIRED IMPORTED_TARGET flac)
add_library(Morvel::FLAC ALIAS PkgConfig::MORVEL_FLAC)

# OpenSSL 3's libcrypto: EC keys, ECDSA and SHA-2 (the EVP interface only).
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
add_library(Morvel::OpenSSL ALIAS OpenSSL::Crypto)

find_package(mimalloc 2.0 REQUIRED)

# The plug-in framework, only for the plug-in shell and the web UI host.
if(MORVEL_BUILD_PLUGIN)
  find_package(JUCE 7.0.5 CONFIG REQUIRED)
endif()
add_library(Morvel::mimalloc ALIAS mimalloc)

if(MORVEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  pkg_check_modules(MORVEL_FFTW3 IMPORTED_TARGET fftw3 fftw3f)
  # KissFFT: Debian builds the C library in single precision only; the
  # header-only C++ template (kissfft.hh) from the same package covers double.
  pkg_check_modules(MORVEL_KISSFFT IMPORTED_TARGET kissfft-float)
  if(TARGET PkgConfig::MORVEL_KISSFFT)
    add_library(Morvel::KissFft ALIAS PkgConfig::MORVEL_KISSFFT)
  endif()
  # zita-convolver: one header and one shared library, no pkg-config file.
  find_path(MORVEL_ZITA_CONVOLVER_INCLUDE_DIR zita-convolver.h)
  find_library(MORVEL_ZITA_CONVOLVER_LIBRARY zita-convolver)
  if(MORVEL_ZITA_CONVOLVER_INCLUDE_DIR AND MORVEL_ZITA_CONVOLVER_LIBRARY AND TARGET PkgConfig::MORVEL_FFTW3)
    add_library(morvel_zita_convolver INTERFACE)
    target_include_directories(morvel_zita_convolver SYSTEM INTERFACE "${MORVEL_ZITA_CONVOLVER_INCLUDE_DIR}")
    target_link_libraries(morvel_zita_convolver INTERFACE "${MORVEL_ZITA_CONVOLVER_LIBRARY}"
                          PkgConfig::MORVEL_FFTW3 Threads::Threads)
    add_library(Morvel::ZitaConvolver ALIAS morvel_zita_convolver)
  endif()
  # Reference effect plug-ins: LV2 ones through lilv, LADSPA ones through
  # ladspa.h and dlopen (bench/Support).
  pkg_check_modules(MORVEL_LILV REQUIRED IMPORTED_TARGET lilv-0)
  add_library(Morvel::Lilv ALIAS PkgConfig::MORVEL_LILV)
  find_path(MORVEL_LADSPA_INCLUDE_DIR ladspa.h REQUIRED)
  add_library(morvel_ladspa INTERFACE)
  target_include_directories(morvel_ladspa SYSTEM INTERFACE "${MORVEL_LADSPA_INCLUDE_DIR}")
  add_library(Morvel::Ladspa ALIAS morvel_ladspa)
  # liquid-dsp: one header and one library, no pkg-config file.
  find_path(MORVEL_LIQUID_INCLUDE_DIR liquid/liquid.h REQUIRED)
  find_library(MORVEL_LIQUID_LIBRARY liquid REQUIRED)
  add_library(morvel_liquid INTERFACE)
  target_include_directories(morvel_liquid SYSTEM INTERFACE "${MORVEL_LIQUID_INCLUDE_DIR}")
  target_link_libraries(morvel_liquid INTERFACE "${MORVEL_LIQUID_LIBRARY}")
  add_library(Morvel::Liquid ALIAS morvel_liquid)
endif()
