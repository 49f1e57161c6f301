#!/usr/bin/env bash
# A plug-in library exports the C entry of tvplugin.h and nothing else; both plug-ins' tests run
# this on their library.
set -euo pipefail
library="$1"
expected="tvplugin_create tvplugin_free tvplugin_get_property tvplugin_invoke tvplugin_pump tvplugin_release tvplugin_set_property"
exported="$(nm -D --defined-only "$library" | awk '{print $3}' | sort | tr '\n' ' ' | sed 's/ $//')"
if [ "$exported" != "$expected" ]; then
    echo "exported: $exported"
    echo "expected: $expected"
    exit 1
fi
echo "1 passed, 0 failed"
