#!/usr/bin/env bash
# Installs the Debian packages zelk needs; only the missing ones.
#   setup.sh run   what building and running zelk needs
#   setup.sh test  that, and what the tests, sanitizer builds and fuzzers need
set -euo pipefail
# Everything it prints goes to standard error: `make run` keeps standard output for zelk.
exec >&2

what="${1:-test}"

# Building zelk, and what it runs: git (the clone it works from).
packages=(
  build-essential cmake g++ pkg-config git
  nlohmann-json3-dev libjq-dev libonig-dev libfmt-dev libutf8proc-dev
  libcurl4-openssl-dev libssl-dev openssl zlib1g-dev
)

case "$what" in
  run) ;;
  test)
    # The unit tests (GoogleTest), the jq program the filter is checked
    # against, the end-to-end tests, their shells and strace (which holds a
    # write open for the race tests), and the fuzzers (clang).
    packages+=(
      libgtest-dev libgmock-dev jq
      python3 tmux zsh fish strace
      clang-16 libclang-rt-16-dev llvm-16
    )
    # Node and npm run the agent servers' real clients: Debian's only when none is on PATH.
    command -v node >/dev/null 2>&1 || packages+=(nodejs)
    command -v npm >/dev/null 2>&1 || packages+=(npm)
    ;;
  *)
    echo "usage: setup.sh run|test" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
