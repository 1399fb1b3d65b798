// SPDX-License-Identifier: GPL-2.0
/* The client model, built into the module from the bench's own source. */
#include "../sim/model/client_model.c"
