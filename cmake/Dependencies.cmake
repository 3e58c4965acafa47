# Every library the build links, found once, as imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(PNG REQUIRED)
find_package(Boost REQUIRED)
find_package(SDL2 REQUIRED)
find_package(Vulkan REQUIRED)
find_package(tomlplusplus QUIET)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)
# sd-bus, for the desktop portal's file chooser.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# MuPDF is linked statically with the libraries Debian builds it against.
find_library(MUPDF_LIB mupdf REQUIRED)
find_library(MUPDF_THIRD_LIB mupdf-third REQUIRED)
find_library(OPENJP2_LIB openjp2 REQUIRED)
find_library(JBIG2DEC_LIB jbig2dec REQUIRED)
find_library(JPEG_LIB jpeg REQUIRED)
find_library(GUMBO_LIB gumbo REQUIRED)
find_library(MUJS_LIB mujs REQUIRED)
find_library(Z_LIB z REQUIRED)
add_library(kd_dep_mupdf INTERFACE)
target_link_libraries(kd_dep_mupdf INTERFACE
  ${MUPDF_LIB} ${MUPDF_THIRD_LIB} PkgConfig::FREETYPE PkgConfig::HARFBUZZ
  ${OPENJP2_LIB} ${JBIG2DEC_LIB} ${JPEG_LIB} ${GUMBO_LIB} ${MUJS_LIB} ${Z_LIB} m)
add_library(kd::mupdf ALIAS kd_dep_mupdf)

# Dear ImGui 1.86 from libimgui-dev (static, with the SDL2 backend compiled in).
find_library(IMGUI_LIB imgui REQUIRED)
add_library(kd_dep_imgui INTERFACE)
target_include_directories(kd_dep_imgui INTERFACE /usr/include/imgui /usr/include/imgui/backends)
# Debian builds it against the system stb (stb_truetype, stb_rect_pack).
find_library(STB_LIB stb REQUIRED)
target_link_libraries(kd_dep_imgui INTERFACE ${IMGUI_LIB} ${STB_LIB} SDL2::SDL2 ${FREETYPE_LINK_LIBRARIES})
add_library(kd::imgui ALIAS kd_dep_imgui)

# The 64-bit build takes texts of 2 GiB and more.
find_library(DIVSUFSORT_LIB divsufsort REQUIRED)
find_library(DIVSUFSORT64_LIB divsufsort64 REQUIRED)
add_library(kd_dep_divsufsort INTERFACE)
target_link_libraries(kd_dep_divsufsort INTERFACE ${DIVSUFSORT_LIB} ${DIVSUFSORT64_LIB})
add_library(kd::divsufsort ALIAS kd_dep_divsufsort)

# toml++ is header-only; Debian ships it with or without a CMake package.
add_library(kd_dep_toml INTERFACE)
if(TARGET tomlplusplus::tomlplusplus)
  target_link_libraries(kd_dep_toml INTERFACE tomlplusplus::tomlplusplus)
endif()
add_library(kd::toml ALIAS kd_dep_toml)

find_program(GLSLC glslc REQUIRED)
