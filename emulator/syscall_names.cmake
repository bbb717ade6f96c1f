# Writes {number, "name"}, lines for every __NR_ macro the compiler knows.
file(WRITE ${OUTPUT}.c "#include <sys/syscall.h>\n")
execute_process(
  COMMAND ${COMPILER} -dM -E ${OUTPUT}.c
  OUTPUT_VARIABLE macros
  RESULT_VARIABLE failed
)
if(failed)
  message(FATAL_ERROR "cannot preprocess <sys/syscall.h> with ${COMPILER}")
endif()
string(REGEX MATCHALL "#define __NR_[a-z0-9_]+ [0-9]+" lines "${macros}")
set(table "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "#define __NR_([a-z0-9_]+) ([0-9]+)" "{\\2, \"\\1\"}," entry "${line}")
  string(APPEND table "${entry}\n")
endforeach()
file(WRITE ${OUTPUT} "${table}")
