# qz-arvex-gateway: on the last removal, stop the system service and drop the
# links that enabled the units.
if [ "$1" -eq 0 ] && command -v systemctl >/dev/null 2>&1; then
  systemctl --no-reload --global disable qz-arvex-gateway.socket >/dev/null 2>&1 || :
  systemctl --no-reload disable --now qz-arvex-gateway-system.service >/dev/null 2>&1 || :
fi
