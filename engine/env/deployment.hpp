// Values of the deployment that several parts of the program share: host
// names of the platform, the daemon's TLS server name, where the `qorl` tool
// is looked for and how it is installed, the default time zone. Set once,
// here, and listed in the README.
#pragma once

#include <string_view>

namespace quon::env {

// The host name of this machine's loopback interface.
inline constexpr std::string_view LOOPBACK_HOST = "localhost";

// The name by which a process in a container reaches the machine that runs the
// container runtime. Whether it resolves tells a client that it runs in a
// container.
inline constexpr std::string_view HOST_GATEWAY_NAME = "host.docker.internal";

// The DNS name that the local daemon's web certificates carry besides (or
// instead of) its addresses. A client that reaches the daemon by an address
// or a loopback or host-gateway name also accepts a certificate for this name.
inline constexpr std::string_view DAEMON_TLS_SERVER_NAME = "daemon.quon.internal";

// The command shown to a user who has no `qorl` tool; it installs the tool
// into ~/.local/bin, where the daemon start looks for it. `quon-qorl` is the
// distribution built from qorl/ of this repository (`pipx install ./qorl`
// from a checkout does the same).
inline constexpr std::string_view QORL_INSTALL_COMMAND = "pipx install quon-qorl";

// A development copy of `qorl`, relative to the repository this program was
// built from; looked for first, and only, in developer (non-NDEBUG) builds.
inline constexpr std::string_view DEV_QORL_RELATIVE_PATH = "build/qorl/qorl";

// The time zone a new project is given, and the example in its help text.
inline constexpr std::string_view DEFAULT_TIMEZONE = "America/Denver";

}  // namespace quon::env
