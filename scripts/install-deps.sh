#!/usr/bin/env bash
# Installs the Debian packages the build needs; does nothing when all are there.
set -euo pipefail
packages=(cmake ninja-build g++ make binutils libgtest-dev libgmock-dev libbenchmark-dev
          clang libclang-rt-14-dev clang-format pkg-config libgmime-3.0-dev nlohmann-json3-dev
          gcovr
          # The real-mail-server backend and its test servers (scripts/mail-server-start.sh).
          libetpan-dev libssl-dev dovecot-imapd dovecot-lmtpd dovecot-submissiond opensmtpd swaks)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
$sudo_cmd apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
