// The collector's role configuration, with the local daemon made ready
// first where the run is to use it.
//
// On a machine where no environment was chosen yet (no `default.env`), the
// local daemon is the default: it is started before the role configuration
// is read, since starting it writes `default.env` and the local environment's
// files that the reading needs. Where the configuration then names the local
// environment, the daemon is made ready too (recognised when it runs). An
// offline process never starts it. A daemon that cannot be made ready is a
// `QuonUserError` with the message users read; a configuration that cannot be
// read, the `OSError` conversion of its error.
#pragma once

#include "env/role_config.hpp"
#include "pyapi.hpp"

namespace quon::o3 {

PyResult<env::RoleConfig> load_collector_role(bool offline);

}  // namespace quon::o3
