#include <khost/dm642pci.h>
