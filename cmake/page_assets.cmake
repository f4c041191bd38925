# The page is built with Vite and its three files are embedded, Brotli-compressed, in the
# executable. Without the page there is nothing to show, so a missing page stops the configure.
set(QWISP_PAGE_DIR ${CMAKE_SOURCE_DIR}/page)
if(NOT EXISTS ${QWISP_PAGE_DIR}/package.json)
  message(FATAL_ERROR "page/package.json not found: the window's page must be built into the executable")
endif()
if(NOT EXISTS ${QWISP_PAGE_DIR}/node_modules)
  message(FATAL_ERROR "page/node_modules not found: run scripts/setup.sh to install the page's build tools")
endif()
find_program(QWISP_NPM npm REQUIRED)

# In the Windows build the tool is a Windows program too; the build runs it under wine (the
# cross build's emulator).
add_executable(qwisp_embed_page ${CMAKE_SOURCE_DIR}/cmake/embed_page.cpp)
target_compile_options(qwisp_embed_page PRIVATE -Wall -Wextra)
if(WIN32)
  target_link_libraries(qwisp_embed_page PRIVATE qwisp_windows_deps)
else()
  target_link_libraries(qwisp_embed_page PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM)
endif()

file(GLOB_RECURSE QWISP_PAGE_INPUTS CONFIGURE_DEPENDS
  ${QWISP_PAGE_DIR}/src/*.js ${QWISP_PAGE_DIR}/src/*.css ${QWISP_PAGE_DIR}/index.html
  ${QWISP_PAGE_DIR}/vite.config.js ${QWISP_PAGE_DIR}/package.json ${QWISP_PAGE_DIR}/package-lock.json)
set(QWISP_PAGE_DIST ${CMAKE_BINARY_DIR}/page-dist)
set(QWISP_PAGE_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/page_assets.cpp)
set(QWISP_WINDOW_ICONS 32x32.png=${CMAKE_SOURCE_DIR}/icons/32x32.png
                       128x128.png=${CMAKE_SOURCE_DIR}/icons/128x128.png)

add_custom_command(
  OUTPUT ${QWISP_PAGE_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QWISP_PAGE_DIST}
  COMMAND ${QWISP_NPM} run build --silent -- --outDir ${QWISP_PAGE_DIST}
  COMMAND qwisp_embed_page ${QWISP_PAGE_DIST} ${QWISP_PAGE_ASSETS_CPP} ${QWISP_WINDOW_ICONS}
  WORKING_DIRECTORY ${QWISP_PAGE_DIR}
  DEPENDS ${QWISP_PAGE_INPUTS} ${CMAKE_SOURCE_DIR}/CMakeLists.txt qwisp_embed_page
          ${CMAKE_SOURCE_DIR}/icons/32x32.png ${CMAKE_SOURCE_DIR}/icons/128x128.png
  COMMENT "Building the page and embedding it"
  VERBATIM)
target_sources(qwisp_core PRIVATE ${QWISP_PAGE_ASSETS_CPP})
