# The commit a build is made from, for `kestrom --version`: read from git when the source folder
# is a checkout of its own, "unknown" otherwise (an unpacked archive, a folder inside another
# repository, no git). It is written into one small generated source and nowhere else, so a new
# commit recompiles that one file, outside any unity batch, and relinks; every other object and
# its ccache entry stays as it was.
#
#   kestrom_build_commit_source(<variable>)
# Sets <variable> to the generated source. The configure step reruns when HEAD or the branch it
# names moves, so the recorded commit follows new commits without a manual reconfigure.
function(kestrom_build_commit_source variable)
  set(commit "unknown")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --show-toplevel
      OUTPUT_VARIABLE top RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status EQUAL 0)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${PROJECT_SOURCE_DIR}" source)
    endif()
    if(status EQUAL 0 AND top STREQUAL source)
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --short=12 HEAD
        OUTPUT_VARIABLE head RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
        set(commit ${head})
      endif()
      # HEAD itself, the branch file it points to, and the packed refs that may hold the branch.
      set(refs HEAD packed-refs)
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} symbolic-ref -q HEAD
        OUTPUT_VARIABLE branch RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(status EQUAL 0)
        list(APPEND refs ${branch})
      endif()
      set(watched)
      foreach(ref ${refs})
        execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --git-path ${ref}
          OUTPUT_VARIABLE path RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(status EQUAL 0)
          get_filename_component(path "${path}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
          if(EXISTS "${path}")
            list(APPEND watched "${path}")
          endif()
        endif()
      endforeach()
      set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${watched})
    endif()
  endif()
  set(KESTROM_BUILD_COMMIT ${commit})
  set(generated ${PROJECT_BINARY_DIR}/generated/build_commit.cpp)
  # Rewritten only when the text changes, so an unchanged commit keeps the object up to date.
  configure_file(${PROJECT_SOURCE_DIR}/cmake/build_commit.cpp.in ${generated} @ONLY)
  set_source_files_properties(${generated} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set(${variable} ${generated} PARENT_SCOPE)
endfunction()
