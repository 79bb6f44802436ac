# The desktop program, its shell, the local API wiring and the development server.
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/shell ${CMAKE_CURRENT_BINARY_DIR}/shell)
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/localapi ${CMAKE_CURRENT_BINARY_DIR}/localapi)
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/devserve ${CMAKE_CURRENT_BINARY_DIR}/devserve)

add_executable(vellumark ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(vellumark PRIVATE vl_shell vl_frontend_files vl_localapi vl_app vl_statedb
                      vl_updater)
# A development build honours VL_DEV_IMAP (desktop/devserve/imaproute.h), so that the
# private IMAP server of scripts/run can stand in for a mail provider. Packages are
# built without it (scripts/package).
option(VL_DEV_OVERRIDES "Development build: honour VL_DEV_IMAP in the program" OFF)
if(VL_DEV_OVERRIDES)
  target_compile_definitions(vellumark PRIVATE VL_DEV_OVERRIDES)
  target_link_libraries(vellumark PRIVATE vl_devimap)
endif()


find_program(VL_XVFB_RUN xvfb-run)
if(VL_XVFB_RUN)
  add_test(NAME window_smoke
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/shell/smoke/window_smoke.sh
                   $<TARGET_FILE:vellumark> $<TARGET_FILE:vl_x11probe> ${CMAKE_BINARY_DIR}/window-smoke
                   $<TARGET_FILE:vl_trayhost>)
  set_tests_properties(window_smoke PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)
  # The window on an archive with mail: the mail browser after the silent unlock.
  add_test(NAME window_archive
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/shell/smoke/window_archive.sh
                   $<TARGET_FILE:vellumark> $<TARGET_FILE:vl_x11probe>
                   $<TARGET_FILE:vellumark-devserve> $<TARGET_FILE:vellumark-server>
                   ${CMAKE_BINARY_DIR}/window-smoke)
  set_tests_properties(window_archive PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/packaging/packaging.cmake)
