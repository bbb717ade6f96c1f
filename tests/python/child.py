"""Runs one snippet with the binding under revozavoz-sim and writes what
happened as JSON to the file named first: the WatchdogError or other
exception it raised, the value it left in `result`, and any descriptor it
left open."""

import json
import os
import sys

import revozavoz


def open_descriptors():
    return set(os.listdir("/proc/self/fd"))


outcome_path, code = sys.argv[1], sys.argv[2]
namespace = {name: getattr(revozavoz, name) for name in revozavoz.__all__}
namespace["revozavoz"] = revozavoz
outcome = {}
before = open_descriptors()
try:
    exec(code, namespace)
    if "result" in namespace:
        outcome["result"] = namespace["result"]
except revozavoz.WatchdogError as failure:
    outcome["error"] = {
        "operation": failure.operation,
        "code": failure.code,
        "name": failure.name,
        "errno": failure.errno,
        "message": failure.message,
        "text": str(failure),
    }
except Exception as failure:
    outcome["exception"] = f"{type(failure).__name__}: {failure}"
outcome["leaked"] = sorted(open_descriptors() - before)
with open(outcome_path, "w") as out:
    json.dump(outcome, out)
