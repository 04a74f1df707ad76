# statuscgi: a status CGI of the web front end, for the browser tests and the demo.
vela_program(statuscgi SOURCES ${CMAKE_CURRENT_LIST_DIR}/statuscgi.cpp LIBS libqtext libipc NOINSTALL)
