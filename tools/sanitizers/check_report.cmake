# Runs one suppression test program and checks what ThreadSanitizer said:
#   cmake -DPROGRAM=... -DKIND="data race" -DFUNCTION=name -DCOUNT=n
#         [-DDECOY=ON] -P check_report.cmake
# The program must end with the sanitizer's status after a report (66), say
# "reported COUNT warnings", and every report must be of KIND with a frame in
# FUNCTION, the planted fault. With DECOY=ON the program is run with "decoy",
# which replaces its fault by one of the same kind elsewhere in our code: the
# check must then refuse it, and this script passes only if it does.
set(args)
if(DECOY)
  set(args decoy)
endif()
execute_process(COMMAND ${PROGRAM} ${args} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${err}")

set(problems)
if(NOT status STREQUAL "66")
  list(APPEND problems "exit status ${status}, not the sanitizer's 66")
endif()
if(NOT err MATCHES "ThreadSanitizer: reported ([0-9]+) warnings")
  list(APPEND problems "no count of reports")
elseif(NOT CMAKE_MATCH_1 EQUAL COUNT)
  list(APPEND problems "${CMAKE_MATCH_1} reports, not ${COUNT}")
endif()
# One report: from its WARNING line to its SUMMARY line.
string(REGEX MATCHALL "WARNING: ThreadSanitizer: [^\n]*\n([^\n]*\n)*SUMMARY: ThreadSanitizer: [^\n]*" reports "${err}")
set(of_kind 0)
foreach(report IN LISTS reports)
  string(REGEX MATCH "^WARNING: ThreadSanitizer: [^\n(]*" heading "${report}")
  if(NOT heading MATCHES "^WARNING: ThreadSanitizer: ${KIND} *$")
    list(APPEND problems "a report of another kind: ${heading}")
    continue()
  endif()
  math(EXPR of_kind "${of_kind} + 1")
  if(NOT report MATCHES "\n +#[0-9]+ ${FUNCTION}[ (]")
    list(APPEND problems "a ${KIND} report without a frame in ${FUNCTION}")
  endif()
endforeach()

if(DECOY)
  if(of_kind EQUAL 0)
    message(FATAL_ERROR "the decoy gave no ${KIND} report")
  elseif(NOT problems)
    message(FATAL_ERROR "the check took the decoy's report for the planted fault")
  endif()
  message(STATUS "refused as it should be: ${problems}")
elseif(problems)
  string(REPLACE ";" "\n  " problems "${problems}")
  message(FATAL_ERROR "${PROGRAM}:\n  ${problems}")
endif()
