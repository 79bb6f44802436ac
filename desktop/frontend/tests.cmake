# The interface's tests, for inclusion from the project's CMake files:
#   frontend_unit     Vitest unit tests (API client, formatting, catalog, stores)
#   frontend_browser  the built interface in Chromium through playwright-core,
#                     against a scripted local API; screenshots go to
#                     <build>/frontend-e2e
#   frontend_live     the access, mail, recycle bin, file space and settings screens
#                     and the sign-in with a provider (the test authorization server)
#                     in Chromium against this build's vellumark-devserve and
#                     vellumark-server on loopback, with the
#                     private Secret Service of scripts/with-services; screenshots
#                     (live-*.png) go to <build>/frontend-e2e as well
# All need the npm packages (scripts/install-deps runs npm ci here).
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
      TIMEOUT 1800
      RUN_SERIAL TRUE
      ENVIRONMENT "VL_E2E_OUT=${CMAKE_BINARY_DIR}/frontend-e2e;CHROMIUM=${VL_CHROMIUM}")
  endif()

  # Runs the programs the build made: build vellumark-devserve (which embeds the
  # interface) and vellumark-server before running it.
  # The sign-in walk starts the test authorization server on the port the private
  # Dovecot's token introspection asks, so it takes turns with the other tests on it.
  if(VL_CHROMIUM AND TARGET vellumark-devserve AND TARGET vellumark-server
     AND TARGET vellumark-test-authserver)
    add_test(NAME frontend_live
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/e2e/live/run.sh
                     ${PROJECT_SOURCE_DIR}/scripts/with-services ${VL_NPM}
             WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(frontend_live PROPERTIES
      TIMEOUT 1500
      RUN_SERIAL TRUE
      RESOURCE_LOCK oauth_introspection_port
      ENVIRONMENT "VL_E2E_OUT=${CMAKE_BINARY_DIR}/frontend-e2e;CHROMIUM=${VL_CHROMIUM};VL_SERVER_BIN=$<TARGET_FILE:vellumark-server>;VL_DEVSERVE_BIN=$<TARGET_FILE:vellumark-devserve>;VL_AUTHSERVER_BIN=$<TARGET_FILE:vellumark-test-authserver>")
  endif()
endif()
