# The libraries of the Windows build, as one interface target: cvsb_windows_deps.
# CVSB_WINDOWS_DEPS_FILE (written by scripts/windows-deps) names the cached
# prefixes of FFTW, GLFW and Dear ImGui.
if(NOT CVSB_WINDOWS_DEPS_FILE OR NOT EXISTS "${CVSB_WINDOWS_DEPS_FILE}")
  message(FATAL_ERROR "CVSB_WINDOWS_DEPS_FILE is not set: build with scripts/build-windows")
endif()
include(${CVSB_WINDOWS_DEPS_FILE})

# Only the include folders of the header-only libraries, never all of /usr/include.
set(CVSB_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${CVSB_HOST_HEADERS})
foreach(dir boost nlohmann fmt)
  if(NOT EXISTS ${CVSB_HOST_HEADERS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${CVSB_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(cvsb_windows_deps INTERFACE)
target_include_directories(cvsb_windows_deps SYSTEM INTERFACE
  ${CVSB_HOST_HEADERS}
  ${CVSB_WIN_FFTW_PREFIX}/include
  ${CVSB_WIN_GLFW_PREFIX}/include
  ${CVSB_WIN_IMGUI_PREFIX}/include/imgui
  ${CVSB_WIN_IMGUI_PREFIX}/include/stb)
target_compile_definitions(cvsb_windows_deps INTERFACE
  FMT_HEADER_ONLY
  # Windows 10 and later; no min/max macros, the lean windows.h.
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
target_link_libraries(cvsb_windows_deps INTERFACE
  ${CVSB_WIN_IMGUI_PREFIX}/lib/libimgui.a
  ${CVSB_WIN_GLFW_PREFIX}/lib/libglfw3.a
  ${CVSB_WIN_FFTW_PREFIX}/lib/libfftw3f.a
  opengl32 gdi32 user32 shell32 ole32 uuid dwrite avrt ksuser ws2_32 mswsock bcrypt crypt32 advapi32 kernel32)
# One executable with no MinGW DLLs beside it.
target_link_options(cvsb_windows_deps INTERFACE -static -static-libgcc -static-libstdc++)
