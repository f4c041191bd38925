# The page's own tests run under Node.js: pure logic, the shape of the build, and the page in
# headless Chromium against a fake shell. scripts/setup.sh installs Node.js, Chromium and the
# npm packages (npm ci in page/).
find_program(QWISP_NODE node)
if(NOT QWISP_NODE)
  message(WARNING "node not found: the page tests are not registered (run scripts/setup.sh)")
  return()
endif()

set(QWISP_PAGE_DIR ${CMAKE_SOURCE_DIR}/page)

add_test(NAME page_logic
  COMMAND ${QWISP_NODE} --test tests/logic/
  WORKING_DIRECTORY ${QWISP_PAGE_DIR})
add_test(NAME page_build
  COMMAND ${QWISP_NODE} --test tests/build/
  WORKING_DIRECTORY ${QWISP_PAGE_DIR})
# Each test file starts its own Chromium; two at a time keeps a busy machine responsive.
add_test(NAME page_dom
  COMMAND ${QWISP_NODE} --test --test-concurrency=2 tests/dom/
  WORKING_DIRECTORY ${QWISP_PAGE_DIR})

set_tests_properties(page_logic page_build page_dom PROPERTIES LABELS page)
set_tests_properties(page_build page_dom PROPERTIES TIMEOUT 600)
