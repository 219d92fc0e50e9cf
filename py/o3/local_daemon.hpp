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
//
// `begin_collector_role` is the same with the check of a daemon that the
// configuration names left running on a thread of its own, while the caller
// goes on (a pytest run's workspace, its git facts): `daemon` is that check,
// which `daemon_ready` waits for, giving its error as `load_collector_role`
// does. Nothing may talk to the daemon before it is ready.
#pragma once

#include <future>

#include "env/role_config.hpp"
#include "infra/result.hpp"
#include "pyapi.hpp"

namespace quon::o3 {

PyResult<env::RoleConfig> load_collector_role(bool offline);

struct CollectorRole {
  env::RoleConfig role;
  std::shared_future<infra::Result<void>> daemon;  // not valid: nothing left to check
};
PyResult<CollectorRole> begin_collector_role(bool offline);
PyResult<void> daemon_ready(const CollectorRole& begun);

}  // namespace quon::o3
