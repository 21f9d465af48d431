# Fails when an object of a UEFI image has sections that only a C/C++
# runtime would process: constructor and terminator tables or thread-local
# data. Nothing in firmware runs them, so their code would silently not run.
# Bitcode objects (link-time optimisation) are checked through the object
# that the link compiled from them, which the caller passes too.
#   cmake -DREADOBJ=<llvm-readobj> -P efi-check-objects.cmake -- <objects...>
set(bad_sections "^(\\.CRT\\$X[CIPTL].*|\\.ctors.*|\\.dtors.*|\\.init_array.*|\\.fini_array.*|\\.tls.*)$")
set(failed FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 0 ${last})
  set(object "${CMAKE_ARGV${i}}")
  if(NOT object MATCHES "\\.(o|obj)$")
    continue()
  endif()
  file(READ ${object} magic LIMIT 4 HEX)
  if(magic STREQUAL "4243c0de")
    continue()
  endif()
  execute_process(COMMAND ${READOBJ} --sections ${object} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot read ${object}")
  endif()
  string(REGEX MATCHALL "Name: [^ \n]+" names "${listing}")
  foreach(entry ${names})
    string(REPLACE "Name: " "" name "${entry}")
    if(name MATCHES "${bad_sections}")
      message(SEND_ERROR "${object}: section ${name}: global constructors, destructors or thread-local data")
      set(failed TRUE)
    endif()
  endforeach()
endforeach()
if(failed)
  message(FATAL_ERROR "an image object needs a C++ runtime")
endif()
