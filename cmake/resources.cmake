# The mod archive travels beside the executable: the program looks for resources/ in its own folder.
set(QWISP_RESOURCE_FILES ${CMAKE_SOURCE_DIR}/resources/sceneWright.zip)
set(QWISP_RESOURCE_OUTPUTS)
foreach(src ${QWISP_RESOURCE_FILES})
  get_filename_component(name ${src} NAME)
  set(out ${CMAKE_BINARY_DIR}/resources/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/resources
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${src} ${out}
    DEPENDS ${src}
    COMMENT "Placing ${name} beside the executable")
  list(APPEND QWISP_RESOURCE_OUTPUTS ${out})
endforeach()
add_custom_target(qwisp_resources ALL DEPENDS ${QWISP_RESOURCE_OUTPUTS})
# Everything that runs the program builds the library first, so the archive is always in place.
add_dependencies(qwisp_core qwisp_resources)

include(GNUInstallDirs)
install(FILES ${QWISP_RESOURCE_FILES} DESTINATION ${CMAKE_INSTALL_BINDIR}/resources)
