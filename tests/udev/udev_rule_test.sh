#!/usr/bin/env bash
# The udev rule for USB serial adapters, run by udev itself: `udevadm test` on made-up devices
# (umockdev: a USB device with its idVendor and idProduct, its interface and the tty below it),
# with the rule among the machine's own rules. For each adapter the rule is for (every product,
# from a list of this test's own that the rule's products must equal), its tty must get
# ID_MM_DEVICE_IGNORE=1, the uaccess tag, and group dialout with mode 0660 from the rule; for an
# adapter it does not list, and for a built-in port, the rule must do nothing.
#
# udevadm test writes udev's database under /run/udev and links under /dev: it runs in a mount
# namespace of its own with a private /run and /dev (root, or a user namespace), so nothing of it
# reaches the machine. The rule goes to /run/udev/rules.d there, where udev reads rules too.
#
# Usage: tests/udev/udev_rule_test.sh RULE_FILE      (prints one line per case; status 0 = all right)
set -uo pipefail

if [ "${1:-}" = "--inside" ]; then
  # In the private namespace: $2 the rule, $3 a scratch directory.
  rule=$2 work=$3
  mount -n -t tmpfs tmpfs /run || exit 1
  mkdir -p /run/udev/rules.d && cp "$rule" /run/udev/rules.d/60-brenvik-serial.rules || exit 1
  # A /dev with what the tools need and ptys of its own (umockdev gives a tty a pty).
  mkdir "$work/dev" && mount -n -t tmpfs tmpfs "$work/dev" || exit 1
  for n in null zero full random urandom; do
    : >"$work/dev/$n" && mount -n --bind "/dev/$n" "$work/dev/$n" || exit 1
  done
  mkdir "$work/dev/pts" && mount -n -t devpts -o newinstance,ptmxmode=0666 devpts "$work/dev/pts" || exit 1
  ln -s pts/ptmx "$work/dev/ptmx"
  mount -n --move "$work/dev" /dev || exit 1
  for device in "$work"/*.umockdev; do
    # Each device as if it were the first one plugged in: no database, links or tags of another.
    rm -rf /run/udev/data /run/udev/links /run/udev/tags /dev/serial /dev/char
    tty=$(sed -n 's/^N: \(tty[A-Za-z]*[0-9]*\)$/\1/p' "$device")
    umockdev-run --device "$device" -- udevadm test --action=add "/sys/class/tty/$tty" >"${device%.umockdev}.out" 2>&1
  done
  exit 0
fi

rule=${1:?usage: $0 RULE_FILE}
for tool in udevadm umockdev-run unshare; do
  command -v "$tool" >/dev/null || { echo "udev rule test: $tool is missing (scripts/setup.sh installs udev, umockdev)"; exit 1; }
done
rule=$(realpath "$rule")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A USB serial adapter in umockdev's record format: the USB device, its interface, the tty.
# $1 case name, $2 idVendor, $3 idProduct, $4 tty (ttyUSB0: a converter's driver, a tty device
# under the interface; ttyACM0: CDC ACM, a tty class device straight under the interface).
usb_adapter() {
  local usb=/devices/pci0000:00/0000:00:14.0/usb1/1-1 tty_path
  if [[ $4 == ttyACM* ]]; then tty_path=$usb/1-1:1.0/tty/$4; else tty_path=$usb/1-1:1.0/$4/tty/$4; fi
  cat >"$work/$1.umockdev" <<EOF
P: $usb
N: bus/usb/001/002
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
E: DRIVER=usb
E: BUSNUM=001
E: DEVNUM=002
A: idVendor=$2
A: idProduct=$3
A: manufacturer=Test
A: product=Serial $2:$3
A: serial=T$2$3
A: busnum=1
A: devnum=2

P: $usb/1-1:1.0
E: SUBSYSTEM=usb
E: DEVTYPE=usb_interface
A: bInterfaceNumber=00
A: bInterfaceClass=ff

P: $tty_path
N: $4
E: SUBSYSTEM=tty
E: DEVNAME=/dev/$4
E: MAJOR=188
E: MINOR=0
EOF
}

# A built-in port: a tty with no USB device above it.
builtin_port() {
  cat >"$work/$1.umockdev" <<EOF
P: /devices/platform/serial8250
E: SUBSYSTEM=platform
E: DRIVER=serial8250

P: /devices/platform/serial8250/tty/ttyS0
N: ttyS0
E: SUBSYSTEM=tty
E: DEVNAME=/dev/ttyS0
E: MAJOR=4
E: MINOR=64
EOF
}

# Every adapter the rule is for, kept here on its own rather than read from the rule, so that a
# product left out of the rule is missed: name, idVendor, idProduct, its tty (the CH9102 and
# CH343 are CDC ACM devices, as the STM32's port is).
adapters=(
  "ftdi-ft232r 0403 6001 ttyUSB0"
  "ftdi-ft2232 0403 6010 ttyUSB0"
  "ftdi-ft4232 0403 6011 ttyUSB0"
  "ftdi-ft232h 0403 6014 ttyUSB0"
  "ftdi-ft-x 0403 6015 ttyUSB0"
  "cp2102 10c4 ea60 ttyUSB0"
  "cp2105 10c4 ea70 ttyUSB0"
  "cp2108 10c4 ea71 ttyUSB0"
  "ch340 1a86 7523 ttyUSB0"
  "ch341 1a86 5523 ttyUSB0"
  "ch9102 1a86 55d4 ttyACM0"
  "ch343 1a86 55d3 ttyACM0"
  "pl2303 067b 2303 ttyUSB0"
  "pl2303gc 067b 23a3 ttyUSB0"
  "pl2303gt 067b 23c3 ttyUSB0"
  "pl2303gl 067b 23d3 ttyUSB0"
  "stm32-vcp 0483 5740 ttyACM0"
)
# Of each listed maker a product the rule does not list, and another maker's adapter.
others=(
  "ftdi-other 0403 6048 ttyUSB0"
  "silabs-other 10c4 ea61 ttyUSB0"
  "wch-other 1a86 7522 ttyUSB0"
  "prolific-other 067b 2304 ttyUSB0"
  "stm-other 0483 5741 ttyACM0"
  "other-maker 1234 5678 ttyACM0"
)

# The rule lists exactly the adapters above: one it lists that is not here would go unchecked.
rule_products=$(sed -nE '/^[[:space:]]*[^#[:space:]]/{
    s/.*ATTRS\{idVendor\}=="([0-9a-f]{4})".*ATTRS\{idProduct\}=="([0-9a-f|]+)".*/\1 \2/p
  }' "$rule" | while read -r vendor products; do
    tr '|' '\n' <<<"$products" | sed "s/^/$vendor:/"
  done | sort)
table_products=$(for a in "${adapters[@]}"; do read -r _ vendor product _ <<<"$a"; echo "$vendor:$product"; done | sort)
if [ "$rule_products" != "$table_products" ]; then
  only_rule=$(comm -23 <(echo "$rule_products") <(echo "$table_products") | paste -sd' ' -)
  only_test=$(comm -13 <(echo "$rule_products") <(echo "$table_products") | paste -sd' ' -)
  echo "udev rule: FAILED: the rule's adapters are not this test's: only in the rule: ${only_rule:-none}; only here: ${only_test:-none}"
  rule_differs=1
else
  rule_differs=0
fi

# name | listed | how the device is made
cases=()
for a in "${adapters[@]}"; do read -r name _ <<<"$a"; cases+=("$name|yes|usb_adapter $a"); done
for a in "${others[@]}"; do read -r name _ <<<"$a"; cases+=("$name|no|usb_adapter $a"); done
cases+=("builtin-ttyS0|no|builtin_port builtin-ttyS0")
for c in "${cases[@]}"; do
  IFS='|' read -r _ _ make <<<"$c"
  $make
done

if [ "$(id -u)" -eq 0 ]; then
  ns=(unshare --mount --propagation private)
else
  ns=(unshare --user --map-root-user --mount --propagation private)
fi
"${ns[@]}" -- "$0" --inside "$rule" "$work" || { echo "udev rule test: cannot run udevadm test in a private mount namespace"; exit 1; }

dialout=$(getent group dialout | cut -d: -f3)
ours=/run/udev/rules.d/60-brenvik-serial.rules
failures=$rule_differs
for c in "${cases[@]}"; do
  IFS='|' read -r name listed _ <<<"$c"
  out="$work/$name.out"
  [ -s "$out" ] || { echo "udev rule: $name: udevadm test wrote nothing"; failures=$((failures + 1)); continue; }
  # udevadm test ends with the device's properties; the rule's own actions are logged with its line.
  property=$(grep -E '^ID_MM_DEVICE_IGNORE=' "$out")
  tags=$(grep -E '^CURRENT_TAGS=' "$out")
  actions=$(grep -E "^tty[A-Za-z]*[0-9]*: $ours:[0-9]+ " "$out" | sed -E "s|^.*$ours:[0-9]+ ||" | paste -sd, -)
  complaints=$(grep -E "^$ours:" "$out")
  echo "udev rule: $name (listed: $listed): ${property:-no ID_MM_DEVICE_IGNORE}; ${tags:-no CURRENT_TAGS}; the rule's actions: ${actions:-none}"
  problems=()
  if [ -n "$complaints" ]; then
    problems+=("udev complains about the rule: $complaints")
  elif [ "$listed" = yes ]; then
    [ "$property" = "ID_MM_DEVICE_IGNORE=1" ] || problems+=("no ID_MM_DEVICE_IGNORE=1")
    [[ $tags == *:uaccess:* ]] || problems+=("no uaccess tag")
    [ "$actions" = "GROUP $dialout,MODE 0660" ] || problems+=("not group dialout ($dialout) with mode 0660 from the rule")
    # The tag reaches systemd-logind's rule, which gives the desktop's user access.
    grep -qE "^tty[A-Za-z]*[0-9]*: .*73-seat-late.rules:[0-9]+ RUN 'uaccess'" "$out" || problems+=("uaccess not run")
  else
    [ -z "$property" ] || problems+=("$property set")
    [[ $tags != *:uaccess:* ]] || problems+=("uaccess tag set")
    [ -z "$actions" ] || problems+=("the rule acted: $actions")
  fi
  if [ ${#problems[@]} -gt 0 ]; then
    echo "udev rule: FAILED: $name: $(IFS=';'; echo "${problems[*]}") (udevadm test's output, without the rule files it read, follows)"
    grep -v '^Reading rules file' "$out"
    failures=$((failures + 1))
  fi
done
[ $failures -eq 0 ]
