# Shared helpers for the scripts in this folder; sourced, never run.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The tools are Debian's (python3-zeroconf, say, is installed for /usr/bin/python3): a python3
# of another installation earlier in PATH lacks those modules, and a version manager's shim
# costs about a second of processor time at every start, which the tests make by the hundred.
export PATH="/usr/bin:/bin:$PATH"
JOBS=$(nproc 2>/dev/null || echo 2)

# Debian packages the build and the tests need: one line per area, so that a new
# area adds a line of its own.
PACKAGES=(g++ cmake ninja-build pkg-config ccache python3)
PACKAGES+=(lld)                                             # scripts/test's linker
PACKAGES+=(libgtest-dev libgmock-dev googletest)           # tests
PACKAGES+=(libbenchmark-dev libexpat1-dev libxml2-utils)   # XML benchmark and envelope checks
PACKAGES+=(tzdata)                                          # scanner date-time tests
PACKAGES+=(jq)                                              # a second JSON reader of what the web-API client writes
PACKAGES+=(libgpiod-dev strace)                              # GPIO lines (release build); device checks
PACKAGES+=(qtbase5-dev fonts-dejavu-core)                   # installer window layer
PACKAGES+=(fonts-wqy-microhei qttranslations5-l10n)         # installer: CJK glyphs, Qt's own button texts
PACKAGES+=(libssl-dev)                                      # passphrase text cipher (libcrypto)
PACKAGES+=(libevdev-dev)                                    # virtual keyboard through uinput
PACKAGES+=(libcurl4-openssl-dev)                            # HTTP client
PACKAGES+=(fonts-open-sans fonts-noto-core fonts-noto-cjk qttools5-dev-tools)  # panel: fonts, lrelease and lconvert
PACKAGES+=(xvfb)                                            # panel tests on a 128 x 128 X display
PACKAGES+=(nlohmann-json3-dev)                              # JSON benchmark peer
PACKAGES+=(libusb-1.0-0-dev libusbgx-dev)                   # host USB transport; hub USB gadget
PACKAGES+=(libudev-dev)                                     # USB arrivals and removals (udev monitor)
PACKAGES+=(libmnl-dev)                                      # network adapter change notices (routing netlink)
PACKAGES+=(tcpdump)                                         # packet captures of the host-hub exchange
PACKAGES+=(python3-zeroconf tshark)                         # mDNS responder peer; captures of the discovery queries
PACKAGES+=(umockdev)                                        # a mock USB device tree for the libusb back end
PACKAGES+=(rt-tests)                                          # tick benchmark peer (cyclictest)
# scripts/fuzz only: clang and its runtimes (libFuzzer, the sanitizers), which clang
# merely recommends, so an install without recommendations leaves them out.
FUZZ_PACKAGES=(clang libclang-rt-dev)

# Install the packages that are missing, quietly, without asking.
ensure_packages() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages and not root: ${missing[*]}" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq </dev/null >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
}

# configure BUILD_DIR [cmake args...]
configure() {
  local dir=$1; shift
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$ROOT" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
}
