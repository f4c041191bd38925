# The Windows resource is checked with MinGW's resource compiler when it is installed.
find_program(QWISP_WINDRES x86_64-w64-mingw32-windres)
if(QWISP_WINDRES)
  add_test(NAME WindowsResource.CompilesWithIconVersionAndManifest
    COMMAND ${CMAKE_COMMAND} -DWINDRES=${QWISP_WINDRES} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
            -DGENERATED_DIR=${CMAKE_BINARY_DIR}/generated -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}
            -DVERSION=${PROJECT_VERSION}
            "-DVERSION_NUM=${PROJECT_VERSION_MAJOR}, ${PROJECT_VERSION_MINOR}, ${PROJECT_VERSION_PATCH}, 0"
            -P ${CMAKE_SOURCE_DIR}/windows/check_resource.cmake)
  set_tests_properties(WindowsResource.CompilesWithIconVersionAndManifest PROPERTIES LABELS unit)
endif()

# The window shell with a test page, for the black-box bridge tests.
add_executable(shell_probe ${CMAKE_CURRENT_SOURCE_DIR}/tools/shell_probe.cpp)
target_compile_options(shell_probe PRIVATE -Wall -Wextra)
target_compile_definitions(shell_probe PRIVATE QWISP_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(shell_probe PRIVATE qwisp_core)
set_target_properties(shell_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
if(TARGET e2e_tests)
  add_dependencies(e2e_tests shell_probe)
endif()
