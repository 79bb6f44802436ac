# The interface's tests, for inclusion from the project's CMake files:
#   frontend_unit     Vitest unit tests (API client, formatting, catalog, stores)
#   frontend_browser  the built interface in Chromium through playwright-core,
#                     against a scripted local API; screenshots go to
#                     <build>/frontend-e2e
# Both need the npm packages (scripts/install-deps runs npm ci here).
find_program(VL_NPM npm)
if(VL_NPM AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/package.json)
  add_test(NAME frontend_unit COMMAND ${VL_NPM} test --silent
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(frontend_unit PROPERTIES TIMEOUT 600)

  find_program(VL_CHROMIUM chromium PATHS /usr/bin NO_DEFAULT_PATH)
  if(VL_CHROMIUM)
    add_test(NAME frontend_browser COMMAND ${VL_NPM} run e2e --silent
             WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(frontend_browser PROPERTIES
      TIMEOUT 900
      RUN_SERIAL TRUE
      ENVIRONMENT "VL_E2E_OUT=${CMAKE_BINARY_DIR}/frontend-e2e;CHROMIUM=${VL_CHROMIUM}")
  endif()
endif()
