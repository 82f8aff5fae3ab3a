"""The deployment files agree with the service and with each other: the Kubernetes manifest
runs the image this repository builds, as that image starts it, probes the service where it
answers, scales it out safely, and gives it time to drain when it stops; the systemd unit
keeps core dumps (which would hold the key) off and gives it time to drain too. The manifest's schema is checked by scripts/check_manifest.sh."""

import json
import os
import re
import unittest

import yaml  # Debian's python3-yaml

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DEPLOY = os.path.join(ROOT, "deploy")


def read(*parts) -> str:
    with open(os.path.join(ROOT, *parts), encoding="utf-8") as f:
        return f.read()


def load_manifest():
    return {doc["kind"]: doc for doc in yaml.safe_load_all(read("deploy", "kubernetes.yaml"))
            if doc}


def project_version() -> str:
    return re.search(r"^project\(validate_token VERSION ([0-9.]+)", read("CMakeLists.txt"),
                     re.M).group(1)


def drain_seconds() -> int:
    """How long the service drains after SIGTERM at most, as its source sets it."""
    source = read("backend", "validate_token", "platform", "http", "protocol", "time_limits.h")
    return int(re.search(r"drain_timeout\{(\d+)\}", source).group(1))


def containerfile(instruction: str) -> str:
    """The argument of the last `instruction` line of the Containerfile."""
    lines = re.findall(rf"^{instruction}\s+(.+)$", read("Containerfile"), re.M)
    return lines[-1].strip()


class kubernetes_manifest_test(unittest.TestCase):
    def setUp(self):
        self.docs = load_manifest()
        self.assertEqual(sorted(self.docs), ["Deployment", "HorizontalPodAutoscaler",
                                             "NetworkPolicy", "PodDisruptionBudget", "Service"])
        self.deployment = self.docs["Deployment"]
        self.pod = self.deployment["spec"]["template"]
        self.containers = {c["name"]: c for c in self.pod["spec"]["containers"]}
        self.service = self.containers["validate-token"]

    def test_runs_the_image_this_repository_builds_as_it_starts(self):
        self.assertEqual(self.service["image"], f"validate-token:{project_version()}")
        entrypoint = json.loads(containerfile("ENTRYPOINT"))
        self.assertEqual(self.service.get("command", entrypoint), entrypoint)
        self.assertNotIn("args", self.service)
        user, group = containerfile("USER").split(":")
        security = self.pod["spec"]["securityContext"]
        self.assertEqual((security["runAsUser"], security["runAsGroup"]), (int(user), int(group)))

    def test_other_images_are_placeholders_that_cannot_be_pulled(self):
        # The operator's own key service: a reserved .example host fails loudly until replaced.
        for name, container in self.containers.items():
            if name != "validate-token":
                with self.subTest(name):
                    host = container["image"].split("/")[0]
                    self.assertTrue(host.endswith(".example"), container["image"])

    def test_probes_on_healthz_8080(self):
        for probe in ("readinessProbe", "livenessProbe"):
            with self.subTest(probe):
                self.assertEqual(self.service[probe]["httpGet"], {"path": "/healthz", "port": 8080})

    def test_resources_on_every_container(self):
        # The autoscaler's utilization is relative to the CPU request.
        for name, container in self.containers.items():
            with self.subTest(name):
                self.assertTrue(container["resources"]["requests"]["cpu"])
                self.assertTrue(container["resources"]["limits"])

    def test_service_reaches_the_pods(self):
        service = self.docs["Service"]["spec"]
        labels = self.pod["metadata"]["labels"]
        self.assertLessEqual(service["selector"].items(), labels.items())
        self.assertEqual(self.deployment["spec"]["selector"]["matchLabels"], labels)
        ports = {p["name"]: p["containerPort"] for p in self.service["ports"]}
        self.assertEqual([ports.get(p["targetPort"], p["targetPort"]) for p in service["ports"]],
                         [8080])

    def test_scale_out(self):
        labels = self.pod["metadata"]["labels"]
        hpa = self.docs["HorizontalPodAutoscaler"]["spec"]
        target = hpa["scaleTargetRef"]
        self.assertEqual((target["kind"], target["name"]),
                         ("Deployment", self.deployment["metadata"]["name"]))
        # A replica count in the Deployment would reset the autoscaler's on every apply.
        self.assertNotIn("replicas", self.deployment["spec"])
        [metric] = hpa["metrics"]
        self.assertEqual(metric["containerResource"]["name"], "cpu")
        self.assertIn(metric["containerResource"]["container"], self.containers)

        pdb = self.docs["PodDisruptionBudget"]["spec"]
        self.assertLessEqual(pdb["selector"]["matchLabels"].items(), labels.items())
        # A drain must leave at least one copy serving.
        self.assertGreaterEqual(hpa["minReplicas"] - pdb["maxUnavailable"], 1)

    def test_pod_being_replaced_keeps_serving_until_its_endpoint_is_gone_then_drains(self):
        pause = self.service["lifecycle"]["preStop"]["sleep"]["seconds"]
        grace = self.pod["spec"].get("terminationGracePeriodSeconds", 30)
        self.assertGreater(pause, 0)
        # The grace period counts the pause too; the drain after SIGTERM must fit in the rest.
        self.assertLess(pause + drain_seconds(), grace)

    def test_only_the_service_port_is_let_in(self):
        policy = self.docs["NetworkPolicy"]["spec"]
        self.assertLessEqual(policy["podSelector"]["matchLabels"].items(),
                             self.pod["metadata"]["labels"].items())
        self.assertEqual(policy["policyTypes"], ["Ingress"])
        ports = [p["port"] for rule in policy["ingress"] for p in rule["ports"]]
        self.assertEqual(ports, [8080])


class systemd_unit_test(unittest.TestCase):
    def test_no_core_dumps(self):
        self.assertRegex(read("deploy", "validate_token.service"), r"(?m)^LimitCORE=0$")

    def test_stopping_leaves_time_for_the_drain(self):
        stop = re.search(r"(?m)^TimeoutStopSec=(\d+)$", read("deploy", "validate_token.service"))
        self.assertIsNotNone(stop, "TimeoutStopSec= (default 90 s) is not set")
        self.assertGreater(int(stop.group(1)), drain_seconds())


if __name__ == "__main__":
    unittest.main()
