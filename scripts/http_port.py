#!/usr/bin/env python3
"""Prints the control API port the backend will use with a data folder.

Usage: http_port.py DATA_DIR [backend flags...]

An -http-port flag wins; else network.httpPort of DATA_DIR/config.json, read
the way the backend reads it (keys matched without case, the later member
wins, null ignored, an integer 1-65535 only); else the default 3333. A missing
or broken file gives the default: the backend starts on defaults then too.
"""
import json
import sys

DEFAULT = 3333
# The backend's flags that take no value.
SWITCHES = ("version", "h", "help")


def flag_value(args, name):
    """The last value of -name/--name (as "=value" or the next argument)."""
    value = None
    i = 0
    while i < len(args):
        a = args[i]
        if not a.startswith("-") or a in ("-", "--"):
            break
        bare = a[2:] if a.startswith("--") else a[1:]
        flag, eq, inline = bare.partition("=")
        if not eq and flag not in SWITCHES:
            inline = args[i + 1] if i + 1 < len(args) else None
            i += 1
        if flag == name:
            value = inline
        i += 1
    return value


def member(pairs, key):
    found = None
    for k, v in pairs:
        if k.lower() == key.lower() and v is not None:
            found = v
    return found


def port_in(path):
    try:
        with open(path, "rb") as f:
            doc = json.loads(f.read(), object_pairs_hook=lambda p: ("obj", p))
    except (OSError, ValueError, RecursionError):
        return None
    if not isinstance(doc, tuple):
        return None
    network = member(doc[1], "network")
    if not isinstance(network, tuple):
        return None
    port = member(network[1], "httpPort")
    if isinstance(port, int) and not isinstance(port, bool) and 1 <= port <= 65535:
        return port
    return None


def main():
    data, args = sys.argv[1], sys.argv[2:]
    data = flag_value(args, "data") or data
    given = flag_value(args, "http-port")
    if given is not None:
        print(given)
        return
    print(port_in(data + "/config.json") or DEFAULT)


main()
