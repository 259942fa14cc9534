#!/bin/sh
# Lays the default UCI configuration of a simulated router.
#   defaults.sh NETMODE LAN_IP
# A CAP (whc_cap, lanapmode, or any mode but whc_re) starts initialised and
# with its own backhaul network; an RE starts uninitialised. Every key here
# is an obviously fake value.
set -e
netmode=${1:-whc_cap}
lanip=${2:-192.168.77.1}
conf="${SIM_ROOT:-}/etc/config"
mkdir -p "$conf"

if [ "$netmode" = whc_re ]; then
	initted=NO
	role=re
else
	initted=YES
	role=cap
fi

cat >"$conf/quorvane" <<EOT

config common 'common'
	option INITTED '$initted'
	option NETMODE '$netmode'
EOT

cat >"$conf/network" <<EOT

config interface 'loopback'
	option device 'lo'
	option proto 'static'
	option ipaddr '127.0.0.1'
	option netmask '255.0.0.0'

config interface 'lan'
	option device 'eth0'
	option proto 'static'
	option ipaddr '$lanip'
	option netmask '255.255.255.0'
EOT

cat >"$conf/misc" <<EOT

config misc 'wireless'
	option ifname_5G 'wl0'
	option ifname_2G 'wl1'

config misc 'backhauls'
	option backhaul_5g_ap_iface 'wl0.1'
	option backhaul_2g_ap_iface 'wl1.1'
EOT

cat >"$conf/wireless" <<EOT

config wifi-device 'radio0'
	option type 'korvex'
	option band '5g'
	option channel '36'

config wifi-device 'radio1'
	option type 'korvex'
	option band '2g'
	option channel '6'

config wifi-iface
	option device 'radio0'
	option ifname 'wl0'
	option mode 'ap'
	option ssid 'sim-$role-5g'
	option encryption 'psk2'
	option key 'sim-not-a-secret-$role-5g'

config wifi-iface
	option device 'radio0'
	option ifname 'wl0.1'
	option mode 'ap'
	option hidden '1'
	option ssid 'sim-$role-backhaul'
	option encryption 'psk2'
	option key 'sim-not-a-secret-$role-bh'

config wifi-iface
	option device 'radio1'
	option ifname 'wl1'
	option mode 'ap'
	option ssid 'sim-$role-2g'
	option encryption 'psk2'
	option key 'sim-not-a-secret-$role-2g'
EOT
