# kx_check_unity_names(<folder> <file>...): the files (paths under <folder>)
# are compiled as one unit, so what one declares at file level is visible to
# the files after it. Two of one name fail to compile, except functions whose
# parameters differ: those overload each other, and a call meant for one file's
# helper may pick the other's without a word. This refuses the build when two
# of the files declare a function, variable or macro of one name at file
# level, so that each file's helpers keep names of their own.
#
# It reads the declarations the way this tree writes them: at the start of a
# line, inside the file's namespaces, the name before the first "(", "=", "{",
# "[" or ";" (members defined as Class::Name, operators, classes, aliases and
# the test macros are left out: a clash among those does not compile).
function(kx_check_unity_names folder)
  set(owners "")
  set(clashes "")
  foreach(file IN LISTS ARGN)
    file(STRINGS ${folder}/${file} lines)
    set(in_raw_string FALSE)
    set(names "")
    foreach(line IN LISTS lines)
      # Text of a raw string literal ("key = value" lines of a config file).
      if(in_raw_string)
        if(line MATCHES "\\)\"")
          set(in_raw_string FALSE)
        endif()
        continue()
      endif()
      if(line MATCHES "R\"\\((.*)$")
        set(rest "${CMAKE_MATCH_1}")
        if(NOT rest MATCHES "\\)\"")
          set(in_raw_string TRUE)
        endif()
      endif()
      set(name "")
      if(line MATCHES "^#[ \t]*define[ \t]+([A-Za-z_][A-Za-z0-9_]*)")
        set(name ${CMAKE_MATCH_1})
      elseif(line MATCHES "^[A-Za-z_]" AND NOT line MATCHES
             "^(namespace|using|template|class|struct|union|enum|extern|typedef|static_assert|friend|public|private|protected|return|TEST|TYPED_TEST|INSTANTIATE_|MATCHER|ACTION|GTEST_)")
        string(REGEX MATCH "^[^(={[]*" head "${line}")
        if(NOT head MATCHES "operator|::[ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*$"
           AND head MATCHES "[A-Za-z0-9_>*&][ \t*&]+([A-Za-z_][A-Za-z0-9_]*)[ \t]*$")
          set(name ${CMAKE_MATCH_1})
        endif()
      endif()
      if(name AND NOT name IN_LIST names)
        list(APPEND names ${name})
        if(DEFINED kx_owner_${name})
          list(APPEND clashes "  ${name}: ${kx_owner_${name}} and ${file}")
        else()
          set(kx_owner_${name} ${file})
        endif()
      endif()
    endforeach()
  endforeach()
  if(clashes)
    list(JOIN clashes "\n" text)
    message(SEND_ERROR "Test files compiled as one unit declare the same names at file level "
                        "(in ${folder}); give each file's helper a name of its own:\n${text}")
  endif()
endfunction()
