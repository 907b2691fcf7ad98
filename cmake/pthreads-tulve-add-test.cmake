# pthreads_tulve_add_test(NAME <name> COMMAND <target-or-program> [<arg>...]
#                         [RUNS <n>] [DURATION <time>] [JOBS <j>]
#                         [TIMEOUT <time>] [DEADLOCK_AFTER <time>]
#                         [EXPECT_STDOUT <file>] [EXPECT_EXIT <n>]
#                         [CHECK <shell command>] [COMPARE] [EACH_TEST]
#                         [MAX_FAILURES <k>] [JUNIT <file>]
#                         [SUMMARY_JSON <file>] [KEEP <dir>])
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
# EXPECT_STDOUT is relative to the current source directory, JUNIT,
# SUMMARY_JSON and KEEP to the current binary directory. TIMEOUT,
# DEADLOCK_AFTER and DURATION are times as the command takes them: 30, 2.5,
# 30s, .5s, 10m, 1.5h, 2d.
#
# KEEP keeps the logs of the runs that did not pass in <dir>, for CI to
# keep as artifacts; before each run of the test a fixture test
# (<name>.clear_logs) takes the logs of the last one out of it, and only
# those, since the command keeps logs only in an empty or new directory.
#
# What the command would refuse when the test runs is refused here, at
# configure time, with the same reason: a value out of range (RUNS 0,
# EXPECT_EXIT 300, DURATION 0), options that do not go together (COMPARE
# or EXPECT_STDOUT with EACH_TEST), two of JUNIT, SUMMARY_JSON,
# EXPECT_STDOUT and KEEP that are the same file, and a keyword given twice.
#
# The test gets:
#   LABELS         pthreads-tulve (ctest -L pthreads-tulve)
#   PROCESSORS     the runs it has going at once, so that ctest -j does not
#                  put more runs on the machine than it has processors for
#   RESOURCE_LOCK  the JUNIT and SUMMARY_JSON files and the KEEP directory,
#                  so that two tests that name the same one never write it at
#                  the same time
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
# Sets `out` to TEXT in whole seconds, rounded up, as the command reads a
# time: a decimal number with s, m, h or d after it, or none for seconds; at
# most a billion seconds. Fails the configuration with `what` otherwise.
function(_pthreads_tulve_seconds out text what)
  # Digits with a point or without, at least one of them: "5", "5.", ".5".
  if(NOT text MATCHES "^[0-9]*\\.?[0-9]*[smhd]?$" OR NOT text MATCHES "[0-9]")
    message(FATAL_ERROR "${what} must be a time such as 30, 2.5, 90s, 10m, 1.5h or 2d, not '${text}'")
  endif()
  string(REGEX MATCH "^([0-9]*)(\\.[0-9]*)?([smhd]?)$" ignored "${text}")
  # Taken before the replacements below set CMAKE_MATCH_* again.
  set(whole "0${CMAKE_MATCH_1}")
  set(fraction "${CMAKE_MATCH_2}")
  set(suffix "${CMAKE_MATCH_3}")
  set(unit 1)
  if(suffix STREQUAL "m")
    set(unit 60)
  elseif(suffix STREQUAL "h")
    set(unit 3600)
  elseif(suffix STREQUAL "d")
    set(unit 86400)
  endif()
  # Without leading zeros, which math() would not take for decimal.
  string(REGEX MATCH "[1-9][0-9]*$" whole "${whole}")
  string(LENGTH "${whole}" digits)
  if(NOT whole)
    set(whole 0)
  endif()
  # Thousandths are more than enough for a bound.
  string(REGEX REPLACE "^\\." "" fraction "${fraction}000")
  string(SUBSTRING "${fraction}" 0 3 fraction)
  string(REGEX MATCH "[1-9][0-9]*$" fraction "${fraction}")
  if(NOT fraction)
    set(fraction 0)
  endif()
  if(digits GREATER 10)
    set(too_long TRUE)
  else()
    math(EXPR thousandths "${whole} * ${unit} * 1000 + ${fraction} * ${unit}")
    if(thousandths GREATER 1000000000000)
      set(too_long TRUE)
    endif()
  endif()
  if(too_long)
    message(FATAL_ERROR "${what} must be at most a billion seconds, not '${text}'")
  endif()
  math(EXPR seconds "(${thousandths} + 999) / 1000")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

# Fails the configuration unless TEXT is a whole number within [lowest,
# highest].
function(_pthreads_tulve_whole text lowest highest what)
  string(LENGTH "${text}" digits)
  if(NOT text MATCHES "^[0-9]+$" OR digits GREATER 10 OR text LESS lowest OR text GREATER highest)
    if(lowest EQUAL 1)
      message(FATAL_ERROR "${what} must be a positive number, not '${text}'")
    endif()
    message(FATAL_ERROR "${what} must be a whole number from ${lowest} to ${highest}, not '${text}'")
  endif()
endfunction()

# A fixture test's script: the logs a session keeps (run-0001.out,
# Suite.Case.run-0001.err, native-0002.stacks, run-0003.check) taken out of
# the directory CMAKE_ARGV3, and nothing else.
set(_pthreads_tulve_clear_logs [=[
set(directory "${CMAKE_ARGV3}")
file(GLOB logs LIST_DIRECTORIES false "${directory}/*")
foreach(log IN LISTS logs)
  get_filename_component(name "${log}" NAME)
  if(name MATCHES "(^|\\.)(run|native)-[0-9]+\\.(out|err|stacks|check)$")
    file(REMOVE "${log}")
  endif()
endforeach()
]=])

function(pthreads_tulve_add_test)
  set(flags COMPARE EACH_TEST)
  set(values NAME RUNS DURATION JOBS TIMEOUT DEADLOCK_AFTER EXPECT_STDOUT EXPECT_EXIT CHECK MAX_FAILURES JUNIT
             SUMMARY_JSON KEEP)
  cmake_parse_arguments(PARSE_ARGV 0 arg "${flags}" "${values}" COMMAND)
  set(name "${arg_NAME}")
  if(NOT name)
    set(name "${ARGV1}")
  endif()
  set(where "pthreads_tulve_add_test(${name})")
  # cmake_parse_arguments would take the last of two silently.
  set(seen "")
  # One more than the arguments, so that the range is never empty; the
  # last is none.
  foreach(i RANGE 0 ${ARGC})
    if(i EQUAL ARGC)
      break()
    endif()
    set(word "${ARGV${i}}")
    # list(FIND) rather than IN_LIST, whatever the caller's policies.
    list(FIND flags "${word}" flag)
    list(FIND values "${word}" value)
    if(flag GREATER -1 OR value GREATER -1 OR word STREQUAL "COMMAND")
      list(FIND seen "${word}" again)
      if(again GREATER -1)
        message(FATAL_ERROR "${where}: ${word} is given twice")
      endif()
      list(APPEND seen ${word})
      # Before CMake 3.31 an empty value leaves no trace in arg_*: an
      # unset variable must not turn a check or an output off unseen.
      math(EXPR next "${i} + 1")
      if(value GREATER -1 AND next LESS ARGC AND "${ARGV${next}}" STREQUAL "")
        message(FATAL_ERROR "${where}: ${word} has an empty value")
      endif()
    endif()
  endforeach()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "pthreads_tulve_add_test: unknown arguments ${arg_UNPARSED_ARGUMENTS} "
                        "(the program and its arguments follow COMMAND)")
  endif()
  if(arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "${where}: no value given to ${arg_KEYWORDS_MISSING_VALUES}")
  endif()
  if(NOT arg_NAME)
    message(FATAL_ERROR "pthreads_tulve_add_test: NAME is required")
  endif()
  if(NOT arg_COMMAND)
    message(FATAL_ERROR "${where}: COMMAND is required")
  endif()
  if(NOT TARGET pthreads-tulve::command)
    message(FATAL_ERROR "${where}: no pthreads-tulve::command; "
                        "find_package(pthreads-tulve CONFIG REQUIRED) first")
  endif()

  if(NOT DEFINED arg_RUNS AND NOT DEFINED arg_DURATION)
    set(arg_RUNS 100)
  endif()
  foreach(option RUNS JOBS MAX_FAILURES)
    if(DEFINED arg_${option})
      _pthreads_tulve_whole("${arg_${option}}" 1 2147483647 "${where}: ${option}")
    endif()
  endforeach()
  if(DEFINED arg_EXPECT_EXIT)
    _pthreads_tulve_whole("${arg_EXPECT_EXIT}" 0 255 "${where}: EXPECT_EXIT")
  endif()
  set(timeout 60)
  if(DEFINED arg_TIMEOUT)
    _pthreads_tulve_seconds(timeout "${arg_TIMEOUT}" "${where}: TIMEOUT")
  endif()
  if(DEFINED arg_DEADLOCK_AFTER)
    _pthreads_tulve_seconds(ignored "${arg_DEADLOCK_AFTER}" "${where}: DEADLOCK_AFTER")
  endif()
  set(duration "")
  if(DEFINED arg_DURATION)
    _pthreads_tulve_seconds(duration "${arg_DURATION}" "${where}: DURATION")
    if(NOT arg_DURATION MATCHES "[1-9]")
      message(FATAL_ERROR "${where}: DURATION must be above 0, not '${arg_DURATION}'")
    endif()
  endif()
  # Each case has an output of its own, and a row of its own in the
  # summary, where COMPARE would need two.
  if(arg_EACH_TEST AND arg_COMPARE)
    message(FATAL_ERROR "${where}: EACH_TEST cannot be used with COMPARE")
  endif()
  if(arg_EACH_TEST AND DEFINED arg_EXPECT_STDOUT)
    message(FATAL_ERROR "${where}: EACH_TEST cannot be used with EXPECT_STDOUT")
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
  set(files "")
  if(DEFINED arg_EXPECT_STDOUT)
    get_filename_component(file "${arg_EXPECT_STDOUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND stress "--expect-stdout=${file}")
    set(file_EXPECT_STDOUT "${file}")
    list(APPEND files EXPECT_STDOUT)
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
  foreach(option JUNIT SUMMARY_JSON KEEP)
    if(DEFINED arg_${option})
      get_filename_component(file "${arg_${option}}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
      string(TOLOWER ${option} option_name)
      string(REPLACE "_" "-" option_name ${option_name})
      list(APPEND stress "--${option_name}=${file}")
      list(APPEND locks "${file}")
      set(file_${option} "${file}")
      list(APPEND files ${option})
    endif()
  endforeach()
  # As the command refuses them: one file for two of them.
  foreach(a IN LISTS files)
    foreach(b IN LISTS files)
      if(a STRLESS b AND file_${a} STREQUAL file_${b})
        message(FATAL_ERROR "${where}: ${a} and ${b} are the same file, ${file_${a}}")
      endif()
    endforeach()
  endforeach()
  if(DEFINED file_KEEP)
    foreach(option JUNIT SUMMARY_JSON)
      if(DEFINED file_${option})
        get_filename_component(directory "${file_${option}}" DIRECTORY)
        get_filename_component(file_name "${file_${option}}" NAME)
        if(directory STREQUAL file_KEEP AND file_name MATCHES "^(run|native)-[0-9]+\\.(out|err|stacks|check)$")
          message(FATAL_ERROR "${where}: ${option} ${file_${option}} is in the KEEP directory, "
                              "where a run's log takes that name")
        endif()
      endif()
    endforeach()
  endif()

  list(POP_FRONT arg_COMMAND program)
  if(TARGET ${program})
    get_target_property(type ${program} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      message(FATAL_ERROR "${where}: ${program} is a ${type} target, not an executable")
    endif()
    set(program "$<TARGET_FILE:${program}>")
  endif()
  add_test(NAME ${arg_NAME} COMMAND pthreads-tulve::command ${stress} -- ${program} ${arg_COMMAND})

  if(DEFINED file_KEEP)
    set(script "${CMAKE_BINARY_DIR}/pthreads-tulve-clear-logs.cmake")
    # Written as it is; CMake 3.18's file(CONFIGURE) drops the newlines.
    file(WRITE "${script}" "${_pthreads_tulve_clear_logs}")
    add_test(NAME ${arg_NAME}.clear_logs COMMAND "${CMAKE_COMMAND}" -P "${script}" "${file_KEEP}")
    set_tests_properties(${arg_NAME}.clear_logs PROPERTIES FIXTURES_SETUP ${arg_NAME}.logs
                         RESOURCE_LOCK "${file_KEEP}")
    set_tests_properties(${arg_NAME} PROPERTIES FIXTURES_REQUIRED ${arg_NAME}.logs)
  endif()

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
