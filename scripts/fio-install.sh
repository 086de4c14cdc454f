# Sourced by the fio comparison scripts: ensure_fio installs the Debian package fio when it is
# missing (through sudo unless running as root).
ensure_fio() {
  command -v fio >/dev/null 2>&1 && return 0
  echo "installing fio" >&2
  local sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends fio >&2
}
