// The boot client program: the whole boot is vbc_main in libvbc.
#include "vbc.h"

int main(int argc, char **argv) { return vbc_main(argc, argv); }
