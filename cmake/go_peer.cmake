# Builds one of the small Go peer programs under tests/interop/ from Debian's
# packaged Go sources, offline (GOPATH mode, no module downloads). The build
# cache lives in the build tree so that presets do not share state.
#
#   ostrel_go_peer(<target> <source dir> <output variable>)
#
# builds ${CMAKE_CURRENT_BINARY_DIR}/go-peer/<target> and sets the variable to
# that path. The binary lives in a folder of its own because Ninja refuses a
# file whose path is also the path of a target.
#
# Without a Go toolchain the target still exists but fails the build with a
# message, so an interop test can never be skipped silently.
find_program(OSTREL_GO go)

function(ostrel_go_peer target source_dir output_variable)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/go-peer/${target}")
  set(${output_variable} "${output}" PARENT_SCOPE)
  file(GLOB go_sources CONFIGURE_DEPENDS "${source_dir}/*.go")
  if(OSTREL_GO)
    add_custom_command(
      OUTPUT "${output}"
      COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode
              GOCACHE=${CMAKE_BINARY_DIR}/go-cache GOFLAGS= CGO_ENABLED=0
              ${OSTREL_GO} build -o "${output}" ${go_sources}
      DEPENDS ${go_sources}
      COMMENT "Building Go interop peer ${target}"
      VERBATIM)
  else()
    add_custom_command(
      OUTPUT "${output}"
      COMMAND ${CMAKE_COMMAND} -E echo "go not found: run scripts/setup to build ${target}"
      COMMAND ${CMAKE_COMMAND} -E false
      VERBATIM)
  endif()
  add_custom_target(${target} ALL DEPENDS "${output}")
endfunction()
