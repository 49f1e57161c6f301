#!/bin/bash
# Runs a test program in a network namespace of its own with only loopback up: gnutls-serv binds
# 0.0.0.0, and nothing may leave the machine. Usage: run-in-netns.sh PROGRAM [ARGS...]
set -euo pipefail
exec unshare -n bash -c 'ip link set lo up && exec "$@"' run-in-netns "$@"
