# Writes {number, "name"}, lines for every __NR_ macro that the target's
# <sys/syscall.h> defines: plain numbers, or arm's (__NR_SYSCALL_BASE + N).
# Run at configure time, so that a table it cannot read stops the configure.
function(revozavoz_write_syscall_names output)
  set(flags "")
  # A cross toolchain's root and target, as the compiler itself is given them.
  if(CMAKE_SYSROOT)
    list(APPEND flags --sysroot=${CMAKE_SYSROOT})
  endif()
  if(CMAKE_C_COMPILER_TARGET)
    list(APPEND flags --target=${CMAKE_C_COMPILER_TARGET})
  endif()
  separate_arguments(extra UNIX_COMMAND "${CMAKE_C_FLAGS}")
  file(WRITE ${output}.c "#include <sys/syscall.h>\n")
  execute_process(
    COMMAND ${CMAKE_C_COMPILER} ${flags} ${extra} -dM -E ${output}.c
    OUTPUT_VARIABLE macros
    RESULT_VARIABLE failed
  )
  if(failed)
    message(FATAL_ERROR "cannot preprocess <sys/syscall.h> with ${CMAKE_C_COMPILER}")
  endif()
  set(base 0)
  if(macros MATCHES "#define __NR_SYSCALL_BASE ([0-9]+)\n")
    set(base ${CMAKE_MATCH_1})
  endif()
  string(REGEX MATCHALL "#define __NR_[a-z0-9_]+ [^\n]+" lines "${macros}")
  set(table "")
  set(count 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^#define __NR_([a-z0-9_]+) \\(__NR_SYSCALL_BASE ?\\+ ?([0-9]+)\\)$")
      math(EXPR number "${base} + ${CMAKE_MATCH_2}")
    elseif(line MATCHES "^#define __NR_([a-z0-9_]+) ([0-9]+)$")
      set(number ${CMAKE_MATCH_2})
    else()
      continue()
    endif()
    string(APPEND table "{${number}, \"${CMAKE_MATCH_1}\"},\n")
    math(EXPR count "${count} + 1")
  endforeach()
  # Every Linux architecture has hundreds; an empty table would compile and
  # leave the record without a single name.
  if(count LESS 100)
    message(FATAL_ERROR "read only ${count} system call numbers from <sys/syscall.h> of ${CMAKE_C_COMPILER}")
  endif()
  file(WRITE ${output}.new "${table}")
  file(COPY_FILE ${output}.new ${output} ONLY_IF_DIFFERENT)
endfunction()
