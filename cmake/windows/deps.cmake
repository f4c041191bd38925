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

# The libraries Debian has no mingw build of, built from Debian's sources by
# scripts/windows-libs.sh into a cache outside the clone (scripts/setup.sh runs it).
# -DQWISP_WINDOWS_LIB_PREFIXES=<folders> uses libraries built elsewhere instead.
if(NOT QWISP_WINDOWS_LIB_PREFIXES)
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/windows-libs.sh --prefixes
    OUTPUT_VARIABLE QWISP_WINDOWS_LIB_PREFIXES ERROR_VARIABLE libs_error
    RESULT_VARIABLE libs_missing OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(libs_missing)
    message(FATAL_ERROR "The Windows libraries are missing: ${libs_error}")
  endif()
endif()

# One imported static library per archive; the first prefix that holds it wins.
function(qwisp_windows_archive target file)
  foreach(prefix ${QWISP_WINDOWS_LIB_PREFIXES})
    if(EXISTS ${prefix}/lib/${file})
      add_library(${target} STATIC IMPORTED GLOBAL)
      set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${prefix}/lib/${file}
        INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${file} is in none of ${QWISP_WINDOWS_LIB_PREFIXES}")
endfunction()

qwisp_windows_archive(qwisp_win_pcre2 libpcre2-8.a)
target_compile_definitions(qwisp_win_pcre2 INTERFACE PCRE2_STATIC)
qwisp_windows_archive(qwisp_win_sodium libsodium.a)
target_compile_definitions(qwisp_win_sodium INTERFACE SODIUM_STATIC)
qwisp_windows_archive(qwisp_win_brotlicommon libbrotlicommon-static.a)
qwisp_windows_archive(qwisp_win_brotlidec libbrotlidec-static.a)
qwisp_windows_archive(qwisp_win_brotlienc libbrotlienc-static.a)
target_link_libraries(qwisp_win_brotlidec INTERFACE qwisp_win_brotlicommon)
target_link_libraries(qwisp_win_brotlienc INTERFACE qwisp_win_brotlicommon)
qwisp_windows_archive(qwisp_win_curl libcurl.a)
target_compile_definitions(qwisp_win_curl INTERFACE CURL_STATICLIB)
target_link_libraries(qwisp_win_curl INTERFACE winmm ws2_32 advapi32 crypt32 bcrypt)
qwisp_windows_archive(qwisp_win_icudata libsicudt.a)
qwisp_windows_archive(qwisp_win_icuuc libsicuuc.a)
target_compile_definitions(qwisp_win_icuuc INTERFACE U_STATIC_IMPLEMENTATION)
target_link_libraries(qwisp_win_icuuc INTERFACE qwisp_win_icudata)

target_link_libraries(qwisp_windows_deps INTERFACE qwisp_win_pcre2 qwisp_win_sodium
  qwisp_win_brotlidec qwisp_win_brotlienc qwisp_win_curl qwisp_win_icuuc)

# The web view: the WebView2 SDK's headers and its loader DLL, which scripts/webview2-sdk.sh keeps
# in a cache outside the clone (scripts/setup.sh runs it). -DQWISP_WEBVIEW2_SDK=<folder> takes them
# from elsewhere: that folder or an unpacked NuGet package. Without the SDK the shell's Win32 host
# is built and tested with no view, and the program itself is not linked.
set(QWISP_WEBVIEW2_SDK "" CACHE PATH "folder of the WebView2 SDK; empty: the SDK cache")
set(QWISP_WEBVIEW2 OFF)
set(sdk ${QWISP_WEBVIEW2_SDK})
if(NOT sdk)
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/webview2-sdk.sh --path
    OUTPUT_VARIABLE sdk ERROR_VARIABLE sdk_error RESULT_VARIABLE sdk_missing
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(sdk_missing EQUAL 2)
    message(STATUS "${sdk_error}: qwisp.exe is left out")
    set(sdk "")
  elseif(sdk_missing)
    # Where the NuGet client is, the SDK can be had; a build without the program would hide that
    # the fetch was skipped or failed.
    message(FATAL_ERROR "${sdk_error}")
  endif()
endif()
if(sdk)
  if(IS_DIRECTORY ${sdk}/build/native)
    set(sdk ${sdk}/build/native)
  endif()
  set(QWISP_WEBVIEW2_INCLUDE ${sdk}/include)
  set(QWISP_WEBVIEW2_LOADER_DLL ${sdk}/x64/WebView2Loader.dll)
  if(NOT EXISTS ${QWISP_WEBVIEW2_INCLUDE}/WebView2.h OR NOT EXISTS ${QWISP_WEBVIEW2_LOADER_DLL})
    message(FATAL_ERROR "No include/WebView2.h or x64/WebView2Loader.dll under ${sdk}")
  endif()
  set(QWISP_WEBVIEW2 ON)
  message(STATUS "WebView2 SDK: ${sdk}")
  # The header names the system's eventtoken.h in another case than mingw-w64 spells it.
  set(shim ${CMAKE_BINARY_DIR}/webview2-shim)
  file(WRITE ${shim}/EventToken.h.new "#include <eventtoken.h>\n")
  file(COPY_FILE ${shim}/EventToken.h.new ${shim}/EventToken.h ONLY_IF_DIFFERENT)
  target_include_directories(qwisp_windows_deps SYSTEM INTERFACE ${QWISP_WEBVIEW2_INCLUDE} ${shim})
  target_link_libraries(qwisp_windows_deps INTERFACE shlwapi)
endif()
