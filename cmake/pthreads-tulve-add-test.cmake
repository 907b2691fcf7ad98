# pthreads_tulve_add_test(NAME <name> COMMAND <target-or-program> [<arg>...]
#                         [RUNS <n>] [JOBS <j>] [TIMEOUT <seconds>]
#                         [DEADLOCK_AFTER <seconds>] [EXPECT_STDOUT <file>]
#                         [EXPECT_EXIT <n>] [CHECK <shell command>] [COMPARE]
#                         [JUNIT <file>] [SUMMARY_JSON <file>])
#
# Adds a CTest test that runs the program RUNS times (default 100) under the
# pthreads-tulve command, JOBS at a time (default: one per processor), and
# fails when any run does not pass. The options are the command's stress
# options of the same names (man pthreads-tulve). A target name given as the
# program is taken for the target's file, as add_test() does. The program's
# own arguments end at the first of the keywords above.
#
# EXPECT_STDOUT is relative to the current source directory, JUNIT and
# SUMMARY_JSON to the current binary directory.
#
# The test gets:
#   LABELS         pthreads-tulve (ctest -L pthreads-tulve)
#   PROCESSORS     the runs it has going at once, so that ctest -j does not
#                  put more runs on the machine than it has processors for
#   RESOURCE_LOCK  the JUNIT and SUMMARY_JSON files, so that two tests that
#                  name the same file never write it at the same time
#   TIMEOUT        what the runs can take at the most: each run its timeout
#                  (the command's default is 60 s), the 30 s that taking a
#                  hung run's stacks may take and, with CHECK, the check's
#                  own timeout, for as many rounds of JOBS runs as RUNS needs
#                  (twice as many with COMPARE), and 30 s more. With
#                  TIMEOUT 0 the runs wait for ever, and ctest's own default
#                  timeout applies.
# set_tests_properties() after the call changes any of them.
function(pthreads_tulve_add_test)
  set(flags COMPARE)
  set(values NAME RUNS JOBS TIMEOUT DEADLOCK_AFTER EXPECT_STDOUT EXPECT_EXIT CHECK JUNIT SUMMARY_JSON)
  cmake_parse_arguments(PARSE_ARGV 0 arg "${flags}" "${values}" COMMAND)
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "pthreads_tulve_add_test: unknown arguments ${arg_UNPARSED_ARGUMENTS} "
                        "(the program and its arguments follow COMMAND)")
  endif()
  if(arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "pthreads_tulve_add_test(${arg_NAME}): no value given to ${arg_KEYWORDS_MISSING_VALUES}")
  endif()
  if(NOT arg_NAME)
    message(FATAL_ERROR "pthreads_tulve_add_test: NAME is required")
  endif()
  if(NOT arg_COMMAND)
    message(FATAL_ERROR "pthreads_tulve_add_test(${arg_NAME}): COMMAND is required")
  endif()
  if(NOT TARGET pthreads-tulve::command)
    message(FATAL_ERROR "pthreads_tulve_add_test(${arg_NAME}): no pthreads-tulve::command; "
                        "find_package(pthreads-tulve CONFIG REQUIRED) first")
  endif()

  if(NOT DEFINED arg_RUNS)
    set(arg_RUNS 100)
  endif()
  foreach(option RUNS JOBS)
    if(DEFINED arg_${option} AND NOT arg_${option} MATCHES "^[1-9][0-9]*$")
      message(FATAL_ERROR "pthreads_tulve_add_test(${arg_NAME}): ${option} must be a positive number, "
                          "not '${arg_${option}}'")
    endif()
  endforeach()
  foreach(option TIMEOUT DEADLOCK_AFTER)
    if(DEFINED arg_${option} AND NOT arg_${option} MATCHES "^([0-9]+)(\\.[0-9]*)?$")
      message(FATAL_ERROR "pthreads_tulve_add_test(${arg_NAME}): ${option} must be a number of seconds, "
                          "not '${arg_${option}}'")
    endif()
  endforeach()
  if(DEFINED arg_EXPECT_EXIT AND NOT arg_EXPECT_EXIT MATCHES "^[0-9]+$")
    message(FATAL_ERROR "pthreads_tulve_add_test(${arg_NAME}): EXPECT_EXIT must be an exit status, "
                        "not '${arg_EXPECT_EXIT}'")
  endif()

  set(stress --runs=${arg_RUNS})
  if(DEFINED arg_JOBS)
    list(APPEND stress --jobs=${arg_JOBS})
  endif()
  if(DEFINED arg_TIMEOUT)
    list(APPEND stress --timeout=${arg_TIMEOUT})
  endif()
  if(DEFINED arg_DEADLOCK_AFTER)
    list(APPEND stress --deadlock-after=${arg_DEADLOCK_AFTER})
  endif()
  if(DEFINED arg_EXPECT_STDOUT)
    get_filename_component(file "${arg_EXPECT_STDOUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND stress "--expect-stdout=${file}")
  endif()
  if(DEFINED arg_EXPECT_EXIT)
    list(APPEND stress --expect-exit=${arg_EXPECT_EXIT})
  endif()
  if(DEFINED arg_CHECK)
    # A semicolon in the shell command must not split it into two arguments.
    string(REPLACE ";" "\\;" check "${arg_CHECK}")
    list(APPEND stress "--check=${check}")
  endif()
  if(arg_COMPARE)
    list(APPEND stress --compare)
  endif()
  set(locks "")
  foreach(option JUNIT SUMMARY_JSON)
    if(DEFINED arg_${option})
      get_filename_component(file "${arg_${option}}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
      string(TOLOWER ${option} name)
      string(REPLACE "_" "-" name ${name})
      list(APPEND stress "--${name}=${file}")
      list(APPEND locks "${file}")
    endif()
  endforeach()

  list(POP_FRONT arg_COMMAND program)
  if(TARGET ${program})
    get_target_property(type ${program} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      message(FATAL_ERROR "pthreads_tulve_add_test(${arg_NAME}): ${program} is a ${type} target, not an executable")
    endif()
    set(program "$<TARGET_FILE:${program}>")
  endif()
  add_test(NAME ${arg_NAME} COMMAND pthreads-tulve::command ${stress} -- ${program} ${arg_COMMAND})

  set(runs ${arg_RUNS})
  if(arg_COMPARE)
    math(EXPR runs "${runs} * 2")
  endif()
  if(DEFINED arg_JOBS)
    set(jobs ${arg_JOBS})
  else()
    cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  if(jobs GREATER runs)
    set(jobs ${runs})
  endif()
  set_tests_properties(${arg_NAME} PROPERTIES LABELS pthreads-tulve PROCESSORS ${jobs})
  if(locks)
    set_tests_properties(${arg_NAME} PROPERTIES RESOURCE_LOCK "${locks}")
  endif()

  set(timeout 60)
  if(DEFINED arg_TIMEOUT)
    # Whole seconds, rounded up.
    string(REGEX MATCH "^[0-9]+" timeout "${arg_TIMEOUT}")
    if(arg_TIMEOUT MATCHES "\\.[0-9]*[1-9]")
      math(EXPR timeout "${timeout} + 1")
    endif()
  endif()
  if(timeout GREATER 0)
    set(per_run "${timeout} + 30")
    if(DEFINED arg_CHECK)
      set(per_run "${per_run} + ${timeout}")
    endif()
    math(EXPR limit "(${runs} + ${jobs} - 1) / ${jobs} * (${per_run}) + 30")
    set_tests_properties(${arg_NAME} PROPERTIES TIMEOUT ${limit})
  endif()
endfunction()
