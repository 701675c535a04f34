#!/bin/sh
# Runs a test (and every process it starts) with a /dev/shm of its own, so the
# fixed names of the library's shared blocks, mutexes and events ("JOV_CLHS",
# "QVR_CLHS_DC_MEM", ...) never meet those of another test run on the machine.
# Needs a private mount namespace (root, or user namespaces); without one the
# test runs as it is.
if [ -z "$QVR_PRIVATE_SHM" ] && unshare -m true 2>/dev/null; then
    exec unshare -m sh -c '
        if mount -t tmpfs -o mode=1777 qvr-test-shm /dev/shm 2>/dev/null; then
            # Named objects prefer the runtime directory: point it into the private mount too.
            mkdir -m 700 /dev/shm/run && export XDG_RUNTIME_DIR=/dev/shm/run
        else
            echo "private_shm: no private /dev/shm, running with the shared one" >&2
        fi
        QVR_PRIVATE_SHM=1 exec "$@"' sh "$@"
fi
exec "$@"
