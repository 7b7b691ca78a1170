# Writes OUTPUT: one C++ initialiser per file in FILES (a ;-list),
#   {"NAME", SIZE, "\x..."},
# for a table of files carried inside a program. Missing files are left out.
# cmake -DOUTPUT=... -DFILES=a|b -P embed_files.cmake
string(REPLACE "|" ";" FILES "${FILES}")
set(text "")
foreach(file ${FILES})
  if(NOT EXISTS ${file})
    continue()
  endif()
  get_filename_component(name ${file} NAME)
  file(READ ${file} hex HEX)
  file(SIZE ${file} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  # Lines of 64 bytes, so that compilers and editors stay happy.
  string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n    \"" escaped "${escaped}")
  string(APPEND text "{\"${name}\", ${size},\n    \"${escaped}\"},\n")
endforeach()
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUTPUT} "${text}")
endif()
