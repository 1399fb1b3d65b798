// SPDX-License-Identifier: GPL-2.0
/* The directives' grammar, built into the module from the bench's own source. */
#include "../sim/model/directives.c"
