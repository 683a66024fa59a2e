// The analytics client's operations for the installer's report queue (quorvas_report::Reporter).
//
// The report queue lives below the SDK and knows no client; the installer's boot binds it to this
// client once, before the first event: Reporter::Instance().BindClient(reporter_binding::ClientOps()).
// The operations are the client's static members and are safe from any thread once it is started.
#pragma once

#include "common/report/reporter.h"

namespace reporter_binding {

quorvas_report::Reporter::ClientOps ClientOps();

}  // namespace reporter_binding
