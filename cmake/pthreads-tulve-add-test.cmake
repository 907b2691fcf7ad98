# pthreads_tulve_add_test(NAME <name> COMMAND <target-or-program> [<arg>...]
#                         [RUNS <n>] [DURATION <time>] [JOBS <j>]
#                         [TIMEOUT <seconds>] [DEADLOCK_AFTER <seconds>]
#                         [EXPECT_STDOUT <file>] [EXPECT_EXIT <n>]
#                         [CHECK <shell command>] [COMPARE] [EACH_TEST]
#                         [MAX_FAILURES <k>] [JUNIT <file>]
#                         [SUMMARY_JSON <file>])
#
# Adds a CTest test that runs the program RUNS times (default 100, or as
# many as DURATION allows when only DURATION is given) under the
# pthreads-tulve command, JOBS at a time (default: one per processor), and
# fails when any run does not pass. The options are the command's stress
# options of the same names (man pthreads-tulve); EACH_TEST runs each case
# of a GoogleTest program RUNS times. A target name given as the program is
# taken for the target's file, as add_test() does. The program's own
# arguments end at the first of the keywords above.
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
#                  (twice as many with COMPARE), and 30 s more; with
#                  DURATION, at most DURATION and one run more. With
#                  TIMEOUT 0 the runs wait for ever, and with EACH_TEST and
#                  no DURATION the number of runs is not known here: then
#                  ctest's own default timeout applies.
# set_tests_properties() after the call changes any of them.
function(pthreads_tulve_add_test)
  set(flags COMPARE EACH_TEST)
  set(values NAME RUNS DURATION JOBS TIMEOUT DEADLOCK_AFTER EXPECT_STDOUT EXPECT_EXIT CHECK MAX_FAILURES JUNIT
             SUMMARY_JSON)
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

  if(NOT DEFINED arg_RUNS AND NOT DEFINED arg_DURATION)
    set(arg_RUNS 100)
  endif()
  foreach(option RUNS JOBS MAX_FAILURES)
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
  set(duration "")
  if(DEFINED arg_DURATION)
    if(NOT arg_DURATION MATCHES "^([0-9]+)(\\.[0-9]*)?([smh]?)$")
      message(FATAL_ERROR "pthreads_tulve_add_test(${arg_NAME}): DURATION must be a time such as 90s, 10m or 1.5h, "
                          "not '${arg_DURATION}'")
    endif()
    # In whole seconds, rounded up, for the test's timeout.
    set(unit 1)
    if(CMAKE_MATCH_3 STREQUAL "m")
      set(unit 60)
    elseif(CMAKE_MATCH_3 STREQUAL "h")
      set(unit 3600)
    endif()
    set(whole ${CMAKE_MATCH_1})
    # Thousandths are more than enough for a bound.
    string(REGEX REPLACE "^\\." "" fraction "${CMAKE_MATCH_2}000")
    string(SUBSTRING "${fraction}" 0 3 fraction)
    string(REGEX REPLACE "^0+([0-9])" "\\1" fraction "${fraction}")
    math(EXPR duration "${whole} * ${unit} + (${fraction} * ${unit} + 999) / 1000")
  endif()
  if(DEFINED arg_EXPECT_EXIT AND NOT arg_EXPECT_EXIT MATCHES "^[0-9]+$")
    message(FATAL_ERROR "pthreads_tulve_add_test(${arg_NAME}): EXPECT_EXIT must be an exit status, "
                        "not '${arg_EXPECT_EXIT}'")
  endif()

  set(stress "")
  if(DEFINED arg_RUNS)
    list(APPEND stress --runs=${arg_RUNS})
  endif()
  if(DEFINED arg_DURATION)
    list(APPEND stress --duration=${arg_DURATION})
  endif()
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
  if(arg_EACH_TEST)
    list(APPEND stress --each-test)
  endif()
  if(DEFINED arg_MAX_FAILURES)
    list(APPEND stress --max-failures=${arg_MAX_FAILURES})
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

  if(DEFINED arg_JOBS)
    set(jobs ${arg_JOBS})
  else()
    cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  # The runs there are to make, when that is known here.
  set(runs "")
  if(DEFINED arg_RUNS AND NOT arg_EACH_TEST)
    set(runs ${arg_RUNS})
    if(arg_COMPARE)
      math(EXPR runs "${runs} * 2")
    endif()
    if(jobs GREATER runs)
      set(jobs ${runs})
    endif()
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
    math(EXPR per_run "${per_run}")
    set(limit "")
    if(runs)
      math(EXPR limit "(${runs} + ${jobs} - 1) / ${jobs} * ${per_run} + 30")
    endif()
    if(duration)
      # No run starts once DURATION is spent; those going then finish.
      math(EXPR by_duration "${duration} + ${per_run} + 30")
      if(NOT limit OR by_duration LESS limit)
        set(limit ${by_duration})
      endif()
    endif()
    if(limit)
      set_tests_properties(${arg_NAME} PROPERTIES TIMEOUT ${limit})
    endif()
  endif()
endfunction()
