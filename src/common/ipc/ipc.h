// The IPC layer in one include: packets and client types, the manager, sending and queries.
#pragma once

#include "common/ipc/ipc_manager.h"
#include "common/ipc/ipc_packet.h"
#include "common/ipc/ipc_send.h"
#include "common/ipc/ipc_stats.h"
