# Puts the page together as one file: the page's script, and the worker's
# (the converter module and the code that drives it), go inside index.html.
# Run by web/CMakeLists.txt with SOURCE_DIR, MODULE, OUTPUT, and the project's
# VERSION and HOMEPAGE, which the page names.
cmake_minimum_required(VERSION 3.25)  # "@NAME@" in a string is text, not a variable
file(READ "${SOURCE_DIR}/index.html" html)
file(READ "${SOURCE_DIR}/page.js" page)
file(READ "${MODULE}" module)
file(READ "${SOURCE_DIR}/worker.js" worker)
string(CONCAT converter "${module}" "\n" "${worker}")
# Inside a script element, these would end it early.
foreach(part page converter)
  string(TOLOWER "${${part}}" lower)
  if(lower MATCHES "</script|<!--")
    message(FATAL_ERROR "the ${part} script holds text that would end its script element")
  endif()
endforeach()
# The address and version first: the scripts are not searched for them.
string(REPLACE "@HOMEPAGE@" "${HOMEPAGE}" html "${html}")
string(REPLACE "@VERSION@" "${VERSION}" html "${html}")
string(REPLACE "@CONVERTER@" "${converter}" html "${html}")
string(REPLACE "@PAGE@" "${page}" html "${html}")
file(WRITE "${OUTPUT}" "${html}")
