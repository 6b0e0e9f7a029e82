# Runs kbuild over the modules in WORK against the kernel tree KDIR with W=1;
# fails on an error or on any warning, else touches WORK/kbuild.stamp.
execute_process(
  COMMAND ${MAKE} -C ${KDIR} M=${WORK} W=1 -j2 modules
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output
  RESULT_VARIABLE result)
file(WRITE ${WORK}/kbuild.log "${output}")
string(REGEX MATCHALL "[^\n]*[Ww][Aa][Rr][Nn][Ii][Nn][Gg][^\n]*" warnings "${output}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "kbuild failed (log ${WORK}/kbuild.log):\n${output}")
endif()
if(warnings)
  message(FATAL_ERROR "kbuild warnings (log ${WORK}/kbuild.log):\n${output}")
endif()
file(TOUCH ${WORK}/kbuild.stamp)
