# What the Windows target builds against. The header-only libraries (Boost.Asio/Beast,
# nlohmann-json, fmt) come from the build machine's Debian headers through a folder that holds
# only them, never the whole /usr/include. Everything else links against mingw-w64's own system
# libraries.
find_package(Threads REQUIRED)

set(QWISP_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(dir boost nlohmann fmt)
  if(NOT IS_DIRECTORY /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} missing: run scripts/setup.sh")
  endif()
  if(NOT EXISTS ${QWISP_HOST_HEADERS}/${dir})
    file(MAKE_DIRECTORY ${QWISP_HOST_HEADERS})
    file(CREATE_LINK /usr/include/${dir} ${QWISP_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(qwisp_windows_deps INTERFACE)
target_include_directories(qwisp_windows_deps SYSTEM INTERFACE ${QWISP_HOST_HEADERS})
target_compile_definitions(qwisp_windows_deps INTERFACE
  FMT_HEADER_ONLY _FILE_OFFSET_BITS=64 _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
# Beast's templates exceed the default object format's section limit.
target_compile_options(qwisp_windows_deps INTERFACE -Wa,-mbig-obj)
target_link_libraries(qwisp_windows_deps INTERFACE
  ws2_32 mswsock bcrypt advapi32 shell32 ole32 user32 uuid)

# Sources that need a library with no Windows build on this machine (libcurl, PCRE2, ICU,
# libsodium, Brotli, whisper.cpp) or the GTK window shell. Matched against full paths.
set(QWISP_WINDOWS_LACKS_LIST
  /support/http_client\\.cpp$        # libcurl
  /support/text_icu\\.cpp$           # ICU
  /log_upload/redact\\.cpp$          # PCRE2
  /log_upload/ingest_client\\.cpp$   # libcurl
  /loopback/proxy\\.cpp$             # libcurl
  /voice/model\\.cpp$                # libcurl
  /voice/pipeline\\.cpp$             # whisper.cpp
  /shell/minisign\\.cpp$             # libsodium
  /shell/updater\\.cpp$              # libcurl, libsodium
  /shell/embedded_page\\.cpp$        # Brotli
  # Linux back ends whose Windows ones are *_win.cpp files beside them.
  /shell/opener\\.cpp$
  /shell/restart\\.cpp$)
list(JOIN QWISP_WINDOWS_LACKS_LIST "|" QWISP_WINDOWS_LACKS)
