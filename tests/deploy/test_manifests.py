"""deploy/k8s/: the manifests refer to each other and to the images as they are."""

import pathlib
import re
import subprocess

import yaml

from front import ROOT

K8S = ROOT / "deploy/k8s"


def manifests():
    objects = {}
    for path in sorted(K8S.glob("*.yaml")):
        for doc in yaml.safe_load_all(path.read_text()):
            objects[doc["kind"]] = doc
    return objects


def test_the_manifests_agree_with_each_other_and_with_the_images(exe):
    m = manifests()
    assert set(m) == {"Deployment", "Service", "NetworkPolicy", "HorizontalPodAutoscaler",
                      "PodDisruptionBudget"}
    deployment = m["Deployment"]
    pod = deployment["spec"]["template"]
    labels = pod["metadata"]["labels"]
    containers = {c["name"]: c for c in pod["spec"]["containers"]}
    ports = {p["name"]: p["containerPort"] for c in containers.values() for p in c["ports"]}

    # Everything selects the Deployment's pods.
    assert deployment["spec"]["selector"]["matchLabels"].items() <= labels.items()
    for kind in ("Service", "NetworkPolicy", "PodDisruptionBudget"):
        spec = m[kind]["spec"]
        selector = spec.get("selector") or spec["podSelector"]
        assert selector.get("matchLabels", selector).items() <= labels.items(), kind
    assert m["HorizontalPodAutoscaler"]["spec"]["scaleTargetRef"]["name"] == \
        deployment["metadata"]["name"]

    # The game's port, the players' addresses kept, the probes on the health check.
    service = m["Service"]["spec"]
    assert service["type"] == "LoadBalancer" and service["externalTrafficPolicy"] == "Local"
    assert [ports[p["targetPort"]] for p in service["ports"]] == [1337]
    challenge = containers["challenge"]
    for probe in ("readinessProbe", "livenessProbe"):
        assert challenge[probe]["httpGet"] == {"path": "/healthz", "port": "healthz"}
    assert ports["healthz"] == 45281

    # The grace period covers a game's wall limit and its last output.
    args = dict(a.split("=", 1) for a in challenge["args"])
    limit = int(args.get("--time-limit", 600))
    assert pod["spec"]["terminationGracePeriodSeconds"] >= limit + 15

    # Every setting is one the front takes.
    front = pathlib.Path(exe).parent / "rcbc-serve"
    usage = subprocess.run([str(front), "--help"], capture_output=True, text=True).stdout
    assert all(f"  {name} " in usage for name in args), usage

    # No capability, no escalation; the reward only as a read-only file.
    for c in containers.values():
        context = c["securityContext"]
        assert context["capabilities"] == {"drop": ["ALL"]}
        assert context["allowPrivilegeEscalation"] is False
        assert context["readOnlyRootFilesystem"] is True
        reward = next(e["value"] for e in c["env"] if e["name"] == "REWARD_TEXT_FILE")
        mount = next(v for v in c["volumeMounts"] if reward.startswith(v["mountPath"] + "/"))
        assert mount["readOnly"] is True
    secret = pod["spec"]["volumes"][0]["secret"]
    create = re.search(r"kubectl create secret generic (\S+) --from-file=(\w+)=",
                       (ROOT / "deploy/README.md").read_text())
    assert create and (secret["secretName"], secret["items"][0]["key"]) == create.groups()

    # Players in, nothing out.
    policy = m["NetworkPolicy"]["spec"]
    assert policy["policyTypes"] == ["Ingress", "Egress"] and policy["egress"] == []
    assert {p["port"] for p in policy["ingress"][0]["ports"]} == set(ports.values())
