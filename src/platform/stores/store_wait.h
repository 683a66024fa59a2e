// How long a connection to one of the SQLite stores on this machine waits for another process's
// lock before a statement gives up with "database is locked". Every store that several processes
// share opens its connections with it: the registry hives, the firewall and service stores, the
// analytics event store.
#pragma once

namespace platform {

inline constexpr int kStoreBusyTimeoutMs = 5000;

}  // namespace platform
