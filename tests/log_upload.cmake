# The uploader's tests alone, for quick runs while other areas are mid-edit; not part of `all`
# (unit_tests and integration_tests carry the same tests for ctest).
file(GLOB log_upload_test_srcs CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/log_upload_*_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/integration/log_upload_*_test.cpp)
if(log_upload_test_srcs)
  add_executable(log_upload_tests EXCLUDE_FROM_ALL ${log_upload_test_srcs}
    ${CMAKE_CURRENT_SOURCE_DIR}/support/log_upload_fixtures.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/support/fake_http_server.cpp)
  target_include_directories(log_upload_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(log_upload_tests PRIVATE -Wall -Wextra)
  target_link_libraries(log_upload_tests PRIVATE qwisp_core GTest::gtest GTest::gtest_main)
endif()
