# Builds the interface into OUT: `npm run build` in FRONTEND when the interface
# sources exist (package.json and its index.html), otherwise a copy of the stand-in
# interface in PLACEHOLDER.
#   cmake -DFRONTEND=<dir> -DPLACEHOLDER=<dir> -DOUT=<dir> -P build_frontend.cmake
if(EXISTS ${FRONTEND}/package.json AND EXISTS ${FRONTEND}/index.html)
  if(NOT EXISTS ${FRONTEND}/node_modules)
    message(FATAL_ERROR "frontend: ${FRONTEND}/node_modules is missing; run scripts/install-deps")
  endif()
  find_program(NPM npm REQUIRED)
  # The output goes to this build folder, so builds in several folders never race
  # on one dist folder in the source tree.
  execute_process(
    COMMAND ${NPM} run build --silent -- --outDir ${OUT} --emptyOutDir
    WORKING_DIRECTORY ${FRONTEND}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "frontend: npm run build failed (${rc})")
  endif()
  if(NOT EXISTS ${OUT}/index.html)
    message(FATAL_ERROR "frontend: the build wrote no ${OUT}/index.html")
  endif()
else()
  file(REMOVE_RECURSE ${OUT})
  file(COPY ${PLACEHOLDER}/ DESTINATION ${OUT})
endif()
