# The desktop program, its shell, the local API wiring and the development server.
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/shell ${CMAKE_CURRENT_BINARY_DIR}/shell)
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/localapi ${CMAKE_CURRENT_BINARY_DIR}/localapi)
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/devserve ${CMAKE_CURRENT_BINARY_DIR}/devserve)

add_executable(vellumark ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(vellumark PRIVATE vl_shell vl_frontend_files vl_localapi vl_app vl_statedb)

