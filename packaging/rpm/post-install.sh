# qz-arvex-gateway: every user's session listens for the panel; the preset
# file says so, and this applies it on the first installation.
if [ "$1" -eq 1 ] && command -v systemctl >/dev/null 2>&1; then
  systemctl --no-reload --global preset qz-arvex-gateway.socket >/dev/null 2>&1 || :
fi
