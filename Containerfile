# The validate_token service image: the binary of the Debian package, the shared libraries it
# loads, and nothing else (no shell, no package manager). It runs as uid 65532 and listens on
# port 8080; the key service must answer on localhost:5167 in the same network namespace (a
# sidecar in the same pod; see deploy/kubernetes.yaml).
#
# No base image is pulled: the build context is the folder scripts/package.sh assembles
# (build/package/image), whose rootfs/ holds
#   usr/bin/validate_token          from dist/validate-token_<version>_amd64.deb
#   lib/..., lib64/...              the libraries `ldd` names for it, from this Debian 12
#                                   machine (the ones the package depends on)
#   usr/share/doc/*/                LICENSE, the bill of materials (validate-token.cdx.json),
#                                   and the copyright file of each library's package
#   var/lib/dpkg/status.d/          each library's package record and Debian checksums, for
#                                   scanners (scripts/sbom.py)
#   etc/                            deploy/image/etc: hosts and nsswitch.conf, so that
#                                   "localhost" resolves without DNS; passwd and group
#   etc/os-release, debian_version  the Debian release of those libraries (base-files), so that
#                                   scanners name it and match the packages' advisories
# Build it with `scripts/package.sh`, which also saves it as an OCI archive in dist/.
FROM scratch
ARG VERSION
COPY rootfs/ /
LABEL org.opencontainers.image.title="validate-token" \
      org.opencontainers.image.description="HTTP service that checks HMAC-signed JSON Web Tokens" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.licenses="Apache-2.0"
USER 65532:65532
EXPOSE 8080/tcp
ENTRYPOINT ["/usr/bin/validate_token"]
