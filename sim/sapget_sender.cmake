# sapget_sender: head-end for sapget's announcement form and block format (tests and demo).
vela_program(sapget_sender SOURCES sapget_sender.cpp NOINSTALL)
