"""daemon.yaml: the daemon's listening ports.

The sensor reads the same file to find the daemon, and rewrites it in normal
form; both create it with these defaults and help comments when it is
missing. Only `web_port` and `kv_port` are served: the daemon listens on the
loopback interface alone, so `listen_on_docker_bridge` and
`extra_listen_addrs` are read, checked and reported as not served.
"""

import dataclasses
import pathlib

import yaml

from .paths import atomic_write

DEFAULT_TEXT = """\
# Listening addresses for the daemon's services.
listen:
  # Docker bridge gateway address. 172.17.0.1 is Linux docker0's default;
  # change for rootless Docker, Podman, or a custom bridge.
  docker_bridge_addr: 172.17.0.1
  # Also bind the daemon on `docker_bridge_addr` so containers on the
  # default bridge can reach its services via localhost without --network=host.
  listen_on_docker_bridge: false
  # Additional addresses to bind (VPN interface, bond IP, ...). Port is
  # reused from the default listener.
  extra_listen_addrs: []
  # Web service listen port. Default is 29111.
  web_port: 29111
  # KV service listen port. Default is 29120.
  kv_port: 29120
"""


class ConfigError(Exception):
    pass


@dataclasses.dataclass
class ListenConfig:
    docker_bridge_addr: str = "172.17.0.1"
    listen_on_docker_bridge: bool = False
    extra_listen_addrs: list = dataclasses.field(default_factory=list)
    web_port: int = 29111
    kv_port: int = 29120


class _UniqueKeyLoader(yaml.SafeLoader):
    pass


def _mapping(loader, node, deep=False):
    seen = set()
    for key_node, _ in node.value:
        key = loader.construct_object(key_node, deep=deep)
        if key in seen:
            raise ConfigError("duplicate field `%s`" % key)
        seen.add(key)
    return yaml.SafeLoader.construct_mapping(loader, node, deep)


_UniqueKeyLoader.add_constructor(yaml.resolver.BaseResolver.DEFAULT_MAPPING_TAG, _mapping)


def _port(value, key):
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 65535:
        raise ConfigError("invalid value for `%s`: expected a port from 0 to 65535, got %r" % (key, value))
    return value


def parse(text: str) -> ListenConfig:
    doc = yaml.load(text, Loader=_UniqueKeyLoader)
    if not isinstance(doc, dict):
        raise ConfigError("expected a mapping")
    if "listen" not in doc:
        raise ConfigError("missing field `listen`")
    listen = doc["listen"] or {}
    if not isinstance(listen, dict):
        raise ConfigError("invalid type for `listen`: expected a mapping")
    cfg = ListenConfig()
    if "docker_bridge_addr" in listen:
        if not isinstance(listen["docker_bridge_addr"], str):
            raise ConfigError("invalid type for `docker_bridge_addr`: expected a string")
        cfg.docker_bridge_addr = listen["docker_bridge_addr"]
    if "listen_on_docker_bridge" in listen:
        if not isinstance(listen["listen_on_docker_bridge"], bool):
            raise ConfigError("invalid type for `listen_on_docker_bridge`: expected a boolean")
        cfg.listen_on_docker_bridge = listen["listen_on_docker_bridge"]
    if "extra_listen_addrs" in listen:
        addrs = listen["extra_listen_addrs"] or []
        if not isinstance(addrs, list) or not all(isinstance(a, str) for a in addrs):
            raise ConfigError("invalid type for `extra_listen_addrs`: expected a list of strings")
        cfg.extra_listen_addrs = addrs
    if "web_port" in listen:
        cfg.web_port = _port(listen["web_port"], "web_port")
    if "kv_port" in listen:
        cfg.kv_port = _port(listen["kv_port"], "kv_port")
    return cfg


def load(path: pathlib.Path) -> ListenConfig:
    """Reads `path`, or creates it with the defaults when it does not exist."""
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        path.parent.mkdir(parents=True, exist_ok=True)
        atomic_write(path, DEFAULT_TEXT.encode())
        return ListenConfig()
    except (OSError, UnicodeDecodeError) as e:
        raise ConfigError("%s: %s" % (path, e)) from None
    try:
        return parse(text)
    except (ConfigError, yaml.YAMLError) as e:
        raise ConfigError("%s: %s" % (path, e)) from None
