# Renders the manual page PAGE as plain UTF-8 text in OUTPUT, for systems
# without man: no bold or underline by overstriking, no escape sequences, no
# hyphenation.
#
#   cmake -DGROFF=... -DPAGE=... -DOUTPUT=... -P page_text.cmake
get_filename_component(folder "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
execute_process(COMMAND "${GROFF}" -t -man -Tutf8 -rHY=0 -P-cbou "${PAGE}"
                OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "groff could not render ${PAGE}: ${status}")
endif()
