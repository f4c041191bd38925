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
