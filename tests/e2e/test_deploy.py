"""The deployment files: the Kubernetes manifest parses and probes the service where it
answers, and the pod's key service listens where the service looks for it."""

import os
import unittest

import yaml  # Debian's python3-yaml

DEPLOY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy")


def load_manifest():
    with open(os.path.join(DEPLOY, "kubernetes.yaml"), encoding="utf-8") as f:
        return {doc["kind"]: doc for doc in yaml.safe_load_all(f) if doc}


class kubernetes_manifest_test(unittest.TestCase):
    def setUp(self):
        self.docs = load_manifest()
        self.assertEqual(sorted(self.docs), ["Deployment", "Service"])
        self.pod = self.docs["Deployment"]["spec"]["template"]
        self.containers = {c["name"]: c for c in self.pod["spec"]["containers"]}

    def test_probes_on_healthz_8080(self):
        service = self.containers["validate-token"]
        for probe in ("readinessProbe", "livenessProbe"):
            with self.subTest(probe):
                self.assertEqual(service[probe]["httpGet"], {"path": "/healthz", "port": 8080})

    def test_key_service_sidecar_on_loopback_5167(self):
        self.assertEqual(len(self.containers), 2)
        args = self.containers["key-service"]["command"]
        self.assertIn("--host=127.0.0.1", args)
        self.assertIn("--port=5167", args)

    def test_resources_on_every_container(self):
        for name, container in self.containers.items():
            with self.subTest(name):
                self.assertTrue(container["resources"]["requests"])
                self.assertTrue(container["resources"]["limits"])

    def test_service_reaches_the_pods(self):
        service = self.docs["Service"]["spec"]
        labels = self.pod["metadata"]["labels"]
        self.assertLessEqual(service["selector"].items(), labels.items())
        self.assertEqual(self.docs["Deployment"]["spec"]["selector"]["matchLabels"], labels)
        ports = {p["name"]: p["containerPort"] for p in self.containers["validate-token"]["ports"]}
        self.assertEqual([ports.get(p["targetPort"], p["targetPort"]) for p in service["ports"]],
                         [8080])


if __name__ == "__main__":
    unittest.main()
