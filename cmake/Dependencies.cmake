# Every library, tool and file the build needs, found once, as imported targets.
# A missing one stops configuration with the Debian package that provides it
# (scripts/install-deps.sh installs them all); nothing is left out quietly.
function(kd_missing what package)
  message(FATAL_ERROR "${what} was not found: install the Debian package ${package} "
                      "(bash scripts/install-deps.sh installs every package the build needs)")
endfunction()

# find_package(<name>) or fail naming <package>.
macro(kd_require_package name package)
  find_package(${name} QUIET)
  if(NOT ${name}_FOUND)
    kd_missing("The CMake package ${name}" ${package})
  endif()
endmacro()

# find_library(<var> <name>) or fail naming <package>.
function(kd_require_library var name package)
  find_library(${var} ${name})
  if(NOT ${var})
    kd_missing("The library ${name}" ${package})
  endif()
endfunction()

# pkg_check_modules(<prefix> IMPORTED_TARGET <module>) or fail naming <package>.
macro(kd_require_pkg prefix module package)
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})
  if(NOT ${prefix}_FOUND)
    kd_missing("The pkg-config module ${module}" ${package})
  endif()
endmacro()

# find_program(<var> <name>) or fail naming <package>.
function(kd_require_program var name package)
  find_program(${var} ${name})
  if(NOT ${var})
    kd_missing("The program ${name}" ${package})
  endif()
endfunction()

find_package(PkgConfig QUIET)
if(NOT PkgConfig_FOUND)
  kd_missing("pkg-config" pkg-config)
endif()
find_package(Threads REQUIRED)
kd_require_package(fmt libfmt-dev)
kd_require_package(spdlog libspdlog-dev)
kd_require_package(PNG libpng-dev)
kd_require_package(Boost libboost-dev)
kd_require_package(SDL2 libsdl2-dev)
kd_require_package(Vulkan libvulkan-dev)
kd_require_package(X11 libx11-dev)
kd_require_package(tomlplusplus libtomlplusplus-dev)
kd_require_pkg(FREETYPE freetype2 libfreetype-dev)
kd_require_pkg(HARFBUZZ harfbuzz libharfbuzz-dev)
# sd-bus, for the desktop portal's file chooser.
kd_require_pkg(SYSTEMD libsystemd libsystemd-dev)

# MuPDF is linked statically with the libraries Debian builds it against.
kd_require_library(MUPDF_LIB mupdf libmupdf-dev)
kd_require_library(MUPDF_THIRD_LIB mupdf-third libmupdf-dev)
kd_require_library(OPENJP2_LIB openjp2 libopenjp2-7-dev)
kd_require_library(JBIG2DEC_LIB jbig2dec libjbig2dec0-dev)
kd_require_library(JPEG_LIB jpeg libjpeg-dev)
kd_require_library(GUMBO_LIB gumbo libgumbo-dev)
kd_require_library(MUJS_LIB mujs libmujs-dev)
kd_require_library(Z_LIB z zlib1g-dev)
add_library(kd_dep_mupdf INTERFACE)
target_link_libraries(kd_dep_mupdf INTERFACE
  ${MUPDF_LIB} ${MUPDF_THIRD_LIB} PkgConfig::FREETYPE PkgConfig::HARFBUZZ
  ${OPENJP2_LIB} ${JBIG2DEC_LIB} ${JPEG_LIB} ${GUMBO_LIB} ${MUJS_LIB} ${Z_LIB} m)
add_library(kd::mupdf ALIAS kd_dep_mupdf)

# Dear ImGui 1.86 from libimgui-dev (static, with the SDL2 backend compiled in).
kd_require_library(IMGUI_LIB imgui libimgui-dev)
add_library(kd_dep_imgui INTERFACE)
target_include_directories(kd_dep_imgui INTERFACE /usr/include/imgui /usr/include/imgui/backends)
# Debian builds it against the system stb (stb_truetype, stb_rect_pack).
kd_require_library(STB_LIB stb libstb-dev)
target_link_libraries(kd_dep_imgui INTERFACE ${IMGUI_LIB} ${STB_LIB} SDL2::SDL2 ${FREETYPE_LINK_LIBRARIES})
add_library(kd::imgui ALIAS kd_dep_imgui)

# The 64-bit build takes texts of 2 GiB and more.
kd_require_library(DIVSUFSORT_LIB divsufsort libdivsufsort-dev)
kd_require_library(DIVSUFSORT64_LIB divsufsort64 libdivsufsort-dev)
add_library(kd_dep_divsufsort INTERFACE)
target_link_libraries(kd_dep_divsufsort INTERFACE ${DIVSUFSORT_LIB} ${DIVSUFSORT64_LIB})
add_library(kd::divsufsort ALIAS kd_dep_divsufsort)

# zstd packs the assets of pages away from the view.
kd_require_pkg(ZSTD libzstd libzstd-dev)
add_library(kd_dep_zstd INTERFACE)
target_link_libraries(kd_dep_zstd INTERFACE PkgConfig::ZSTD)
add_library(kd::zstd ALIAS kd_dep_zstd)

# toml++ is header-only.
add_library(kd_dep_toml INTERFACE)
target_link_libraries(kd_dep_toml INTERFACE tomlplusplus::tomlplusplus)
add_library(kd::toml ALIAS kd_dep_toml)

kd_require_program(GLSLC glslc glslc)

# What the tests drive the program with: a virtual display, input and the clipboard.
if(KD_TESTS)
  kd_require_package(GTest libgtest-dev)
  kd_require_program(XVFB Xvfb xvfb)
  kd_require_program(XDOTOOL xdotool xdotool)
  kd_require_program(XCLIP xclip xclip)
endif()
