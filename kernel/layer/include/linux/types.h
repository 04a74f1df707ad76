#include <khost/kernel.h>
