"""deploy/k8s/: every overlay renders with `kubectl kustomize`, and what it
renders would work on a cluster: probes that the kubelet can resolve, settings
the front takes, a Pod Security level the pod meets, and objects that refer to
each other and to the images as they are."""

import pathlib
import re
import shutil
import subprocess
import urllib.request

import pytest
import yaml

from front import ROOT, Server, free_port

OVERLAYS = ROOT / "deploy/k8s/overlays"
SERVICE_PORTS = {"game": 1337, "metrics": 9101, "healthz": 45281}
NAMESPACE_LABEL = "kubernetes.io/metadata.name"


def render(overlay):
    kubectl = shutil.which("kubectl")
    assert kubectl, "kubectl renders the overlays: scripts/setup.sh installs it"
    done = subprocess.run([kubectl, "kustomize", str(OVERLAYS / overlay)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return {(d["kind"], d["metadata"]["name"]): d for d in yaml.safe_load_all(done.stdout)}


def options(args):
    return dict(a.split("=", 1) if "=" in a else (a, "") for a in args)


@pytest.fixture(scope="module")
def front_usage(exe):
    front = pathlib.Path(exe).parent / "rcbc-serve"
    return subprocess.run([str(front), "--help"], capture_output=True, text=True,
                          timeout=10).stdout


@pytest.fixture(scope="module")
def front_gauges(exe, tmp_path_factory):
    """The gauges a real front serves on its /metrics, as {name: value},
    started with the base Deployment's --max-sessions."""
    args = options(render("generic")[("Deployment", "rcbc")]["spec"]["template"]["spec"]
                   ["containers"][0]["args"])
    port = free_port()
    server = Server(exe, tmp_path_factory.mktemp("front"), "--metrics", f"127.0.0.1:{port}",
                    "--max-sessions", args["--max-sessions"])
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as answer:
            lines = answer.read().decode().splitlines()
    finally:
        server.stop()
    names = {line.split()[2] for line in lines if line.startswith("# TYPE ") and line.endswith(" gauge")}
    return {line.split()[0]: float(line.split()[1]) for line in lines if line.split()[0] in names}


def test_every_overlay_is_here_and_tested():
    assert {p.name for p in OVERLAYS.iterdir()} == {
        "generic", "gke", "eks", "eks-proxy-protocol", "k3s", "restricted", "before-1.30",
        "prometheus-operator", "autoscale-on-sessions", "seccomp-localhost"}


# The monitoring each overlay ships beside the annotations: the scrape object
# and the rules object of the Prometheus it is for.
MONITORING = {"prometheus-operator": ("PodMonitor", "podMetricsEndpoints", "PrometheusRule"),
              "gke": ("PodMonitoring", "endpoints", "Rules")}


def check_monitoring(overlay, by_kind, labels, declared):
    """The overlay's scrape object reaches both containers' metrics by ports
    they declare, and its rules object carries deploy/prometheus/rules.yml."""
    kinds = {"PodMonitor", "PodMonitoring", "PrometheusRule", "Rules"}
    if overlay not in MONITORING:
        assert not kinds & set(by_kind)
        return
    scrape_kind, endpoints_key, rules_kind = MONITORING[overlay]
    assert kinds & set(by_kind) == {scrape_kind, rules_kind}
    scrape = by_kind[scrape_kind]["spec"]
    assert scrape["selector"]["matchLabels"].items() <= labels.items()
    endpoints = {(e["port"], e["path"]) for e in scrape[endpoints_key]}
    assert endpoints == {("metrics", "/metrics"), ("healthz", "/metrics")}
    assert {"metrics"} == set(declared["challenge"]) - {"game"}
    assert {"healthz"} == set(declared["healthcheck"])
    rules = yaml.safe_load((ROOT / "deploy/prometheus/rules.yml").read_text())
    assert by_kind[rules_kind]["spec"]["groups"] == rules["groups"], \
        "a stale copy of the rules: run scripts/rules-objects.sh"
    if overlay == "prometheus-operator":
        # kube-prometheus-stack selects them by its release's label.
        assert by_kind[scrape_kind]["metadata"]["labels"] == \
            by_kind[rules_kind]["metadata"]["labels"] == {"release": "kube-prometheus-stack"}


def check_autoscaling(overlay, hpa, args, front_gauges):
    """Every overlay scales on CPU, which every cluster has; the sessions
    overlay also on a gauge the front really serves, below its cap."""
    metrics = hpa["spec"]["metrics"]
    assert any(m["type"] == "Resource" and m["resource"]["name"] == "cpu" for m in metrics)
    pods = [m["pods"] for m in metrics if m["type"] == "Pods"]
    if overlay != "autoscale-on-sessions":
        assert not pods
        return
    [metric] = pods
    assert metric["metric"]["name"] in front_gauges, sorted(front_gauges)
    assert front_gauges["rcbc_max_sessions"] == int(args["--max-sessions"])
    # The average must be reached before a pod is full, or it never scales.
    assert metric["target"]["type"] == "AverageValue"
    assert 0 < int(metric["target"]["averageValue"]) < int(args["--max-sessions"])


def test_the_adapter_rule_serves_the_autoscalers_metric(front_gauges):
    """prometheus-adapter-rule.yaml exposes, per pod, the very series the
    sessions overlay's HPA asks for; it is left out of what the overlay
    applies, as it belongs in the adapter's own configuration."""
    overlay = "autoscale-on-sessions"
    objects = render(overlay)
    adapter = yaml.safe_load((OVERLAYS / overlay / "prometheus-adapter-rule.yaml").read_text())
    assert ("ConfigMap", adapter["metadata"]["name"]) not in objects
    [metric] = [m["pods"]["metric"]["name"]
                for m in objects[("HorizontalPodAutoscaler", "rcbc")]["spec"]["metrics"]
                if m["type"] == "Pods"]
    config_map = yaml.safe_load((OVERLAYS / overlay / "prometheus-adapter-rule.yaml").read_text())
    [rule] = yaml.safe_load(config_map["data"]["config.yaml"])["rules"]
    series = re.fullmatch(r'(\w+)\{(.*)\}', rule["seriesQuery"])
    assert series and series.group(1) == metric and series.group(1) in front_gauges
    overrides = rule["resources"]["overrides"]
    assert {k: v["resource"] for k, v in overrides.items()} == {"namespace": "namespace", "pod": "pod"}
    assert set(re.findall(r'(\w+)!=""', series.group(2))) == set(overrides)
    assert re.fullmatch(rule["name"]["matches"], metric) and rule["name"]["as"] == metric
    # A gauge: its value per pod, no rate, grouped as the adapter asks.
    query = rule["metricsQuery"]
    assert "<<.Series>>{<<.LabelMatchers>>}" in query and "by (<<.GroupBy>>)" in query
    assert "rate(" not in query
    # The guide's Helm values carry the same rule.
    helm = re.search(r"```yaml\n(rules:\n  custom:\n.*?)```", (ROOT / "deploy/README.md").read_text(),
                     re.S)
    assert helm and yaml.safe_load(helm.group(1))["rules"]["custom"] == [rule]


@pytest.mark.parametrize("overlay", sorted(p.name for p in OVERLAYS.iterdir()))
def test_the_rendered_overlay_would_work_on_a_cluster(overlay, front_usage, front_gauges):
    objects = render(overlay)
    by_kind = {kind: doc for (kind, _), doc in objects.items()}
    assert {"Namespace", "Deployment", "Service", "NetworkPolicy", "HorizontalPodAutoscaler",
            "PodDisruptionBudget"} <= set(by_kind)
    namespace = by_kind["Namespace"]["metadata"]
    assert all(d["metadata"].get("namespace") == namespace["name"]
               for d in objects.values() if d["kind"] != "Namespace")

    deployment = by_kind["Deployment"]
    pod = deployment["spec"]["template"]
    spec = pod["spec"]
    labels = pod["metadata"]["labels"]
    annotations = pod["metadata"].get("annotations", {})
    containers = {c["name"]: c for c in spec["containers"]}
    challenge, health = containers["challenge"], containers["healthcheck"]
    args = options(challenge["args"])

    # Everything selects the Deployment's pods; the autoscaler alone sets
    # the count, so applying again never resets it.
    assert deployment["spec"]["selector"]["matchLabels"].items() <= labels.items()
    for kind in ("Service", "NetworkPolicy", "PodDisruptionBudget"):
        selector = by_kind[kind]["spec"].get("selector") or by_kind[kind]["spec"]["podSelector"]
        assert selector.get("matchLabels", selector).items() <= labels.items(), kind
    assert by_kind["HorizontalPodAutoscaler"]["spec"]["scaleTargetRef"]["name"] == \
        deployment["metadata"]["name"]
    assert "replicas" not in deployment["spec"]
    assert spec["imagePullSecrets"] == []  # the hook for a private registry's Secret
    assert [c["topologyKey"] for c in spec["topologySpreadConstraints"]] == \
        ["kubernetes.io/hostname", "topology.kubernetes.io/zone"]

    # Ports: the game, the front's metrics, the health check's /healthz.
    declared = {c["name"]: {p["name"]: p["containerPort"] for p in c["ports"]}
                for c in containers.values()}
    assert declared == {"challenge": {"game": 1337, "metrics": 9101},
                        "healthcheck": {"healthz": 45281}}
    assert args["--metrics"] == "0.0.0.0:9101"
    assert "--port" not in args  # the image listens on 1337

    # The kubelet resolves a probe's named port in the probe's own container
    # only; a number reaches whatever listens in the pod.
    pod_ports = {n for ports in declared.values() for n in ports.values()}
    for container in containers.values():
        for kind in ("readinessProbe", "livenessProbe", "startupProbe"):
            if kind in container:
                port = container[kind]["httpGet"]["port"]
                resolved = port if isinstance(port, int) else declared[container["name"]].get(port)
                assert resolved in pod_ports, (container["name"], kind, port)
    # Ready: the health check wins games end to end. Alive: the front's own
    # event loop answers, whoever plays.
    assert challenge["readinessProbe"]["httpGet"] == {"path": "/healthz", "port": 45281}
    assert challenge["livenessProbe"]["httpGet"] == {"path": "/livez", "port": 9101}
    assert (annotations["prometheus.io/scrape"], annotations["prometheus.io/port"],
            annotations["prometheus.io/path"]) == ("true", "9101", "/metrics")
    # The health check connects from an address the front reserves slots for.
    assert health["args"][health["args"].index("--host") + 1] == "127.0.0.1"
    assert "--reserved-for" not in args or "127.0.0.1" in args["--reserved-for"].split(",")

    # The grace period covers the preStop delay, a game's wall limit and
    # its last output.
    delay = challenge["lifecycle"]["preStop"]["exec"]["command"]
    assert delay[0] == "/bin/sleep"
    limit = int(args.get("--time-limit", 600))
    assert spec["terminationGracePeriodSeconds"] >= int(delay[1]) + limit + 15

    # Every setting is one the front takes.
    unknown = [name for name in args if f"  {name} " not in front_usage]
    assert not unknown, f"rcbc-serve --help lists no {unknown}"

    # No capability, no escalation; the reward only as a read-only file.
    for c in containers.values():
        context = c["securityContext"]
        assert context["capabilities"] == {"drop": ["ALL"]}
        assert context["allowPrivilegeEscalation"] is False
        assert context["readOnlyRootFilesystem"] is True
        reward = next(e["value"] for e in c["env"] if e["name"] == "REWARD_TEXT_FILE")
        mount = next(v for v in c["volumeMounts"] if reward.startswith(v["mountPath"] + "/"))
        assert mount["readOnly"] is True
    secret = spec["volumes"][0]["secret"]
    create = re.search(r"kubectl create secret generic (\S+) -n (\S+) --from-file=(\w+)=",
                       (ROOT / "deploy/README.md").read_text())
    assert create and create.groups() == (secret["secretName"], namespace["name"],
                                          secret["items"][0]["key"])

    # The proof of work's rounds come from a ConfigMap's file, mounted as a
    # folder (a subPath would never see the kubelet's updates), holding a
    # value the front reads; the guide's kubectl line changes that key.
    path = pathlib.PurePosixPath(args["--pow-difficulty-file"])
    assert "--pow-difficulty" not in args
    [mount] = [v for v in challenge["volumeMounts"] if v["mountPath"] == str(path.parent)]
    assert mount["readOnly"] is True and "subPath" not in mount
    source = next(v for v in spec["volumes"] if v["name"] == mount["name"])["configMap"]
    [item] = [i for i in source["items"] if i["path"] == path.name]
    config_map = objects[("ConfigMap", source["name"])]
    value = config_map["data"][item["key"]]
    assert value.strip().isdigit() and 0 <= int(value) <= 1000000
    patch = re.search(r"kubectl -n (\S+) patch configmap (\S+) -p '\{\"data\":\{\"(\w+)\":\"(\d+)\"\}\}'",
                      (ROOT / "deploy/README.md").read_text())
    assert patch and patch.groups()[:3] == (namespace["name"], source["name"], item["key"])

    # Pod Security: the namespace's level is one the pod meets.
    level = namespace["labels"]["pod-security.kubernetes.io/enforce"]
    apparmor = {k.rsplit("/", 1)[1]: v for k, v in annotations.items()
                if k.startswith("container.apparmor.security.beta.kubernetes.io/")}
    unconfined = []
    for c in containers.values():
        context = c["securityContext"]
        seccomp = context.get("seccompProfile", spec["securityContext"].get("seccompProfile"))
        assert seccomp, c["name"]
        profiles = [seccomp["type"]]
        if "appArmorProfile" in context:
            profiles.append(context["appArmorProfile"]["type"])
            # Where both are given, a cluster refuses them unless they agree.
            assert c["name"] not in apparmor
        if c["name"] in apparmor:
            profiles.append({"unconfined": "Unconfined",
                             "runtime/default": "RuntimeDefault"}[apparmor[c["name"]]])
        unconfined += [(c["name"], p) for p in profiles if p == "Unconfined"]
        if level == "restricted":
            assert seccomp["type"] in ("RuntimeDefault", "Localhost"), c["name"]
    if unconfined:
        # Unconfined profiles violate baseline as well as restricted.
        assert level == "privileged", unconfined
        assert "--no-namespaces" not in args  # granted only where namespaces need it
    else:
        challenge_context = containers["challenge"]["securityContext"]
        if challenge_context["seccompProfile"]["type"] == "Localhost":
            # The profiles the repository ships, under the names they load as.
            assert challenge_context["seccompProfile"]["localhostProfile"] == "rcbc.json"
            assert (ROOT / "deploy/seccomp/rcbc.json").is_file()
            apparmor_profile = challenge_context["appArmorProfile"]
            assert apparmor_profile["type"] == "Localhost"
            assert f"\nprofile {apparmor_profile['localhostProfile']} " in \
                (ROOT / "deploy/apparmor/rcbc").read_text()
            assert "--no-namespaces" not in args and level == "restricted"
        else:
            assert "--no-namespaces" in args, "the default profiles refuse what namespaces need"

    check_monitoring(overlay, by_kind, labels, declared)
    check_autoscaling(overlay, by_kind["HorizontalPodAutoscaler"], args, front_gauges)

    # Players in on the game's port; both metrics ports only from the
    # monitoring's namespace; nothing out.
    policy = by_kind["NetworkPolicy"]["spec"]
    assert policy["policyTypes"] == ["Ingress", "Egress"] and policy["egress"] == []
    open_ports = {p["port"] for rule in policy["ingress"] if "from" not in rule
                  for p in rule["ports"]}
    assert 1337 in open_ports and 9101 not in open_ports
    metrics_rule = next(r for r in policy["ingress"]
                        if {p["port"] for p in r["ports"]} == {9101, 45281})
    assert [f["namespaceSelector"]["matchLabels"][NAMESPACE_LABEL] for f in metrics_rule["from"]] \
        == (["monitoring", "gmp-system"] if overlay == "gke" else ["monitoring"])
    # A port opened beyond the monitoring is opened to a range, never to all.
    balancer_rules = [r for r in policy["ingress"] if r is not metrics_rule
                      and 1337 not in {p["port"] for p in r["ports"]}]
    for rule in balancer_rules:
        assert rule.get("from") and all(f["ipBlock"]["cidr"] not in ("0.0.0.0/0", "::/0")
                                        for f in rule["from"]), rule
    open_ports |= {p["port"] for rule in balancer_rules for p in rule["ports"]}

    # The players' own addresses reach the front, or a PROXY header carries
    # them from a balancer the front trusts.
    service = by_kind["Service"]
    assert [p["targetPort"] for p in service["spec"]["ports"]] == ["game"]
    aws = {k.rsplit("/", 1)[1]: v for k, v in service["metadata"].get("annotations", {}).items()}
    if overlay.startswith("eks"):
        # A rolling update waits for the NLB to see each new pod healthy.
        assert namespace["labels"]["elbv2.k8s.aws/pod-readiness-gate-inject"] == "enabled"
        assert aws["aws-load-balancer-scheme"] == "internet-facing"
        assert aws["aws-load-balancer-healthcheck-port"] == "45281" and 45281 in open_ports
        if overlay == "eks-proxy-protocol":
            assert aws["aws-load-balancer-proxy-protocol"] == "*" and "--proxy-from" in args
        else:
            assert "preserve_client_ip.enabled=true" in aws["aws-load-balancer-target-group-attributes"]
            assert "--proxy-from" not in args
    else:
        assert service["spec"]["externalTrafficPolicy"] == "Local" and not aws
        assert "--proxy-from" not in args and 45281 not in open_ports
