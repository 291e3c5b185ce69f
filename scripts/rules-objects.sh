#!/usr/bin/env bash
# Writes deploy/prometheus/rules.yml's groups into the Kubernetes objects
# that carry them: the Prometheus operator's PrometheusRule
# (deploy/k8s/overlays/prometheus-operator/prometheusrule.yaml) and GKE
# Managed Prometheus's Rules (deploy/k8s/overlays/gke/rules.yaml). Run it
# after changing the rules; tests/deploy/test_manifests.py fails while a
# copy differs.
#
# Usage: scripts/rules-objects.sh
set -euo pipefail
cd "$(dirname "$0")/.."
python3 - <<'PY'
import pathlib
import yaml

HEAD = """# The groups of deploy/prometheus/rules.yml, where they are written, tested
# (promtool) and explained; tests/deploy/test_manifests.py checks that this
# copy is the same. After changing them there: scripts/rules-objects.sh
"""


class Dumper(yaml.SafeDumper):
    pass


def text(dumper, value):
    style = "|" if "\n" in value else None
    return dumper.represent_scalar("tag:yaml.org,2002:str", value, style=style)


Dumper.add_representer(str, text)
groups = yaml.safe_load(pathlib.Path("deploy/prometheus/rules.yml").read_text())["groups"]
objects = {
    "deploy/k8s/overlays/prometheus-operator/prometheusrule.yaml": (
        "monitoring.coreos.com/v1", "PrometheusRule", {"release": "kube-prometheus-stack"}),
    "deploy/k8s/overlays/gke/rules.yaml": ("monitoring.googleapis.com/v1", "Rules", None),
}
for path, (api, kind, labels) in objects.items():
    metadata = {"name": "rcbc", **({"labels": labels} if labels else {})}
    body = {"apiVersion": api, "kind": kind, "metadata": metadata, "spec": {"groups": groups}}
    pathlib.Path(path).write_text(HEAD + yaml.dump(body, Dumper=Dumper, sort_keys=False,
                                                   width=120, allow_unicode=True))
    print(f"rules-objects: {path}")
PY
