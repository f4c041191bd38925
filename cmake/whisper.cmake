# whisper.cpp (with ggml) built from the pinned source tree that scripts/setup.sh unpacks.
# Cache variables with FORCE: a plain variable would be overridden by the subproject's option().
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
if(WIN32)
  # mingw's OpenMP is a DLL that the program would have to ship.
  set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
endif()

set(QWISP_WHISPER_DIR ${CMAKE_SOURCE_DIR}/third_party/whisper.cpp)
if(NOT EXISTS ${QWISP_WHISPER_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "whisper.cpp source missing at ${QWISP_WHISPER_DIR}: run scripts/setup.sh")
endif()
add_subdirectory(${QWISP_WHISPER_DIR} ${CMAKE_BINARY_DIR}/third_party/whisper.cpp EXCLUDE_FROM_ALL SYSTEM)

if(WIN32)
  target_compile_options(ggml-cpu PRIVATE -include ${CMAKE_SOURCE_DIR}/cmake/windows/ggml_compat.h)
endif()

target_link_libraries(qwisp_core PUBLIC whisper)
