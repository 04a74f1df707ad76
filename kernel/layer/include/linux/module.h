/*
 * Defines the including module's record unless __NO_VERSION__ is defined.
 */
#ifndef KHOST_LINUX_MODULE_H
#define KHOST_LINUX_MODULE_H
#include <khost/kernel.h>
#ifndef __NO_VERSION__
struct module __this_module;
#endif
#endif
