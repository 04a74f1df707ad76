// dialogcgi's program, compiled into its fuzz target with its entry point renamed.
#define main dialogcgi_main
#include "../dialogcgi.cpp"
